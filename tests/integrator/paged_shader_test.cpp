// The replay program transform: memo depth, the function scanner, the anchors it requires with their
// messages, and the text it produces.
#include "integrator/paged_shader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/text_count.h"
#include "support/env_guard.h"

namespace brelmanto {
namespace {

using testing::count;

using ScopedEnv = testing::EnvGuard;

// The count is 2 * bounces + 2, so 15 gives 32 and 100 gives 202. The rejected values sit just
// outside the range on both sides, plus the 32-bit maximum, for which the same formula would wrap
// round to 0.
TEST(PagedBounceLayers, TwoPerBouncePlusTwoWithinOneToHundred) {
  EXPECT_EQ(*paged_bounce_layers(1), 4u);
  EXPECT_EQ(*paged_bounce_layers(15), 32u);
  EXPECT_EQ(*paged_bounce_layers(100), 202u);
  for (std::uint32_t bad : {0u, 101u, 0xffffffffu}) {
    auto r = paged_bounce_layers(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "分页反弹次数无效");
  }
}

TEST(FindFunctionBody, ReplacesTheFirstDefinitionThroughItsClosingBrace) {
  struct Case {
    const char* text;
    const char* expected;  // result, or the message
    bool ok;
  };
  // The first row has a nested if block and a second f, so it shows that braces are matched by
  // depth and that later definitions stay. The replacement comes back with a newline on both
  // sides. The failing rows are a missing name, a declaration with no brace, and two opening
  // braces against one closing.
  const Case cases[] = {
      {"a;float f(int x){if(x){return 1.;}return 0.;}b;float f(int y){}", "a;\nR\nb;float f(int y){}", true},
      {"float f(int x)\n{\n}", "\nR\n", true},
      {"float g(){}", "分页着色器缺少函数 float f(", false},
      {"float f(int x);", "分页函数定义缺少起始括号", false},
      {"float f(int x){{}", "分页函数定义括号不完整", false},
  };
  for (const Case& c : cases) {
    auto r = find_function_body(c.text, "float f(", "R");
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *r : r.error(), c.expected) << c.text;
  }
}

// A small main program with every anchor the replay form needs.
constexpr const char* kMain =
    "#version 330 compatibility\n#define PRIM_SURF\n"
    "uniform sampler2D mipmap;\n"
    "float heightLod(vec2 p,float l){return texture2DLod(mipmap,p,l).x;}\n"
    "vec2 ray_vs_world(vec3 o,vec3 dir,inout float d,inout vec3 n){if(d>0.){n=vec3(0.);}return vec2(0.);}\n"
    "float shadow(vec3 o,vec3 dir,float d){return 1.;}\n"
    "void pt(){int ref=1;while(ref>BRDF_EMIT){ref=0;}}\n"
    "varying vec2 st;void main(void){gl_FragColor=vec4(texture2DLod(mipmap,st,0.).x);}\n";
// The tests search for this marker to see where the memo block lands. The result is only compared
// as text and is not compiled here.
constexpr const char* kMemo = "MEMO vec4 pg_s[7];";
constexpr const char* kWalk = "WALK bool pg_walk(){}\n#undef WP_COUNT\nvec2 pg_world(){}\nfloat pg_shadow(){}\n";

// Erases the first occurrence only. The text must contain `what`: otherwise find gives npos and
// erase throws std::out_of_range.
std::string without(std::string text, const std::string& what) {
  text.erase(text.find(what), what.size());
  return text;
}

TEST(BuildPagedShader, MissingAnchorsFailWithTheirMessages) {
  const std::string main_text = kMain;
  struct Case {
    std::string text;
    std::string message;
  };
  // Five rows remove one anchor from the complete program. The two cut rows end inside shadow, one
  // as a bare declaration and one just after its opening brace. They also lose the path loop and
  // main, so their messages show that shadow is replaced before those anchors are looked for.
  const Case cases[] = {
      {without(main_text, "float heightLod("), "分页着色器缺少高程采样入口"},
      {without(main_text, "vec2 ray_vs_world("), "分页着色器缺少函数 vec2 ray_vs_world("},
      {without(main_text, "float shadow("), "分页着色器缺少函数 float shadow("},
      {main_text.substr(0, main_text.find("{return 1.;}")) + ";", "分页函数定义缺少起始括号"},
      {main_text.substr(0, main_text.find("return 1.;}")), "分页函数定义括号不完整"},
      {without(main_text, "while(ref>BRDF_EMIT)"), "分页着色器缺少路径循环入口"},
      {without(main_text, "void main(void)"), "分页着色器缺少主函数入口"},
  };
  for (const Case& c : cases) {
    auto r = assemble_paged_shader(c.text, false, kMemo, kWalk);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(BuildPagedShader, TextOfTheReplayForm) {
  auto r = assemble_paged_shader(kMain, false, kMemo, kWalk);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string& t = *r;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(t.rfind("#version 330 compatibility\n#define PRIM_SURF\n", 0), 0u) << "no define for a narrow bilinear";
  EXPECT_LT(t.find("MEMO vec4 pg_s[7];\nvec2 pg_logical_offset(){return vec2(0.);}\nfloat heightLod("),
            std::string::npos);
  // The program samples mipmap twice, in heightLod and in main, and both calls must be renamed.
  // The memo and walk texts contain neither name, so the count is exactly two.
  EXPECT_EQ(count(t, "texture2DLod(mipmap,"), 0u);
  EXPECT_EQ(count(t, "pg_texture_mipmap("), 2u);
  // The walk text goes directly before ray_vs_world, which keeps its parameter list and now
  // forwards to pg_world. It has to come first because GLSL needs a function declared before its
  // use.
  EXPECT_EQ(count(t, std::string("\n") + kWalk +
                        "\nvec2 ray_vs_world(vec3 o,vec3 dir,inout float d,inout vec3 n){return pg_world(o,dir,d,n);}\n"),
            1u);
  EXPECT_EQ(count(t, "float shadow(vec3 o,vec3 dir,float d){return pg_shadow(o,dir,d);}"), 1u);
  EXPECT_EQ(count(t, "while(ref>BRDF_EMIT&&!pg_yield)"), 1u);
  // The old entry point stays under a new name and writes a variable instead of the fragment
  // colour. The added entry point is spelled without void in its parentheses, so the count below
  // cannot match the old one.
  EXPECT_EQ(count(t, "void pg_original_main(void){pg_radiance=vec4("), 1u);
  EXPECT_EQ(count(t, "gl_FragColor"), 0u);
  EXPECT_EQ(count(t, "void main(){"), 1u);
}

TEST(BuildPagedShader, DefinesFollowSurfaceWideAndBoundsSwitch) {
  // Turns the small program into a geographic bicubic one. The 9 is the length of PRIM_SURF, and
  // geo_height goes in ahead of heightLod to offer an earlier insertion point.
  std::string bicubic = kMain;
  bicubic.replace(bicubic.find("PRIM_SURF"), 9, "PRIM_BICUBIC");
  bicubic.insert(bicubic.find("float heightLod("), "uniform vec2 geo_source_size;\nfloat geo_height(){}\n");
  {
    // No switch is set in this block, so it expects the bounds define by default, after the wide
    // one and directly below the version line.
    auto r = assemble_paged_shader(bicubic, true, kMemo, kWalk);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->rfind("#version 330 compatibility\n#define PG_WIDE_MRT\n#define BC_PRECOMPUTED_BOUNDS\n", 0), 0u);
    EXPECT_NE(r->find("vec2 pg_logical_offset(){return vec2(1.);}\nfloat geo_height("), std::string::npos)
        << "geographic: the block goes before geo_height";
  }
  for (const char* value : {"raw", "on"}) {
    ScopedEnv env("BRELMANTO_BICUBIC_BOUNDS", value);
    auto r = assemble_paged_shader(bicubic, false, kMemo, kWalk);
    ASSERT_TRUE(r.ok()) << r.error();
    // Only raw removes the bounds define for a bicubic surface; the bilinear program below does
    // not get it even when wide.
    EXPECT_EQ(count(*r, "BC_PRECOMPUTED_BOUNDS"), std::string(value) == "raw" ? 0u : 1u) << value;
  }
  auto wide_bilinear = assemble_paged_shader(kMain, true, kMemo, kWalk);
  ASSERT_TRUE(wide_bilinear.ok());
  EXPECT_EQ(count(*wide_bilinear, "BC_PRECOMPUTED_BOUNDS"), 0u);
  EXPECT_EQ(count(*wide_bilinear, "#define PG_WIDE_MRT"), 1u);
}

}  // namespace
}  // namespace brelmanto
