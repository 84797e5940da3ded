// The RayState program transforms: anchors and their failures, the defines the switches add, and that
// every produced program compiles and links on the headless context.
#include "integrator/raystate_shader.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "app/render_params.h"
#include "integrator/paged_shader.h"
#include "integrator/phase_shader.h"
#include "integrator/raystate_compute.h"
#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"
#include "viewport/main_shader.h"

namespace brelmanto {
namespace {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Sets (or clears, with nullptr) an environment switch for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

std::string main_text(const std::string& surface, bool geo, bool shadow = false) {
  RenderParams p = render_params_default();
  p.surface = surface;
  p.projection = geo ? "orthographic" : "perspective";
  p.exportOrthographic = geo;
  p.exportShadow = shadow;
  return build_main_shader(p, geo);
}

std::string ok_text(const Result<std::string>& r) {
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : std::string();
}

// ---- text transforms ----

TEST(ReplaceFunctionDefinition, ReplacesThroughTheMatchingBrace) {
  const std::string text = "int a;\nfloat f(int x){if(x>0){return 1.;}return 0.;}\nint b;";
  auto r = replace_function_definition(text, "float f(", "float f(int x){return 2.;}");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "int a;\n\nfloat f(int x){return 2.;}\n\nint b;");

  struct Case {
    std::string text, signature, message;
  };
  const Case failures[] = {
      {"float g(){}", "float f(", "RayState 缺少函数 float f("},
      {"float f(int x);", "float f(", "RayState 函数缺少起始括号"},
      {"float f(int x){if(x){return 1.;}", "float f(", "RayState 函数括号不完整"},
  };
  for (const Case& c : failures) {
    auto failed = replace_function_definition(c.text, c.signature, "x");
    ASSERT_FALSE(failed.ok()) << c.text;
    EXPECT_EQ(failed.error(), c.message);
  }
}

TEST(RayStateProgram, RefusesUncoveredFeaturesAndMissingAnchors) {
  const std::string base = main_text("bilinear", true);
  struct Case {
    std::string text, message;
  };
  std::string no_sampler = base;
  replace_all(no_sampler, "float geo_height(", "float geo_heigth(");
  replace_all(no_sampler, "float heightLod(", "float heightLood(");
  std::string no_world = base;
  replace_all(no_world, "vec2 ray_vs_world(", "vec2 ray_vs_wrld(");
  std::string no_shadow = base;
  replace_all(no_shadow, "float shadow(", "float shadw(");
  const Case cases[] = {
      {"#version 330 compatibility\n  #define OPT_FOG\n" + base, "RayState 尚未覆盖已启用宏 OPT_FOG"},
      {"#version 330 compatibility\n#define OPT_DOF 1\r\n" + base, "RayState 尚未覆盖已启用宏 OPT_DOF"},
      {"#define OPT_SPIN\n#define OPT_AREA\n" + base, "RayState 尚未覆盖已启用宏 OPT_AREA"},
      {no_sampler, "RayState 缺少高程采样入口"},
      {no_world, "RayState 缺少函数 vec2 ray_vs_world("},
      {no_shadow, "RayState 缺少函数 float shadow("},
  };
  for (const Case& c : cases) {
    auto r = build_raystate_program(c.text, false);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // A longer name, or the quantised-height define, is not a refused feature.
  EXPECT_TRUE(build_raystate_program("#define OPT_FOGGY\n#define OPT_LEVEL\n" + base, false).ok());
}

TEST(RayStateProgram, AssemblesAroundTheMainText) {
  const std::string geo = ok_text(build_raystate_program(main_text("bilinear", true), false));
  EXPECT_EQ(count(geo, "texture2DLod(mipmap,"), 0u);
  EXPECT_EQ(count(geo, "gl_FragColor"), 0u);
  EXPECT_EQ(count(geo, "void main(void)"), 0u);
  EXPECT_EQ(count(geo, "vec4 pg_s[19];"), 1u);
  EXPECT_EQ(count(geo, "vec4 pg_s[7];"), 0u);
  EXPECT_EQ(count(geo, "vec2 pg_logical_offset(){return vec2(1.);}"), 1u);
  EXPECT_LT(geo.find("vec4 pg_texture_mipmap("), geo.find("float geo_height("));
  EXPECT_EQ(count(geo, "vec2 pg_world("), 0u) << "the replay queries stay out of the RayState forms";
  EXPECT_EQ(count(geo, "vec2 ray_vs_world(vec3 o,vec3 dir,inout float d,inout vec3 n){return vec2(ID_AIR);}"), 1u);
  EXPECT_EQ(count(geo, "float shadow(vec3 o,vec3 dir,float d){return 1.;}"), 1u);
  EXPECT_EQ(count(geo, "#define RS_MATTE"), 0u);
  EXPECT_EQ(count(geo, "#define PG_WIDE_MRT"), 0u);
  for (const char* anchor :
       {"void rs_run(){", "init_rand();gen_light_samples();", "if(pg_resume==0){", "for(int transitions=0;",
        "if(phase==RS_WORLD){", "if(phase==RS_SURFACE){", "if(phase==RS_SHADOW){", "if(phase==RS_SCATTER){",
        "if(phase==RS_MATTE_SUN||phase==RS_MATTE_SKY){", "if(bounce==0){pg_s[17]=pg_s[3];pg_s[18]=pg_s[4];}",
        "#ifdef WP_PROFILE", "bool pg_walk(", "transitions<8"})
    EXPECT_GE(count(geo, anchor), 1u) << anchor;
  EXPECT_EQ(geo.rfind("void main(){"), geo.find("void main(){")) << "one RayState entry, the last function";

  const std::string camera = ok_text(build_raystate_program(main_text("bilinear", false), true));
  EXPECT_EQ(count(camera, "vec2 pg_logical_offset(){return vec2(0.);}"), 1u);
  EXPECT_LT(camera.find("vec4 pg_texture_mipmap("), camera.find("float heightLod("));
  EXPECT_EQ(camera.rfind("#version 330 compatibility\n#define PG_WIDE_MRT\n", 0), 0u);

  const std::string matte = ok_text(build_raystate_program(main_text("bilinear", true, true), false));
  EXPECT_EQ(count(matte, "\n#define RS_MATTE\n"), 1u);
  EXPECT_LT(matte.find("\n#define RS_MATTE\n"), matte.find("void rs_run(){"));
}

TEST(RayStateProgram, SwitchesAddDefinesForTheirSurface) {
  const std::string bilinear = main_text("bilinear", true);
  const std::string bicubic = main_text("bicubic", true);
  {
    ScopedEnv gather("BRELMANTO_BICUBIC_PATCH_GATHER", "on");
    auto r = build_raystate_program(bilinear, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "BicubicPatchGather仅支持Bicubic");
    const std::string text = ok_text(build_raystate_program(bicubic, false));
    EXPECT_EQ(count(text,
                    "#extension GL_ARB_texture_gather : require\n#extension GL_ARB_gpu_shader5 : require\n"
                    "#define BC_PATCH_GATHER\n"),
              1u);
  }
  {
    ScopedEnv gather("BRELMANTO_BILINEAR_LEAF_GATHER", "on");
    auto r = build_raystate_program(bicubic, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "LeafGather仅支持Bilinear");
    EXPECT_EQ(count(ok_text(build_raystate_program(bilinear, false)), "#define PG_BILINEAR_LEAF_GATHER"), 1u);
  }
  {
    // Tight bounds apply to the bilinear surface only; two defines stand newest first.
    ScopedEnv tight("BRELMANTO_TIGHT_BOUNDS", "on");
    ScopedEnv seed("BRELMANTO_ANCESTOR_SEED", "on");
    EXPECT_EQ(ok_text(build_raystate_program(bilinear, false))
                  .rfind("#version 330 compatibility\n#define PG_TIGHT_BOUNDS\n#define PG_ANCESTOR_SEED\n", 0),
              0u);
    EXPECT_EQ(count(ok_text(build_raystate_program(bicubic, false)), "#define PG_TIGHT_BOUNDS"), 0u);
  }
  struct BoundsCase {
    const char* value;
    std::size_t defines;
  };
  for (const BoundsCase& c : {BoundsCase{nullptr, 1}, BoundsCase{"raw", 0}, BoundsCase{"RAW", 1}}) {
    ScopedEnv bounds("BRELMANTO_BICUBIC_BOUNDS", c.value);
    EXPECT_EQ(count(ok_text(build_raystate_program(bicubic, false)), "#define BC_PRECOMPUTED_BOUNDS"), c.defines)
        << (c.value ? c.value : "unset");
    EXPECT_EQ(count(ok_text(build_raystate_program(bilinear, false)), "#define BC_PRECOMPUTED_BOUNDS"), 0u);
  }
  {
    ScopedEnv rows("BRELMANTO_BICUBIC_ROW_CACHE", "on");
    ScopedEnv leaf("BRELMANTO_BICUBIC_LEAF_BOUNDS", "on");
    ScopedEnv terminal("BRELMANTO_TERMINAL_VISIBILITY", "ON");
    const std::string text = ok_text(build_raystate_program(bilinear, false));
    EXPECT_EQ(count(text, "#define BC_ROW_CACHE"), 0u);
    EXPECT_EQ(count(text, "#define BC_LEAF_BOUND_TEX"), 0u);
    EXPECT_EQ(count(text, "#define RS_TERMINAL_VISIBILITY"), 0u) << "only the exact word switches on";
  }
}

TEST(ImageRayStateProgram, BatchGatingLayersAndTransitionBound) {
  const std::string bilinear = ok_text(build_image_raystate_program(main_text("bilinear", true)));
  EXPECT_EQ(bilinear.rfind("#version 330 compatibility\n#extension GL_ARB_shader_storage_buffer_object : require\n"
                           "#extension GL_ARB_shader_image_load_store : require\n"
                           "#extension GL_ARB_shading_language_420pack : require\n",
                           0),
            0u);
  EXPECT_EQ(count(bilinear, "\nlayout(rgba32f,binding=0) uniform image2DArray rs_state_image;\n"), 1u);
  EXPECT_EQ(count(bilinear, "transitions<32"), 1u);
  EXPECT_EQ(count(bilinear, "transitions<8"), 0u);
  EXPECT_EQ(count(bilinear, "out vec4 pg_out"), 0u);
  EXPECT_EQ(count(bilinear, "if(pg_resume==0){"), 0u);
  EXPECT_EQ(count(bilinear, "if(!rs_batch_resume()){"), 1u);
  EXPECT_EQ(count(bilinear, "pg_s[17]=pg_s[3]"), 0u);
  EXPECT_EQ(count(bilinear, "imageStore(rs_state_image,ivec3(ivec2(gl_FragCoord.xy),17),pg_s[3]);"), 1u);
  EXPECT_EQ(count(bilinear, "\n#define RS_DONE_MINIMAL_STORE\n"), 1u);
  EXPECT_EQ(count(bilinear, "\n#define RS_MUTABLE_LAYERS 15\n"), 1u);
  EXPECT_EQ(raystate_batch_block().size(), 319u);
  EXPECT_EQ(count(bilinear, std::string(raystate_batch_block()) + "\nvoid rs_run(){"), 1u);
  EXPECT_EQ(count(bilinear, "void main(){"), 1u);
  EXPECT_EQ(count(bilinear, "void main(){\n    if(!rs_batch_enabled())return;"), 1u);

  const std::string bicubic = ok_text(build_image_raystate_program(main_text("bicubic", false)));
  EXPECT_EQ(count(bicubic, "transitions<8"), 1u);
  EXPECT_EQ(count(bicubic, "transitions<32"), 0u);

  ScopedEnv full("BRELMANTO_DONE_STATE_STORE", "full");
  const std::string matte = ok_text(build_image_raystate_program(main_text("bilinear", true, true)));
  EXPECT_EQ(count(matte, "RS_DONE_MINIMAL_STORE"), 1u) << "only the #ifdef of the image main remains";
  EXPECT_EQ(count(matte, "\n#define RS_MUTABLE_LAYERS 17\n"), 1u);
}

TEST(ImageRayStateProgram, DiagnosticBlocksGoBeforeTheirAnchors) {
  ImageDiagnosticBlocks blocks;
  blocks.walk_profile = "// profile block\n";
  blocks.walk_clock = "// clock block\n";
  blocks.walk_clock_light_setup = "timed_lights();";
  blocks.walk_capture = "// capture block\n";
  blocks.integration_work = "// work at IW_BASE\n";
  blocks.visibility_classifier = "// classifier";
  blocks.visibility_probe = "// probe\n";
  blocks.bicubic_profile = "// bicubic counters\n";
  ScopedEnv profile("BRELMANTO_WALK_PROFILE", "on");
  ScopedEnv clock("BRELMANTO_WALK_CLOCK", "on");
  ScopedEnv capture("BRELMANTO_WALK_CAPTURE", "on");
  ScopedEnv work("BRELMANTO_INTEGRATION_WORK", "on");
  ScopedEnv probe("BRELMANTO_VISIBILITY_PROBE", "on");
  const std::string text = ok_text(build_image_raystate_program(main_text("bilinear", true), blocks));
  EXPECT_EQ(count(text, "// profile block\n// clock block\n// capture block\n// work at 106544\n#ifdef WP_PROFILE"),
            1u);
  EXPECT_EQ(count(text, "// classifier\n// probe\nbool pg_walk("), 1u);
  EXPECT_EQ(count(text, "#extension GL_ARB_shader_clock : require"), 1u);
  const std::size_t run = text.find("void rs_run(){");
  EXPECT_EQ(text.find("timed_lights();"), text.find("timed_lights();", run));
  EXPECT_EQ(count(text, "bc_profile_flush"), 0u) << "no bicubic counters on a bilinear surface";

  ScopedEnv no_capture("BRELMANTO_WALK_CAPTURE", nullptr);
  ScopedEnv bicubic_profile("BRELMANTO_BICUBIC_PROFILE", "on");
  const std::string bicubic = ok_text(build_image_raystate_program(main_text("bicubic", true), blocks));
  EXPECT_EQ(count(bicubic, "// work at 40\n"), 1u);
  EXPECT_EQ(count(bicubic, "// bicubic counters\n// Brelmanto uniform cubic B-spline surface."), 1u);
  EXPECT_EQ(count(bicubic, "rs_run();bc_profile_flush();"), 1u);
}

TEST(DirectionalSkipPatch, PatchesTheGeoBilinearWalkOnce) {
  const std::string image = ok_text(build_image_raystate_program(main_text("bilinear", true)));
  std::string crlf = image;
  replace_all(crlf, "\n", "\r\n");
  const std::string patched = ok_text(patch_directional_skip(crlf));
  EXPECT_EQ(count(patched, "\r"), 0u);
  EXPECT_LT(patched.find("bool dcsf_empty("), patched.find("bool pg_walk("));
  EXPECT_EQ(count(patched, "    dcsf_cached=false;\n    vec3 inv=1./dir,"), 1u);
  EXPECT_EQ(count(patched, "dcsf_empty(visibility,lod,i_cell,dir.xy,z0,z1)?0.:heightLod(i_pos,lod)"), 1u);

  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {patched, "DCSF original node sampling boundary changed"},
      {ok_text(build_image_raystate_program(main_text("bilinear", false))),
       "DCSF requires original Geo Bilinear without merged/tight/lazy"},
      {ok_text(build_image_raystate_program(main_text("bicubic", true))),
       "DCSF requires original Geo Bilinear without merged/tight/lazy"},
      {"#define PG_GEO_MERGED\n" + image, "DCSF requires original Geo Bilinear without merged/tight/lazy"},
      {image + "\nbool pg_walk(vec3 o,vec3 dir,vec2 interval,bool visibility,",
       "DCSF walker insertion boundary changed"},
  };
  for (const Case& c : cases) {
    auto r = patch_directional_skip(c.text);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
}

// ---- every produced program compiles and links ----

class RayStateGl : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string error = testing::ensure_gl_context();
    ASSERT_EQ(error, "");
  }
  static void expect_links(const std::string& fragment, const std::string& label) {
    auto program = compile_program(kFullscreenVertexShader, fragment);
    ASSERT_TRUE(program.ok()) << label << "\n" << program.error();
    glDeleteProgram(*program);
  }
};

TEST_F(RayStateGl, FragmentAndImageFormsLink) {
  struct Case {
    const char* surface;
    bool geo, shadow;
  };
  for (const Case& c : {Case{"bilinear", true, true}, Case{"bilinear", false, false}, Case{"bicubic", true, false},
                        Case{"bicubic", false, false}}) {
    const std::string main = main_text(c.surface, c.geo, c.shadow);
    const std::string label = std::string(c.surface) + (c.geo ? " geo" : " perspective");
    expect_links(ok_text(build_raystate_program(main, c.geo)), label + " fragment");
    expect_links(ok_text(build_image_raystate_program(main)), label + " image");
  }
  expect_links(ok_text(patch_directional_skip(ok_text(build_image_raystate_program(main_text("bilinear", true))))),
               "directional skip");
}

// The walk piece whole, with the memoised queries pg_world and pg_shadow, in the replay assembly.
TEST_F(RayStateGl, ReplayAssemblyOfThePiecesLinks) {
  for (const char* surface : {"bilinear", "bicubic"})
    for (bool geo : {true, false}) {
      auto text = assemble_paged_shader(main_text(surface, geo), geo, raystate_memo_block(), raystate_walk_piece());
      expect_links(ok_text(text), std::string(surface) + (geo ? " geo replay" : " perspective replay"));
    }
}

// The forms built on these texts: the compute form from the fragment form, the phase programs (and
// their compute versions) from the image form.
TEST_F(RayStateGl, DerivedFormsLink) {
  for (bool matte : {false, true}) {
    const std::string main = main_text("bilinear", true, matte);
    const std::string label = matte ? "matte " : "";
    auto compute =
        compile_raystate_compute(ok_text(raystate_compute_from_fragment(ok_text(build_raystate_program(main, false)))));
    ASSERT_TRUE(compute.ok()) << label << "compute form\n" << compute.error();
    glDeleteProgram(*compute);
    const std::string image = ok_text(build_image_raystate_program(main));
    for (unsigned type = 0; type <= 4; ++type) {
      const std::string phase = ok_text(phase_program_from_image(image, type));
      expect_links(phase, label + "phase " + std::to_string(type));
      if (type == 0) continue;
      auto program = compile_raystate_compute(ok_text(compute_phase_from_phase_program(phase)));
      ASSERT_TRUE(program.ok()) << label << "compute phase " << type << "\n" << program.error();
      glDeleteProgram(*program);
    }
  }
}

TEST_F(RayStateGl, SwitchVariantsLink) {
  {
    ScopedEnv gather("BRELMANTO_BILINEAR_LEAF_GATHER", "on");
    ScopedEnv seed("BRELMANTO_ANCESTOR_SEED", "on");
    ScopedEnv tight("BRELMANTO_TIGHT_BOUNDS", "on");
    ScopedEnv terminal("BRELMANTO_TERMINAL_VISIBILITY", "on");
    expect_links(ok_text(build_image_raystate_program(main_text("bilinear", true))), "bilinear switches");
  }
  {
    ScopedEnv merged("BRELMANTO_GEO_MERGED", "on");
    expect_links(ok_text(build_image_raystate_program(main_text("bilinear", true))), "geo merged");
  }
  {
    ScopedEnv gather("BRELMANTO_BICUBIC_PATCH_GATHER", "on");
    ScopedEnv rows("BRELMANTO_BICUBIC_ROW_CACHE", "on");
    ScopedEnv leaf("BRELMANTO_BICUBIC_LEAF_BOUNDS", "on");
    ScopedEnv terminal("BRELMANTO_TERMINAL_VISIBILITY", "on");
    expect_links(ok_text(build_image_raystate_program(main_text("bicubic", true))), "bicubic switches");
  }
}

// One image-form draw over a 16 x 16 block of a flat geo source (height 5) whose single page is or is
// not resident: the status codes of layer 5 and the first hit the pass leaves behind.
class ImageFormGpu : public RayStateGl {
 protected:
  static constexpr int kSide = 16;
  static constexpr int kLayers = 19;

  void SetUp() override {
    RayStateGl::SetUp();
    if (HasFatalFailure()) return;
    std::string text = ok_text(build_image_raystate_program(program_text()));
    if (directional_skip()) text = ok_text(patch_directional_skip(text));
    auto program = compile_program(kFullscreenVertexShader, text);
    ASSERT_TRUE(program.ok()) << program.error();
    program_ = *program;
    glUseProgram(program_);
    units_ = assign_sampler_units(program_);

    // Page atlas: one slot holding the source with its apron, five levels of maxima.
    std::vector<float> brick(640 * 640, 0.0f);
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) brick[(y + 64) * 640 + x + 64] = raw_height(x, y);
    glGenTextures(1, &atlas_);
    bind_unit("pg_low_height", GL_TEXTURE_2D_ARRAY, atlas_);
    glActiveTexture(GL_TEXTURE0 + units_["pg_low_height"]);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, 4);
    for (int level = 0, side = 640; level < 5; ++level, side /= 2) {
      glTexImage3D(GL_TEXTURE_2D_ARRAY, level, GL_R32F, side, side, 1, 0, GL_RED, GL_FLOAT, brick.data());
      brick = max_level(brick, side);
    }
    glActiveTexture(GL_TEXTURE0);
    float top = 0.0f;
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) top = std::max(top, raw_height(x, y));
    coarse_ = r32f_texture("pg_coarse_height", top);
    page_table_ = r32f_texture("pg_page_table", 0.0f);

    glGenTextures(1, &state_);
    glBindTexture(GL_TEXTURE_2D_ARRAY, state_);
    glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA32F, kSide, kSide, kLayers);
    glBindImageTexture(0, state_, 0, GL_TRUE, 0, GL_READ_WRITE, GL_RGBA32F);

    glGenBuffers(1, &batch_);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, batch_);
    const std::uint32_t zeros[16] = {};
    glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof zeros, zeros, GL_DYNAMIC_COPY);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, batch_);

    glGenTextures(1, &target_);
    glBindTexture(GL_TEXTURE_2D, target_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSide, kSide, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_, 0);
    glViewport(0, 0, kSide, kSide);
    glGenVertexArrays(1, &vao_);
    glBindVertexArray(vao_);

    scene_uniforms(program_);
  }
  virtual float raw_height(int, int) const { return 5.0f; }
  virtual std::string program_text() const { return main_text("bilinear", true); }
  virtual bool directional_skip() const { return false; }
  virtual void bind_extra_textures() {}
  // The next level of a maximum pyramid.
  static std::vector<float> max_level(const std::vector<float>& level, int side) {
    const int half = side / 2;
    std::vector<float> next(static_cast<std::size_t>(half) * half);
    for (int y = 0; y < half; ++y)
      for (int x = 0; x < half; ++x)
        next[y * half + x] =
            std::max(std::max(level[2 * y * side + 2 * x], level[2 * y * side + 2 * x + 1]),
                     std::max(level[(2 * y + 1) * side + 2 * x], level[(2 * y + 1) * side + 2 * x + 1]));
    return next;
  }
  // A straight-down orthographic view over the source (cell k + 1 holds source sample k); the first
  // hit ends the path.
  virtual void scene_uniforms(GLuint program) {
    const auto at = [&](const char* name) { return glGetUniformLocation(program, name); };
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    glProgramUniformMatrix3fv(program, at("view_rot"), 1, GL_FALSE, identity);
    glProgramUniformMatrix3fv(program, at("sun_rot"), 1, GL_FALSE, identity);
    glProgramUniform3f(program, at("view_origin"), 9, 9, 100);
    glProgramUniform1f(program, at("view_fov"), 1);
    glProgramUniform2f(program, at("geo_pixel_step"), 8, 8);
    glProgramUniform2f(program, at("aspect"), 1, 1);
    glProgramUniform1f(program, at("sun_cmax"), 1);
    glProgramUniform3f(program, at("sun_I"), 1, 1, 1);
    const float box[6] = {0, 0, 0, 18, 18, 6};
    glProgramUniform3fv(program, at("vol_bound"), 2, box);
    glProgramUniform4f(program, at("mipmap_size"), 18, 18, 1, 0);
    glProgramUniform2f(program, at("mipmap_lod"), 0, 5);
    glProgramUniform2f(program, at("mipmap_tex_inv_size"), 1.0f / 32, 1.0f / 32);
    glProgramUniform2f(program, at("geo_source_size"), kSide, kSide);
    glProgramUniform2i(program, at("pg_source_size"), kSide, kSide);
    glProgramUniform1i(program, at("pg_iteration_budget"), 256);
    glProgramUniform1i(program, at("max_num_diffuse"), 0);
  }
  void TearDown() override {
    glDeleteProgram(program_);
    GLuint textures[] = {atlas_, coarse_, page_table_, state_, target_};
    glDeleteTextures(5, textures);
    glDeleteBuffers(1, &batch_);
    glDeleteFramebuffers(1, &fbo_);
    glDeleteVertexArrays(1, &vao_);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }
  // Samplers without a texture of their own (the random and sky tables here) must read nothing.
  static void unbind_all_units() {
    for (GLenum unit = 0; unit < 32; ++unit) {
      glActiveTexture(GL_TEXTURE0 + unit);
      glBindTexture(GL_TEXTURE_2D, 0);
      glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    }
    glActiveTexture(GL_TEXTURE0);
  }
  GLint loc(const char* name) { return glGetUniformLocation(program_, name); }
  // Every active sampler gets a unit of its own, so that samplers of different kinds never share one.
  static std::map<std::string, int> assign_sampler_units(GLuint program) {
    std::map<std::string, int> units;
    GLint count = 0;
    glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
    int unit = 1;
    for (GLint i = 0; i < count; ++i) {
      char name[256];
      GLint size = 0;
      GLenum type = 0;
      glGetActiveUniform(program, static_cast<GLuint>(i), sizeof name, nullptr, &size, &type, name);
      if (type == GL_SAMPLER_2D || type == GL_SAMPLER_2D_ARRAY) {
        units[name] = unit;
        glProgramUniform1i(program, glGetUniformLocation(program, name), unit++);
      }
    }
    return units;
  }
  void bind_unit(const char* sampler, GLenum target, GLuint texture) {
    ASSERT_TRUE(units_.count(sampler)) << sampler;
    glActiveTexture(GL_TEXTURE0 + units_[sampler]);
    glBindTexture(target, texture);
    glActiveTexture(GL_TEXTURE0);
  }
  GLuint r32f_texture(const char* sampler, float value) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    bind_unit(sampler, GL_TEXTURE_2D, texture);
    glActiveTexture(GL_TEXTURE0 + units_[sampler]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, 1, 1, 0, GL_RED, GL_FLOAT, &value);
    glActiveTexture(GL_TEXTURE0);
    return texture;
  }
  void set_page_table(float value) {
    glActiveTexture(GL_TEXTURE0);  // no sampler reads unit 0
    glBindTexture(GL_TEXTURE_2D, page_table_);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RED, GL_FLOAT, &value);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  void pass(int resume) {
    glUniform1i(loc("pg_resume"), resume);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    state_texels_.assign(static_cast<std::size_t>(kSide) * kSide * kLayers * 4, NAN);
    glBindTexture(GL_TEXTURE_2D_ARRAY, state_);
    glGetTexImage(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA, GL_FLOAT, state_texels_.data());
  }
  const float* layer(int x, int y, int k) const {
    return &state_texels_[((static_cast<std::size_t>(k) * kSide + y) * kSide + x) * 4];
  }

  GLuint program_ = 0, atlas_ = 0, coarse_ = 0, page_table_ = 0, state_ = 0, batch_ = 0, target_ = 0, fbo_ = 0,
         vao_ = 0;
  std::map<std::string, int> units_;
  std::vector<float> state_texels_;
};

TEST_F(ImageFormGpu, WaitsOnTheMissingPageThenFinishesOnTheFlatSurface) {
  pass(0);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const float* feedback = layer(x, y, 5);
      ASSERT_EQ(feedback[0], 0.0f) << x << "," << y << ": waits on page 0";
      ASSERT_EQ(feedback[1], 1.0f) << x << "," << y;
      ASSERT_EQ(feedback[2], 0.0f) << "a world walk";
      ASSERT_EQ(layer(x, y, 2)[3], 1.0f) << "the cursor is stored";
      ASSERT_EQ(layer(x, y, 7)[3], 1.0f) << "still in the world phase";
    }

  const std::vector<float> waiting = state_texels_;
  pass(1);
  EXPECT_EQ(state_texels_, waiting) << "pixels waiting on an absent page are left alone";

  set_page_table(1.0f);  // slot 0
  pass(1);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      ASSERT_EQ(layer(x, y, 5)[1], 4.0f) << x << "," << y << ": sample complete";
      ASSERT_EQ(layer(x, y, 6)[3], 1.0f) << "the terrain covers the pixel";
      const float* hit = layer(x, y, 17);
      EXPECT_NEAR(hit[0], 2.0f, 1e-3f) << "from the box top (z 7) down to the surface (z 5)";
      EXPECT_NEAR(hit[3], 1.0f, 1e-6f);
      EXPECT_EQ(layer(x, y, 18)[1], 1.0f) << "the map's id";
    }
}

TEST_F(ImageFormGpu, CachedPrimaryHitNeedsNoPage) {
  // Memo layer 0 holds the primary hit; the page stays absent, so any walk would wait on it.
  GLuint memo[2] = {0, 0};
  glGenTextures(2, memo);
  const float hits[2][4] = {{3.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 1.0f, 1.0f}};
  const char* names[2] = {"pg_memo_a", "pg_memo_b"};
  for (int m = 0; m < 2; ++m) {
    std::vector<float> texels(kSide * kSide * 4);
    for (int i = 0; i < kSide * kSide; ++i) std::copy(hits[m], hits[m] + 4, &texels[i * 4]);
    bind_unit(names[m], GL_TEXTURE_2D_ARRAY, memo[m]);
    glActiveTexture(GL_TEXTURE0 + units_[names[m]]);
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA32F, kSide, kSide, 1, 0, GL_RGBA, GL_FLOAT, texels.data());
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glActiveTexture(GL_TEXTURE0);
  }
  glUniform1i(loc("pg_primary_cached"), 1);
  pass(0);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      ASSERT_EQ(layer(x, y, 5)[1], 4.0f) << x << "," << y;
      ASSERT_EQ(layer(x, y, 17)[0], 3.0f);
      ASSERT_EQ(layer(x, y, 18)[1], 1.0f);
    }
  glDeleteTextures(2, memo);
}

TEST_F(ImageFormGpu, ZeroBudgetYieldsAtOnceAndDonePixelsStayUntouched) {
  set_page_table(1.0f);
  glUniform1i(loc("pg_iteration_budget"), 0);
  pass(0);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      ASSERT_EQ(layer(x, y, 5)[1], 2.0f) << x << "," << y << ": resumable";
      ASSERT_EQ(layer(x, y, 5)[0], -1.0f);
      ASSERT_EQ(layer(x, y, 2)[3], 1.0f);
    }
  glUniform1i(loc("pg_iteration_budget"), 256);
  pass(1);
  ASSERT_EQ(layer(3, 4, 5)[1], 4.0f);
  const std::vector<float> done = state_texels_;
  pass(1);
  EXPECT_EQ(state_texels_, done) << "a completed pixel is not run again";
}

// A tilted view over a sloped source with sun, sky and three diffuse bounces: the image form, run in
// passes of a small walk budget until every pixel is done, gives the samples of the viewport's own
// one-pass program for the same random numbers.
class PathAgreementGpu : public ImageFormGpu {
 protected:
  float raw_height(int x, int y) const override { return 1.0f + 0.5f * float(x) + 0.2f * float((y * 7) % 5); }
  void scene_uniforms(GLuint program) override {
    ImageFormGpu::scene_uniforms(program);
    const auto at = [&](const char* name) { return glGetUniformLocation(program, name); };
    const float c = std::cos(0.5f), s = std::sin(0.5f);
    const float view[9] = {1, 0, 0, 0, c, s, 0, -s, c};  // right, up, backward
    glProgramUniformMatrix3fv(program, at("view_rot"), 1, GL_FALSE, view);
    const float sun[9] = {1, 0, 0, 0, 0.8f, 0.6f, 0, -0.6f, 0.8f};
    glProgramUniformMatrix3fv(program, at("sun_rot"), 1, GL_FALSE, sun);
    glProgramUniform3f(program, at("view_origin"), 9, -11, 40);
    glProgramUniform2f(program, at("geo_pixel_step"), 0.5f, 0.5f);
    glProgramUniform1f(program, at("view_fov"), 16);
    glProgramUniform1f(program, at("sun_cmax"), 0.995f);
    glProgramUniform3f(program, at("sun_I"), 3, 2.5f, 2);
    glProgramUniform3f(program, at("Le"), 0.3f, 0.5f, 0.7f);
    glProgramUniform2f(program, at("light_mask_sun"), 1, 1);
    glProgramUniform2f(program, at("light_mask_sky"), 0, 1);
    glProgramUniform4f(program, at("surf_mask_diffuse"), 1, 1, 1, 1);
    glProgramUniform4f(program, at("K_diffuse"), 0.6f, 0.5f, 0.4f, 1);
    glProgramUniform1f(program, at("clamp_L"), 10);
    glProgramUniform4f(program, at("jitter_mult"), 0.37f, 0.61f, 0.13f, 0);
    const float box[6] = {0, 0, 0, 18, 18, 10};
    glProgramUniform3fv(program, at("vol_bound"), 2, box);
    glProgramUniform1i(program, at("max_num_diffuse"), 3);
    std::vector<float> lobes(32), dices(64);
    for (std::size_t i = 0; i < lobes.size(); ++i) lobes[i] = std::fmod(0.173f * float(i + 1), 1.0f);
    for (std::size_t i = 0; i < dices.size(); ++i) dices[i] = std::fmod(0.311f * float(i + 1), 1.0f);
    glProgramUniform2fv(program, at("lobes"), 16, lobes.data());
    glProgramUniform4fv(program, at("dices"), 16, dices.data());
    glProgramUniform2f(program, at("sun_r"), 0.25f, 0.75f);
    glProgramUniform1f(program, at("env_r"), 0.5f);
  }
  std::vector<float> expected_;
  // Samples of the viewport program into expected_.
  void render_reference() {
    // The viewport's program over a resident 32 x 32 maximum pyramid of the same source.
    auto reference = compile_program(kFullscreenVertexShader, program_text());
    ASSERT_TRUE(reference.ok()) << reference.error();
    scene_uniforms(*reference);
    unbind_all_units();
    std::map<std::string, int> reference_units = assign_sampler_units(*reference);
    ASSERT_TRUE(reference_units.count("mipmap"));
    GLuint mipmap = 0, accumulation = 0, accumulation_fbo = 0;
    glGenTextures(1, &mipmap);
    glActiveTexture(GL_TEXTURE0 + reference_units["mipmap"]);
    glBindTexture(GL_TEXTURE_2D, mipmap);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    std::vector<float> grid(32 * 32, 0.0f);
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) grid[y * 32 + x] = raw_height(x, y);
    for (int level = 0, side = 32; side >= 1; ++level, side /= 2) {
      glTexImage2D(GL_TEXTURE_2D, level, GL_R32F, side, side, 0, GL_RED, GL_FLOAT, grid.data());
      if (side > 1) grid = max_level(grid, side);
    }
    glActiveTexture(GL_TEXTURE0);
    glGenTextures(1, &accumulation);
    glBindTexture(GL_TEXTURE_2D, accumulation);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, kSide, kSide, 0, GL_RGBA, GL_FLOAT, nullptr);
    glGenFramebuffers(1, &accumulation_fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, accumulation_fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, accumulation, 0);
    glUseProgram(*reference);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    std::vector<float> expected(kSide * kSide * 4);
    glReadPixels(0, 0, kSide, kSide, GL_RGBA, GL_FLOAT, expected.data());
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glDeleteFramebuffers(1, &accumulation_fbo);
    glDeleteTextures(1, &accumulation);
    glDeleteTextures(1, &mipmap);
    glDeleteProgram(*reference);
    expected_ = expected;
  }
  void expect_agreement() {
    render_reference();
    if (HasFatalFailure()) return;
    glUseProgram(program_);
    unbind_all_units();
    bind_unit("pg_low_height", GL_TEXTURE_2D_ARRAY, atlas_);
    bind_unit("pg_coarse_height", GL_TEXTURE_2D, coarse_);
    bind_unit("pg_page_table", GL_TEXTURE_2D, page_table_);
    bind_extra_textures();
    set_page_table(1.0f);
    glUniform1i(loc("pg_iteration_budget"), 3);
    int passes = 0;
    bool all_done = false;
    while (!all_done && passes < 200) {
      pass(passes == 0 ? 0 : 1);
      ++passes;
      all_done = true;
      for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
          const float status = layer(x, y, 5)[1];
          ASSERT_TRUE(status == 2.0f || status == 4.0f) << x << "," << y << " status " << status;
          all_done = all_done && status == 4.0f;
        }
    }
    ASSERT_TRUE(all_done);
    EXPECT_GT(passes, 3) << "the small budget makes walks yield and resume";
    int lit = 0;
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        const float* got = layer(x, y, 6);
        const float* want = &expected_[(y * kSide + x) * 4];
        for (int c = 0; c < 4; ++c)
          EXPECT_NEAR(got[c], want[c], 1e-4f * std::max(1.0f, std::abs(want[c]))) << x << "," << y << " channel " << c;
        if (layer(x, y, 18)[1] == 1.0f && want[0] > 0.0f) ++lit;
      }
    EXPECT_GT(lit, kSide * kSide / 4) << "many pixels see the terrain";
  }
  // Runs the fragment form in passes of 4-layer (or 7-layer, wide) banks between two state arrays until
  // every pixel is done; returns layer 6 of the final state.
  std::vector<float> run_fragment_form(bool wide) {
    std::vector<float> samples;
    auto program = compile_program(kFullscreenVertexShader, ok_text(build_raystate_program(program_text(), wide)));
    EXPECT_TRUE(program.ok()) << program.error();
    if (!program.ok()) return samples;
    set_page_table(1.0f);
    scene_uniforms(*program);
    unbind_all_units();
    std::map<std::string, int> units = assign_sampler_units(*program);
    const auto bind = [&](const char* name, GLenum target, GLuint texture) {
      glActiveTexture(GL_TEXTURE0 + units[name]);
      glBindTexture(target, texture);
    };
    bind("pg_low_height", GL_TEXTURE_2D_ARRAY, atlas_);
    bind("pg_coarse_height", GL_TEXTURE_2D, coarse_);
    bind("pg_page_table", GL_TEXTURE_2D, page_table_);
    GLuint arrays[2] = {0, 0}, fbo = 0;
    glGenTextures(2, arrays);
    for (GLuint a : arrays) {
      glBindTexture(GL_TEXTURE_2D_ARRAY, a);
      glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA32F, kSide, kSide, kLayers);
      glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    }
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glUseProgram(*program);
    glUniform1i(glGetUniformLocation(*program, "pg_iteration_budget"), 3);
    const int outputs = wide ? 7 : 4;
    const int banks = (kLayers + outputs - 1) / outputs;
    std::vector<float> state(static_cast<std::size_t>(kSide) * kSide * kLayers * 4);
    bool all_done = false;
    for (int pass = 0; pass < 200 && !all_done; ++pass) {
      const GLuint src = arrays[pass % 2], dst = arrays[(pass + 1) % 2];
      bind("pg_state_tex", GL_TEXTURE_2D_ARRAY, src);
      glUniform1i(glGetUniformLocation(*program, "pg_resume"), pass == 0 ? 0 : 1);
      for (int bank = 0; bank < banks; ++bank) {
        GLenum buffers[7];
        for (int k = 0; k < 7; ++k) {
          const int layer = bank * outputs + k;
          const bool used = k < outputs && layer < kLayers;
          glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + k, used ? dst : 0, 0, used ? layer : 0);
          buffers[k] = used ? GL_COLOR_ATTACHMENT0 + k : GL_NONE;
        }
        glDrawBuffers(7, buffers);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        glUniform1i(glGetUniformLocation(*program, "rs_state_bank"), bank);
        glDrawArrays(GL_TRIANGLES, 0, 3);
      }
      glBindTexture(GL_TEXTURE_2D_ARRAY, dst);
      glGetTexImage(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA, GL_FLOAT, state.data());
      all_done = true;
      for (int i = 0; i < kSide * kSide; ++i) all_done = all_done && state[(5 * kSide * kSide + i) * 4 + 1] == 4.0f;
    }
    EXPECT_TRUE(all_done);
    samples.assign(state.begin() + 6 * kSide * kSide * 4, state.begin() + 7 * kSide * kSide * 4);
    glActiveTexture(GL_TEXTURE0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(2, arrays);
    glDeleteProgram(*program);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
    return samples;
  }
};

TEST_F(PathAgreementGpu, ImageFormSamplesMatchTheViewportProgram) { expect_agreement(); }

// The bicubic surface: its bounds and patches read the pages through the same sampler.
class BicubicAgreementGpu : public PathAgreementGpu {
 protected:
  std::string program_text() const override { return main_text("bicubic", true); }
  void scene_uniforms(GLuint program) override {
    PathAgreementGpu::scene_uniforms(program);
    glProgramUniform2f(program, glGetUniformLocation(program, "bc_source_size"), kSide, kSide);
    glProgramUniform2f(program, glGetUniformLocation(program, "bc_source_offset"), 1, 1);
  }
};

TEST_F(BicubicAgreementGpu, ImageFormSamplesMatchTheViewportProgram) { expect_agreement(); }

TEST_F(PathAgreementGpu, FragmentFormBanksGiveTheSameSamples) {
  render_reference();
  for (bool wide : {true, false}) {
    const std::vector<float> samples = run_fragment_form(wide);
    ASSERT_EQ(samples.size(), expected_.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
      ASSERT_NEAR(samples[i], expected_[i], 1e-4f * std::max(1.0f, std::abs(expected_[i])))
          << (wide ? "wide" : "four outputs") << " component " << i;
  }
}

// Outside the source the export's shadow matte: two visibility walks instead of a path.
class MatteAgreementGpu : public PathAgreementGpu {
 protected:
  std::string program_text() const override { return main_text("bilinear", true, true); }
  void scene_uniforms(GLuint program) override {
    PathAgreementGpu::scene_uniforms(program);
    const auto at = [&](const char* name) { return glGetUniformLocation(program, name); };
    glProgramUniform1i(program, at("geo_shadow_catcher"), 1);
    glProgramUniform3f(program, at("sky_mean_radiance"), 0.4f, 0.5f, 0.6f);
    glProgramUniform3f(program, at("sun_mean_radiance"), 1, 1, 1);
    glProgramUniform3f(program, at("view_origin"), 4, -13, 40);
    const float sun[9] = {0, 1, 0, -0.436f, 0, 0.9f, 0.9f, 0, 0.436f};  // low in +x, behind the slope
    glProgramUniformMatrix3fv(program, at("sun_rot"), 1, GL_FALSE, sun);
  }
};

TEST_F(MatteAgreementGpu, MattePixelsMatchTheViewportProgram) {
  expect_agreement();
  int matte = 0, shadowed = 0;
  for (int i = 0; i < kSide * kSide; ++i) {
    const float* p = &expected_[i * 4];
    if (p[0] == 0 && p[1] == 0 && p[2] == 0) {
      ++matte;
      if (p[3] > 0) ++shadowed;
    }
  }
  EXPECT_GE(matte, kSide) << "a margin of matte pixels";
  EXPECT_GT(shadowed, 0) << "the terrain darkens part of the margin";
}

// The directional skip field over the matte scene: a conservative bound of the walk's top level
// never changes a sample; a bound below the terrain lets the visibility walks skip it, so its shadows go.
class DirectionalSkipGpu : public MatteAgreementGpu {
 protected:
  bool directional_skip() const override { return true; }
  void scene_uniforms(GLuint program) override {
    MatteAgreementGpu::scene_uniforms(program);
    glProgramUniform1i(program, glGetUniformLocation(program, "dcsf_enabled"), 1);
    glProgramUniform1i(program, glGetUniformLocation(program, "dcsf_top"), 5);
  }
  void bind_extra_textures() override {
    if (field_ == 0) glGenTextures(1, &field_);
    bind_unit("dcsf_bounds", GL_TEXTURE_2D_ARRAY, field_);
    glActiveTexture(GL_TEXTURE0 + units_["dcsf_bounds"]);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, 0);
    const std::vector<float> bounds(8, bound_);  // one node of walk level 5, eight directions
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_R32F, 1, 1, 8, 0, GL_RED, GL_FLOAT, bounds.data());
    glActiveTexture(GL_TEXTURE0);
  }
  void TearDown() override {
    glDeleteTextures(1, &field_);
    MatteAgreementGpu::TearDown();
  }
  GLuint field_ = 0;
  float bound_ = 0.0f;
};

TEST_F(DirectionalSkipGpu, ConservativeBoundKeepsTheSamplesALowOneSkipsShadows) {
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) bound_ = std::max(bound_, raw_height(x, y));
  expect_agreement();

  bound_ = 0.0f;
  glUseProgram(program_);
  unbind_all_units();
  bind_unit("pg_low_height", GL_TEXTURE_2D_ARRAY, atlas_);
  bind_unit("pg_coarse_height", GL_TEXTURE_2D, coarse_);
  bind_unit("pg_page_table", GL_TEXTURE_2D, page_table_);
  bind_extra_textures();
  set_page_table(1.0f);
  for (int p = 0; p < 200; ++p) pass(p == 0 ? 0 : 1);
  int darkened = 0, cleared = 0;
  for (int i = 0; i < kSide * kSide; ++i) {
    const float* want = &expected_[i * 4];
    const float* got = layer(i % kSide, i / kSide, 6);
    if (want[0] == 0 && want[1] == 0 && want[2] == 0 && want[3] > 0) {
      ++darkened;
      if (got[3] < want[3]) ++cleared;
    }
  }
  ASSERT_GT(darkened, 0);
  EXPECT_EQ(cleared, darkened) << "every shadowed matte pixel loses its shadow";
}

}  // namespace
}  // namespace brelmanto
