// The desktop program: opens the main window with the embedded page and runs the event loop on the
// main thread until the window is gone (see desktop_app.h).
#include "app/desktop_app.h"

int main(int argc, char** argv) { return brelmanto::desktop_main(argc, argv); }
