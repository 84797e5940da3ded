#pragma once
// Turning the GTK main loop from a test while waiting for something to happen.
#include <glib.h>

#include <chrono>
#include <functional>

namespace brelmanto::desktop_testing {

// Runs the main loop until pred holds, however long that takes: a busy machine makes a test slower,
// never wrong. A state that never comes is left to the test runner's time limit.
inline void run_until(const std::function<bool()>& pred) {
  while (!pred()) {
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
}

// Runs the main loop for the given time. Only for giving something that must not happen the chance
// to happen; whatever a test waits for, it waits for with run_until.
inline void pump(std::chrono::milliseconds t) {
  const auto end = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
}

}  // namespace brelmanto::desktop_testing
