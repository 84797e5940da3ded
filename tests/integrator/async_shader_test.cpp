// Independent-sample program texts: the state-layer unrolling, the sample transform and its variants,
// the program pairs and the queue forms, with their anchor counts and messages.
#include "integrator/async_shader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "integrator/async_active_queue.h"
#include "integrator/phase_shader.h"
#include "integrator/raystate_shader.h"
#include "integrator/source_async.h"
#include "integrator/work_block.h"
#include "support/text_count.h"
#include "viewport/main_shader.h"

namespace brelmanto {
namespace {

using testing::count;

// Cuts the text from its first entry point to the end, so that counts leave out helper functions.
// The entry must exist: with no match, substr throws.
std::string entry_text(const std::string& text) { return text.substr(text.find("void main(){")); }

// Names without the common prefix, which clear() and set() add. The list goes beyond the async
// switches because the builders under test also react to several of the others.
constexpr const char* kSwitches[] = {
    "ASYNC_FUSED_COMMIT", "ASYNC_STATIC_STATE",   "ASYNC_MATTE_STATE_ELISION", "ASYNC_ELIDE_COMPLETED_STORE",
    "ASYNC_PHASE_PAIR",   "ASYNC_ACTIVE_QUEUE",   "ASYNC_PACKED_QUEUE",        "IMAGE_STATIC_STATE",
    "STATE_DUMP",         "TRACE_INITIAL_RAY",    "TRACE_CAMERA_INPUT",        "DONE_STATE_STORE",
    "PHASE_QUEUE",        "PHASE_COMPUTE",        "SAMPLE_WAVEFRONT",          "WALK_PROFILE",
    "INTEGRATION_WORK"};

// Works on program texts alone and needs no GL context. Clearing before and after each test keeps
// switches in the outer environment from changing the texts and keeps test values from leaking
// out.
class AsyncText : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : kSwitches) unsetenv((std::string("BRELMANTO_") + name).c_str());
  }
  // Clears first, so each call states the complete set of switches and set({}) turns them all off.
  static void set(const std::map<std::string, std::string>& values) {
    clear();
    for (const auto& [k, v] : values) setenv(("BRELMANTO_" + k).c_str(), v.c_str(), 1);
  }
  // The same bilinear orthographic scene throughout. The shadow flag matters for the counts below:
  // it raises the mutable state layers from 15 to 17.
  static std::string main_text(bool shadow = false) {
    RenderParams p = render_params_default();
    p.surface = "bilinear";
    p.projection = "orthographic";
    p.exportOrthographic = true;
    p.exportShadow = shadow;
    return build_main_shader(p, true);
  }
};

// ---- State-layer unrolling ----

std::string loops_text(const std::string& count_lines, bool before_entry_only = false) {
  // A resumed pixel loads its layers from the image, while a fresh one starts from zero without
  // reading it.
  const std::string load = "    for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)\n"
                           "        pg_s[layer]=resume?imageLoad(rs_state_image,ivec3(coord,layer)):vec4(0.);\n";
  const std::string store = "    for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)\n"
                            "        imageStore(rs_state_image,ivec3(coord,layer),pg_s[layer]);\n";
  // Puts both loops ahead of an empty entry, to show that only loops inside main count.
  if (before_entry_only) return count_lines + load + store + "void main(){\n}\n";
  return count_lines + "void f(){}\nvoid main(){\n" + load + "    rs_run();\n" + store + "}\n";
}

TEST_F(AsyncText, UnrollStateLayers) {
  auto fifteen = unroll_state_layers(loops_text("#define RS_MUTABLE_LAYERS 15\n"));
  ASSERT_TRUE(fifteen.ok()) << fifteen.error();
  EXPECT_EQ(count(*fifteen, "for(int layer"), 0u);
  EXPECT_EQ(count(*fifteen, "=resume?imageLoad("), 15u);
  // Each loop becomes one statement per layer with the index written out, from 0 to 14 for a count
  // of 15.
  EXPECT_NE(fifteen->find("{\npg_s[0]=resume?imageLoad(rs_state_image,ivec3(coord,0)):vec4(0.);\n"), std::string::npos);
  EXPECT_NE(fifteen->find("imageStore(rs_state_image,ivec3(coord,14),pg_s[14]);\n}"), std::string::npos);
  EXPECT_EQ(fifteen->find("pg_s[15]"), std::string::npos);
  // Twice is once.
  auto again = unroll_state_layers(*fifteen);
  ASSERT_TRUE(again.ok());
  // Unrolled text is recognised and returned unchanged, so a caller need not know whether an
  // earlier switch has already unrolled it.
  EXPECT_EQ(*again, *fifteen);

  // The count line may be indented, carry a plus sign and end in a carriage return. 17 is accepted
  // like 15, while 16 is refused below.
  auto plus = unroll_state_layers(loops_text("  #define RS_MUTABLE_LAYERS +17\r\n"));
  ASSERT_TRUE(plus.ok()) << plus.error();
  EXPECT_EQ(count(*plus, "=resume?imageLoad("), 17u);
  // A count that does not parse is skipped; a later line decides.
  EXPECT_TRUE(unroll_state_layers(loops_text("#define RS_MUTABLE_LAYERS x\n#define RS_MUTABLE_LAYERS 15\n")).ok());

  // The first count that parses decides, so a valid 15 after a 16 does not help. That differs from
  // the unparsable line above, which is passed over. The other rows break the entry, the number of
  // loops, the loop body or the unrolled copy.
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"no count", loops_text(""), "独立采样状态层定义无效"},
      {"first count 16", loops_text("#define RS_MUTABLE_LAYERS 16\n#define RS_MUTABLE_LAYERS 15\n"),
       "独立采样状态层定义无效"},
      {"loops only before the entry", loops_text("#define RS_MUTABLE_LAYERS 15\n", true),
       "独立采样状态载入或写回循环缺失"},
      {"two load loops",
       "#define RS_MUTABLE_LAYERS 15\nvoid main(){\nfor(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)"
       "pg_s[layer]=resume?imageLoad(rs_state_image,ivec3(coord,layer)):vec4(0.);\n"
       "for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)"
       "pg_s[layer]=resume?imageLoad(rs_state_image,ivec3(coord,layer)):vec4(0.);\n"
       "for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)"
       "imageStore(rs_state_image,ivec3(coord,layer),pg_s[layer]);\n}",
       "独立采样状态载入或写回循环缺失"},
      {"braced body",
       "#define RS_MUTABLE_LAYERS 15\nvoid main(){\nfor(int layer=0;layer<RS_MUTABLE_LAYERS;++layer){\n}\n}",
       "独立采样状态循环内容改变"},
      {"unrolled text short of a layer",
       "#define RS_MUTABLE_LAYERS 15\nvoid main(){pg_s[0]=resume?imageLoad(rs_state_image,ivec3(coord,0)):vec4(0.);}",
       "图像状态复制循环及展开内容缺失"},
      {"no entry",
       "#define RS_MUTABLE_LAYERS 15\nfor(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)", "独立采样缺少片元入口"},
  };
  for (const Case& c : cases) {
    auto r = unroll_state_layers(c.text);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
  }
}

// ---- The sample transform ----

TEST_F(AsyncText, SampleProgramReplacesUniformsAndEntry) {
  // The second argument selects the fused form, which writes the commit's colour outputs itself,
  // and the third selects unrolled state layers.
  auto plain = build_async_sample_program(main_text(), false, false);
  ASSERT_TRUE(plain.ok()) << plain.error();
  // These inputs were uniforms shared by all pixels. With independent samples, neighbouring pixels
  // can be at different samples, so each value has to be looked up by the pixel's own cursor.
  for (const char* gone : {"uniform vec4 dices[MAX_SEGMENTS];", "uniform vec2 lobes[MAX_SEGMENTS];",
                           "uniform vec2 sun_r;", "uniform float env_r;", "uniform vec2 pixel_jitter;",
                           "buffer RayBatchControl", "dices[", "lobes["}) {
    EXPECT_EQ(plain->find(gone), std::string::npos) << gone;
  }
  // More than one match means the accessor is used as well as defined.
  EXPECT_GT(count(*plain, "as_dices("), 1u);
  // A macro keeps the existing uses of pixel_jitter as they are while redirecting them to the
  // per-sample value.
  EXPECT_EQ(count(*plain, "#define pixel_jitter as_jitter()"), 1u);
  EXPECT_EQ(count(*plain, "bool rs_batch_resume(){return as_was_initialized;}"), 1u);
  // The header follows the leading directives and precedes everything else.
  const std::size_t header = plain->find("\nlayout(std430,binding=4) buffer AsyncSamples");
  ASSERT_NE(header, std::string::npos);
  // The last extension line before the header must start at the beginning of a line. With no such
  // line the two sides would differ, so this also requires one to be present.
  EXPECT_EQ(plain->rfind("#extension", header), plain->rfind("\n#extension", header) + 1);
  // Searching from the start and from the header finds the same place, so the first declaration of
  // st comes after the header.
  EXPECT_EQ(plain->find("varying vec2 st;"), plain->find("varying vec2 st;", header));
  // The order matters: finished pixels leave first, and the initialized state is saved before
  // as_begin_initialized runs, because rs_batch_resume answers from the saved value.
  EXPECT_NE(plain->find("void main(){\nrs_sample_index=as_cursor();if(rs_sample_index>=as_target)return;"
                        "as_was_initialized=as_initialized();as_begin_initialized();\n"),
            std::string::npos);
  // The separate form has no colour output of its own; its samples are committed by another
  // program.
  EXPECT_EQ(plain->find("as_color"), std::string::npos);

  auto fused = build_async_sample_program(main_text(), true, false);
  ASSERT_TRUE(fused.ok()) << fused.error();
  const std::string entry = entry_text(*fused);
  EXPECT_EQ(count(*fused, "void main(){"), 1u);
  // Index 1 makes this the second blend source, which carries the weight used for the running
  // mean.
  EXPECT_NE(fused->find("layout(location=0,index=1) out vec4 as_factor;"), std::string::npos);
  EXPECT_EQ(count(*fused, "    as_color=value;"), 1u);
  // The fused form discards where the separate one returns, as a plain return would still send a
  // fragment to the blend for a finished pixel.
  EXPECT_NE(entry.find("if(rs_sample_index>=as_target)discard;"), std::string::npos);
  // Without unrolling, the load loop and the store loop both remain.
  EXPECT_EQ(count(entry, "for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)"), 2u);

  auto unrolled = build_async_sample_program(main_text(), true, true);
  ASSERT_TRUE(unrolled.ok()) << unrolled.error();
  EXPECT_EQ(count(*unrolled, "for(int layer=0;"), 0u);
  // The image form itself is unrolled by its own switch, and the sample program follows it.
  set({{"IMAGE_STATIC_STATE", "on"}});
  auto image = build_image_raystate_program(main_text(true));
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(count(*image, "for(int layer=0;"), 0u);
  // The shadow scene has 17 layers, so the last store is for layer 16.
  EXPECT_EQ(count(*image, "imageStore(rs_state_image,ivec3(coord,16),pg_s[16]);"), 1u);
  // The same arguments as the first build, but the loops are gone because the image switch alone
  // has them unrolled.
  auto plain_static = build_async_sample_program(main_text(), false, false);
  ASSERT_TRUE(plain_static.ok()) << plain_static.error();
  EXPECT_EQ(count(*plain_static, "for(int layer=0;"), 0u);
  set({});

  // Integration-work counters wrap every exit of the entry.
  set({{"WALK_PROFILE", "on"}, {"INTEGRATION_WORK", "on"}});
  auto counted = build_async_sample_program(main_text(), true, false);
  ASSERT_TRUE(counted.ok()) << counted.error();
  const std::string counted_entry = entry_text(*counted);
  // Searching backwards from position 0 can match only at the start, so this checks that the entry
  // begins with the counter setup.
  EXPECT_EQ(counted_entry.rfind("void main(){IW_BEGIN();", 0), 0u);
  EXPECT_EQ(count(*counted, "    IW_COUNT(8);as_color=value;"), 1u);
  // Equal counts mean that no exit lacks a flush; a bare return would lose the counts of that
  // invocation.
  EXPECT_EQ(count(counted_entry, "return;"), count(counted_entry, "{IW_FLUSH();return;}"));
  EXPECT_EQ(count(counted_entry, "discard;"), count(counted_entry, "{IW_FLUSH();discard;}"));
}

TEST_F(AsyncText, IntegrationWorkInsertion) {
  // The return inside f stays as it is, since only the entry is rewritten. The braces matter after
  // if(a): without them the flush would be conditional and the return would not.
  std::string text = "void f(){return;}\nvoid main(){rs_run();if(a)return;discard;}";
  ASSERT_TRUE(insert_integration_work(text).ok());
  EXPECT_EQ(text, "void f(){return;}\nvoid main(){IW_BEGIN();IW_COUNT(10);rs_run();if(a){IW_FLUSH();return;}"
                  "{IW_FLUSH();discard;}}");
  std::string none = "void f(){}";
  auto s = insert_integration_work(none);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "积分计数缺少async入口");
}

TEST_F(AsyncText, MatteAndCompletedStoreElision) {
  set({{"ASYNC_FUSED_COMMIT", "on"}, {"ASYNC_MATTE_STATE_ELISION", "on"}});
  auto matte = build_async_program(main_text(true));
  ASSERT_TRUE(matte.ok()) << matte.error();
  EXPECT_EQ(count(*matte, "for(int layer=0;"), 0u);
  // The two gated layers are those that a shadow scene has beyond 15. The test reads the phase
  // from pg_s[7].w, so layer 7 must be loaded before them, and outside the two matte phases they
  // are neither loaded nor stored.
  EXPECT_EQ(count(*matte, "(resume&&pg_s[7].w>=float(RS_MATTE_SUN)&&pg_s[7].w<=float(RS_MATTE_SKY))?imageLoad("), 2u);
  EXPECT_EQ(count(*matte, "if(pg_s[7].w>=float(RS_MATTE_SUN)&&pg_s[7].w<=float(RS_MATTE_SKY)){imageStore("), 2u);
  // Without the matte layers the text comes back unrolled and ungated.
  auto no_matte = build_async_program(main_text(false));
  ASSERT_TRUE(no_matte.ok()) << no_matte.error();
  EXPECT_EQ(count(*no_matte, "for(int layer=0;"), 0u);
  EXPECT_EQ(count(*no_matte, "RS_MATTE_SUN)&&"), 0u);

  // Both elisions: the completed-store rewrite finds the unrolled layer-5 load.
  set({{"ASYNC_FUSED_COMMIT", "on"}, {"ASYNC_MATTE_STATE_ELISION", "on"}, {"ASYNC_ELIDE_COMPLETED_STORE", "on"}});
  auto both = build_async_program(main_text(true));
  ASSERT_TRUE(both.ok()) << both.error();
  // Layer 5 now starts at zero instead of being loaded. The rewrite has to recognise the unrolled
  // statement here, since matte elision has already removed the loop.
  EXPECT_EQ(count(*both, "pg_s[5]=vec4(0.);"), 1u);
  // True only for a pixel's last sample: with target 3, cursor 2 gives 2 + 1 >= 3, while cursor 1
  // does not pass.
  EXPECT_EQ(count(*both, "if(rs_sample_index+1u>=as_target){"), 1u);
  // Without static state the loop statement is rewritten.
  set({{"ASYNC_FUSED_COMMIT", "on"}, {"ASYNC_ELIDE_COMPLETED_STORE", "on"}});
  auto looped = build_async_program(main_text());
  ASSERT_TRUE(looped.ok()) << looped.error();
  // In loop form the special case moves into the body, and the other layers keep their usual load.
  EXPECT_EQ(count(*looped, "pg_s[layer]=layer==5?vec4(0.):(resume?imageLoad(rs_state_image,ivec3(coord,layer)):vec4(0.));"),
            1u);

  // Both elisions depend on the fused form. The rows also combine them with switches they cannot
  // work with, such as full state storage or the phase pair.
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    const char* message;
  } cases[] = {
      {"matte without fused", {{"ASYNC_MATTE_STATE_ELISION", "on"}}, "接影状态省略要求融合独立采样且不能启用完整状态转储"},
      {"matte with an empty state dump",
       {{"ASYNC_FUSED_COMMIT", "on"}, {"ASYNC_MATTE_STATE_ELISION", "on"}, {"STATE_DUMP", ""}},
       "接影状态省略要求融合独立采样且不能启用完整状态转储"},
      {"elision without fused", {{"ASYNC_ELIDE_COMPLETED_STORE", "on"}},
       "完成样本写回消除仅支持融合独立采样，不能与阶段对同时启用"},
      {"elision with the phase pair",
       {{"ASYNC_FUSED_COMMIT", "on"}, {"ASYNC_ELIDE_COMPLETED_STORE", "on"}, {"ASYNC_PHASE_PAIR", "on"}},
       "完成样本写回消除仅支持融合独立采样，不能与阶段对同时启用"},
      {"elision with the full done store",
       {{"ASYNC_FUSED_COMMIT", "on"}, {"ASYNC_ELIDE_COMPLETED_STORE", "on"}, {"DONE_STATE_STORE", "full"}},
       "完成样本写回消除要求最小 DONE 写回；完整状态诊断不能启用"},
  };
  for (const Case& c : cases) {
    set(c.env);
    auto r = build_async_program(main_text(true));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
  }
}

// ---- Program pairs ----

TEST_F(AsyncText, FreshSplit) {
  for (bool shadow : {false, true}) {
    set({{"ASYNC_FUSED_COMMIT", "on"}, {"ASYNC_STATIC_STATE", "on"}});
    // Built under the same switches as the split, so the resume program can be compared with it
    // character for character.
    auto base = build_async_program(main_text(shadow));
    auto split = build_fresh_split_programs(main_text(shadow));
    ASSERT_TRUE(base.ok() && split.ok()) << (split ? "" : split.error());
    const std::string fresh = entry_text(split->first);
    // A fresh pixel has no saved state, so its program must not read the image and needs no branch
    // on resume.
    EXPECT_EQ(fresh.find("imageLoad("), std::string::npos);
    EXPECT_EQ(fresh.find("if(resume){"), std::string::npos);
    // One zero assignment for each state layer: 17 with shadow, 15 without.
    EXPECT_EQ(count(fresh, "=vec4(0.);"), shadow ? 17u : 15u);
    EXPECT_EQ(count(split->first, "bool rs_batch_resume(){return false;}"), 1u);
    // The resume program differs only in its gate.
    std::string resume = split->second;
    // This gate sends uninitialized pixels away from the resume program, leaving them to the fresh
    // one. Erasing it must give back the base text exactly, and the count is asserted first
    // because erase would throw if the gate were not found.
    const std::string gate = "if(!as_was_initialized){IW_FLUSH();discard;}";
    ASSERT_EQ(count(resume, gate), 1u);
    resume.erase(resume.find(gate), gate.size());
    EXPECT_EQ(resume, *base);
  }
  // The first row lacks the required fused commit; the others keep it on and add one mode that
  // cannot be combined with the split.
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
  } refused[] = {
      {"without fused", {}},
      {"with four lanes", {{"ASYNC_FUSED_COMMIT", "on"}, {"SAMPLE_WAVEFRONT", "4"}}},
      {"with the queue", {{"ASYNC_FUSED_COMMIT", "on"}, {"ASYNC_ACTIVE_QUEUE", "on"}}},
      {"with phase compute", {{"ASYNC_FUSED_COMMIT", "on"}, {"PHASE_COMPUTE", "on"}}},
  };
  for (const Case& c : refused) {
    set(c.env);
    auto r = build_fresh_split_programs(main_text());
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), "FreshSplit要求融合独立采样且不能与阶段对、队列或多lane组合") << c.what;
  }
}

TEST_F(AsyncText, PhasePair) {
  // The pair builds without the fused switch being set, in contrast to the fresh split.
  for (const char* static_state : {"off", "on"}) {
    set({{"ASYNC_STATIC_STATE", static_state}});
    auto pair = build_async_pair_programs(main_text(true));
    ASSERT_TRUE(pair.ok()) << pair.error();
    const std::string world = entry_text(pair->first), other = entry_text(pair->second);
    // The WORLD program makes a single transition per pass, after which the pixel's phase decides
    // again which of the two programs takes it.
    EXPECT_NE(pair->first.find("for(int transitions=0;transitions<1;++transitions){"), std::string::npos);
    EXPECT_EQ(count(pair->first, "imageStore(rs_state_image,ivec3(ivec2(gl_FragCoord.xy),17)"), 0u);
    // The phase is in w of layer 7, so one load is enough to leave before the other layers are
    // read. The OTHER program has the opposite test, so a stored phase passes exactly one of the
    // two gates.
    EXPECT_EQ(count(world, "if(imageLoad(rs_state_image,ivec3(coord,7)).w!=float(RS_WORLD)){IW_FLUSH();return;}"), 1u);
    // Loading sits inside the resume branch and zeroing in its else branch, so a fresh pixel does
    // not read old layers.
    EXPECT_EQ(count(world, "if(resume){\npg_s[0]=imageLoad(rs_state_image,ivec3(coord,0));\n"), 1u);
    EXPECT_EQ(count(world, "}else{\npg_s[0]=vec4(0.);\n"), 1u);
    EXPECT_EQ(count(world, "imageStore(rs_state_image,ivec3(coord,16),pg_s[16]);"), 1u);  // fresh branch, all 17
    // A status of 0 after the run becomes 2, the value for a pixel that has yielded, so it no
    // longer looks fresh.
    EXPECT_EQ(count(world, "rs_run();if(pg_s[5].y==0.)pg_s[5].y=2.;"), 1u);
    // The OTHER program stops its loop on reaching the WORLD phase and leaves that work to its
    // partner.
    EXPECT_EQ(count(pair->second, "if(phase==RS_WORLD)break;"), 1u);
    // Starting a sample is left to the WORLD program, so the OTHER one must not mark pixels as
    // initialized.
    EXPECT_EQ(other.find("as_begin_initialized();"), std::string::npos);
    EXPECT_EQ(count(other, "if(imageLoad(rs_state_image,ivec3(coord,7)).w==float(RS_WORLD)){IW_FLUSH();discard;}"), 1u);
    // Static state unrolls only the OTHER program.
    EXPECT_EQ(count(other, "for(int layer=0;"), std::string(static_state) == "on" ? 0u : 2u);
    EXPECT_EQ(count(world, "for(int layer=0;"), 0u);
  }
  set({{"ASYNC_ELIDE_COMPLETED_STORE", "on"}});
  // Fused commit is not set here either, yet the message names the pair: the pair builder makes
  // this check itself.
  auto r = build_async_pair_programs(main_text());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "阶段对不能启用完成样本写回消除");
}

// ---- Queue forms ----

TEST_F(AsyncText, QueueForms) {
  set({{"ASYNC_FUSED_COMMIT", "on"}});
  auto point = build_async_point_queue_text(main_text());
  ASSERT_TRUE(point.ok()) << point.error();
  // Only the copy inside rs_run changes.
  EXPECT_EQ(count(point->substr(point->find("void rs_run(){")), "sample_ray(output_st(st),o,dir,A);"), 0u);
  // The coordinate comes from a texture, one texel per pixel, in place of the varying. texelFetch
  // reads the exact texel without filtering.
  EXPECT_EQ(count(*point, "sample_ray(texelFetch(aaq_interpolated_st,ivec2(gl_FragCoord.xy),0).xy,o,dir,A);"), 1u);
  EXPECT_EQ(count(*point, "uniform sampler2D aaq_interpolated_st;\nvoid rs_run(){"), 1u);
  // Fused commit is still on from above, which the packed form refuses.
  auto refused = build_async_packed_queue_text(main_text());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "PackedAsyncQueue需要FusedCommit=off");

  set({});
  auto packed = build_async_packed_queue_text(main_text());
  ASSERT_TRUE(packed.ok()) << packed.error();
  const std::string& p = *packed;
  // The old entry lives on under a new name, which frees main for the packed form's own entry.
  EXPECT_EQ(count(p, "void aaq_integrate_main(){"), 1u);
  // Only the new main still reads the physical fragment coordinate.
  const std::size_t last_main = p.rfind("void main(){");
  // If the first match in the whole text is also the first after the last entry, then nothing
  // before that entry reads the physical coordinate. The older code has to use the logical one,
  // since a packed fragment is not drawn at its pixel's position.
  EXPECT_EQ(p.find("gl_FragCoord"), p.find("gl_FragCoord", last_main));
  const std::size_t inserted = p.find("vec4 aaq_logical_fragcoord;\n");
  // Asserted before the character in front of it is read, which would be out of range without a
  // match.
  ASSERT_NE(inserted, std::string::npos);
  EXPECT_EQ(p[inserted - 1], '\n');
  // Right after the leading directive lines: everything before it is directives.
  EXPECT_EQ(directive_prefix_len(std::string_view(p).substr(0, inserted)), inserted) << p.substr(0, inserted + 40);
  // The queue's buffer at binding 1 is the first layout declaration, ahead of the sample buffer at
  // binding 4.
  EXPECT_EQ(p.find("layout(", 0), p.find("layout(std430,binding=1) readonly buffer AsyncPackedQueue"));
}

// ---- Sizes and the activity hash ----

TEST(AsyncSamples, CapacityAndSampleRange) {
  // Rows sit on both sides of each limit: 256 x 256 equals the capacity of 65536 and passes, while
  // 65537 x 1 is one over. The product 65536 x 65536 would wrap to 0 in 32 bits, so it must not
  // pass as a small block.
  struct Case {
    std::uint32_t w, h, samples;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {256, 256, 2, nullptr},
      {256, 256, 256, nullptr},  // the largest block at the largest target
      {65537, 1, 4, "独立采样工作块容量无效"},
      {0, 8, 4, "独立采样工作块容量无效"},
      {65536, 65536, 4, "独立采样工作块容量无效"},
      {8, 8, 1, "独立采样首版仅支持2至256采样"},
      {8, 8, 257, "独立采样首版仅支持2至256采样"},
  };
  for (const Case& c : cases) {
    auto r = check_async_samples(65536, c.w, c.h, c.samples);
    if (c.message == nullptr) {
      ASSERT_TRUE(r.ok()) << c.w << "x" << c.h << " " << r.error();
      // On success the result is the pixel count, here 65536 for both accepted rows.
      EXPECT_EQ(*r, c.w * c.h);
    } else {
      ASSERT_FALSE(r.ok()) << c.w << "x" << c.h;
      EXPECT_EQ(r.error(), c.message);
    }
  }
  // Batch budget and step adaptation.
  struct Budget {
    const char* value;
    double seconds;
  } budgets[] = {{nullptr, 0.05}, {"1000", 0.2}, {"abc", 0.05}, {"1", 0.005}, {"inf", 0.05}, {"80.5", 0.0805}};
  for (const Budget& b : budgets) {
    if (b.value) setenv("BRELMANTO_GPU_BATCH_MS", b.value, 1); else unsetenv("BRELMANTO_GPU_BATCH_MS");
    EXPECT_DOUBLE_EQ(round_time_target(), b.seconds) << (b.value ? b.value : "unset");
  }
  unsetenv("BRELMANTO_GPU_BATCH_MS");
  // With the default budget of 0.05 s, a round of 0.06 s halves 8 steps to 4, 0.03 s keeps them
  // and 0.01 s doubles them to 16. The count does not go below 1 or above 32, as the single-step
  // and 32-step calls show.
  EXPECT_EQ(adapt_async_steps(8, 0.06, false), 4u);
  EXPECT_EQ(adapt_async_steps(1, 0.06, false), 1u);
  EXPECT_EQ(adapt_async_steps(8, 0.03, false), 8u);
  EXPECT_EQ(adapt_async_steps(8, 0.01, false), 16u);
  EXPECT_EQ(adapt_async_steps(32, 0.0, false), 32u);
  EXPECT_EQ(adapt_async_steps(16, 0.0, true), 1u);  // page faults: one step, whatever the wall time

  // The published SplitMix64 sequence from seed 0 and 1.
  EXPECT_EQ(splitmix64_first(0), 0xe220a8397b1dcdafull);
  EXPECT_EQ(splitmix64_first(1), 0x910a2dec89025cc1ull);
}

}  // namespace
}  // namespace brelmanto
