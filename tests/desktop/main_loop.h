#pragma once
// Turning the GTK main loop from a test while waiting for something to happen.
#include <glib.h>

#include <chrono>
#include <functional>

namespace brelmanto::desktop_testing {

// Runs the main loop until pred holds or the time is up; false when the time ran out.
inline bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return true;
}

// Runs the main loop for the given time.
inline void pump(std::chrono::milliseconds t) {
  run_until([] { return false; }, t);
}

}  // namespace brelmanto::desktop_testing
