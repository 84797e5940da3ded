/*
 * Checks how raw viewport input turns into page events and redraw requests. The first test feeds
 * whole sequences to translate_viewport_input, which carries a drag state from one input to the
 * next, and compares the resulting events as text. The second goes through handle_viewport_input
 * with a headless shell and a channel, where paints become redraw messages and everything else
 * reaches the page as events.
 */
#include "viewport/viewport_input.h"

#include <gtest/gtest.h>

#include "platform/headless_shell.h"

namespace brelmanto {
namespace {

using Kind = ViewportInput::Kind;

// `modifiers` holds the mouse buttons held down as well as the keys, while `button` names the one
// a press or release is about: 1 is left and 3 is right here.
ViewportInput input(Kind kind, int32_t x = 0, int32_t y = 0, uint32_t modifiers = 0, int button = 0) {
  ViewportInput in;
  in.kind = kind;
  in.x = x;
  in.y = y;
  in.modifiers = modifiers;
  in.button = button;
  return in;
}

ViewportInput key(uint32_t modifiers, bool repeat = false, ViewportInput::Key k = ViewportInput::Key::Grave) {
  ViewportInput in = input(Kind::KeyPress, 0, 0, modifiers);
  in.key = k;
  in.repeat = repeat;
  return in;
}

// One notch is 120 units, so 40 stands for a third of a notch.
ViewportInput wheel(double delta) {
  ViewportInput in = input(Kind::Wheel);
  in.wheel_delta = delta;
  return in;
}

// Runs a sequence through one drag state and collects "name dx dy" / "name delta" / "name".
std::vector<std::string> run(const std::vector<ViewportInput>& inputs) {
  // A fresh state per sequence, kept across its inputs, so a drag left open by one case cannot
  // reach the next.
  ViewportDragState drag;
  std::vector<std::string> out;
  for (const auto& in : inputs) {
    ViewportInputAction a = translate_viewport_input(drag, in);
    if (a.paint) out.push_back("paint");
    if (!a.event) continue;
    std::string line = *a.event;
    // Dumping the JSON value also checks its type: whole-number deltas print as 5, floating-point
    // ones as 1.0.
    if (a.payload.contains("dx")) line += " " + a.payload["dx"].dump() + " " + a.payload["dy"].dump();
    if (a.payload.contains("delta")) line += " " + a.payload["delta"].dump();
    out.push_back(line);
  }
  return out;
}

constexpr uint32_t R = ViewportInput::RightButton;
constexpr uint32_t S = ViewportInput::Shift;
constexpr uint32_t C = ViewportInput::Control;
constexpr uint32_t A = ViewportInput::Alt;
constexpr uint32_t W = ViewportInput::Super;

TEST(ViewportInput, TranslatesSequences) {
  struct Case {
    const char* name;
    std::vector<ViewportInput> inputs;
    std::vector<std::string> expected;
  };
  // Deltas count from the previous position, not from the press: 10,10 to 15,8 gives 5 -2, then
  // 20,20 gives 5 12. Shift is looked at on each move, so one drag can change from orbit to pan.
  // The fine wheel step passes through float, so its expected text is built the same way, as a
  // plain double third would print other digits.
  const std::vector<Case> cases = {
      {"orbit, then pan once Shift is held",
       {input(Kind::ButtonPress, 10, 10, R, 3), input(Kind::Motion, 15, 8, R), input(Kind::Motion, 20, 20, R | S)},
       {"viewport-orbit 5 -2", "viewport-pan 5 12"}},
      {"move without a press sends nothing", {input(Kind::Motion, 5, 5, R)}, {}},
      {"left button does not drag", {input(Kind::ButtonPress, 0, 0, 0, 1), input(Kind::Motion, 5, 5, R)}, {}},
      {"positions left of and above the area give true deltas",
       {input(Kind::ButtonPress, 2, 3, R, 3), input(Kind::Motion, -4, -7, R)},
       {"viewport-orbit -6 -10"}},
      {"release ends the drag",
       {input(Kind::ButtonPress, 0, 0, R, 3), input(Kind::ButtonRelease, 0, 0, 0, 3), input(Kind::Motion, 9, 9, R)},
       {}},
      {"lost capture ends the drag",
       {input(Kind::ButtonPress, 0, 0, R, 3), input(Kind::CaptureLost), input(Kind::Motion, 9, 9, R)},
       {}},
      {"a move without the button ends the drag",
       {input(Kind::ButtonPress, 0, 0, R, 3), input(Kind::Motion, 1, 1, 0), input(Kind::Motion, 9, 9, R)},
       {}},
      {"wheel notches and a fine step", {wheel(120), wheel(-120), wheel(40)},
       {"viewport-zoom 1.0", "viewport-zoom -1.0", "viewport-zoom " + nlohmann::json(double(float(40.0 / 120))).dump()}},
      {"bounce chord once, repeats ignored", {key(C | S), key(C | S, true)}, {"viewport-test-bounces"}},
      {"chord with Alt or Super or without Shift", {key(C | S | A), key(C | S | W), key(C)}, {}},
      {"other keys", {key(C | S, false, ViewportInput::Key::Other)}, {}},
      {"paint", {input(Kind::Paint)}, {"paint"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.inputs), c.expected) << c.name;
}

TEST(ViewportInput, PaintsBecomeOneRedrawAndEventsReachThePage) {
  HeadlessShell shell;
  auto [sender, receiver] = channel<RenderMessage>();
  ViewportWindowData data;
  data.shell = &shell;
  data.sender = sender;
  data.redraw_pending = std::make_shared<std::atomic<bool>>(false);
  // The first paint sets the shared flag and queues a redraw; the next four find it set and add
  // nothing.
  for (int i = 0; i < 5; ++i) handle_viewport_input(data, input(Kind::Paint));
  EXPECT_EQ(receiver.queued(), 1u);
  // Taking the message empties the queue but leaves the flag set, so the flag has to be cleared
  // before another paint can queue one.
  EXPECT_EQ(receiver.try_recv()->kind(), RenderMessageKind::Redraw);
  data.redraw_pending->store(false);  // what the render thread does after a swap
  handle_viewport_input(data, input(Kind::Paint));
  EXPECT_EQ(receiver.queued(), 1u);

  handle_viewport_input(data, key(C | S));
  handle_viewport_input(data, input(Kind::ButtonPress, 0, 0, R, 3));
  handle_viewport_input(data, input(Kind::Motion, 3, 4, R));
  auto events = shell.events();
  // The button press only opens the drag and sends nothing, so three inputs give two events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "viewport-test-bounces");
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_EQ(events[1].name, "viewport-orbit");
  EXPECT_EQ(events[1].payload, (nlohmann::json{{"dx", 3}, {"dy", 4}}));

  // A closed channel and a closed page are both ignored.
  receiver.reset();
  // With the flag still set the paint would stop there and never try the closed channel.
  data.redraw_pending->store(false);
  shell.destroy_main_window();
  handle_viewport_input(data, input(Kind::Paint));
  // There is nothing to compare afterwards; the test passes if both calls return normally.
  handle_viewport_input(data, wheel(120));
}

}  // namespace
}  // namespace brelmanto
