// The work-block integrator: its number parser, the reading of feedback, the round adaptation and
// prefetch, and whole blocks driven through stand-in integrator programs whose pixels need a known
// number of passes (no pages involved).
#include "integrator/work_block.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "integrator/active_queue.h"
#include "integrator/paged_programs.h"
#include "integrator/paged_session.h"
#include "paging/page_atlas.h"
#include "integrator/page_service.h"
#include "support/env_guard.h"
#include "support/gl_test_context.h"
#include "support/renderer_fixture.h"

namespace brelmanto {
namespace {

using testing::EnvGuard;

// The whole text must be a decimal number: no spaces, hexadecimal or decimal comma, some of which
// strtod would accept. A number out of range still parses, to infinity when too large and to zero
// when too small, so callers have to check for finite values themselves.
TEST(ParseEnvF64, AcceptsWholeDecimalNumbersOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"1000", true, 1000.0},  {"+2.5", true, 2.5},      {"-0.25", true, -0.25}, {"1e3", true, 1000.0},
      {"1.5E-2", true, 0.015}, {".5", true, 0.5},        {"5.", true, 5.0},      {"inf", true, inf},
      {"-Infinity", true, -inf}, {"1e400", true, inf},   {"1e-400", true, 0.0},  {"", false, 0.0},
      {" 5", false, 0.0},      {"5 ", false, 0.0},       {"abc", false, 0.0},    {"1e", false, 0.0},
      {".", false, 0.0},       {"0x10", false, 0.0},     {"1,5", false, 0.0},    {"--1", false, 0.0},
  };
  for (const Case& c : cases) {
    const auto [ok, value] = parse_env_f64(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    // On failure only the flag is checked; the value that comes with it is not part of the
    // contract tested here.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  // NaN is unequal to itself, so it cannot go through the EXPECT_EQ of the table.
  const auto [ok, value] = parse_env_f64("NaN");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(std::isnan(value));
}

TEST(RoundAdaptation, TimeTargetAndStepsFollowTheSwitches) {
  EnvGuard steps_unset("BRELMANTO_COMPUTE_STEPS", nullptr);
  {
    // The switch is in milliseconds and the result in seconds. 1000 ms would be 1 s, which is
    // limited to 0.2 s.
    EnvGuard batch("BRELMANTO_GPU_BATCH_MS", "1000");
    EXPECT_DOUBLE_EQ(round_time_target(), 0.2);
  }
  // The words inf and nan do parse as numbers, yet they fall back to the default of 0.05 s just
  // like text that does not parse.
  for (const char* text : {"abc", "inf", "nan"}) {
    EnvGuard batch("BRELMANTO_GPU_BATCH_MS", text);
    EXPECT_DOUBLE_EQ(round_time_target(), 0.05) << text;
  }
  {
    // The lower limit is 5 ms, so a target of 1 ms is raised to 0.005 s.
    EnvGuard batch("BRELMANTO_GPU_BATCH_MS", "1");
    EXPECT_DOUBLE_EQ(round_time_target(), 0.005);
  }
  // From here on the default target of 0.05 s applies, and the fractions in the comments below
  // refer to it.
  EnvGuard batch("BRELMANTO_GPU_BATCH_MS", nullptr);
  EXPECT_EQ(adapt_steps_per_feedback(4, 0.025, false), 4u);  // half the target: kept
  EXPECT_EQ(adapt_steps_per_feedback(4, 0.010, false), 5u);  // a fifth: grows
  EXPECT_EQ(adapt_steps_per_feedback(4, 0.010, true), 4u);   // ... unless pages were missing
  // Eight is the upper limit, so even a quick round does not add a step.
  EXPECT_EQ(adapt_steps_per_feedback(8, 0.010, false), 8u);
  // The halving rounds down, 5 / 2 = 2, and the next case shows that it stops at one step. A round
  // that did nothing could never finish the block.
  EXPECT_EQ(adapt_steps_per_feedback(5, 0.075, false), 2u);  // overrun: halves
  EXPECT_EQ(adapt_steps_per_feedback(1, 0.075, false), 1u);
  EnvGuard fixed("BRELMANTO_COMPUTE_STEPS", "");
  // Once the step count is set from outside, measured time no longer changes it. Without the
  // switch these two calls would give 5 and 2.
  EXPECT_EQ(adapt_steps_per_feedback(4, 0.010, false), 4u);
  EXPECT_EQ(adapt_steps_per_feedback(4, 1.0, false), 4u);
}

TEST(RoundAdaptation, PointQueueOnceHalfTheBlockIsDone) {
  EnvGuard unset("BRELMANTO_ACTIVE_QUEUE", nullptr);
  // The arguments are finished pixels, width and height: 40 of 100 is below half and 50 of 100 is
  // exactly half, which is enough.
  EXPECT_FALSE(next_use_point_queue(40, 10, 10));
  EXPECT_TRUE(next_use_point_queue(50, 10, 10));
  // For a single pixel, half the block rounds down to 0 in integers, so a plain comparison of done
  // with total / 2 would switch to the queue with nothing finished.
  EXPECT_FALSE(next_use_point_queue(0, 1, 1));
  // The exact word on forces the queue at 40 of 100, where the automatic rule refuses it; upper
  // case does not.
  EnvGuard on("BRELMANTO_ACTIVE_QUEUE", "on");
  EXPECT_TRUE(next_use_point_queue(40, 10, 10));
  EnvGuard other("BRELMANTO_ACTIVE_QUEUE", "ON");
  EXPECT_FALSE(next_use_point_queue(40, 10, 10));
}

// ---- Feedback ----

std::vector<float> layer5_of(const std::vector<std::array<float, 4>>& pixels) {
  // Flattens the pixels into four consecutive floats each, the layout that summarize_layer5 reads
  // with width and height.
  std::vector<float> v;
  for (const auto& p : pixels) v.insert(v.end(), p.begin(), p.end());
  return v;
}

TEST(LegacyFeedback, CountsPagesAndCompletion) {
  // Pages 7 and 3 are waited for twice, page 3.7 (= 3) once more; page 9 once.
  auto s = summarize_layer5(layer5_of({{7, 1, 0, 0},
                                       {3, 1, 1, 0},
                                       {3.7f, 1, 0, 0},
                                       {9, 1, 0, 0},
                                       {7, 1, 0, 0},
                                       {-1, 4, 0, 0},
                                       {-1, 3, 0, 0},
                                       {-1, 2, 0, 0}}),
                            4, 2);
  ASSERT_TRUE(s.ok()) << s.error();
  // The first channel is the page and the second the status, where 1 means waiting. Page numbers
  // are cut to whole numbers before counting, so 3 and 3.7 merge into two requests for page 3.
  EXPECT_EQ(s->page_requests, (std::vector<FeedbackEntry>{{3, 2}, {7, 2}, {9, 1}}));
  // Only status 4 counts as done. Status 3 counts as finished but not as done, which is why the
  // next block is all finished without being all done.
  EXPECT_EQ(s->done, 1u);
  EXPECT_FALSE(s->all_done);
  EXPECT_FALSE(s->all_finished);

  auto finished = summarize_layer5(layer5_of({{-1, 4, 0, 0}, {-1, 3, 0, 0}}), 2, 1);
  ASSERT_TRUE(finished.ok());
  EXPECT_TRUE(finished->all_finished);
  EXPECT_FALSE(finished->all_done);
  // The status is cut to a whole number as well, so 4.9 reads as 4.
  auto done = summarize_layer5(layer5_of({{-1, 4, 0, 0}, {-1, 4.9f, 0, 0}}), 2, 1);
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->all_done);
}

TEST(LegacyFeedback, RefusesBrokenStates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Page -0.5 would become 0 if it were cut first, and 1e30 does not fit an integer, so both
  // ranges have to be checked on the float. NaN and infinity are refused in channels that carry no
  // page or status too, with a message of their own.
  struct Case {
    std::array<float, 4> pixel;
    const char* message;
  } cases[] = {
      {{-0.5f, 1, 0, 0}, "源分页状态无效"},      {{3, 0, 0, 0}, "源分页状态无效"},
      {{3, 5, 0, 0}, "源分页状态无效"},          {{3, -1, 0, 0}, "源分页状态无效"},
      {{nan, 2, 0, 0}, "源分页状态包含无效数值"}, {{0, 2, 0, inf}, "源分页状态包含无效数值"},
      {{0, 1e30f, 0, 0}, "源分页状态无效"},
  };
  for (const Case& c : cases) {
    // The bad pixel follows a finished one, so a single broken pixel is enough to refuse the whole
    // block.
    auto s = summarize_layer5(layer5_of({{-1, 4, 0, 0}, c.pixel}), 2, 1);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.message);
  }
}

TEST(CompactFeedbackSummary, TakesTheDecodedCounters) {
  // Four pixels inspected, four finished and three done give all finished but not all done. The
  // entries are taken over in the order in which they were decoded.
  CompactFeedback f;
  f.entries = {{5, 9}, {2, 1}};
  f.done = 3;
  f.finished = 4;
  f.inspected = 4;
  auto s = summarize_compact_feedback(f);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->page_requests, f.entries);
  EXPECT_EQ(s->done, 3u);
  EXPECT_FALSE(s->all_done);
  EXPECT_TRUE(s->all_finished);
  // One invalid pixel turns the whole summary into an error, whatever the other counters say.
  f.invalid = 1;
  auto bad = summarize_compact_feedback(f);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "源分页状态包含无效数值或页面");
}

// ---- Prefetch ----

TEST(Prefetch, OffersThePagesAfterThoseOneCallUploads) {
  PagedExportSession session;
  session.source.level_width = 1100;  // three pages across
  // The test keeps the receiving end itself and starts no worker thread, so each key offered stays
  // in the channel to be examined.
  auto [tx, rx] = bounded_channel<PageKey>(16);
  session.source_worker.emplace();
  session.source_worker->requests = tx;

  // One call uploads up to 16 pages here, so a list of exactly 16 leaves nothing for the worker.
  std::vector<std::int32_t> sixteen(16);
  for (int i = 0; i < 16; ++i) sixteen[static_cast<std::size_t>(i)] = 100 + i;
  prefetch_pages(session, sixteen);
  EXPECT_FALSE(rx.try_recv().ok());

  std::vector<std::int32_t> ordered = sixteen;
  // With three pages across, id 20 is page (2, 6), 21 is (0, 7), 22 is (1, 7) and 23 is (2, 7). Of
  // these, 21 is cached and 22 already requested, which leaves 20 and 23 to be sent.
  for (std::int32_t id : {20, 21, 22, 23}) ordered.push_back(id);
  session.brick_cache.entries.push_back(BrickEntry{21, {}});              // cached
  session.source_worker->in_flight.insert(make_page_key(22 % 3, 22 / 3));  // pending
  prefetch_pages(session, ordered);
  std::vector<PageKey> sent;
  while (auto k = rx.try_recv()) sent.push_back(std::move(k).value());
  EXPECT_EQ(sent, (std::vector<PageKey>{make_page_key(2, 6), make_page_key(2, 7)}));
  // The two keys just sent are added to the one that was pending, so a second call would not
  // request them again.
  EXPECT_EQ(session.source_worker->in_flight.size(), 3u);

  // At most 16 keys pending: with 16 already out nothing more is offered.
  for (std::uint32_t i = 0; i < 13; ++i) session.source_worker->in_flight.insert(make_page_key(0, 100 + i));
  ordered.push_back(30);
  prefetch_pages(session, ordered);
  EXPECT_FALSE(rx.try_recv().ok());

  // An atlas of 128 slots takes 32 pages per call: the worker gets the 33rd on.
  session.source_worker->in_flight.clear();
  // The keys of the previous step had filled the limit of 16 and were cleared first; otherwise
  // nothing would be offered whatever the size of the atlas.
  session.slot_pages.assign(128, std::nullopt);
  std::vector<std::int32_t> longer(34);
  for (int i = 0; i < 34; ++i) longer[static_cast<std::size_t>(i)] = 200 + i;
  prefetch_pages(session, longer);
  sent.clear();
  while (auto k = rx.try_recv()) sent.push_back(std::move(k).value());
  // Ids 200 to 231 are the 32 pages of the upload call, so only 232 and 233 go to the worker.
  EXPECT_EQ(sent, (std::vector<PageKey>{make_page_key(232 % 3, 232 / 3), make_page_key(233 % 3, 233 / 3)}));
  session.source_worker->in_flight.clear();
  session.source_worker->requests = Sender<PageKey>();
}

// ---- Whole blocks through stand-in programs ----

// Pixel column x completes after x + 1 passes with (probe_value + 10 x surface_pass, row, 0, 1).
constexpr const char* kImageProgram = R"(#version 430 compatibility
layout(rgba32f, binding = 0) uniform image2DArray rs_state_image;
uniform int pg_resume;
uniform float probe_value;
uniform int surface_pass;
in vec2 st;
void main(){
  ivec2 p = ivec2(gl_FragCoord.xy);
  vec4 s5 = vec4(-1.0, 0.0, 0.0, 0.0);
  vec4 s6 = vec4(0.0);
  if (pg_resume != 0) {
    s5 = imageLoad(rs_state_image, ivec3(p, 5));
    s6 = imageLoad(rs_state_image, ivec3(p, 6));
  }
  if (s5.y > 3.5) return;
  float passes = s6.w + 1.0;
  if (passes >= float(p.x + 1)) {
    s6 = vec4(probe_value + 10.0 * float(surface_pass), float(p.y), 0.0, 1.0);
    s5.y = 4.0;
  } else {
    s6.w = passes;
    s5.y = 2.0;
  }
  imageStore(rs_state_image, ivec3(p, 5), s5);
  imageStore(rs_state_image, ivec3(p, 6), s6);
}
)";

constexpr const char* kPointQueueVertex = R"(#version 430 compatibility
layout(std430, binding = 1) readonly buffer ActiveQueue { uint words[]; };
uniform int rs_use_point_queue;
uniform ivec2 aq_extent;
uniform vec2 aspect;
uniform vec2 pixel_jitter;
out vec2 st;
void main(){
  if (rs_use_point_queue == 0) {
    vec2 p = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
    st = (p * 2.0 - 1.0) * aspect + pixel_jitter;
    return;
  }
  uint i = words[4 + gl_VertexID];
  vec2 c = vec2(float(i % uint(aq_extent.x)), float(i / uint(aq_extent.x))) + 0.5;
  gl_Position = vec4(c / vec2(aq_extent) * 2.0 - 1.0, 0.0, 1.0);
  gl_PointSize = 1.0;
  st = vec2(0.0);
}
)";

// The same pixels in the fragment form: state in and out through four targets per bank.
constexpr const char* kFragmentProgram = R"(#version 330 compatibility
uniform sampler2DArray pg_state_tex;
uniform int pg_resume;
uniform int rs_state_bank;
uniform float probe_value;
uniform int surface_pass;
in vec2 st;
layout(location = 0) out vec4 pg_out0;
layout(location = 1) out vec4 pg_out1;
layout(location = 2) out vec4 pg_out2;
layout(location = 3) out vec4 pg_out3;
void main(){
  ivec2 p = ivec2(gl_FragCoord.xy);
  vec4 s[19];
  for (int i = 0; i < 19; ++i) s[i] = pg_resume != 0 ? texelFetch(pg_state_tex, ivec3(p, i), 0) : vec4(0.0);
  if (pg_resume == 0) s[5] = vec4(-1.0, 0.0, 0.0, 0.0);
  if (!(s[5].y > 3.5)) {
    float passes = s[6].w + 1.0;
    if (passes >= float(p.x + 1)) {
      s[6] = vec4(probe_value + 10.0 * float(surface_pass), float(p.y), 0.0, 1.0);
      s[5].y = 4.0;
    } else {
      s[6].w = passes;
      s[5].y = 2.0;
    }
  }
  int first = rs_state_bank * 4;
  pg_out0 = first < 19 ? s[first] : vec4(0.0);
  pg_out1 = first + 1 < 19 ? s[first + 1] : vec4(0.0);
  pg_out2 = first + 2 < 19 ? s[first + 2] : vec4(0.0);
  pg_out3 = first + 3 < 19 ? s[first + 3] : vec4(0.0);
}
)";

// The same pixels as a compute program over the block or the active-pixel list.
constexpr const char* kComputeProgram = R"(#version 430 core
layout(local_size_x = 256) in;
layout(rgba32f, binding = 0) uniform image2DArray rs_state_image;
layout(std430, binding = 1) readonly buffer RayStateActiveQueue { uint rs_active_words[]; };
uniform ivec2 rs_extent;
uniform int rs_use_active_queue;
uniform int pg_resume;
uniform float probe_value;
uniform int surface_pass;
void main(){
  uint ordinal = gl_GlobalInvocationID.x;
  uint total = uint(rs_extent.x) * uint(rs_extent.y);
  uint pixel = ordinal;
  if (rs_use_active_queue != 0) {
    if (ordinal >= rs_active_words[0]) return;
    pixel = rs_active_words[4u + ordinal];
  }
  if (pixel >= total) return;
  ivec3 p = ivec3(int(pixel % uint(rs_extent.x)), int(pixel / uint(rs_extent.x)), 0);
  vec4 s5 = vec4(-1.0, 0.0, 0.0, 0.0);
  vec4 s6 = vec4(0.0);
  if (pg_resume != 0) {
    s5 = imageLoad(rs_state_image, ivec3(p.xy, 5));
    s6 = imageLoad(rs_state_image, ivec3(p.xy, 6));
  }
  if (s5.y > 3.5) return;
  float passes = s6.w + 1.0;
  if (passes >= float(p.x + 1)) {
    s6 = vec4(probe_value + 10.0 * float(surface_pass), float(p.y), 0.0, 1.0);
    s5.y = 4.0;
  } else {
    s6.w = passes;
    s5.y = 2.0;
  }
  imageStore(rs_state_image, ivec3(p.xy, 5), s5);
  imageStore(rs_state_image, ivec3(p.xy, 6), s6);
}
)";

constexpr const char* kCommitProgram =
    "#version 330 compatibility\nuniform sampler2DArray state_image;\nin vec2 st;\n"
    "void main(){gl_FragColor=texelFetch(state_image,ivec3(ivec2(gl_FragCoord.xy),6),0);}";

// Holds a renderer with a 16 x 4 block and a session filled in by hand. A test picks one
// integrator form, installs its program, and then drives integrate_work_block through sample().
class WorkBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probe = std::make_shared<testing::ProbeState>();
    RendererHooks hooks = testing::probe_hooks(probe);
    // What set_frame_uniforms does around the probe value: program, vertex array, target, viewport.
    hooks.frame_uniforms = [p = probe](GlRenderer& r) -> Status {
      // glUniform1f acts on the current program, so the program has to be bound before the probe
      // value is set.
      glUseProgram(r.programs.trace);
      // Each call takes the next queued value. When the queue is empty the last value is repeated,
      // so further calls within one block do not change the sample.
      if (!p->values.empty()) {
        p->last = p->values.front();
        p->values.pop_front();
      }
      glUniform1f(glGetUniformLocation(r.programs.trace, "probe_value"), p->last);
      glBindVertexArray(r.vertex_array);
      glBindFramebuffer(GL_FRAMEBUFFER, r.framebuffers.accumulation);
      glViewport(0, 0, static_cast<GLsizei>(r.params.width), static_cast<GLsizei>(r.params.height));
      return {};
    };
    ASSERT_EQ(testing::ensure_gl_context(), "");
    auto r = create_gl_renderer(hooks);
    ASSERT_TRUE(r.ok()) << r.error();
    gl = std::move(*r);
    resize(16, 4);

    SetUpSessionNames();
  }

  // Texture, framebuffer and commit program names of a session, as preparation would make them.
  void SetUpSessionNames() {
    // Only names are made for the state and memo arrays; their storage follows from the block size
    // once a block is integrated, which StorageFollowsTheBlockSize checks.
    GLuint textures[7];
    glGenTextures(7, textures);
    session.state_array_0 = textures[0];
    session.state_array_1 = textures[1];
    session.memo_array_a = textures[2];
    session.memo_array_b = textures[3];
    session.page_table_texture = textures[4];
    session.atlas_texture = textures[5];
    session.coarse_texture = textures[6];
    glBindTexture(GL_TEXTURE_2D, session.page_table_texture);
    // A zero entry means that the page has no slot in the atlas. The programs without paging never
    // look at it.
    const float zero = 0.0f;
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, 1, 1, 0, GL_RED, GL_FLOAT, &zero);
    glGenFramebuffers(1, &session.framebuffer);
    session.source.level_width = 512;
    session.source.level_height = 512;
    session.compute_steps_per_feedback = 4;
    auto commit = compile_program(kFullscreenVertexShader, kCommitProgram);
    ASSERT_TRUE(commit.ok()) << commit.error();
    session.commit_program = *commit;
    session.stage_timers = init_gpu_timers(*gl);
  }

  void TearDown() override {
    // The session's objects belong to the renderer's context and several of the drop functions
    // take the renderer, so they go before it is reset.
    TearDownSessionNames();
    gl.reset();
  }

  void TearDownSessionNames() {
    if (session.active_queue) drop_active_queue(*session.active_queue, *gl);
    if (session.compact_feedback) drop_compact_feedback(*session.compact_feedback, *gl);
    const GLuint textures[7] = {session.state_array_0, session.state_array_1, session.memo_array_a,
                                session.memo_array_b,  session.page_table_texture, session.atlas_texture,
                                session.coarse_texture};
    glDeleteTextures(7, textures);
    glDeleteFramebuffers(1, &session.framebuffer);
    glDeleteProgram(session.commit_program);
    // Tests that install no integrator program leave the name 0, which glDeleteProgram ignores.
    glDeleteProgram(session.integrator_program);
    drain_gpu_queries(session.stage_timers, *gl);
  }

  void resize(std::uint32_t w, std::uint32_t h) {
    // Only the size differs from the small parameters. The sample count is a separate field, and
    // tests that need the next sample to replace the accumulation set it to zero themselves.
    RenderParams p = testing::small_params();
    p.width = w;
    p.height = h;
    ASSERT_TRUE(update_params(*gl, p).ok());
  }

  // Without the queue, passes are drawn over the whole block; without compact feedback, the whole
  // of layer 5 is read back after each round. Both results are checked twice, once for an error
  // and once for an empty optional.
  void use_image_form(bool queue, bool compact) {
    session.form = IntegratorForm::kImage;
    auto program = compile_program(kPointQueueVertex, kImageProgram);
    ASSERT_TRUE(program.ok()) << program.error();
    session.integrator_program = *program;
    if (queue) {
      auto q = build_active_queue(*gl);
      ASSERT_TRUE(q.ok() && q->has_value());
      session.active_queue = std::make_shared<ActiveQueue>(**q);
    }
    if (compact) {
      auto f = create_compact_feedback(*gl, 1);
      ASSERT_TRUE(f.ok() && f->has_value());
      session.compact_feedback = std::move(**f);
    }
  }

  void use_fragment_form() {
    session.form = IntegratorForm::kFragment;
    auto program = compile_program(kFullscreenVertexShader, kFragmentProgram);
    ASSERT_TRUE(program.ok()) << program.error();
    session.integrator_program = *program;
  }

  // One radiance sample of the current block, counted as the callers count it.
  void sample(float value) {
    // The value is queued before the call because the frame uniforms hook consumes it during the
    // block. The sample count goes up only afterwards, since the integrator needs the number of
    // samples already accumulated to weight the new one.
    probe->values.push_back(value);
    Status s = integrate_work_block(*gl, session, cancel, 0);
    ASSERT_TRUE(s.ok()) << s.error();
    gl->sample_count += 1;
  }

  // Green carries the row number and is the same in each sample, so averaging leaves it alone,
  // while a flipped or shifted block shows up as a wrong row. Alpha has to stay 1.
  void expect_accumulation(float red) {
    const auto px = testing::read_accumulation(*gl);
    for (std::uint32_t y = 0; y < gl->params.height; ++y) {
      for (std::uint32_t x = 0; x < gl->params.width; ++x) {
        const std::size_t at = (std::size_t{y} * gl->params.width + x) * 4;
        ASSERT_FLOAT_EQ(px[at], red) << x << "," << y;
        ASSERT_FLOAT_EQ(px[at + 1], static_cast<float>(y)) << x << "," << y;
        ASSERT_FLOAT_EQ(px[at + 3], 1.0f) << x << "," << y;
      }
    }
  }

  std::shared_ptr<testing::ProbeState> probe;
  std::unique_ptr<GlRenderer> gl;
  PagedExportSession session;
  std::atomic<bool> cancel{false};
};

TEST_F(WorkBlockTest, ImageFormRunsRoundsUntilDoneAndKeepsTheRunningMean) {
  EnvGuard steps("BRELMANTO_COMPUTE_STEPS", "4");
  EnvGuard queue_switch("BRELMANTO_ACTIVE_QUEUE", nullptr);
  use_image_form(true, true);
  sample(3.0f);
  // 16 columns need 16 passes: four rounds of four draws, the last two through the point queue.
  EXPECT_EQ(session.counters.state_draws, 16u);
  EXPECT_EQ(session.counters.feedback_reads, 4u);
  // A compact readback is 36 bytes per round for a session with one page, against 1024 bytes for
  // the whole layer in the test below.
  EXPECT_EQ(session.counters.feedback_bytes, 4u * 36);
  EXPECT_EQ(session.counters.page_fault_rounds, 0u);
  EXPECT_EQ(session.compute_steps_per_feedback, 4u);
  expect_accumulation(3.0f);  // the first sample replaces the accumulation
  sample(5.0f);
  // The mean of 3 and 5 is 4, and the 7 that follows makes it (3 + 5 + 7) / 3 = 5.
  expect_accumulation(4.0f);
  sample(7.0f);
  expect_accumulation(5.0f);
  EXPECT_EQ(session.counters.feedback_reads, 12u);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(WorkBlockTest, LegacyFeedbackAndFullBlockDrawsGiveTheSameSample) {
  EnvGuard steps("BRELMANTO_COMPUTE_STEPS", "4");
  use_image_form(false, false);
  sample(2.0f);
  EXPECT_EQ(session.counters.state_draws, 16u);
  // Four rounds each read 16 x 4 pixels of four floats, 1024 bytes a time.
  EXPECT_EQ(session.counters.feedback_bytes, 4u * 16 * 4 * 16);
  expect_accumulation(2.0f);
}

TEST_F(WorkBlockTest, FragmentFormSwapsBanksEveryRound) {
  // A fragment pass reads its state from one array and writes it to the other, so one round makes
  // a single pass and column 15 needs 16 rounds.
  use_fragment_form();
  sample(6.0f);
  // One round per pass over all 19 layers in five banks of four.
  EXPECT_EQ(session.counters.feedback_reads, 16u);
  // Nineteen layers at four targets per draw take five draws. The last bank holds layers 16 to 18,
  // and its fourth target is written as zero.
  EXPECT_EQ(session.counters.state_draws, 16u * 5);
  expect_accumulation(6.0f);
  sample(8.0f);
  expect_accumulation(7.0f);
}

TEST_F(WorkBlockTest, ComputeFormRasterisesCameraCoordinatesAndDispatchesOverTheQueue) {
  EnvGuard steps("BRELMANTO_COMPUTE_STEPS", "4");
  session.form = IntegratorForm::kCompute;
  auto program = compile_raystate_compute(kComputeProgram);
  ASSERT_TRUE(program.ok()) << program.error();
  session.integrator_program = *program;
  // A compute program has no rasteriser to interpolate st, so this program draws the camera
  // coordinates into layer 18 of the state array for the dispatches.
  auto rs_st = compile_program(kFullscreenVertexShader, rs_st_program());
  ASSERT_TRUE(rs_st.ok()) << rs_st.error();
  session.rs_st_program = *rs_st;
  auto q = build_active_queue(*gl);
  ASSERT_TRUE(q.ok() && q->has_value());
  session.active_queue = std::make_shared<ActiveQueue>(**q);
  auto f = create_compact_feedback(*gl, 1);
  ASSERT_TRUE(f.ok() && f->has_value());
  session.compact_feedback = std::move(**f);

  sample(4.0f);
  // Dispatches are counted as state draws, so the number matches the image form.
  EXPECT_EQ(session.counters.state_draws, 16u);
  expect_accumulation(4.0f);
  // Layer 18 holds st of the full-screen triangle at each pixel centre: aspect (4, 1), no jitter.
  std::vector<float> layer18(16 * 4 * 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, session.framebuffer);
  // The session's own framebuffer is borrowed for reading, with layer 18 in place of whatever was
  // attached before.
  glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, session.state_array_0, 0, 18);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  glReadPixels(0, 0, 16, 4, GL_RGBA, GL_FLOAT, layer18.data());
  for (int x : {0, 7, 15}) {
    for (int y : {0, 3}) {
      const std::size_t at = (static_cast<std::size_t>(y) * 16 + static_cast<std::size_t>(x)) * 4;
      // In the 16 x 4 block, pixel (0, 0) gives ((0.5 / 16) x 2 - 1) x 4 = -3.75 across and (0.5 /
      // 4) x 2 - 1 = -0.75 down the other axis.
      EXPECT_NEAR(layer18[at], ((x + 0.5f) / 16.0f * 2.0f - 1.0f) * 4.0f, 1e-5f) << x;
      EXPECT_NEAR(layer18[at + 1], (y + 0.5f) / 4.0f * 2.0f - 1.0f, 1e-5f) << y;
    }
  }
  // The fixture's teardown does not delete this program, so the test that made it has to.
  glDeleteProgram(session.rs_st_program);
}

TEST_F(WorkBlockTest, SurfacePassWritesTheSurfaceImageWithoutBlending) {
  EnvGuard steps("BRELMANTO_COMPUTE_STEPS", "4");
  use_image_form(true, true);
  sample(1.0f);
  // This block is integrated directly rather than through sample(), so it does not count as a
  // radiance sample.
  probe->values.push_back(1.0f);
  ASSERT_TRUE(integrate_work_block(*gl, session, cancel, 1).ok());
  std::vector<float> surface(16 * 4 * 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, gl->framebuffers.surface_info);
  glReadPixels(0, 0, 16, 4, GL_RGBA, GL_FLOAT, surface.data());
  // The program adds 10 for the surface pass, so 1 + 10 = 11 proves that the pass number reached
  // it and that the value replaced the old contents.
  EXPECT_FLOAT_EQ(surface[0], 11.0f);
  expect_accumulation(1.0f);  // the radiance sample is untouched
  // The image form drew with the accumulation's draw buffer off; it is drawable again.
  glBindFramebuffer(GL_FRAMEBUFFER, gl->framebuffers.accumulation);
  GLint buffer = 0;
  // The draw buffer setting belongs to the bound framebuffer. If it stayed off, later draws to the
  // accumulation would be lost without a GL error.
  glGetIntegerv(GL_DRAW_BUFFER0, &buffer);
  EXPECT_EQ(buffer, GL_COLOR_ATTACHMENT0);
}

TEST_F(WorkBlockTest, StorageFollowsTheBlockSize) {
  EnvGuard steps("BRELMANTO_COMPUTE_STEPS", "4");
  use_image_form(true, true);
  sample(1.0f);
  ASSERT_EQ(session.state_extent, (std::pair<std::uint32_t, std::uint32_t>{16, 4}));
  GLint depth = 0;
  glBindTexture(GL_TEXTURE_2D_ARRAY, session.state_array_1);
  glGetTexLevelParameteriv(GL_TEXTURE_2D_ARRAY, 0, GL_TEXTURE_DEPTH, &depth);
  // Both state arrays need all 19 layers, because the fragment form swaps the two between reading
  // and writing.
  EXPECT_EQ(depth, 19);

  resize(8, 2);
  // With the count back at zero, the next sample replaces the accumulation instead of being
  // averaged with what the old size left behind.
  gl->sample_count = 0;
  sample(1.0f);
  EXPECT_EQ(session.state_extent, (std::pair<std::uint32_t, std::uint32_t>{8, 2}));
  // The memo arrays have to follow the new size together with the state arrays, since all four are
  // addressed by the same pixel.
  for (GLuint t : {session.state_array_0, session.state_array_1, session.memo_array_a, session.memo_array_b}) {
    GLint w = 0;
    glBindTexture(GL_TEXTURE_2D_ARRAY, t);
    glGetTexLevelParameteriv(GL_TEXTURE_2D_ARRAY, 0, GL_TEXTURE_WIDTH, &w);
    EXPECT_EQ(w, 8);
  }
  expect_accumulation(1.0f);
}

// Columns 0..7 wait for page 0 and columns 8..15 for page 1 until the page table names a slot; then
// the pixel's sample is the atlas height at the page's core origin.
constexpr const char* kPagedImageProgram = R"(#version 430 compatibility
layout(rgba32f, binding = 0) uniform image2DArray rs_state_image;
uniform int pg_resume;
uniform sampler2D pg_page_table;
uniform sampler2DArray pg_low_height;
in vec2 st;
void main(){
  ivec2 p = ivec2(gl_FragCoord.xy);
  vec4 s5 = pg_resume != 0 ? imageLoad(rs_state_image, ivec3(p, 5)) : vec4(-1.0, 0.0, 0.0, 0.0);
  if (s5.y > 3.5) return;
  int page = p.x < 8 ? 0 : 1;
  float slot = texelFetch(pg_page_table, ivec2(page, 0), 0).x - 1.0;
  if (slot < 0.0) {
    imageStore(rs_state_image, ivec3(p, 5), vec4(float(page), 1.0, 0.0, 0.0));
    return;
  }
  float h = texelFetch(pg_low_height, ivec3(64, 64, int(slot)), 0).x;
  imageStore(rs_state_image, ivec3(p, 6), vec4(h, float(p.y), 0.0, 1.0));
  imageStore(rs_state_image, ivec3(p, 5), vec4(-1.0, 4.0, 0.0, 0.0));
}
)";

// Builds a page with its full chain of levels, each half the side of the one before and all
// holding the same height. The constant identifies the page in the final image whichever level or
// texel is read.
SourcePage filled_page(std::uint32_t px, std::uint32_t py, float fill) {
  SourcePage page;
  for (std::uint32_t l = 0; l < kPageLevelCount; ++l) {
    const std::uint32_t side = kPageSide >> l;
    page.levels.push_back(PageLevel{std::vector<float>(std::size_t{side} * side, fill), l, side});
  }
  // A page starts 64 texels before its core, so page (0, 0) has its origin at (-64, -64). The cast
  // comes before the subtraction because unsigned arithmetic would wrap there.
  page.origin_x = static_cast<std::int32_t>(px * kPageCore) - 64;
  page.origin_y = static_cast<std::int32_t>(py * kPageCore) - 64;
  page.key = make_page_key(px, py);
  return page;
}

// The atlas size, the kind of feedback, and the number of rounds expected to end with pages still
// missing.
struct PagedCase {
  std::uint32_t slots;
  bool compact;
  std::uint64_t fault_rounds;
};

class PagedWorkBlockTest : public WorkBlockTest, public ::testing::WithParamInterface<PagedCase> {};

// With one atlas slot the second page evicts the first once its pixels are done.
INSTANTIATE_TEST_SUITE_P(SlotsAndFeedback, PagedWorkBlockTest,
                         ::testing::Values(PagedCase{2, true, 1}, PagedCase{2, false, 1}, PagedCase{1, true, 2}));

TEST_P(PagedWorkBlockTest, MissingPagesAreServedAndTheBlockResumes) {
  EnvGuard steps("BRELMANTO_COMPUTE_STEPS", "2");
  const PagedCase c = GetParam();
  {
    session.form = IntegratorForm::kImage;
    auto program = compile_program(kPointQueueVertex, kPagedImageProgram);
    ASSERT_TRUE(program.ok()) << program.error();
    session.integrator_program = *program;
    auto q = build_active_queue(*gl);
    ASSERT_TRUE(q.ok() && q->has_value());
    session.active_queue = std::make_shared<ActiveQueue>(**q);
    if (c.compact) {
      auto f = create_compact_feedback(*gl, 2);
      ASSERT_TRUE(f.ok() && f->has_value());
      session.compact_feedback = std::move(**f);
    }
    // Two pages across one page down, served from the CPU page cache.
    session.source.level_width = 2 * kPageCore;
    session.source.level_height = kPageCore;
    // The atlas, the residency list and the two-entry page table have to agree on slots and pages
    // before the first round, as the program looks up its slot in the table and then reads that
    // layer of the atlas.
    reset_page_residency(session, c.slots);
    ASSERT_TRUE(allocate_page_atlas(*gl, session.atlas_texture, c.slots).ok());
    create_r32f_texture(*gl, session.page_table_texture, 2, 1, session.page_table_mirror);
    // Both pages are already in the CPU cache under their page numbers, so they are found without
    // a source worker.
    insert_brick(session.brick_cache, 0, filled_page(0, 0, 10.0f));
    insert_brick(session.brick_cache, 1, filled_page(1, 0, 11.0f));

    gl->sample_count = 0;
    // The program has no probe_value uniform; its location is -1, which glUniform1f ignores
    // without raising an error, so the 0 does not affect the result.
    sample(0.0f);
    EXPECT_EQ(session.counters.page_fault_rounds, c.fault_rounds);
    // With two slots, one round asks for both pages and gets them. With one slot, the first round
    // asks for two and gets one, and the second asks for the other, three requests in all.
    EXPECT_EQ(session.counters.page_fault_requests, c.slots == 2 ? 2u : 3u);
    EXPECT_GE(session.counters.gpu_page_uploads, 2u);
    const auto px = testing::read_accumulation(*gl);
    // Only the first row is read. Its two halves must show the heights of their own pages, which
    // also proves that the evicted page's pixels kept their samples.
    for (std::uint32_t x = 0; x < 16; ++x) EXPECT_FLOAT_EQ(px[x * 4], x < 8 ? 10.0f : 11.0f) << x;
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }
}

TEST_F(WorkBlockTest, RefusesOversizedBlocksAndCancellation) {
  use_image_form(true, true);
  // 257 x 256 is 65792 pixels, one column more than 256 x 256 = 65536.
  resize(257, 256);
  Status big = integrate_work_block(*gl, session, cancel, 0);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "源分页导出工作块过大");
  EXPECT_FALSE(session.state_extent.has_value());  // refused before any GL work

  resize(256, 256);
  // The flag is raised before the call, so the block must report the cancellation instead of
  // success.
  cancel.store(true);
  Status cancelled = integrate_work_block(*gl, session, cancel, 0);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "已取消导出");
}

TEST_F(WorkBlockTest, ReplayWithoutMemoLayersIsRefused) {
  use_fragment_form();
  // Overrides the form set by the helper, which is called only to have a valid program installed.
  // A replay session without memo layers has nowhere to keep its ray queries, so the block ends
  // with an error.
  session.form = IntegratorForm::kReplay;
  session.raystate = false;
  session.state_layers = 7;
  session.replay_layers = 0;
  Status s = integrate_work_block(*gl, session, cancel, 0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "源分页光线查询超过已配置反弹上限");
}

}  // namespace
}  // namespace brelmanto
