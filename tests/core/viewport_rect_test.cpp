/*
 * Checks how a viewport rectangle with its overlays is read from JSON, written either as an object
 * or as an array in field order. Accepted texts are compared with a whole expected value; refused
 * ones only by a telling part of the error message.
 */
#include "core/viewport_rect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brelmanto {
namespace {

using ::testing::HasSubstr;

TEST(ViewportRectTest, ObjectAndArrayForms) {
  // None of the three texts gives overlays, so a missing list must read as an empty one. The
  // unknown field "z" must be ignored, whatever it holds.
  const ViewportRect expected{0, 0, 10, 10, true, {}};
  for (const char* text : {R"({"x":0,"y":0,"width":10,"height":10,"visible":true})", "[0,0,10,10,true]",
                           R"({"x":0,"y":0,"width":10,"height":10,"visible":true,"z":[{}]})"}) {
    auto r = deserialize_viewport_rect(*parse_json(text));
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(*r, expected) << text;
  }
  // The position may be negative, and one overlay list may mix objects and arrays; their order is
  // kept.
  auto r = deserialize_viewport_rect(*parse_json(
      R"({"x":-5,"y":7,"width":100,"height":50,"visible":false,
          "overlays":[{"x":1,"y":2,"width":3,"height":4,"q":0},[-1,-2,30,40]]})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (ViewportRect{-5, 7, 100, 50, false, {{1, 2, 3, 4}, {-1, -2, 30, 40}}}));
}

TEST(ViewportRectTest, RefusedForms) {
  struct Case {
    const char* text;
    const char* expectation;
  };
  // With several fields missing, the first in field order is named: without x, height and visible
  // the message names x. 2147483648 is one more than a signed 32-bit integer holds. A null overlay
  // list is refused, although leaving it out is allowed.
  const Case cases[] = {
      {"[0,0,10,10]", "struct ViewportRect with 6 elements"},
      {"[0,0,10,10,true,[],7]", "fewer elements in array"},
      {R"({"x":0,"y":0,"width":10})", "missing field `height`"},
      {R"({"y":0,"width":10})", "missing field `x`"},
      {R"({"x":0,"y":0,"width":-1,"height":10,"visible":true})", "u32"},
      {R"({"x":0,"y":0,"width":10.5,"height":10,"visible":true})", "u32"},
      {R"({"x":2147483648,"y":0,"width":1,"height":10,"visible":true})", "i32"},
      {R"({"x":0,"y":0,"width":1,"height":10,"visible":1})", "a boolean"},
      {R"({"x":0,"y":0,"width":1,"height":10,"visible":true,"overlays":null})", "invalid type: null"},
      {R"({"x":0,"y":0,"width":1,"height":10,"visible":true,"overlays":[[1,2,3]]})", "struct OverlayRect with 4 elements"},
      {R"({"x":0,"y":0,"width":1,"height":10,"visible":true,"overlays":[[1,2,3,4,5]]})", "fewer elements in array"},
      {R"({"x":0,"y":0,"width":1,"height":10,"visible":true,"overlays":[{"x":1,"y":2,"width":3}]})",
       "missing field `height`"},
      {R"({"x":0,"y":0,"width":1,"height":10,"visible":true,"overlays":["a"]})", "struct OverlayRect"},
      {"true", "struct ViewportRect"},
  };
  for (const Case& c : cases) {
    auto r = deserialize_viewport_rect(*parse_json(c.text));
    // Fatal, since the error below exists only when reading failed.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_THAT(r.error(), HasSubstr(c.expectation)) << c.text;
  }
}

}  // namespace
}  // namespace brelmanto
