// Phase programs and the compute form: the block scanner, the cut of the phase machine per phase
// type, the per-phase state layers, the compute rewrites, and their messages.
#include "integrator/phase_shader.h"
#include "integrator/raystate_compute.h"

#include <gtest/gtest.h>

#include <string>

#include "support/text_count.h"

namespace brelmanto {
namespace {

using testing::count;

// Erases just the first occurrence, so a fragment that appears twice needs two nested calls, as
// with the two layer loops below. If the fragment is absent the text comes back unchanged, and a
// message case built on it would then fail its ASSERT_FALSE instead of passing by accident.
std::string without(std::string text, const std::string& what) {
  const std::size_t at = text.find(what);
  if (at != std::string::npos) text.erase(at, what.size());
  return text;
}

// The shape of the image form as far as the phase cut reads it.
constexpr const char* kImage =
    "#version 330 compatibility\n"
    "#extension GL_ARB_shader_storage_buffer_object : require\n"
    "#extension GL_ARB_shader_image_load_store : require\n"
    "#extension GL_ARB_shading_language_420pack : require\n"
    "layout(rgba32f,binding=0) uniform image2DArray rs_state_image;\n"
    "varying vec2 st;\n"
    "float h(vec2 p){return texture2DLod(mipmap,p,0.).x+texture2D(sky,p).x;}\n"
    "void rs_run(){\n"
    "    init_rand();gen_light_samples();\n"
    "    if(!rs_batch_resume()){\n"
    "        FRESH;\n"
    "    }\n"
    "    RESTORE;\n"
    "    for(int transitions=0;transitions<32;++transitions){\n"
    "        HEAD;\n"
    "        if(phase==RS_DONE) return;\n"
    "        if(phase==RS_WORLD){ WORLD; // a } in a comment\n"
    "        }\n"
    "        if(phase==RS_SURFACE){ SURFACE; }\n"
    "        if(phase==RS_SHADOW){ SHADOW; }\n"
    "        if(phase==RS_SCATTER){ SCATTER; /* } */ }\n"
    "        if(phase==RS_MATTE_SUN||phase==RS_MATTE_SKY){ MATTE; }\n"
    "    }\n"
    "    AFTER;\n"
    "}\n"
    "void main(){\n"
    "    if(!rs_batch_enabled())return;\n"
    "    ivec2 coord=ivec2(gl_FragCoord.xy);\n"
    "    bool resume=rs_batch_resume();\n"
    "    for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)\n"
    "        pg_s[layer]=resume?imageLoad(rs_state_image,ivec3(coord,layer)):vec4(0.);\n"
    "    rs_run();\n"
    "    for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)\n"
    "        imageStore(rs_state_image,ivec3(coord,layer),pg_s[layer]);\n"
    "}\n";

// A found block is a pair of offsets, from the first character of the marker to one past its
// closing brace. In the first case the marker sits at 2 and the block is 12 characters long, so
// the pair is 2 and 14: the brace in the line comment does not count, and the scan stops before
// the block comment behind it.
TEST(FindPhaseBlock, SkipsCommentsAndReportsEachFault) {
  struct Case {
    std::string text;
    bool ok;
    std::string expected;  // the block, or the message
  };
  // The last two cases differ on purpose. A line comment may run to the end of the text, so what
  // is missing there is the closing brace, while a block comment that never ends has its own
  // message.
  const Case cases[] = {
      {"x;A{a{b}// }\n}/*}*/;", true, "A{a{b}// }\n}"},
      {"A{ /* } */ }z", true, "A{ /* } */ }"},
      {"B{}", false, "RayState 阶段缺少入口 A"},
      {"A;", false, "RayState 阶段缺少起始括号"},
      {"A{{}", false, "RayState 阶段括号不完整"},
      {"A{ // }", false, "RayState 阶段括号不完整"},
      {"A{ /* }", false, "RayState 阶段注释不完整"},
  };
  for (const Case& c : cases) {
    auto r = find_phase_block(c.text, "A");
    // An assertion rather than an expectation, because the branches below read either the value or
    // the error, and only one of them exists.
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      // The second offset is exclusive, so the difference of the two is the length of the block.
      EXPECT_EQ(c.text.substr(r->first, r->second - r->first), c.expected) << c.text;
    } else {
      EXPECT_EQ(r.error(), c.expected) << c.text;
    }
  }
}

TEST(PhaseTextHelpers, BracesWorldPhaseAndDirectivePrefix) {
  // The first brace wins; the second one at index 4 is ignored.
  EXPECT_EQ(find_open_brace("ab{c{"), 2u);
  EXPECT_FALSE(find_open_brace("abc").has_value());
  // The search is for the exact spelling. One blank before the brace, as in the next check, is
  // enough to find nothing.
  EXPECT_EQ(find_world_phase(kImage), std::string(kImage).find("if(phase==RS_WORLD){"));
  EXPECT_FALSE(find_world_phase("if(phase==RS_WORLD) {").has_value());
  // The length includes the line breaks: 13 characters for the version line and 23 for the
  // extension line give 36, the offset where the layout line starts.
  EXPECT_EQ(directive_prefix_len("#version 430\n#extension A : require\nlayout;"), 36u);
  EXPECT_EQ(directive_prefix_len("#version 430\r\n#extension A\r\nx"), 28u) << "the line break after a carriage return";
  // The prefix has to start at the first character, so a directive behind ordinary code does not
  // count. Without a final line break, as in the next check, the prefix is the whole text.
  EXPECT_EQ(directive_prefix_len("layout;\n#version 430\n"), 0u);
  EXPECT_EQ(directive_prefix_len("#version 430"), 12u);
  EXPECT_EQ(directive_prefix_len("#version 430\n#define A 1\n#extension B : require\nlayout;"), 48u)
      << "an extension line below a define is still part of the prefix";
}

// Type 0 keeps the random set-up and the fresh block of rs_run, and a plain return takes the place
// of the restore, the transition loop and the tail.
TEST(PhaseProgram, FreshProgramOnlyStartsSamples) {
  auto r = phase_program_from_image(kImage, 0);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string& t = *r;
  EXPECT_NE(t.find("void rs_run(){\n    init_rand();gen_light_samples();\n    if(!rs_batch_resume()){\n        FRESH;\n"
                   "    }\n\nreturn;\n}\nvoid main(){"),
            std::string::npos);
  // The semicolon in the third entry ties it to the statement in the block body, since the phase
  // constant is followed by a parenthesis.
  for (const char* gone : {"RESTORE", "transitions", "WORLD;", "AFTER"}) EXPECT_EQ(count(t, gone), 0u) << gone;
  // The added second guard leaves a pixel that already has a path to resume untouched: main
  // returns before any layer is loaded or stored.
  EXPECT_EQ(count(t, "if(!rs_batch_enabled())return;\n    if(rs_batch_resume())return;"), 1u);
  EXPECT_EQ(count(t, "bool resume=rs_batch_resume();"), 1u);
  // The fix-up follows the call directly and precedes the store loop, so a value of 2 written over
  // a zero in pg_s[5].y reaches the state image.
  EXPECT_EQ(count(t, "rs_run();if(pg_s[5].y==0.)pg_s[5].y=2.;"), 1u);
  EXPECT_EQ(count(t, "for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)"), 2u) << "the fresh program keeps its loops";
}

// Types 1 to 4 keep the loop around the phase blocks but cut its bound from 32 to 1, and keep only
// the block of their own phase. The loop head and the RS_DONE test stay in front of that block.
TEST(PhaseProgram, EachPhaseRunsOneTransitionOfItsOwnBlock) {
  struct Case {
    unsigned type;
    std::string block;
  };
  // Type 3 carries two blocks, the shadow one and the matte one, and the matte block is wrapped in
  // a preprocessor condition. The comments with braces in types 1 and 4 must come through whole,
  // which a plain brace count would not manage.
  const Case cases[] = {
      {1, "if(phase==RS_WORLD){ WORLD; // a } in a comment\n        }"},
      {2, "if(phase==RS_SURFACE){ SURFACE; }"},
      {3, "if(phase==RS_SHADOW){ SHADOW; }\n#ifdef RS_MATTE\nif(phase==RS_MATTE_SUN||phase==RS_MATTE_SKY){ MATTE; }\n#endif\n"},
      {4, "if(phase==RS_SCATTER){ SCATTER; /* } */ }"},
  };
  for (const Case& c : cases) {
    auto r = phase_program_from_image(kImage, c.type);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string& t = *r;
    // The line holding four blanks is the indentation that stood before the removed fresh block.
    // The text is compared as one run, so a change in the cut's spacing breaks this test even if
    // the shader still means the same.
    const std::string run = "void rs_run(){\n    init_rand();gen_light_samples();\n    \n    RESTORE;\n    "
                            "for(int transitions=0;transitions<1;++transitions){\n        HEAD;\n        "
                            "if(phase==RS_DONE) return;\n        " +
                            c.block + "\n}\n    AFTER;\n}\n";
    EXPECT_NE(t.find(run), std::string::npos) << c.type << "\n" << t;
    EXPECT_EQ(count(t, "FRESH"), 0u);
    // These programs only continue existing paths, so the run-time query is replaced by a
    // constant, in contrast to the fresh program above.
    EXPECT_EQ(count(t, "bool resume=true;"), 1u);
    EXPECT_EQ(count(t, "rs_run();if(pg_s[5].y==0.)pg_s[5].y=2.;"), 1u);
    // Both layer loops are written out as single statements per layer, which leaves no use of the
    // loop bound.
    EXPECT_EQ(count(t, "RS_MUTABLE_LAYERS"), 0u);
  }
}

// Each phase moves only the layers on its own list, so the order and the counts are fixed here. A
// layer dropped from a list would reach the phase without its stored value or lose what the phase
// wrote.
TEST(PhaseProgram, LayerListsPerPhase) {
  auto world = phase_program_from_image(kImage, 1);
  ASSERT_TRUE(world.ok());
  EXPECT_NE(world->find("    pg_s[0]=imageLoad(rs_state_image,ivec3(coord,0));\npg_s[1]=imageLoad("), std::string::npos);
  // Layer 14 follows layer 12 directly, which shows that 13 is not loaded. The blank line is where
  // the loop's own line break remains.
  EXPECT_NE(world->find("pg_s[12]=imageLoad(rs_state_image,ivec3(coord,12));\n"
                        "pg_s[14]=imageLoad(rs_state_image,ivec3(coord,14));\n\n    rs_run();"),
            std::string::npos);
  // Stores have a separate, shorter list: 10 comes straight after 7 and ends it.
  EXPECT_NE(world->find("imageStore(rs_state_image,ivec3(coord,7),pg_s[7]);\n"
                        "imageStore(rs_state_image,ivec3(coord,10),pg_s[10]);\n\n}"),
            std::string::npos);
  // Loads and stores both spell the coordinate this way, so one count of zero rules out layer 6 in
  // either direction.
  EXPECT_EQ(count(*world, "ivec3(coord,6)"), 0u);
  EXPECT_EQ(count(*world, "imageLoad("), 12u);
  EXPECT_EQ(count(*world, "imageStore("), 8u);

  // The terminal visibility branch finishes paths in the WORLD phase.
  auto terminal = phase_program_from_image("#define RS_TERMINAL_VISIBILITY\n" + std::string(kImage), 1);
  ASSERT_TRUE(terminal.ok());
  // The extra layer is appended behind the regular list, not sorted into it; the stores below gain
  // 6 and 9 in the same way behind 10.
  EXPECT_NE(terminal->find("pg_s[14]=imageLoad(rs_state_image,ivec3(coord,14));\n"
                           "pg_s[6]=imageLoad(rs_state_image,ivec3(coord,6));\n"),
            std::string::npos);
  EXPECT_NE(terminal->find("imageStore(rs_state_image,ivec3(coord,10),pg_s[10]);\n"
                           "imageStore(rs_state_image,ivec3(coord,6),pg_s[6]);\n"
                           "imageStore(rs_state_image,ivec3(coord,9),pg_s[9]);\n"),
            std::string::npos);

  auto shadow = phase_program_from_image(kImage, 3);
  ASSERT_TRUE(shadow.ok());
  // The count is over text and ignores preprocessor conditions. It therefore includes the loads of
  // layers 15 and 16 under RS_MATTE, which leaves twelve that do not depend on the define.
  EXPECT_EQ(count(*shadow, "imageLoad("), 14u);
  EXPECT_EQ(count(*shadow, "imageStore("), 8u);
  EXPECT_EQ(count(*shadow, "\n#ifdef RS_MATTE\npg_s[15]=imageLoad(rs_state_image,ivec3(coord,15));\n#endif\n"), 1u);
  EXPECT_EQ(count(*shadow, "\n#ifdef RS_MATTE\npg_s[16]=imageLoad(rs_state_image,ivec3(coord,16));\n#endif\n"), 1u);
  EXPECT_EQ(count(*shadow, "\n#ifdef RS_MATTE\nimageStore(rs_state_image,ivec3(coord,15),pg_s[15]);\n#endif\n"), 1u);

  auto surface = phase_program_from_image(kImage, 2);
  auto scatter = phase_program_from_image(kImage, 4);
  ASSERT_TRUE(surface.ok() && scatter.ok());
  EXPECT_EQ(count(*surface, "imageLoad("), 11u);
  EXPECT_EQ(count(*surface, "imageStore("), 8u);
  EXPECT_EQ(count(*scatter, "imageLoad("), 7u);
  EXPECT_EQ(count(*scatter, "imageStore("), 6u);
}

// Each case damages one thing the cut relies on and picks a phase type whose cut reaches it. The
// expected message then shows which check refused the text.
TEST(PhaseProgram, MessagesOfTheCut) {
  const std::string image = kImage;
  const std::string load_loop = "    for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)\n        pg_s[layer]";
  struct Case {
    std::string text;
    unsigned type;
    std::string message;
  };
  // The WORLD block is required even when type 2 is cut, as its missing marker is reported there.
  // The case built with rfind ends the text inside the store loop, before the semicolon of its
  // statement, so the loop header is found but the statement is incomplete.
  const Case cases[] = {
      {image, 5, "RayState 阶段编号无效 5"},
      {without(image, "void rs_run(){"), 1, "RayState 阶段缺少入口 void rs_run(){"},
      {without(image, "if(!rs_batch_resume()){"), 0, "RayState 阶段缺少入口 if(!rs_batch_resume()){"},
      {without(image, "for(int transitions=0;"), 2, "RayState 阶段缺少循环"},
      {"void rs_run(){if(!rs_batch_resume()){}for(int transitions=0;t<1;++t)x;}", 1, "RayState 阶段循环缺少起始括号"},
      {without(image, "if(phase==RS_WORLD){"), 2, "RayState 阶段缺少入口 if(phase==RS_WORLD){"},
      {without(image, "if(phase==RS_SCATTER){"), 4, "RayState 阶段缺少入口 if(phase==RS_SCATTER){"},
      {without(image, "if(phase==RS_MATTE_SUN||phase==RS_MATTE_SKY){"), 3,
       "RayState 阶段缺少入口 if(phase==RS_MATTE_SUN||phase==RS_MATTE_SKY){"},
      {without(without(image, "for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)"),
               "for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)"),
       1, "RayState 阶段缺少状态层循环"},
      {image.substr(0, image.rfind("for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)")) +
           "for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)\n imageStore(x)",
       2, "RayState 阶段状态语句不完整"},
      {without(image, "pg_s[layer]=resume?"), 3, "RayState 阶段状态循环结构改变"},
      {without(image, "imageStore(rs_state_image,ivec3(coord,layer)"), 4, "RayState 阶段状态循环结构改变"},
  };
  for (const Case& c : cases) {
    auto r = phase_program_from_image(c.text, c.type);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // The fresh program does not touch the layer loops.
  EXPECT_TRUE(phase_program_from_image(without(image, "pg_s[layer]=resume?"), 0).ok());
}

// The compute form starts from a phase program, not from the image form, so the two cuts run one
// after the other here.
TEST(ComputePhaseProgram, CoreRewriteAndQueueEntry) {
  auto phase = phase_program_from_image(kImage, 2);
  ASSERT_TRUE(phase.ok());
  auto r = compute_phase_from_phase_program(*phase);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string& t = *r;
  // Searching backwards from position 0 can only match at the start of the text, so this is a
  // prefix test that also fixes the order of the first three lines.
  EXPECT_EQ(t.rfind("#version 430 core\nlayout(local_size_x=64,local_size_y=1,local_size_z=1) in;\n"
                    "layout(std430,binding=1) readonly buffer PhaseComputeQueue{uint pq_words[];};\n",
                    0),
            0u);
  EXPECT_EQ(count(t, "#extension"), 0u);
  EXPECT_EQ(count(t, "vec2 rs_fragcoord;"), 1u);
  // An input varying has no place in a compute shader. It becomes an ordinary global, which main
  // sets to zero before anything else, as the check of main's first lines below shows.
  EXPECT_NE(t.find("\nvec2 st;\n"), std::string::npos);
  EXPECT_NE(t.find("textureLod(mipmap,p,0.).x+texture(sky,p).x"), std::string::npos);
  EXPECT_NE(t.find("    st=vec2(0.);\n    if(!rs_batch_enabled())return;\n    ivec2 coord=ivec2(rs_fragcoord);"),
            std::string::npos);
  // The queue keeps one count for each phase, four words apart, so phase 2 reads word 8. An
  // invocation whose ordinal is not below that count has no entry and must stop.
  EXPECT_NE(t.find("if(pq_ordinal>=pq_words[pq_phase*4u])return;"), std::string::npos);

  // Each leftover is appended to a valid phase program, so it alone causes the refusal. The
  // rewrite covers the coordinate as the pair xy, and a single component is refused instead of
  // passed on.
  for (const char* left : {"gl_FragCoord.x", "varying float v;", "gl_FragColor", "layout(location=0) out vec4 o;",
                           "out vec4 pg_out0;"}) {
    auto bad = compute_phase_from_phase_program(*phase + left);
    ASSERT_FALSE(bad.ok()) << left;
    EXPECT_EQ(bad.error(), "Compute阶段残留片元专用输入输出");
  }
  // Without a line break there is no complete version line to replace.
  auto one_line = compute_phase_from_phase_program("#version 330 compatibility");
  ASSERT_FALSE(one_line.ok());
  EXPECT_EQ(one_line.error(), "Compute阶段缺少版本行");
}

// The fragment form's shape as far as the compute form reads it.
constexpr const char* kFragment =
    "#version 330 compatibility\n#define PRIM_SURF\n"
    "layout(location=0) out vec4 pg_out0;\nlayout(location=1) out vec4 pg_out1;\n"
    "layout(location=2) out vec4 pg_out2;\nlayout(location=3) out vec4 pg_out3;\n"
    "#ifdef PG_WIDE_MRT\nlayout(location=4) out vec4 pg_out4;\nlayout(location=5) out vec4 pg_out5;\n"
    "layout(location=6) out vec4 pg_out6;\n#endif\n"
    "varying vec2 st;void rs_unused_original_main(void){}\n"
    "vec4 pg_memo(){return texelFetch(m,ivec3(ivec2(gl_FragCoord.xy),0),0);}\n"
    "void rs_run(){}\n"
    "void main(){pg_out0=vec4(0.);}\n";

TEST(RaystateCompute, CutsTheFragmentEntryAndAppendsTheComputeOne) {
  auto r = raystate_compute_from_fragment(kFragment);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string& t = *r;
  // The declarations follow the leading directive lines (an extension line may not follow them).
  EXPECT_EQ(t.rfind("#version 430 compatibility\n#define PRIM_SURF\n"
                    "layout(local_size_x=256,local_size_y=1,local_size_z=1) in;\n",
                    0),
            0u);
  EXPECT_NE(t.find("layout(std430,binding=1) readonly buffer RayStateActiveQueue{uint rs_active_words[];};\n"
                   "uniform ivec2 rs_extent;\nuniform int rs_use_active_queue;\nuniform vec2 aspect;\nvec2 rs_fragcoord;\n"),
            std::string::npos);
  // The first name covers all seven outputs, including the three under PG_WIDE_MRT, as well as the
  // write in the old main.
  for (const char* gone : {"pg_out", "gl_FragCoord", "varying", "void main(){pg_out0"}) {
    EXPECT_EQ(count(t, gone), 0u) << gone;
  }
  // This is the read inside pg_memo. Helper functions must get the new coordinate too, because
  // gl_FragCoord does not exist in a compute shader.
  EXPECT_EQ(count(t, "ivec2(rs_fragcoord)"), 1u);
  // The unused function has main in its name but stays in place, so the cut must match the real
  // entry only.
  EXPECT_EQ(count(t, "vec2 st;void rs_unused_original_main"), 1u);
  EXPECT_EQ(count(t, "void main(){"), 1u);
  // The fragment main of this sample does not call rs_run, so the single call must come from the
  // appended entry.
  EXPECT_EQ(count(t, "rs_run();"), 1u);

  // This text has neither rs_run nor the entry spelling used in kFragment, so there is nothing to
  // cut and an error comes back.
  auto none = raystate_compute_from_fragment("#version 330 compatibility\nvoid main(void){}");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "RayState 缺少计算入口");
}

}  // namespace
}  // namespace brelmanto
