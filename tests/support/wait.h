#pragma once
// Waiting in tests for a state rather than for a time: no time limit, so a busy machine makes a test
// slower, never wrong. A state that never comes is left to the test runner's time limit.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/headless_shell.h"

namespace brelmanto::testing {

// Polls pred until it holds.
template <typename Pred>
void wait_until(Pred&& pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Polls the renderer's status until its image has reached the sample target, or the renderer
// reports an error; returns that status.
inline nlohmann::json wait_image_target(HeadlessShell& shell) {
  nlohmann::json s;
  wait_until([&] {
    CommandResult r = shell.invoke("renderer_status");
    if (!r) return false;
    s = *r;
    return !s["error"].is_null() || (s["ready"] == true && s["mapWidth"] != 0 && s["width"] != 0 &&
                                      s["samples"] >= s["targetSamples"]);
  });
  return s;
}

}  // namespace brelmanto::testing
