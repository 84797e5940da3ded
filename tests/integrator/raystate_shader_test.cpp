// The RayState program transforms: anchors and their failures, the defines the switches add, that
// every produced program compiles and links on the headless context, and single image-form passes.
#include "integrator/raystate_shader.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integrator/paged_shader.h"
#include "integrator/phase_shader.h"
#include "integrator/raystate_compute.h"
#include "integrator/raystate_fixture.h"

namespace brelmanto {
namespace {

using namespace raystate_test;

// ---- text transforms ----

TEST(ReplaceFunctionDefinition, ReplacesThroughTheMatchingBrace) {
  // The inner if block closes before the function does, so a cut at the first closing brace would
  // leave "return 0.;}" behind. The expected text also pins the newline put on each side of the
  // replacement, which together with the newlines already there gives the two blank lines.
  const std::string text = "int a;\nfloat f(int x){if(x>0){return 1.;}return 0.;}\nint b;";
  auto r = replace_function_definition(text, "float f(", "float f(int x){return 2.;}");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "int a;\n\nfloat f(int x){return 2.;}\n\nint b;");

  struct Case {
    std::string text, signature, message;
  };
  // Three ways to fail, in the order the search meets them: the signature is absent; it is found
  // but no brace follows, as in a bare declaration; braces open twice and close once, so the depth
  // is still 1 when the text ends.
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
  // A complete main text that builds as it stands. Each case below spoils one thing in a copy, so
  // the expected message can come from that change alone.
  const std::string base = main_text("bilinear", true);
  struct Case {
    std::string text, message;
  };
  // Both names are misspelled because either can be the sampling entry: the paged reader is placed
  // ahead of geo_height in the geo form and ahead of heightLod in the perspective form.
  std::string no_sampler = base;
  replace_all(no_sampler, "float geo_height(", "float geo_heigth(");
  replace_all(no_sampler, "float heightLod(", "float heightLood(");
  std::string no_world = base;
  replace_all(no_world, "vec2 ray_vs_world(", "vec2 ray_vs_wrld(");
  std::string no_shadow = base;
  replace_all(no_shadow, "float shadow(", "float shadw(");
  // The macro cases vary the spelling of the define: indented, with a value and a CRLF ending, and
  // two in a row. In the third the message names OPT_AREA although OPT_SPIN stands first, so it is
  // not simply the first OPT_ define in the text.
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
  // The second argument asks for the wide output form: false here leaves PG_WIDE_MRT out, true for
  // the perspective text below puts it directly under the version line.
  const std::string geo = ok_text(build_raystate_program(main_text("bilinear", true), false));
  // Direct reads of the height texture, the viewport's colour output and its main must all be
  // gone, since a paged reader, the state outputs and a new entry take their places.
  EXPECT_EQ(count(geo, "texture2DLod(mipmap,"), 0u);
  EXPECT_EQ(count(geo, "gl_FragColor"), 0u);
  EXPECT_EQ(count(geo, "void main(void)"), 0u);
  // Nineteen state rows, indices 0 to 18; the last two keep the copy of the first hit made at
  // bounce 0. The seven-row declaration must not survive beside it, as GLSL refuses a second array
  // of that name in the same scope.
  EXPECT_EQ(count(geo, "vec4 pg_s[19];"), 1u);
  EXPECT_EQ(count(geo, "vec4 pg_s[7];"), 0u);
  // The geo form looks pages up one sample further along both axes; the perspective form below
  // uses a zero offset. Swapping them would shift page lookups by one sample.
  EXPECT_EQ(count(geo, "vec2 pg_logical_offset(){return vec2(1.);}"), 1u);
  // GLSL needs a function declared before its first use, so the paged reader has to stand ahead of
  // the height function that calls it.
  EXPECT_LT(geo.find("vec4 pg_texture_mipmap("), geo.find("float geo_height("));
  EXPECT_EQ(count(geo, "vec2 pg_world("), 0u) << "the replay queries stay out of the RayState forms";
  // The whole-walk queries are reduced to constants: a leftover caller gets air or full light at
  // once and cannot start a walk outside the pass budget. The walking belongs to the phase
  // branches listed below.
  EXPECT_EQ(count(geo, "vec2 ray_vs_world(vec3 o,vec3 dir,inout float d,inout vec3 n){return vec2(ID_AIR);}"), 1u);
  EXPECT_EQ(count(geo, "float shadow(vec3 o,vec3 dir,float d){return 1.;}"), 1u);
  EXPECT_EQ(count(geo, "#define RS_MATTE"), 0u);
  EXPECT_EQ(count(geo, "#define PG_WIDE_MRT"), 0u);
  // Later transforms search for several of these strings, so a change of spelling here breaks them
  // too: the image form swaps the pg_resume test, the transition limit and the copy to rows 17 and
  // 18, and the directional skip inserts its code before pg_walk.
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
  // rfind with position 0 can match at the very start alone, so this is a starts-with test. The
  // version directive has to stay first in GLSL, which is why added defines go below it.
  EXPECT_EQ(camera.rfind("#version 330 compatibility\n#define PG_WIDE_MRT\n", 0), 0u);

  const std::string matte = ok_text(build_raystate_program(main_text("bilinear", true, true), false));
  EXPECT_EQ(count(matte, "\n#define RS_MATTE\n"), 1u);
  // The preprocessor applies a macro to the text after it, so the define must come before rs_run
  // for the matte branches there to be compiled in.
  EXPECT_LT(matte.find("\n#define RS_MATTE\n"), matte.find("void rs_run(){"));
}

TEST(RayStateProgram, SwitchesAddDefinesForTheirSurface) {
  const std::string bilinear = main_text("bilinear", true);
  const std::string bicubic = main_text("bicubic", true);
  {
    // The builder reads the environment at each call, and the braces end this variable's scope
    // before the next block builds. A gather switch on the wrong surface is an error, unlike the
    // tight bounds, row cache and leaf bounds below, which are passed over without one.
    ScopedEnv gather("BRELMANTO_BICUBIC_PATCH_GATHER", "on");
    auto r = build_raystate_program(bilinear, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "BicubicPatchGather仅支持Bicubic");
    const std::string text = ok_text(build_raystate_program(bicubic, false));
    // Compared as one string, so order counts: GLSL wants extension directives before other code,
    // and the define that turns the gather path on follows the extensions it depends on.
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
    // The order of the two defines comes from the builder, not from the order in which the
    // variables are set here: each goes in under the version line and pushes the earlier one down.
    ScopedEnv seed("BRELMANTO_ANCESTOR_SEED", "on");
    EXPECT_EQ(ok_text(build_raystate_program(bilinear, false))
                  .rfind("#version 330 compatibility\n#define PG_TIGHT_BOUNDS\n#define PG_ANCESTOR_SEED\n", 0),
              0u);
    EXPECT_EQ(count(ok_text(build_raystate_program(bicubic, false)), "#define PG_TIGHT_BOUNDS"), 0u);
  }
  // A null value stands for an unset variable. Precomputed bounds are on by default and the exact
  // lower-case "raw" turns them off, so "RAW" still gives one define.
  struct BoundsCase {
    const char* value;
    std::size_t defines;
  };
  for (const BoundsCase& c : {BoundsCase{nullptr, 1}, BoundsCase{"raw", 0}, BoundsCase{"RAW", 1}}) {
    ScopedEnv bounds("BRELMANTO_BICUBIC_BOUNDS", c.value);
    EXPECT_EQ(count(ok_text(build_raystate_program(bicubic, false)), "#define BC_PRECOMPUTED_BOUNDS"), c.defines)
        << (c.value ? c.value : "unset");
    // The bilinear text gets no such define for all three values, so the default-on switch is tied
    // to the surface as well as to the variable.
    EXPECT_EQ(count(ok_text(build_raystate_program(bilinear, false)), "#define BC_PRECOMPUTED_BOUNDS"), 0u);
  }
  {
    // Two different reasons for a zero count: the row cache and leaf bounds are switched on
    // properly but belong to the bicubic surface, while the terminal switch is ignored for its
    // upper-case value. Spelled "on", it is used on both surfaces in the link tests below.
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
  // A starts-with test again. The last of the three extensions is what lets a version 330 shader
  // write binding=0 in a layout, as the state image declaration does.
  EXPECT_EQ(bilinear.rfind("#version 330 compatibility\n#extension GL_ARB_shader_storage_buffer_object : require\n"
                           "#extension GL_ARB_shader_image_load_store : require\n"
                           "#extension GL_ARB_shading_language_420pack : require\n",
                           0),
            0u);
  EXPECT_EQ(count(bilinear, "\nlayout(rgba32f,binding=0) uniform image2DArray rs_state_image;\n"), 1u);
  // The bilinear image form may make 32 phase transitions in one pass in place of the fragment
  // form's 8; the bicubic one checked below stays at 8.
  EXPECT_EQ(count(bilinear, "transitions<32"), 1u);
  EXPECT_EQ(count(bilinear, "transitions<8"), 0u);
  EXPECT_EQ(count(bilinear, "out vec4 pg_out"), 0u);
  // Whether a pixel resumes is no longer read from pg_resume directly: the batch function decides,
  // so an initialised batch can continue on a pass drawn as fresh.
  EXPECT_EQ(count(bilinear, "if(pg_resume==0){"), 0u);
  EXPECT_EQ(count(bilinear, "if(!rs_batch_resume()){"), 1u);
  // The first hit goes straight to image layers 17 and 18 at bounce 0 and is not held in rows 17
  // and 18. Those layers therefore lie outside the mutable range, which ends at layer 14 here and
  // at layer 16 with the matte.
  EXPECT_EQ(count(bilinear, "pg_s[17]=pg_s[3]"), 0u);
  EXPECT_EQ(count(bilinear, "imageStore(rs_state_image,ivec3(ivec2(gl_FragCoord.xy),17),pg_s[3]);"), 1u);
  EXPECT_EQ(count(bilinear, "\n#define RS_DONE_MINIMAL_STORE\n"), 1u);
  EXPECT_EQ(count(bilinear, "\n#define RS_MUTABLE_LAYERS 15\n"), 1u);
  // The length pins the block's exact text. The lane builder of the sample wavefront has to
  // recognise this block to take it out, so an edit to it concerns both transforms.
  EXPECT_EQ(raystate_batch_block().size(), 319u);
  EXPECT_EQ(count(bilinear, std::string(raystate_batch_block()) + "\nvoid rs_run(){"), 1u);
  EXPECT_EQ(count(bilinear, "void main(){"), 1u);
  // The batch test must be the first statement of main, so that a draw meant for another sample
  // returns before it loads or stores state.
  EXPECT_EQ(count(bilinear, "void main(){\n    if(!rs_batch_enabled())return;"), 1u);

  const std::string bicubic = ok_text(build_image_raystate_program(main_text("bicubic", false)));
  EXPECT_EQ(count(bicubic, "transitions<8"), 1u);
  EXPECT_EQ(count(bicubic, "transitions<32"), 0u);

  // Set for the rest of the test, after the bilinear and bicubic texts were built with the
  // default. The word "full" drops the minimal-store define.
  ScopedEnv full("BRELMANTO_DONE_STATE_STORE", "full");
  const std::string matte = ok_text(build_image_raystate_program(main_text("bilinear", true, true)));
  EXPECT_EQ(count(matte, "RS_DONE_MINIMAL_STORE"), 1u) << "only the #ifdef of the image main remains";
  EXPECT_EQ(count(matte, "\n#define RS_MUTABLE_LAYERS 17\n"), 1u);
}

TEST(ImageRayStateProgram, DiagnosticBlocksGoBeforeTheirAnchors) {
  // Each block is a recognisable marker in place of real GLSL, so the text is compared and not
  // compiled. Some markers end in a newline and others do not, which shows where the builder has
  // to add one.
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
  // One string fixes both the order of the blocks and their anchor. IW_BASE in the work block is
  // replaced by a number that depends on the configuration: 106544 in this build, 40 in the
  // bicubic build below with the capture off.
  EXPECT_EQ(count(text, "// profile block\n// clock block\n// capture block\n// work at 106544\n#ifdef WP_PROFILE"),
            1u);
  // The classifier marker has no newline of its own, so the builder must supply it; otherwise the
  // line comment would swallow the probe text after it.
  EXPECT_EQ(count(text, "// classifier\n// probe\nbool pg_walk("), 1u);
  EXPECT_EQ(count(text, "#extension GL_ARB_shader_clock : require"), 1u);
  const std::size_t run = text.find("void rs_run(){");
  // Searching from the start and from rs_run gives the same position, so the timed light setup has
  // no occurrence ahead of rs_run.
  EXPECT_EQ(text.find("timed_lights();"), text.find("timed_lights();", run));
  EXPECT_EQ(count(text, "bc_profile_flush"), 0u) << "no bicubic counters on a bilinear surface";

  {
    // Unsets the profile while the clock variable from the outer scope stays on, which shows that
    // the clock switch has no effect by itself.
    ScopedEnv no_profile("BRELMANTO_WALK_PROFILE", nullptr);
    const std::string clock_only = ok_text(build_image_raystate_program(main_text("bilinear", true), blocks));
    EXPECT_EQ(count(clock_only, "shader_clock"), 0u) << "the clock is only looked at with the walk profile";
    EXPECT_EQ(count(clock_only, "// profile block"), 0u);
  }
  // Declared at function level, so it holds to the end of the test. The profile, clock, work and
  // probe switches set above are still on for the bicubic build.
  ScopedEnv no_capture("BRELMANTO_WALK_CAPTURE", nullptr);
  ScopedEnv bicubic_profile("BRELMANTO_BICUBIC_PROFILE", "on");
  const std::string bicubic = ok_text(build_image_raystate_program(main_text("bicubic", true), blocks));
  EXPECT_EQ(count(bicubic, "// work at 40\n"), 1u);
  EXPECT_EQ(count(bicubic, "// bicubic counters\n// Brelmanto uniform cubic B-spline surface."), 1u);
  // The flush has to follow rs_run in the entry, since the counters are complete for a pass once
  // the run has returned.
  EXPECT_EQ(count(bicubic, "rs_run();bc_profile_flush();"), 1u);
}

TEST(DirectionalSkipPatch, PatchesTheGeoBilinearWalkOnce) {
  const std::string image = ok_text(build_image_raystate_program(main_text("bilinear", true)));
  // The patch must accept Windows line endings. Its anchors include line breaks and indentation,
  // and the result below holds no carriage return, so the text is normalised on the way.
  std::string crlf = image;
  replace_all(crlf, "\n", "\r\n");
  const std::string patched = ok_text(patch_directional_skip(crlf));
  EXPECT_EQ(count(patched, "\r"), 0u);
  EXPECT_LT(patched.find("bool dcsf_empty("), patched.find("bool pg_walk("));
  // The cached flag is cleared at the head of the walk, before the first node is looked at, so a
  // value left by an earlier walk of the same invocation is not taken for this one.
  EXPECT_EQ(count(patched, "    dcsf_cached=false;\n    vec3 inv=1./dir,"), 1u);
  // GLSL evaluates just the chosen side of a conditional, so a node found empty costs no height
  // read and counts as height 0, which the walk can pass over.
  EXPECT_EQ(count(patched, "dcsf_empty(visibility,lod,i_cell,dir.xy,z0,z1)?0.:heightLod(i_pos,lod)"), 1u);

  // The sole change is a missing space after a comma. Anchors are matched character for character,
  // so even reformatting the walk makes the patch refuse it.
  std::string no_reset_anchor = image;
  replace_all(no_reset_anchor, "    vec3 inv=1./dir, i_next", "    vec3 inv=1./dir,i_next");

  struct Case {
    std::string text, message;
  };
  // The first case feeds the patch its own output: the node read is already rewritten, so a second
  // application is refused and does not nest. The last appends a second pg_walk signature, because
  // an anchor found twice is as ambiguous as one that is missing.
  const Case cases[] = {
      {patched, "DCSF original node sampling boundary changed"},
      {no_reset_anchor, "DCSF walker insertion boundary changed"},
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

TEST_F(RayStateGl, FragmentAndImageFormsLink) {
  // The four cases cover both surfaces with and without the geo window, and the matte once. The
  // geo flag is also passed as the wide-output flag below, so the geo rows link the seven-output
  // fragment form and the perspective rows the four-output one.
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

// The whole walk text, with the memoised queries pg_world and pg_shadow, in the replay assembly.
TEST_F(RayStateGl, ReplayAssemblyOfTheFixedTextsLinks) {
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
    // Three steps, each working on the text of the one before: fragment form, compute text,
    // compiled program. A broken anchor in the first two shows up in ok_text, a GLSL error in the
    // compile result.
    auto compute =
        compile_raystate_compute(ok_text(raystate_compute_from_fragment(ok_text(build_raystate_program(main, false)))));
    ASSERT_TRUE(compute.ok()) << label << "compute form\n" << compute.error();
    glDeleteProgram(*compute);
    // One image text serves all five phase types, so the phase transform must take its input by
    // value or leave it unchanged.
    const std::string image = ok_text(build_image_raystate_program(main));
    for (unsigned type = 0; type <= 4; ++type) {
      const std::string phase = ok_text(phase_program_from_image(image, type));
      expect_links(phase, label + "phase " + std::to_string(type));
      // Type 0 is linked as a fragment program and has no compute version here; types 1 to 4 go
      // through both.
      if (type == 0) continue;
      auto program = compile_raystate_compute(ok_text(compute_phase_from_phase_program(phase)));
      ASSERT_TRUE(program.ok()) << label << "compute phase " << type << "\n" << program.error();
      glDeleteProgram(*program);
    }
  }
}

TEST_F(RayStateGl, SwitchVariantsLink) {
  {
    // Switched on together, not one by one, so that a clash between the inserted pieces, such as a
    // name declared twice, would fail the link.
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

TEST_F(ImageFormGpu, WaitsOnTheMissingPageThenFinishesOnTheFlatSurface) {
  pass(0);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const float* feedback = layer(x, y, 5);
      // Layer 5 reports to the host. Its first value is the page waited on, or -1 if none; its
      // second is the status: 1 waiting, 2 out of budget and resumable, 4 sample complete. Page 0
      // is thus a real page and not an empty value.
      ASSERT_EQ(feedback[0], 0.0f) << x << "," << y << ": waits on page 0";
      ASSERT_EQ(feedback[1], 1.0f) << x << "," << y;
      ASSERT_EQ(feedback[2], 0.0f) << "a world walk";
      ASSERT_EQ(layer(x, y, 2)[3], 1.0f) << "the cursor is stored";
      ASSERT_EQ(layer(x, y, 7)[3], 1.0f) << "still in the world phase";
    }

  // Copied because the next pass refreshes state_texels_; the comparison then covers every texel
  // of every layer read back, not just the status.
  const std::vector<float> waiting = state_texels_;
  pass(1);
  EXPECT_EQ(state_texels_, waiting) << "pixels waiting on an absent page are left alone";

  // A table entry holds the slot number plus one, so 1 means slot 0 and 0 means absent. The next
  // pass resumes the stored walks instead of starting new ones.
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
  // The cached distance is 3 on purpose: a walk of this scene would find 2, as the test above
  // does. Reading 3 from layer 17 therefore proves that the hit came from the memo.
  const float hits[2][4] = {{3.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 1.0f, 1.0f}};
  const char* names[2] = {"pg_memo_a", "pg_memo_b"};
  for (int m = 0; m < 2; ++m) {
    std::vector<float> texels(kSide * kSide * 4);
    for (int i = 0; i < kSide * kSide; ++i) std::copy(hits[m], hits[m] + 4, &texels[i * 4]);
    bind_unit(names[m], GL_TEXTURE_2D_ARRAY, memo[m]);
    // glTexImage3D acts on the texture bound to the active unit, so the unit of this sampler is
    // selected first and unit 0 is restored afterwards.
    glActiveTexture(GL_TEXTURE0 + units_[names[m]]);
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA32F, kSide, kSide, 1, 0, GL_RGBA, GL_FLOAT, texels.data());
    // The default minifying filter expects mipmaps, and with a single level the texture would be
    // incomplete and could not be read properly.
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

// With batch control the draw acts only at the expected sample, and an initialised batch resumes even
// on a pass that the host draws as fresh.
TEST_F(ImageFormGpu, BatchControlGatesAndResumes) {
  // Word 0 is the batch's current sample and word 2 its initialised flag; the other words of the
  // 64-byte block are set to zero.
  const auto words = [&](std::uint32_t cursor, std::uint32_t initialized) {
    const std::uint32_t w[16] = {cursor, 0, initialized, 0};
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, batch_);
    glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, sizeof w, w);
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
  };
  // The top walk level is 5, so a stored level of 4 marks a walk that has already gone down one
  // step. That difference tells a resumed walk from a fresh one below.
  pass(0);  // the page is absent: every walk waits at level 4
  ASSERT_EQ(layer(7, 7, 5)[1], 1.0f);
  ASSERT_EQ(layer(7, 7, 1)[0], 4.0f);
  const std::vector<float> waiting = state_texels_;

  glUniform1i(loc("rs_batch_mode"), 1);
  glUniform1i(loc("rs_expected_sample"), 5);
  words(4, 1);
  // With the page resident, a draw that got past the gate would change the state. The batch is at
  // sample 4 and the draw expects 5, so equality here shows the gate and not another wait.
  set_page_table(1.0f);
  pass(0);
  EXPECT_EQ(state_texels_, waiting) << "another sample's draw writes nothing";

  // A budget of zero makes a walk yield before it takes a step, so the stored level is the one it
  // began at.
  glUniform1i(loc("pg_iteration_budget"), 0);
  words(5, 1);
  pass(0);
  EXPECT_EQ(layer(7, 7, 5)[1], 2.0f);
  EXPECT_EQ(layer(7, 7, 1)[0], 4.0f) << "resumed at the stored cursor";

  // Same sample, but the flag is now 0, so the draw starts over: the level goes back from 4 to 5.
  words(5, 0);
  pass(0);
  EXPECT_EQ(layer(7, 7, 5)[1], 2.0f);
  EXPECT_EQ(layer(7, 7, 1)[0], 5.0f) << "a fresh walk starts at the top level";
}

TEST_F(ImageFormGpu, ZeroBudgetYieldsAtOnceAndDonePixelsStayUntouched) {
  // The page is present, so the yield below can come from the budget alone; the page value of -1
  // confirms that nothing is waited on.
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

// The fragment form, in four- and seven-output banks between two state arrays, against the viewport's
// own samples of the tilted scene.
TEST_F(PathAgreementGpu, FragmentFormBanksGiveTheSameSamples) {
  render_reference();
  for (bool wide : {true, false}) {
    const std::vector<float> samples = run_fragment_form(wide);
    // The sizes must agree before the loop indexes both arrays.
    ASSERT_EQ(samples.size(), expected_.size());
    // The tolerance is relative for large values and absolute for small ones: an expected 0.5
    // allows 1e-4, an expected 20 allows 2e-3.
    for (std::size_t i = 0; i < samples.size(); ++i)
      ASSERT_NEAR(samples[i], expected_[i], 1e-4f * std::max(1.0f, std::abs(expected_[i])))
          << (wide ? "wide" : "four outputs") << " component " << i;
  }
}

}  // namespace
}  // namespace brelmanto
