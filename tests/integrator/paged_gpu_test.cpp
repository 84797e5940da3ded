// GPU preparation of a paged export session: the integrator form, the refusals of switch
// combinations, and what a prepared or failed preparation leaves behind.
#include "integrator/paged_gpu.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/status.h"
#include "paging/paging_fixtures.h"
#include "paging/source_bounds.h"
#include "support/gl_test_context.h"
#include "support/renderer_fixture.h"
#include "viewport/gl_renderer.h"

extern char** environ;

namespace brelmanto {
namespace {

using Env = std::map<std::string, std::string>;

// Unsets every BRELMANTO_ switch, then sets `env`; restores a clean environment afterwards.
class SwitchScope {
 public:
  explicit SwitchScope(const Env& env) {
    clear();
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~SwitchScope() { clear(); }

 private:
  static void clear() {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("BRELMANTO_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : names) ::unsetenv(name.c_str());
  }
};

// The GL objects alive among the first names, to see that a failure leaves nothing behind.
struct LiveObjects {
  std::vector<GLuint> textures, programs, buffers, framebuffers;
  bool operator==(const LiveObjects&) const = default;
};
LiveObjects live_objects() {
  LiveObjects live;
  for (GLuint n = 1; n < 4096; ++n) {
    if (glIsTexture(n)) live.textures.push_back(n);
    if (glIsProgram(n)) live.programs.push_back(n);
    if (glIsBuffer(n)) live.buffers.push_back(n);
    if (glIsFramebuffer(n)) live.framebuffers.push_back(n);
  }
  return live;
}

class PagedGpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::ensure_gl_context(), "");
    gl_ = testing::make_probe_renderer(std::make_shared<testing::ProbeState>());
  }

  // A 300 x 300 16-bit TIFF (one page) opened for paging and scanned.
  PagedSource open_source(const std::string& name = "src.tif") {
    const auto path = dir_ / name;
    testing::make_tiff({.width = 300, .height = 300, .values = testing::ramp(300, 300), .bits = 16}).write(path);
    path_ = path;
    auto opened = open_paged_source(path, {0, 65535}, 1, 1.0f, 0, kSessionChunkBudget);
    EXPECT_TRUE(opened.ok()) << opened.error();
    PagedSource source = std::move(opened).value();
    std::atomic<bool> cancel{false};
    std::uint32_t last = 0;
    SharedStatus status;
    PreparationProgress progress{cancel, last, status};
    auto bounds = build_source_bounds(source, progress);
    EXPECT_TRUE(bounds.ok()) << bounds.error();
    bounds_ = std::move(bounds).value();
    return source;
  }

  Result<std::unique_ptr<PagedExportSession>> build(const PagedSwitches& switches, const RenderParams& params) {
    PagedSource source = open_source();
    names_ = {};
    timers_ = init_gpu_timers(*gl_);
    params_ = params;
    PagedGpuContext context{.gl = *gl_,
                            .params = params_,
                            .bounds = bounds_,
                            .names = names_,
                            .timers = timers_,
                            .page_count = 1,
                            .level_factor = 1,
                            .state_layers = switches.raystate_integrator ? 19u : 7u,
                            .replay_layers = 1,
                            .source_path = path_,
                            .session_start = std::chrono::steady_clock::now()};
    return build_paged_gpu_source(std::move(source), switches, context);
  }

  // Deletes what a failed preparation recorded, as session opening does.
  void delete_names() {
    for (GLuint t : names_.textures) glDeleteTextures(1, &t);
    for (GLuint p : names_.programs) glDeleteProgram(p);
    for (GLuint f : names_.framebuffers) glDeleteFramebuffers(1, &f);
  }

  testing::TempDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<GlRenderer> gl_;
  std::vector<PageLevel> bounds_;
  PagedGlNames names_;
  GpuStageTimers timers_;
  RenderParams params_;
};

TEST_F(PagedGpuTest, FormFollowsIntegratorSwitchAndContext) {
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
    EXPECT_EQ(paged_integrator_form(c.raystate), c.form) << (c.env.empty() ? "" : c.env.begin()->second);
  }
}

TEST_F(PagedGpuTest, ComputeStepsAreClampedAndInvalidValuesTakeTheDefault) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"0", 1}, {"+6", 6}, {"8", 8}, {"12", 8}, {"-1", 4}, {"abc", 4}, {"", 4}, {"+", 4}, {" 3", 4},
      {"99999999999999999999", 4}};
  for (const auto& [value, steps] : cases) {
    SwitchScope scope(Env{{"BRELMANTO_COMPUTE_STEPS", value}});
    EXPECT_EQ(compute_steps_switch(), steps) << value;
  }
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
  auto with = [](auto set) {
    PagedSwitches s{};
    set(s);
    return s;
  };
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
      {"four-lane wavefront itself", {},
       with([](PagedSwitches& s) { s.sample_wavefront4 = s.geo_export = true; }), "bilinear",
       "BRELMANTO_SAMPLE_WAVEFRONT=4 在此版本中不可用"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwitchScope scope(c.env);
    RenderParams params = testing::small_params();
    params.surface = c.surface;
    auto built = build(c.switches, params);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), c.message);
    EXPECT_TRUE(names_.textures.empty() && names_.programs.empty() && names_.framebuffers.empty());
  }
}

// A failure deep in preparation: every object made so far is in the lists, and deleting them leaves
// the context as it was.
TEST_F(PagedGpuTest, FailureLeavesOnlyListedObjects) {
  struct Case {
    const char* what;
    PagedSwitches switches;
    const char* message;
  } cases[] = {
      {"tight bounds without their pyramid", PagedSwitches{.tight_bounds_on = true}, "紧界粗层缓存缺失"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwitchScope scope(Env{});
    const LiveObjects before = live_objects();
    auto built = build(c.switches, testing::small_params());
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), c.message);
    EXPECT_FALSE(names_.programs.empty());
    EXPECT_GE(names_.textures.size(), 7u);
    for (GLuint p : names_.programs) EXPECT_TRUE(glIsProgram(p));
    delete_names();
    for (GLuint p : names_.programs) EXPECT_FALSE(glIsProgram(p));
    for (GLuint t : names_.textures) EXPECT_FALSE(glIsTexture(t));
    EXPECT_TRUE(live_objects() == before);
  }
}

}  // namespace
}  // namespace brelmanto
