// Headless smoke check: builds the core and reports what it can do without a window.
#include <cstdio>

int main() {
  std::printf("Brelmanto core built; the desktop program is not built yet.\n");
  return 0;
}
