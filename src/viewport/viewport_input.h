#pragma once
// The viewport's own input: paint requests become deduplicated Redraw messages, right-button drags
// and wheel turns become the camera events of the page, and Ctrl+Shift+grave toggles the bounce
// test. The translation is a pure function of the drag state and one input event.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/render_requests.h"
#include "platform/shell.h"

namespace brelmanto {

struct ViewportDragState {
  bool dragging = false;
  std::int32_t last_x = 0;
  std::int32_t last_y = 0;
};

// What one input event asks for: a repaint, and/or one page event.
struct ViewportInputAction {
  bool paint = false;
  std::optional<std::string> event;  // "viewport-orbit", "viewport-pan", "viewport-zoom", "viewport-test-bounces"
  nlohmann::json payload;            // {"dx","dy"}, {"delta"} or null
};

ViewportInputAction translate_viewport_input(ViewportDragState& drag, const ViewportInput& input);

// The record the viewport keeps from its creation: where page events go, the way to the render
// thread, the destroyed flag, the shared redraw flag and the drag state.
struct ViewportWindowData {
  Shell* shell = nullptr;
  RenderSender sender;
  std::shared_ptr<std::atomic<bool>> destroyed;
  std::shared_ptr<std::atomic<bool>> redraw_pending;
  ViewportDragState drag;
};

// Applies one input event: Redraw under the redraw-flag rule, events through the shell. Every
// failure (closed channel, an event that cannot be emitted) is ignored.
void handle_viewport_input(ViewportWindowData& data, const ViewportInput& input);

// The two emitters the viewport uses; they report the shell's error.
Status emit_viewport_drag(Shell& shell, std::string_view event, std::int32_t dx, std::int32_t dy);
Status emit_viewport_test_bounces(Shell& shell);

}  // namespace brelmanto
