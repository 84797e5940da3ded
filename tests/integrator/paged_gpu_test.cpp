// GPU preparation of a paged export session: the integrator form, the refusals of switch
// combinations, and what a prepared or failed preparation leaves behind.
#include "integrator/paged_gpu.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/status.h"
#include "export/export_report.h"
#include "integrator/paged_shader.h"
#include "paging/paging_fixtures.h"
#include "paging/source_bounds.h"
#include "support/gl_test_context.h"
#include "support/renderer_fixture.h"
#include "viewport/gl_renderer.h"

// Builds the GPU side of a paged export session from small generated rasters in a real GL context,
// and checks what the switches make of it. The switches come partly from the process environment,
// partly from a PagedSwitches value, so a test first fixes its environment with a scope object and
// only then builds. The fixture opens and scans the source, keeps the results in members and hands
// them to the build through one context. A refused build is judged by its message and its recorded
// GL names, a prepared one by its fields, and both by comparing the live GL objects before and
// after. POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace brelmanto {
namespace {

using Env = std::map<std::string, std::string>;

// Unsets every BRELMANTO_ switch, then sets `env`; restores a clean environment afterwards.
class SwitchScope {
 public:
  // Clearing comes first so that a switch inherited from the shell cannot add to a case. An empty
  // value is still set, not removed, and the tests rely on the difference: BRELMANTO_RAYSTATE set
  // to "" gives the fragment form, unset it gives the image form.
  explicit SwitchScope(const Env& env) {
    clear();
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Switches that were set before the scope began are dropped too, not put back. In the loops the
  // scope ends with each iteration, so no case sees the switches of the one before.
  ~SwitchScope() { clear(); }

 private:
  static void clear() {
    // Names are collected first and unset afterwards, because unsetenv changes the array that the
    // loop walks; removing an entry during the walk could skip the one after it.
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // rfind with position 0 can match only at the start of the entry, so it acts as a prefix
      // test. The name is what stands before the first equals sign: "BRELMANTO_FEEDBACK=legacy"
      // yields "BRELMANTO_FEEDBACK".
      if (entry.rfind("BRELMANTO_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : names) ::unsetenv(name.c_str());
  }
};

// The GL objects alive among the first names, to see that a failure leaves nothing behind.
struct LiveObjects {
  std::vector<GLuint> textures, programs, buffers, framebuffers;
  // Comparing the vectors element by element amounts to comparing sets, since live_objects pushes
  // names in ascending order. Only names are compared: an object deleted and replaced by another
  // under the same name counts as unchanged.
  bool operator==(const LiveObjects&) const = default;
};
LiveObjects live_objects() {
  LiveObjects live;
  // Name 0 is never an object, so the scan starts at 1; names from 4096 on are not looked at. A
  // texture, buffer or framebuffer name that was generated but never bound is not yet an object to
  // the glIs calls and does not show up here.
  for (GLuint n = 1; n < 4096; ++n) {
    if (glIsTexture(n)) live.textures.push_back(n);
    if (glIsProgram(n)) live.programs.push_back(n);
    if (glIsBuffer(n)) live.buffers.push_back(n);
    if (glIsFramebuffer(n)) live.framebuffers.push_back(n);
  }
  return live;
}

// Each build overwrites the members that describe the source and the recorded names, so one
// fixture can serve a loop of cases, provided the GL objects of one case are freed before the next
// build begins.
class PagedGpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty string means that the context is there. A fatal failure in SetUp keeps the test
    // body from running, so the tests can use gl_ without checking it.
    ASSERT_EQ(testing::ensure_gl_context(), "");
    gl_ = testing::make_probe_renderer(std::make_shared<testing::ProbeState>());
  }

  // A 300 x 300 source (one page) opened for paging and scanned: a 16-bit TIFF, or an 8-bit PNG.
  PagedSource open_source(bool png, std::uint32_t tiff_width = 300) {
    // The extension follows the format. The tests use the PNG as the source that gets no
    // background worker; tiff_width has no effect on it.
    const auto path = dir_ / (png ? "src.png" : "src.tif");
    if (png) {
      std::vector<std::uint8_t> grey(300 * 300);
      // Grey values run from 0 to 250. As 251 does not divide the row length of 300, the pattern
      // shifts from row to row: the second row starts at 300 % 251 = 49.
      for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = std::uint8_t(i % 251);
      testing::write_png(path, 300, 300, 8, PNG_COLOR_TYPE_GRAY, grey);
    } else {
      testing::make_tiff({.width = tiff_width, .height = 300, .values = testing::ramp(tiff_width, 300), .bits = 16})
          .write(path);
    }
    path_ = path;
    auto opened = open_paged_source(path, png ? std::pair{0.0, 1.0} : std::pair{0.0, 65535.0}, 1, 1.0f, 0,
                                    kSessionChunkBudget);
    // The checks here do not stop the function, because gtest's fatal assertions can only be used
    // in functions that return void.
    EXPECT_TRUE(opened.ok()) << opened.error();
    PagedSource source = std::move(opened).value();
    // Nothing sets this flag, so the scan is not cancelled.
    std::atomic<bool> cancel{false};
    std::uint32_t last = 0;
    SharedStatus status;
    PreparationProgress progress{cancel, last, status};
    auto bounds = build_source_bounds(source, progress);
    EXPECT_TRUE(bounds.ok()) << bounds.error();
    bounds_ = std::move(bounds).value();
    // Copied before build moves the source away. It is filled when BRELMANTO_TIGHT_BOUNDS is on
    // during the scan, as the tight-bounds test asserts; when it is empty, build passes a null
    // pointer instead.
    tight_ = source.tight_levels;
    return source;
  }

  Result<std::unique_ptr<PagedExportSession>> build(const PagedSwitches& switches, const RenderParams& params,
                                                    bool png = false, std::uint32_t tiff_width = 300) {
    // The source has to be opened before the context is put together, since opening it fills
    // path_, bounds_ and tight_, which the context takes.
    PagedSource source = open_source(png, tiff_width);
    // This forgets the names of an earlier build without deleting their objects, so those must
    // already be gone through delete_names or teardown. It also means that whatever the lists hold
    // afterwards comes from this build alone.
    names_ = {};
    timers_ = init_gpu_timers(*gl_);
    params_ = params;
    // The layer counts depend on the integrator: 19 state layers and 1 replay layer with ray
    // state, 7 state layers and a replay count derived from maxBounces without it.
    // paged_bounce_layers is evaluated only in the second case, and its result is dereferenced
    // unchecked, so maxBounces must be a value it accepts.
    PagedGpuContext context{.gl = *gl_,
                            .params = params_,
                            .bounds = bounds_,
                            .tight = tight_ ? &*tight_ : nullptr,
                            .names = names_,
                            .timers = timers_,
                            .page_count = 1,
                            .level_factor = 1,
                            .state_layers = switches.raystate_integrator ? 19u : 7u,
                            .replay_layers = switches.raystate_integrator ? 1u : *paged_bounce_layers(params.maxBounces),
                            .source_path = path_,
                            .session_start = std::chrono::steady_clock::now()};
    return build_paged_gpu_source(std::move(source), switches, context);
  }

  // Deletes what a failed preparation recorded, as session opening does.
  void delete_names() {
    // The lists keep their entries after the deletion, so a test can still ask GL whether those
    // names are gone. Buffers are not deleted here although live_objects counts them; the
    // comparison therefore holds only if a failed build has released its own.
    for (GLuint t : names_.textures) glDeleteTextures(1, &t);
    for (GLuint p : names_.programs) glDeleteProgram(p);
    for (GLuint f : names_.framebuffers) glDeleteFramebuffers(1, &f);
  }

  testing::TempDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<GlRenderer> gl_;
  std::vector<PageLevel> bounds_;
  std::optional<std::vector<PageLevel>> tight_;
  PagedGlNames names_;
  GpuStageTimers timers_;
  RenderParams params_;
};

// Values are matched exactly: "IMAGE" and the empty string both end in the fragment form. Without
// ray state the variable has no say, so "compute" still gives replay.
TEST_F(PagedGpuTest, FormFollowsIntegratorSwitchAndContext) {
  // epoxy reports ten times the major version plus the minor, so OpenGL 4.5 reads 45. Compute
  // shaders are core from 4.3 on, which the compute row needs.
  ASSERT_GE(epoxy_gl_version(), 43) << "the tests expect llvmpipe's OpenGL 4.5";
  struct Case {
    Env env;
    bool raystate;
    IntegratorForm form;
  } cases[] = {
      {{}, true, IntegratorForm::kImage},
      {{{"BRELMANTO_RAYSTATE", "image"}}, true, IntegratorForm::kImage},
      {{{"BRELMANTO_RAYSTATE", "compute"}}, true, IntegratorForm::kCompute},
      {{{"BRELMANTO_RAYSTATE", "fragment"}}, true, IntegratorForm::kFragment},
      {{{"BRELMANTO_RAYSTATE", "IMAGE"}}, true, IntegratorForm::kFragment},
      {{{"BRELMANTO_RAYSTATE", ""}}, true, IntegratorForm::kFragment},
      {{{"BRELMANTO_RAYSTATE", "compute"}}, false, IntegratorForm::kReplay},
      {{}, false, IntegratorForm::kReplay},
  };
  for (const Case& c : cases) {
    SwitchScope scope(c.env);
    // The environment of some cases is empty, and begin() of an empty map must not be
    // dereferenced, hence the test before the value is printed.
    EXPECT_EQ(paged_integrator_form(c.raystate), c.form) << (c.env.empty() ? "" : c.env.begin()->second);
  }
}

// A number that parses is clamped to 1 through 8, so "0" gives 1 and "12" gives 8. Text that does
// not parse gives 4, and so does a number too large for any 64-bit integer: twenty nines become 4,
// not 8.
TEST_F(PagedGpuTest, ComputeStepsAreClampedAndInvalidValuesTakeTheDefault) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"0", 1}, {"+6", 6}, {"8", 8}, {"12", 8}, {"-1", 4}, {"abc", 4}, {"", 4}, {"+", 4}, {" 3", 4},
      {"99999999999999999999", 4}};
  for (const auto& [value, steps] : cases) {
    SwitchScope scope(Env{{"BRELMANTO_COMPUTE_STEPS", value}});
    EXPECT_EQ(compute_steps_switch(), steps) << value;
  }
  // The empty string in the table is a variable that is set; this covers the one that is absent.
  SwitchScope unset(Env{});
  EXPECT_EQ(compute_steps_switch(), 4u);
}

// Refusals before any program is built: the first that applies wins, and nothing is left behind.
TEST_F(PagedGpuTest, SwitchCombinationsTheFormCannotServeAreRefusedInOrder) {
  struct Case {
    const char* what;
    Env env;
    PagedSwitches switches;
    const char* surface;
    const char* message;
  };
  const PagedSwitches none{};
  // Starts from the default switches and applies the setter, so a row names only the fields it
  // changes. The replay rows have to clear raystate_integrator this way, since no environment
  // value selects that form.
  auto with = [](auto set) {
    PagedSwitches s{};
    set(s);
    return s;
  };
  // The second row checks the order: its environment also asks for a walk capture without a
  // profile, which a later row shows to be refused on its own, yet the message about the queue
  // must win.
  const Case cases[] = {
      {"async queue outside image", {{"BRELMANTO_RAYSTATE", "compute"}},
       with([](PagedSwitches& s) { s.async_active_queue_on = true; }), "bilinear", "AsyncActiveQueue需要image积分器"},
      {"async queue before later refusals", {{"BRELMANTO_RAYSTATE", "x"}, {"BRELMANTO_WALK_CAPTURE", "on"}},
       with([](PagedSwitches& s) { s.async_active_queue_on = true; }), "bilinear", "AsyncActiveQueue需要image积分器"},
      {"wavefront without geo", {},
       with([](PagedSwitches& s) { s.sample_wavefront4 = true; }), "bilinear",
       "4路样本阶段候选仅支持地理Bilinear image路径，且须关闭其他队列/遍历诊断候选"},
      {"wavefront with phase queue", {{"BRELMANTO_PHASE_QUEUE", "on"}},
       with([](PagedSwitches& s) { s.sample_wavefront4 = s.geo_export = true; }), "bilinear",
       "4路样本阶段候选仅支持地理Bilinear image路径，且须关闭其他队列/遍历诊断候选"},
      {"visibility with phase compute", {{"BRELMANTO_PHASE_COMPUTE", "on"}},
       with([](PagedSwitches& s) { s.visibility_probe_on = true; }), "bilinear",
       "可见性分类探针仅支持image raystate且禁用PhaseCompute"},
      {"walk profile in compute", {{"BRELMANTO_RAYSTATE", "compute"}, {"BRELMANTO_WALK_PROFILE", "on"}}, none,
       "bilinear", "遍历诊断仅支持image raystate（包括async/fused），不支持Compute或replay"},
      {"capture without profile", {{"BRELMANTO_WALK_CAPTURE", "on"}}, none, "bilinear", "射线捕获需要WalkProfile=on"},
      {"clock without profile", {{"BRELMANTO_WALK_CLOCK", "on"}}, none, "bilinear", "shader clock需要WalkProfile=on"},
      {"ancestor seed in fragment form", {{"BRELMANTO_RAYSTATE", "fragment"}},
       with([](PagedSwitches& s) { s.ancestor_seed_on = true; }), "bilinear",
       "祖先播种仅支持image raystate或测试Compute且禁用PhaseCompute"},
      {"geo merged in replay", {},
       with([](PagedSwitches& s) { s.geo_merged_on = true, s.raystate_integrator = false; }), "bilinear",
       "Geo合并候选仅支持image raystate且禁用PhaseCompute"},
      {"patch gather in compute", {{"BRELMANTO_RAYSTATE", "compute"}},
       with([](PagedSwitches& s) { s.bicubic_patch_gather_on = true; }), "bicubic",
       "BicubicPatchGather仅支持image raystate且禁用PhaseCompute"},
      {"row cache with phase compute", {{"BRELMANTO_PHASE_COMPUTE", "on"}},
       with([](PagedSwitches& s) { s.bicubic_row_cache_on = true; }), "bicubic",
       "Bicubic行缓存仅支持image raystate且禁用PhaseCompute"},
      {"leaf gather on bicubic", {{"BRELMANTO_BILINEAR_LEAF_GATHER", "on"}}, none, "bicubic",
       "LeafGather仅支持Bilinear image且禁用PhaseCompute"},
      {"leaf bounds in fragment form", {{"BRELMANTO_RAYSTATE", "other"}},
       with([](PagedSwitches& s) { s.bicubic_leaf_bounds_on = true; }), "bicubic",
       "Bicubic叶界候选仅支持image raystate积分器"},
      {"directional skip in replay", {},
       with([](PagedSwitches& s) { s.directional_skip_on = true, s.raystate_integrator = false; }), "bilinear",
       "DCSF requires image RayState"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwitchScope scope(c.env);
    RenderParams params = testing::small_params();
    params.surface = c.surface;
    auto built = build(c.switches, params);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), c.message);
    // build empties the lists before it starts, so finding them empty shows that this case
    // recorded nothing.
    EXPECT_TRUE(names_.textures.empty() && names_.programs.empty() && names_.framebuffers.empty());
  }
}

// A failure deep in preparation: every object made so far is in the lists, and deleting them leaves
// the context as it was.
TEST_F(PagedGpuTest, FailureLeavesOnlyListedObjects) {
  // Each case must fail after at least one program exists, or the check for recorded programs
  // would not hold. The phase-queue row gets there with legacy feedback, which leaves a session
  // without batch control. The visibility message is expected both with and without the phase
  // queue and walk profile, so the cleanup is also tried with those switched on.
  struct Case {
    const char* what;
    PagedSwitches switches;
    Env env;
    const char* message;
  } cases[] = {
      {"tight bounds without their pyramid", PagedSwitches{.tight_bounds_on = true}, {}, "紧界粗层缓存缺失"},
      {"phase queue without batch control", {}, {{"BRELMANTO_PHASE_QUEUE", "on"}, {"BRELMANTO_FEEDBACK", "legacy"}},
       "阶段队列需要GPU批次控制"},
      {"visibility probe after every optional part", PagedSwitches{.visibility_probe_on = true},
       {{"BRELMANTO_PHASE_QUEUE", "on"}, {"BRELMANTO_WALK_PROFILE", "on"}}, "可见性诊断粗层缓存缺失"},
      {"visibility probe without its coarse layer", PagedSwitches{.visibility_probe_on = true}, {},
       "可见性诊断粗层缓存缺失"},
      {"independent samples without batches", PagedSwitches{.geo_export = true},
       {{"BRELMANTO_ASYNC_SAMPLES", "on"}, {"BRELMANTO_SAMPLE_BATCH", "off"}}, "独立像素采样需要启用采样批次"},
      {"independent samples outside geo", {}, {{"BRELMANTO_ASYNC_SAMPLES", "on"}},
       "独立像素采样需要地理图像积分器，且不能同时启用阶段队列"},
      {"phase pair after the independent-sample program",
       PagedSwitches{.geo_export = true, .async_phase_pair_on = true},
       {{"BRELMANTO_ASYNC_SAMPLES", "on"}, {"BRELMANTO_ASYNC_FUSED_COMMIT", "on"},
        {"BRELMANTO_ASYNC_ELIDE_COMPLETED_STORE", "on"}},
       "阶段对不能启用完成样本写回消除"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwitchScope scope(c.env);
    const LiveObjects before = live_objects();
    auto built = build(c.switches, testing::small_params());
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), c.message);
    EXPECT_FALSE(names_.programs.empty());
    // A listed program must still exist here: the failed build leaves the deletion to its caller
    // and may not have freed a listed name itself.
    for (GLuint p : names_.programs) EXPECT_TRUE(glIsProgram(p));
    delete_names();
    for (GLuint p : names_.programs) EXPECT_FALSE(glIsProgram(p));
    for (GLuint t : names_.textures) EXPECT_FALSE(glIsTexture(t));
    // The checks above cover only listed names; this comparison also finds an object that was
    // created but never recorded.
    EXPECT_TRUE(live_objects() == before);
  }
}

// A file that cannot be opened yields an empty string, which then fails the caller's search for
// the log entry.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a prepared session holds for each form and the switches that shape it; teardown then leaves
// the context as it was.
TEST_F(PagedGpuTest, PreparedSessionFollowsFormAndSwitches) {
  // Rows fill this by position, and steps is written only where it is not 4. In the table, batch
  // control goes with the image form and compact feedback together, rs_st only with the compute
  // form, and the worker is absent for a PNG or with prefetch off.
  struct Expect {
    IntegratorForm form;
    bool active_queue, compact_feedback, batch_control, rs_st, worker, phase_queue;
    std::uint32_t steps = 4;
  };
  struct Case {
    const char* what;
    Env env;
    bool raystate;
    bool png;
    Expect expect;
  } cases[] = {
      {"image", {}, true, false, {IntegratorForm::kImage, true, true, true, false, true, false}},
      {"compute", {{"BRELMANTO_RAYSTATE", "compute"}}, true, false,
       {IntegratorForm::kCompute, true, true, false, true, true, false}},
      {"fragment", {{"BRELMANTO_RAYSTATE", "fragment"}}, true, false,
       {IntegratorForm::kFragment, false, true, false, false, true, false}},
      {"replay", {{"BRELMANTO_RAYSTATE", "compute"}}, false, false,
       {IntegratorForm::kReplay, false, true, false, false, true, false}},
      {"image without active queue", {{"BRELMANTO_ACTIVE_QUEUE", "off"}}, true, false,
       {IntegratorForm::kImage, false, true, true, false, true, false}},
      {"legacy feedback", {{"BRELMANTO_FEEDBACK", "legacy"}}, true, false,
       {IntegratorForm::kImage, true, false, false, false, true, false}},
      {"one step per feedback", {{"BRELMANTO_COMPUTE_STEPS", "0"}}, true, false,
       {IntegratorForm::kImage, true, true, true, false, true, false, 1}},
      {"prefetch off", {{"BRELMANTO_PREFETCH", "off"}}, true, false,
       {IntegratorForm::kImage, true, true, true, false, false, false}},
      {"not a TIFF", {}, true, true, {IntegratorForm::kImage, true, true, true, false, false, false}},
      {"phase queue", {{"BRELMANTO_PHASE_QUEUE", "on"}}, true, false,
       {IntegratorForm::kImage, true, true, true, false, true, true}},
      {"compute phases", {{"BRELMANTO_PHASE_QUEUE", "on"}, {"BRELMANTO_PHASE_COMPUTE", "on"}}, true, false,
       {IntegratorForm::kImage, true, true, true, false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwitchScope scope(c.env);
    const LiveObjects before = live_objects();
    RenderParams params = testing::small_params();
    params.maxBounces = 2;
    auto built = build(PagedSwitches{.raystate_integrator = c.raystate}, params, c.png);
    ASSERT_TRUE(built.ok()) << built.error();
    // This refers into the session that built owns, so it must not be used once built is moved
    // into the teardown.
    PagedExportSession& s = **built;
    const Expect& e = c.expect;
    EXPECT_EQ(s.form, e.form);
    EXPECT_EQ(s.image_form, e.form == IntegratorForm::kImage);
    EXPECT_EQ(s.compute_form, e.form == IntegratorForm::kCompute);
    EXPECT_EQ(s.raystate, c.raystate);
    EXPECT_TRUE(glIsProgram(s.integrator_program));
    EXPECT_TRUE(glIsProgram(s.commit_program));
    EXPECT_EQ(s.rs_st_program != 0, e.rs_st);
    // The field being non-zero and GL knowing the program are checked separately, so a stale name
    // would be noticed. For 0, glIsProgram returns false, which fits the forms without this
    // program.
    EXPECT_EQ(glIsProgram(s.rs_st_program) == GL_TRUE, e.rs_st);
    // The compute form commits with the plain sample copy, every other form with the batch-gated one.
    EXPECT_EQ(glGetUniformLocation(s.commit_program, "rs_batch_mode") >= 0, e.form != IntegratorForm::kCompute);
    // The image form draws through the active-queue vertex program unless the queue is off.
    EXPECT_EQ(glGetUniformLocation(s.integrator_program, "rs_use_point_queue") >= 0,
              e.form == IntegratorForm::kImage && e.active_queue);
    EXPECT_EQ(s.active_queue != nullptr, e.active_queue);
    EXPECT_EQ(s.compact_feedback.has_value(), e.compact_feedback);
    EXPECT_EQ(s.batch_control != nullptr, e.batch_control);
    EXPECT_EQ(s.phase_queue != nullptr, e.phase_queue);
    // Presence is enough here because the only row that sets this variable sets it to "on".
    EXPECT_EQ(s.phase_compute, c.env.contains("BRELMANTO_PHASE_COMPUTE"));
    for (std::uint32_t p : s.phase_programs) EXPECT_EQ(p != 0, e.phase_queue);
    EXPECT_EQ(s.source_worker.has_value(), e.worker);
    EXPECT_EQ(s.compute_steps_per_feedback, e.steps);

    // One page: one slot, an empty page table, and the batch defaults.
    EXPECT_EQ(s.slot_pages.size(), 1u);
    EXPECT_EQ(s.page_table_mirror, std::vector<float>{0.0f});
    EXPECT_EQ(s.residency_reason, "unified_paged_budget");
    EXPECT_EQ(s.requested_mode, "auto");
    EXPECT_EQ(s.sample_batch_candidates, 2u);
    EXPECT_EQ(s.sample_batch_steps, 1u);
    EXPECT_FALSE(s.state_extent.has_value());
    EXPECT_EQ(s.parameters, (nlohmann::json{{"surface", params.surface}, {"samples", params.samples},
                                            {"max_bounces", 2}, {"factor", 1}, {"geo", false}}));
    // The session carries the same names as the fixture's list. After a successful build they are
    // freed by the teardown, so delete_names is not called as well.
    EXPECT_EQ(s.gl_names.programs, names_.programs);
    const std::string log = file_text(s.progress_log.path);
    EXPECT_NE(log.find("\"stage\":\"prepared\""), std::string::npos) << log;
    // The path is read from the session, so the log has to be removed before the teardown takes
    // the session over.
    std::filesystem::remove(s.progress_log.path);

    teardown_paged_session(*gl_, std::move(*built));
    EXPECT_TRUE(live_objects() == before);
  }
}

// Tight bounds: the tight coarse levels are uploaded and every slot gets its tight mip layer.
TEST_F(PagedGpuTest, TightBoundsAddTheirTexturesToTheSession) {
  // Both halves are needed: the variable makes the scan inside build produce the tight levels, and
  // the flag makes the build use them. The flag alone ends in the missing-cache error that the
  // failure test expects.
  SwitchScope scope(Env{{"BRELMANTO_TIGHT_BOUNDS", "on"}});
  const LiveObjects before = live_objects();
  auto built = build(PagedSwitches{.tight_bounds_on = true}, testing::small_params());
  ASSERT_TRUE(built.ok()) << built.error();
  PagedExportSession& s = **built;
  ASSERT_TRUE(tight_.has_value());
  std::uint64_t bytes = 0;
  // Counts four bytes for each sample over all tight levels.
  for (const PageLevel& level : *tight_) bytes += 4 * level.samples.size();
  EXPECT_EQ(s.tight_coarse_bytes, bytes);
  EXPECT_TRUE(glIsTexture(s.tight_coarse_texture));
  ASSERT_TRUE(glIsTexture(s.tight_mip_texture));
  // The size queries below act on the bound texture. The width at level 3 is halved three times,
  // so 40 is what a base side of 320 gives, while the depth of an array texture is its layer count
  // and is not halved: one layer for the single slot.
  glBindTexture(GL_TEXTURE_2D_ARRAY, s.tight_mip_texture);
  GLint side = 0, layers = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D_ARRAY, 3, GL_TEXTURE_WIDTH, &side);
  glGetTexLevelParameteriv(GL_TEXTURE_2D_ARRAY, 3, GL_TEXTURE_DEPTH, &layers);
  EXPECT_EQ(side, 40);
  EXPECT_EQ(layers, 1);
  std::filesystem::remove(s.progress_log.path);
  teardown_paged_session(*gl_, std::move(*built));
  EXPECT_TRUE(live_objects() == before);
}

// Precomputed bicubic bounds need two samples of padding beyond the level on both axes.
TEST_F(PagedGpuTest, PrecomputedBicubicBoundsNeedRoomInThePaddedLevel) {
  // Only the width varies; the height stays at 300. A width of 512 would need 512 + 2 = 514
  // samples. The last two rows return to 300, where there is room, to show that the raw switch or
  // a bilinear surface turns the bounds off by itself.
  const struct {
    std::uint32_t width;
    const char* surface;
    Env env;
    bool precomputed;
  } cases[] = {
      {300, "bicubic", {}, true},
      {512, "bicubic", {}, false},  // padded 512 < 514
      {300, "bicubic", {{"BRELMANTO_BICUBIC_BOUNDS", "raw"}}, false},
      {300, "bilinear", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " " + c.surface);
    SwitchScope scope(c.env);
    RenderParams params = testing::small_params();
    params.surface = c.surface;
    auto built = build(PagedSwitches{}, params, false, c.width);
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ((*built)->bicubic_precomputed_bounds, c.precomputed);
    // The time is checked only where nothing was computed and it must stay exactly zero; otherwise
    // it depends on the machine.
    if (!c.precomputed) {
      EXPECT_EQ((*built)->bicubic_bounds_seconds, 0.0);
    }
    std::filesystem::remove((*built)->progress_log.path);
    teardown_paged_session(*gl_, std::move(*built));
  }
}

}  // namespace
}  // namespace brelmanto
