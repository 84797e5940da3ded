/*
 * Translates one input event into a possible repaint and a possible page event, then carries both
 * out. handle_viewport_input passes the stored drag state to translate_viewport_input, which
 * updates it and returns the action. The repaint then goes to the render sender and the event to
 * the shell. Events must arrive in order, because each motion is measured from the position the
 * previous press or motion left behind.
 */
#include "viewport/viewport_input.h"

namespace brelmanto {

ViewportInputAction translate_viewport_input(ViewportDragState& drag, const ViewportInput& input) {
  using Kind = ViewportInput::Kind;
  ViewportInputAction action;
  switch (input.kind) {
    case Kind::Paint:
      action.paint = true;
      break;
    case Kind::ButtonPress:
      if (input.button == 3) {
        // The press only records the reference point; the first event comes with the next motion.
        drag.dragging = true;
        drag.last_x = input.x;
        drag.last_y = input.y;
      }
      break;
    case Kind::Motion:
      if (!drag.dragging) break;
      if ((input.modifiers & ViewportInput::RightButton) == 0) {
        // The button went up where we could not see it: the drag is over.
        drag.dragging = false;
        break;
      }
      // Shift is read on each motion, so one drag can switch between panning and orbiting.
      action.event = (input.modifiers & ViewportInput::Shift) ? "viewport-pan" : "viewport-orbit";
      action.payload = nlohmann::json::object();
      // Widening first keeps the subtraction from overflowing. Moving from 100 to 107 sends 7, and
      // 107 becomes the next reference, so deltas do not add up twice.
      action.payload["dx"] = static_cast<std::int64_t>(input.x) - drag.last_x;
      action.payload["dy"] = static_cast<std::int64_t>(input.y) - drag.last_y;
      drag.last_x = input.x;
      drag.last_y = input.y;
      break;
    case Kind::ButtonRelease:
      if (input.button == 3) drag.dragging = false;
      break;
    case Kind::CaptureLost:
      drag.dragging = false;
      break;
    case Kind::Wheel:
      action.event = "viewport-zoom";
      action.payload = nlohmann::json::object();
      // A wheel_delta of 120 gives 1 and -60 gives -0.5.
      action.payload["delta"] = static_cast<double>(static_cast<float>(input.wheel_delta / 120.0));
      break;
    case Kind::KeyPress: {
      const std::uint32_t m = input.modifiers;
      const bool chord = (m & ViewportInput::Control) && (m & ViewportInput::Shift) && !(m & ViewportInput::Alt) &&
                         !(m & ViewportInput::Super);
      // Ignoring repeats makes a held key send one event only.
      if (input.key == ViewportInput::Key::Grave && !input.repeat && chord) {
        action.event = "viewport-test-bounces";
        action.payload = nullptr;
      }
      break;
    }
  }
  return action;
}

Status emit_viewport_drag(Shell& shell, std::string_view event, std::int32_t dx, std::int32_t dy) {
  nlohmann::json payload = nlohmann::json::object();
  payload["dx"] = dx;
  payload["dy"] = dy;
  return shell.emit(event, payload);
}

Status emit_viewport_test_bounces(Shell& shell) { return shell.emit("viewport-test-bounces", nullptr); }

void handle_viewport_input(ViewportWindowData& data, const ViewportInput& input) {
  ViewportInputAction action = translate_viewport_input(data.drag, input);
  if (action.paint && data.redraw_pending) request_redraw(data.sender, *data.redraw_pending);
  if (action.event && data.shell) (void)data.shell->emit(*action.event, action.payload);
}

}  // namespace brelmanto
