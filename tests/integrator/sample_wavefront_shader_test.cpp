// Lane programs of the sample wavefront: anchor counting, the random-array rewrite, the shared
// primary hit, the block finder, and the real lane programs linking on the GPU.
#include "integrator/sample_wavefront_shader.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <string>

#include "integrator/phase_shader.h"
#include "integrator/raystate_shader.h"
#include "integrator/source_wavefront.h"
#include "support/gl_test_context.h"
#include "support/text_count.h"
#include "viewport/gl_renderer.h"
#include "viewport/main_shader.h"

namespace brelmanto {
namespace {

using testing::count;

// Must match the image form's text exactly, because the lane builder finds this statement by its
// characters. It stores the first hit, state rows 3 and 4, in layers 17 and 18.
constexpr const char* kProducer =
    "if(bounce==0){imageStore(rs_state_image,ivec3(ivec2(gl_FragCoord.xy),17),pg_s[3]);"
    "imageStore(rs_state_image,ivec3(ivec2(gl_FragCoord.xy),18),pg_s[4]);}";

// The smallest text that carries every anchor a lane program needs, with `extra` appended to the body.
std::string lane_fixture(const std::string& extra, bool primary) {
  // This text is handled as a string and not compiled, so undeclared names such as MAX_SEGMENTS do
  // no harm. What matters is that each anchor is present exactly once.
  std::string t =
      "#version 330 compatibility\n"
      "#extension GL_ARB_shader_storage_buffer_object : require\n"
      "uniform vec4 dices[MAX_SEGMENTS];\nuniform vec2 lobes[MAX_SEGMENTS];\n"
      "uniform vec2 sun_r;\nuniform float env_r;\nuniform vec2 pixel_jitter;\n";
  // The real batch block is used, not a copy, so the fixture follows it when it changes.
  t += raystate_batch_block();
  // One plain index and one with an expression, so the rewrite is seen to carry the whole index
  // over.
  t += "void main(){\n    ivec2 coord=ivec2(gl_FragCoord.xy);\n    vec4 d=dices[bounce];vec2 l=lobes[i+1];\n";
  if (primary) t += std::string("    ") + kProducer + "\n    a=pg_memo(pg_memo_a,0);b=pg_memo(pg_memo_b,0);\n";
  // The extra text lands inside main, ahead of its closing brace. An index left open there runs on
  // to the end of the text with no bracket to stop it.
  t += extra + "}\n";
  return t;
}

TEST(ReplaceAnchorOnce, ReplacesOnlyASingleOccurrence) {
  struct Case {
    std::string text;
    bool ok;
    std::string after;
  } cases[] = {{"a X b", true, "a Y b"}, {"a b", false, "a b"}, {"X X", false, "X X"}};
  // Taken by non-const reference because the function edits the text in place. After a refusal,
  // for no match or for two, the text must be unchanged.
  for (Case& c : cases) {
    Status s = replace_anchor_once(c.text, "X", "Y");
    EXPECT_EQ(s.ok(), c.ok) << c.after;
    if (!s.ok()) {
      EXPECT_EQ(s.error(), "并发样本生成锚点数量变化: X");
    }
    EXPECT_EQ(c.text, c.after);
  }
}

TEST(FindOtherBlockEnd, CountsBracesOutsideComments) {
  // The search first looks for an opening brace at or after the start offset, then counts depth.
  // In "a{}b{c}" from offset 2 the character there is a closing brace; it is passed over, and the
  // block found is "{c}". Braces inside either kind of comment do not count, so "{ // }" is left
  // unclosed.
  struct Case {
    std::string text;
    std::size_t from;
    std::string expected;  // the text up to the returned index, or the message
  } cases[] = {
      {"x{a{b}c}d", 0, "x{a{b}c}"},
      {"x{ /* } */ }y", 0, "x{ /* } */ }"},
      {"x{ // }\n}y", 0, "x{ // }\n}"},
      {"a{}b{c}", 2, "a{}b{c}"},
      {"no brace", 0, "OTHER块缺少括号"},
      {"a{}", 3, "OTHER块缺少括号"},
      {"{{}", 0, "OTHER块括号不完整"},
      {"{ /* }", 0, "OTHER块括号不完整"},
      {"{ // }", 0, "OTHER块括号不完整"},
  };
  for (const Case& c : cases) {
    auto end = find_other_block_end(c.text, c.from);
    // The returned index is one past the closing brace, so substr yields the text through the end
    // of the block. Folding the message into the same string lets one comparison serve both
    // outcomes.
    EXPECT_EQ(end.ok() ? c.text.substr(0, *end) : end.error(), c.expected) << c.text;
  }
}

TEST(LaneProgram, RewritesRandomsStateRowsAndThePrimaryHit) {
  // Kind 1 is a resuming program with the primary hit in it, so a single build exercises the array
  // rewrite, the row offset and the shared hit.
  auto lane = build_wavefront_lane_program(lane_fixture("", true), 1);
  ASSERT_TRUE(lane.ok()) << lane.error();
  const std::string& f = lane->fragment;
  EXPECT_EQ(count(f, "sw_dices(bounce)"), 1u);
  EXPECT_EQ(count(f, "sw_lobes(i+1)"), 1u);
  // The lanes lie one above the other in the state image, each a band sw_extent.y rows high. With
  // a height of 100, pixel (3,7) of lane 2 uses row 207.
  EXPECT_EQ(count(f, "ivec2 coord=ivec2(gl_FragCoord.xy)+ivec2(0,int(sw_lane)*sw_extent.y);"), 1u);
  EXPECT_EQ(count(f, kProducer), 0u);
  // The hit is fetched at the plain pixel position, without the lane's row offset, so all lanes of
  // a pixel read the same first hit. That is also why a lane must not write it, and the producer
  // is gone.
  EXPECT_EQ(count(f, "texelFetch(sw_primary_state,ivec3(ivec2(gl_FragCoord.xy),17),0)"), 1u);
  EXPECT_EQ(count(f, "texelFetch(sw_primary_state,ivec3(ivec2(gl_FragCoord.xy),18),0)"), 1u);
  EXPECT_EQ(count(f, "uniform vec2 pixel_jitter;"), 0u);
  EXPECT_EQ(count(f, "RayBatchControl"), 0u);
  // With the batch block taken out, resuming becomes a constant fixed by the kind: true here,
  // false for the start program of kind 0 below.
  EXPECT_EQ(count(f, "bool rs_batch_resume(){return true;}"), 1u);
  // The header sits right after the directives.
  const std::string directive = "#extension GL_ARB_shader_storage_buffer_object : require\n";
  // The header holds declarations, and GLSL wants extension directives ahead of them, so it goes
  // directly after the last directive.
  EXPECT_EQ(f.find("\nflat in uint sw_lane;"), f.find(directive) + directive.size());
  EXPECT_NE(lane->vertex.find("WavePhaseQueue"), std::string::npos);

  // Kind 0 takes its lane from sw_draw_lane, while the kind 1 vertex text refers to the phase
  // queue. The fixture leaves the producer out.
  auto start = build_wavefront_lane_program(lane_fixture("", false), 0);
  ASSERT_TRUE(start.ok()) << start.error();
  EXPECT_EQ(count(start->fragment, "bool rs_batch_resume(){return false;}"), 1u);
  EXPECT_NE(start->vertex.find("sw_draw_lane"), std::string::npos);
}

TEST(LaneProgram, RefusesEachBrokenShape) {
  // Each case adds one fault to a fixture that otherwise builds. The kind sets what is demanded of
  // the producer: kind 2 refuses one and kind 5 needs one. Reads of the primary memo must pair
  // with a producer, and a memo read that the rewrite does not cover is reported, not left in.
  struct Case {
    const char* label;
    std::string text;
    unsigned kind;
    std::string message;
  } cases[] = {
      {"pixel_jitter twice", lane_fixture("uniform vec2 pixel_jitter;\n", false), 0,
       "并发样本生成锚点数量变化: uniform vec2 pixel_jitter;"},
      {"nested index", lane_fixture("x=dices[k[0]];\n", false), 0, "并发样本不支持嵌套采样数组索引"},
      {"open index", lane_fixture("x=lobes[k", false), 0, "并发样本索引不完整"},
      {"producer in kind 2", lane_fixture("", true), 2, "并发样本primary producer数量变化"},
      {"no producer in kind 5", lane_fixture("", false), 5, "并发样本primary producer数量变化"},
      {"memo read without producer", lane_fixture("a=pg_memo(pg_memo_a,0);\n", false), 3,
       "并发样本primary consumer数量变化"},
      {"other memo read", lane_fixture("a=pg_memo(pg_memo_a,q);\n", true), 1, "并发样本残留共享primary读写"},
      {"second coord", lane_fixture("ivec2 coord=ivec2(gl_FragCoord.xy);\n", false), 0,
       "并发样本生成锚点数量变化: ivec2 coord=ivec2(gl_FragCoord.xy);"},
  };
  for (Case& c : cases) {
    auto lane = build_wavefront_lane_program(c.text, c.kind);
    ASSERT_FALSE(lane.ok()) << c.label;
    EXPECT_EQ(lane.error(), c.message) << c.label;
  }
}

TEST(WavefrontCuts, FusedAndOtherProgramsRefuseMissingAnchors) {
  // The flag picks which of the two cuts gets the text. The last three cases go one anchor further
  // each time: the define is missing, its value is 16 where 15 and 17 are accepted below, then the
  // load loop is missing.
  struct Case {
    const char* label;
    bool fused;
    std::string text;
    std::string message;
  } cases[] = {
      {"fused without fresh block", true, "void main(){bool resume=rs_batch_resume();}", "FUSED初始化锚点数量变化"},
      {"fused with two", true, "if(!rs_batch_resume()){}if(!rs_batch_resume()){}", "FUSED初始化锚点数量变化"},
      {"other without world", false, "rs_run();", "OTHER WORLD锚点数量改变"},
      {"other without define", false, "if(phase==RS_WORLD){w;}rs_run();", "OTHER状态层声明无效"},
      {"other with 16 layers", false, "#define RS_MUTABLE_LAYERS 16\nif(phase==RS_WORLD){w;}rs_run();",
       "OTHER状态层声明无效"},
      {"other without load", false, "#define RS_MUTABLE_LAYERS 15\nif(phase==RS_WORLD){w;}rs_run();",
       "OTHERload状态复制缺失"},
  };
  for (Case& c : cases) {
    auto r = c.fused ? wavefront_fused_text(c.text) : wavefront_other_text(c.text);
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error(), c.message) << c.label;
  }
  // The signed "+15" must parse as 15. Both layer loops are then written out as single statements
  // for layers 0 to 14, so no loop over the layer count remains.
  auto other = wavefront_other_text(
      "#define RS_MUTABLE_LAYERS +15\nif(phase==RS_WORLD){w;}rs_run();\n"
      "for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)\n"
      "  pg_s[layer]=resume?imageLoad(rs_state_image,ivec3(coord,layer)):vec4(0.);\n"
      "for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer) imageStore(rs_state_image,ivec3(coord,layer),pg_s[layer]);");
  ASSERT_TRUE(other.ok()) << other.error();
  // The body of the world branch is replaced by a break: this program stops at a world walk and
  // leaves it for another one to carry out.
  EXPECT_EQ(count(*other, "if(phase==RS_WORLD)break;"), 1u);
  EXPECT_EQ(count(*other, "imageStore(rs_state_image,ivec3(coord,14),pg_s[14]);"), 1u);
  EXPECT_EQ(count(*other, "pg_s[0]=resume?imageLoad(rs_state_image,ivec3(coord,0)):vec4(0.);"), 1u);
  EXPECT_EQ(count(*other, "RS_MUTABLE_LAYERS;++layer"), 0u);
  // The layer count comes from the first define whose value is a number; others are passed over.
  auto later = wavefront_other_text(
      "  #define RS_MUTABLE_LAYERS LAYERS\n  #define RS_MUTABLE_LAYERS 17 \nif(phase==RS_WORLD){w;}rs_run();\n"
      "for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)\n"
      "  pg_s[layer]=resume?imageLoad(rs_state_image,ivec3(coord,layer)):vec4(0.);\n"
      "for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer) imageStore(rs_state_image,ivec3(coord,layer),pg_s[layer]);");
  ASSERT_TRUE(later.ok()) << later.error();
  // The first define has a word for its value and is skipped; 17 is taken despite the space after
  // it, so the last layer written is 16.
  EXPECT_EQ(count(*later, "imageStore(rs_state_image,ivec3(coord,16),pg_s[16]);"), 1u);
}

// The parameters give the geo form of the bilinear surface; the shadow flag adds the matte, and
// with it two more mutable state layers.
std::string geo_main(bool shadow) {
  RenderParams p = render_params_default();
  p.surface = "bilinear";
  p.projection = "orthographic";
  p.exportOrthographic = true;
  p.exportShadow = shadow;
  return build_main_shader(p, true);
}

TEST(LaneProgramGl, EveryLaneProgramLinks) {
  // An empty string means that the context is ready; otherwise the returned text shows up in the
  // failure.
  ASSERT_EQ(testing::ensure_gl_context(), "");
  for (bool shadow : {false, true}) {
    const std::string main = geo_main(shadow);
    auto image = build_image_raystate_program(main);
    ASSERT_TRUE(image.ok()) << image.error();
    // Keeps the build result unopened, so that a failed transform is reported in the loop below
    // under its own label.
    struct Built {
      std::string label;
      Result<std::string> text;
      unsigned kind;
    };
    // Seven programs for each main text. The phases take kinds 0 to 4 and start from the main
    // text, while the fused and other cuts start from the image form. The other cut shares kind 2,
    // so it must arrive without the primary producer.
    std::vector<Built> built;
    for (unsigned i = 0; i < 5; ++i) built.push_back({"phase " + std::to_string(i), build_phase_program(main, i), i});
    built.push_back({"fused", wavefront_fused_text(*image), 5});
    built.push_back({"other", wavefront_other_text(*image), 2});
    for (Built& b : built) {
      const std::string label = b.label + (shadow ? " matte" : "");
      ASSERT_TRUE(b.text.ok()) << label << ": " << b.text.error();
      auto lane = build_wavefront_lane_program(*b.text, b.kind);
      ASSERT_TRUE(lane.ok()) << label << ": " << lane.error();
      auto program = compile_program(lane->vertex, lane->fragment);
      ASSERT_TRUE(program.ok()) << label << "\n" << program.error();
      glDeleteProgram(*program);
    }
  }
}

}  // namespace
}  // namespace brelmanto
