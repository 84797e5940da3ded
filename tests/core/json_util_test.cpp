/*
 * Checks how numbers, strings and paths become text and how JSON is parsed back. The writers are
 * compared with exact output, since a value has to come out in one fixed form, and the 64-bit
 * number form is also held against nlohmann::json's own. Bad UTF-8 is treated in two ways:
 * ordinary strings get U+FFFD in place of the bad bytes, while path_text refuses the path.
 */
#include "core/json_util.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace brelmanto {
namespace {

TEST(JsonUtilTest, ShortestNumberForms) {
  const float inf = std::numeric_limits<float>::infinity();
  struct F32 {
    float v;
    const char* text;
  };
  // The 32-bit form uses the fewest digits that give the same float back, adds .0 to whole numbers
  // and writes null for NaN and infinities, which JSON cannot hold.
  for (const F32& c : std::initializer_list<F32>{{0.2f, "0.2"},
                                                 {50.0f, "50.0"},
                                                 {0.0f, "0.0"},
                                                 {-0.0f, "-0.0"},
                                                 {-1.5f, "-1.5"},
                                                 {2.2f, "2.2"},
                                                 {1e20f, "1e+20"},
                                                 {1e-7f, "1e-07"},
                                                 {0.00012f, "0.00012"},
                                                 {123456.78f, "123456.78"},
                                                 {std::nanf(""), "null"},
                                                 {inf, "null"},
                                                 {-inf, "null"}}) {
    EXPECT_EQ(format_f32(c.v), c.text) << c.text;
  }
  // Widened to double, 2.2f is a different number from 2.2, so the digits the float form drops
  // appear here.
  EXPECT_EQ(format_f64(static_cast<double>(2.2f)), "2.200000047683716");
  EXPECT_EQ(format_f64(-30.0), "-30.0");
  EXPECT_EQ(format_f64(4000000.25), "4000000.25");
  EXPECT_EQ(format_f64(1.7976931348623157e308), "1.7976931348623157e+308");
  // Our f64 form agrees with the JSON library's own writer.
  for (double v : {0.1, 1e15, 1e16, 123.456, 5e-324, -0.0001, 299792.458}) {
    EXPECT_EQ(format_f64(v), nlohmann::json(v).dump()) << v;
  }
}

TEST(JsonUtilTest, StringsAreEscapedAndKeptValid) {
  std::string out;
  append_json_string(out, "a\"b\\c\n\x01\x1f 内置地形 \x7f");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\u0001\\u001f 内置地形 \x7f\"");
  out.clear();
  // The lone 0xFF and the cut-off two bytes at the end each become one U+FFFD.
  append_json_string(out, "x\xff" "y\xe5\x86");
  EXPECT_EQ(out, "\"x\xEF\xBF\xBDy\xEF\xBF\xBD\"");
  EXPECT_TRUE(nlohmann::json::accept(out));
  // Values built elsewhere with bad bytes are written, not thrown.
  EXPECT_EQ(json_text(nlohmann::json{{"p", "a\xff"}}), "{\"p\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(json_text(nlohmann::json{{"a", 1}}, 2), "{\n  \"a\": 1\n}");
}

TEST(JsonUtilTest, Utf8Checks) {
  EXPECT_TRUE(is_valid_utf8("plain 内置地形 \xF0\x9F\x98\x80"));
  // In order: an overlong form, a surrogate, a code point above U+10FFFF, a sequence cut short and
  // a lone continuation byte.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE5\x86", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  EXPECT_EQ(to_valid_utf8("a\xE5\x86z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(*path_text("/tmp/高程.tif"), "/tmp/高程.tif");
  auto bad = path_text(std::filesystem::path("/tmp/\xff.tif"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
}

TEST(JsonUtilTest, NestingDepthIsCapped) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 256 open brackets are the deepest input accepted.
  EXPECT_TRUE(parse_json(nested(256)).ok());
  EXPECT_FALSE(parse_json(nested(257)).ok());
  // A deep input fails quickly and without touching the stack.
  EXPECT_FALSE(parse_json(std::string(10'000'000, '{')).ok());
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_json("[\"" + std::string(1000, '[') + "\\\"[\"]").ok());
  auto broken = parse_json("{\"a\":");
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(broken.error().empty());
}

}  // namespace
}  // namespace brelmanto
