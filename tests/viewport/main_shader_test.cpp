// The assembled path-tracing program: head lines, switches, the anchor contract with the paged
// integrator, and that every variant compiles and links.
#include "viewport/main_shader.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <string>

#include "platform/egl_context.h"
#include "support/text_count.h"
#include "viewport/gl_renderer.h"
#include "support/env_guard.h"

namespace brelmanto {
namespace {

using testing::count;

// Every setting not passed here keeps its default, so two texts built from this helper differ only
// by what a test changes afterwards.
RenderParams params(const std::string& surface, bool shadow = false) {
  RenderParams p = render_params_default();
  p.surface = surface;
  p.exportShadow = shadow;
  return p;
}

// Sets an environment switch for one scope.
using ScopedEnv = testing::EnvGuard;

TEST(MainShaderText, HeadOfTheDefaultCameraView) {
  RenderParams p = params("bilinear");
  p.projection = "perspective";
  p.grid = true;
  const std::string text = build_main_shader(p, false);
  // rfind with start position 0 is a prefix test: it gives 0 only if the text begins with these
  // lines, and npos otherwise.
  EXPECT_EQ(text.rfind("#version 330 compatibility\n#define OPT_SUN\n#define OPT_SUN_DISK\n", 0), 0u);
  // The ASSERT after this stops the test when the define is missing; npos is the largest size_t
  // and would let the order check below pass for any position found.
  const std::size_t prim = text.find("#define PRIM_SURF\n");
  ASSERT_NE(prim, std::string::npos);
  EXPECT_LT(text.find("float source_height("), prim) << "the preamble comes before the primitive";
  // The search string runs across line ends, so the four defines must be adjacent, in this order,
  // with the constants directly after them.
  EXPECT_NE(text.find("#define PRIM_SURF\n#define OPT_PERS\n#define OPT_GRID\n#define OPT_GROUND\n// Constants"),
            std::string::npos);
  EXPECT_EQ(count(text, "#define OPT_LEVEL"), 0u);
}

// Isometric and orthographic both give OPT_ORTH. Geo mode overrides the other settings: the
// perspective row with grid on must come out orthographic, with neither grid nor ground.
TEST(MainShaderText, DefinesFollowProjectionGridGeoAndStep) {
  struct Case {
    std::string projection;
    bool grid;
    bool geo;
    float step;
    // Lines are given without their newline. The loop adds it, so a longer define that only starts
    // with the same words is not counted.
    std::set<std::string> present, absent;
  };
  const Case cases[] = {
      {"isometric", true, false, 0, {"#define OPT_ORTH", "#define OPT_GRID", "#define OPT_GROUND"}, {"#define OPT_PERS"}},
      {"orthographic", false, false, 0, {"#define OPT_ORTH"}, {"#define OPT_GRID", "#define OPT_GROUND"}},
      {"perspective", false, false, 0, {"#define OPT_PERS"}, {"#define OPT_GRID", "#define OPT_ORTH"}},
      {"perspective",
       true,
       true,
       0,
       {"#define OPT_ORTH", "uniform vec2 geo_pixel_step;uniform int geo_shadow_catcher;"},
       {"#define OPT_PERS", "#define OPT_GRID", "#define OPT_GROUND"}},
      {"orthographic", false, false, 2.5f, {"#define OPT_LEVEL"}, {}},
  };
  for (const Case& c : cases) {
    RenderParams p = params("bilinear");
    p.projection = c.projection;
    p.grid = c.grid;
    p.heightStep = c.step;
    const std::string text = build_main_shader(p, c.geo);
    // The count has to be exactly 1, which catches a define written twice as well as a missing
    // one.
    for (const auto& s : c.present) EXPECT_EQ(count(text, s + "\n"), 1u) << c.projection << " " << s;
    for (const auto& s : c.absent) EXPECT_EQ(count(text, s + "\n"), 0u) << c.projection << " " << s;
  }
}

// MAX_SEGMENTS is one more than max_bounce in both settings, 16 to 15 and 101 to 100. The two
// numbers have to change together.
TEST(MainShaderText, BounceLimitsAndShadowOutsideGeo) {
  RenderParams p = params("bilinear");
  EXPECT_EQ(count(build_main_shader(p, false), "#define MAX_SEGMENTS 16\n"), 1u);
  EXPECT_EQ(count(build_main_shader(p, false), "const int max_bounce=15;"), 1u);
  p.experimentalBounces = true;
  const std::string more = build_main_shader(p, false);
  EXPECT_EQ(count(more, "#define MAX_SEGMENTS 101\n"), 1u);
  EXPECT_EQ(count(more, "const int max_bounce=100;"), 1u);
  // The raised limit has to replace the default line; with both present the macro would be defined
  // twice.
  EXPECT_EQ(count(more, "MAX_SEGMENTS 16"), 0u);

  // Outside geo mode the shadow flag must not change a single character, which is what allows the
  // key to leave it out there. In geo mode it has to change the text.
  RenderParams shadow = params("bilinear", true);
  EXPECT_EQ(build_main_shader(shadow, false), build_main_shader(params("bilinear"), false));
  EXPECT_NE(build_main_shader(shadow, true), build_main_shader(params("bilinear"), true));
}

// A switch needs both its exact value and its own surface. Different case, a trailing blank,
// another word or a byte that is not valid UTF-8 must leave the line out, and so must the right
// word on another surface.
TEST(MainShaderText, SwitchesActOnlyOnTheirExactWord) {
  struct Case {
    const char* name;
    const char* value;
    std::string surface;
    // Counted as a plain substring, so it can be a piece of a longer line or, as in the ROOT_KEYS
    // row, run over two lines and thereby fix their order.
    std::string line;
    bool expected;
  };
  const Case cases[] = {
      {"BRELMANTO_BICUBIC_ROOT_REBUILD", "on", "bicubic", "#define BC_ROOT_REBUILD_KEYS", true},
      {"BRELMANTO_BICUBIC_ROOT_REBUILD", "On", "bicubic", "#define BC_ROOT_REBUILD_KEYS", false},
      {"BRELMANTO_BICUBIC_ROOT_REBUILD", "on ", "bicubic", "#define BC_ROOT_REBUILD_KEYS", false},
      {"BRELMANTO_BICUBIC_ROOT_REBUILD", "on", "bilinear", "#define BC_ROOT_REBUILD_KEYS", false},
      {"BRELMANTO_BICUBIC_ROOT_STACKLESS", "on", "bicubic", "#define BC_ROOT_STACKLESS_KEYS", true},
      {"BRELMANTO_BICUBIC_ROOT_RIGHT_CACHE", "on", "bicubic", "#define BC_ROOT_RIGHT_CACHE", true},
      {"BRELMANTO_BICUBIC_ROOT_KEYS", "on", "bicubic", "#extension GL_ARB_gpu_shader5 : require\n#define BC_ROOT_DYADIC_KEYS", true},
      {"BRELMANTO_BICUBIC_ROOT_KEYS", "\xff", "bicubic", "#define BC_ROOT_DYADIC_KEYS", false},
      {"BRELMANTO_BILINEAR_STABLE_ROOT", "on", "bilinear", "if(r==rp)break;", true},
      {"BRELMANTO_BILINEAR_STABLE_ROOT", "yes", "bilinear", "if(r==rp)break;", false},
      {"BRELMANTO_BILINEAR_STABLE_ROOT", "on", "poly", "if(r==rp)break;", false},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop. The environment has to be set before the text is built, and
    // the next row must not see this row's switch.
    ScopedEnv env(c.name, c.value);
    const std::string text = build_main_shader(params(c.surface), false);
    EXPECT_EQ(count(text, c.line), c.expected ? 1u : 0u) << c.name << "=" << c.value << " " << c.surface;
  }
  // The head switches stand right under the sun lines, in the table's order.
  ScopedEnv a("BRELMANTO_BICUBIC_ROOT_REBUILD", "on");
  // Both guards last until the test ends, so this build sees two switches at once, unlike the
  // table rows.
  ScopedEnv b("BRELMANTO_BICUBIC_ROOT_RIGHT_CACHE", "on");
  EXPECT_EQ(build_main_shader(params("bicubic"), false)
                .rfind("#version 330 compatibility\n#define OPT_SUN\n#define OPT_SUN_DISK\n#define BC_ROOT_REBUILD_KEYS\n"
                       "#define BC_ROOT_RIGHT_CACHE\n",
                       0),
            0u);
}

// Anchor counts for (plain, geo, geo with the shadow matte) of the non-bicubic surfaces.
TEST(MainShaderText, AnchorContract) {
  // A 0 binds as much as a 1. Anchors with count 1 mark one unambiguous place in the text. The
  // shadow matte brings in catch_shadow and a fourth gl_FragColor, while both geo variants raise
  // the mipmap lookups from 1 to 4.
  const std::map<std::string, std::array<std::size_t, 3>> anchors = {
      {"#version 330 compatibility", {1, 1, 1}},
      {"float heightLod(", {1, 1, 1}},
      {"float geo_height(", {0, 1, 1}},
      {"uniform vec2 geo_source_size;", {0, 1, 1}},
      {"texture2DLod(mipmap,", {1, 4, 4}},
      {"vec2 ray_vs_world(", {1, 1, 1}},
      {"float shadow(", {1, 1, 1}},
      {"while(ref>BRDF_EMIT)", {1, 1, 1}},
      {"void main(void)", {1, 1, 1}},
      {"gl_FragColor", {3, 3, 4}},
      {"vec4 catch_shadow(", {0, 0, 1}},
      {"init_rand();gen_light_samples();", {1, 1, 1}},
      {"sample_ray(output_st(st),o,dir,A);", {1, 1, 1}},
      {"varying vec2 st;", {1, 1, 1}},
      {"gl_FragCoord.xy", {1, 1, 1}},
      {"uniform vec4 dices[MAX_SEGMENTS];", {1, 1, 1}},
      {"uniform vec2 lobes[MAX_SEGMENTS];", {1, 1, 1}},
      {"uniform vec2 sun_r;", {1, 1, 1}},
      {"uniform float env_r;", {1, 1, 1}},
      {"uniform vec2 pixel_jitter;", {1, 1, 1}},
      {"texture2D(", {2, 2, 2}},
      {"// Brelmanto uniform cubic B-spline surface.", {0, 0, 0}},
  };
  for (const std::string surface : {"bilinear", "poly", "cube"}) {
    for (bool grid : {false, true}) {
      for (const std::string projection : {"perspective", "isometric"}) {
        // The shadow flag is on although variant 0 is not geo, so the first column also shows that
        // the flag adds no catch_shadow there.
        RenderParams p = params(surface, true);
        p.grid = grid;
        p.projection = projection;
        // The grid flag drives the level step and the bounce limit too, so two rounds cover
        // everything off and everything on.
        p.heightStep = grid ? 1.0f : 0.0f;
        p.experimentalBounces = grid;
        // Only the first text uses p. The geo texts come from bare parameters and are therefore
        // the same in each round for a given surface.
        const std::string texts[3] = {build_main_shader(p, false), build_main_shader(params(surface), true),
                                      build_main_shader(params(surface, true), true)};
        for (int v = 0; v < 3; ++v) {
          for (const auto& [anchor, counts] : anchors)
            EXPECT_EQ(count(texts[v], anchor), counts[v]) << surface << " variant " << v << ": " << anchor;
          EXPECT_EQ(count(texts[v], "#define PRIM_SURF\n"), surface == "bilinear" ? 1u : 0u);
          EXPECT_EQ(count(texts[v], "#define PRIM_BICUBIC"), 0u);
        }
      }
    }
  }
}

// Equal keys have to mean equal texts, or the key could not tell two programs apart. Settings that
// do not reach the text must leave the key alone.
TEST(MainShaderText, KeyCoversEveryInputOfTheText) {
  const RenderParams base = params("bilinear");
  RenderParams other = base;
  other.sunAltitude = 10;
  other.lod = 3;
  other.heightStep = 0.5f;
  other.exportShadow = true;  // not in the key outside geo mode
  EXPECT_EQ(main_shader_key(base, false), main_shader_key(base, false));
  // Shares the step with other, which leaves sun altitude, lod and shadow flag as the differences.
  // None of them reaches the plain text, so key and text must both match.
  RenderParams stepped = base;
  stepped.heightStep = 0.5f;
  EXPECT_EQ(main_shader_key(other, false), main_shader_key(stepped, false));
  EXPECT_EQ(build_main_shader(other, false), build_main_shader(stepped, false));
  // In geo mode the shadow flag adds code, so the same pair now needs two keys.
  EXPECT_NE(main_shader_key(other, true), main_shader_key(stepped, true));
  EXPECT_NE(main_shader_key(base, false), main_shader_key(base, true));
}

TEST(MainShaderText, AlbedoBlendGoesIntoTheDisplayText) {
  // A small display program holding the two places the builder works on: the start of main, with
  // the blend function above it, and the clamp, with the call behind it.
  const std::string display =
      "#version 330 compatibility\nuniform sampler2D tex_accum;in vec2 st;\nvoid main(){vec2 uv=st;vec3 "
      "dst=texture(tex_accum,uv).xyz;dst=clamp(dst,0.0,1.0);gl_FragColor=vec4(dst,1.0);}";
  const std::string text = build_surface_albedo_shader(display);
  // A missing blend function fails here as well, because npos is larger than any real position.
  EXPECT_LT(text.find("vec3 elevation_display_blend("), text.find("void main(){"));
  // The call has to follow the clamp directly, so that the blend receives a colour already within
  // 0 to 1.
  EXPECT_EQ(count(text, "dst=clamp(dst,0.0,1.0);dst.xyz=elevation_display_blend(dst.xyz,uv);"), 1u);
  EXPECT_EQ(count(text, "vec3 color("), 0u) << "the appearance text stops before the surface colour";
  EXPECT_EQ(count(text, "vec3 elevation_color("), 1u);

  // Compiling needs a current GL context. It is held in a local until the test ends, so the
  // program is deleted while the context still exists.
  auto ctx = EglContext::create();
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  auto program = compile_program(kFullscreenVertexShader, text);
  ASSERT_TRUE(program.ok()) << program.error();
  glDeleteProgram(*program);
}

// Every distinct variant text compiles and links with the full-screen vertex program.
TEST(MainShaderGl, EveryVariantCompilesAndLinks) {
  auto ctx = EglContext::create();
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  // The loops make 4 * 3 * 2 * 2 * 2 = 96 combinations, but some give the same text. With grid
  // off, for example, the shadow flag changes nothing outside geo mode. The set lets each text
  // compile once.
  std::set<std::string> seen;
  for (const std::string surface : {"bilinear", "poly", "cube", "bicubic"})
    for (const std::string projection : {"perspective", "orthographic", "isometric"})
      for (bool geo : {false, true})
        for (bool shadow : {false, true})
          for (bool grid : {false, true}) {
            RenderParams p = params(surface, shadow);
            p.projection = projection;
            p.grid = grid;
            // Step and bounces depend on the other loop variables instead of having loops of their
            // own, which would double the work twice. One needs shadow on and the other needs it
            // off, so they never meet in one text.
            p.heightStep = grid && shadow ? 1.0f : 0.0f;
            p.experimentalBounces = grid && !shadow && projection == "isometric";
            std::string text = build_main_shader(p, geo);
            if (!seen.insert(text).second) continue;
            auto program = compile_program(kFullscreenVertexShader, guard_sample_output(text));
            ASSERT_TRUE(program.ok()) << surface << " " << projection << " geo=" << geo << " shadow=" << shadow
                                      << "\n"
                                      << program.error();
            glDeleteProgram(*program);
          }
  {
    // The switch is read while the text is built, so build_main_shader has to run inside this
    // scope.
    ScopedEnv env("BRELMANTO_BILINEAR_STABLE_ROOT", "on");
    auto program = compile_program(kFullscreenVertexShader, build_main_shader(params("bilinear"), false));
    ASSERT_TRUE(program.ok()) << program.error();
    glDeleteProgram(*program);
  }
  // A builder that ignored its inputs would compile a few texts and pass; this lower bound
  // prevents that.
  EXPECT_GE(seen.size(), 24u);

  // The geo sampler on its own compiles into a small program.
  const std::string sampler = geo_sampler_text();
  // The sampler brings its own uniforms, each declared once. The program below therefore adds only
  // the version line, the varying and main.
  for (const char* decl : {"uniform sampler2D mipmap;", "uniform vec2 geo_source_size;", "uniform vec2 mipmap_tex_inv_size;"})
    EXPECT_EQ(count(sampler, decl), 1u) << decl;
  auto program = compile_program(kFullscreenVertexShader,
                                 "#version 330 compatibility\n" + sampler +
                                     "in vec2 st;void main(){gl_FragColor=vec4(geo_height(st*8.0,1.0));}");
  ASSERT_TRUE(program.ok()) << program.error();
  glDeleteProgram(*program);
}

}  // namespace
}  // namespace brelmanto
