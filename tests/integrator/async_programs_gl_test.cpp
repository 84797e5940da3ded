// The independent-sample programs built from real main program texts compile and link on the GPU in
// every variant the switches select, together with the control, commit and queue programs.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "integrator/async_active_queue.h"
#include "integrator/async_shader.h"
#include "integrator/paged_programs.h"
#include "integrator/source_async.h"
#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"
#include "viewport/main_shader.h"

namespace brelmanto {
namespace {

// Full variable names, unlike the keys given to set(), which adds the prefix. A switch used below
// has to be listed here, or its value would leak into later tests of the same process.
constexpr const char* kSwitches[] = {"BRELMANTO_ASYNC_FUSED_COMMIT",       "BRELMANTO_ASYNC_STATIC_STATE",
                                     "BRELMANTO_ASYNC_MATTE_STATE_ELISION", "BRELMANTO_ASYNC_ELIDE_COMPLETED_STORE",
                                     "BRELMANTO_ASYNC_PHASE_PAIR",          "BRELMANTO_ASYNC_ACTIVE_QUEUE",
                                     "BRELMANTO_ASYNC_PACKED_QUEUE",        "BRELMANTO_IMAGE_STATIC_STATE"};

// Needs a GL context but no renderer. The tests choose switches through the environment, build a
// main program text with main_text, pass it to a builder and hand the result to expect_links.
class AsyncProgramsGl : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string error = testing::ensure_gl_context();
    // GTEST_SKIP returns from SetUp at once and the test body does not run, so no GL call is made
    // without a context.
    if (!error.empty()) GTEST_SKIP() << error;
    for (const char* name : kSwitches) unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kSwitches) unsetenv(name);
  }
  static void set(const std::map<std::string, std::string>& values) {
    // Adds to the environment and overwrites existing values, but clears nothing; callers that
    // need a clean start unset the switches themselves.
    for (const auto& [k, v] : values) setenv(("BRELMANTO_" + k).c_str(), v.c_str(), 1);
  }
  static std::string main_text(bool shadow) {
    RenderParams p = render_params_default();
    p.surface = "bilinear";
    p.projection = "orthographic";
    p.exportOrthographic = true;
    p.exportShadow = shadow;
    return build_main_shader(p, true);
  }
  // A fatal assertion here leaves only this helper, so the caller's loop goes on and the label
  // tells which variant failed.
  static void expect_links(const Result<std::string>& text, const std::string& label) {
    ASSERT_TRUE(text.ok()) << label << ": " << text.error();
    // Every variant is linked against the same vertex program, so the varyings that each fragment
    // text reads must match its outputs.
    auto program = compile_program(active_queue_vertex_program(), *text);
    ASSERT_TRUE(program.ok()) << label << ": " << program.error();
    glDeleteProgram(*program);
  }
};

TEST_F(AsyncProgramsGl, EverySingleProgramVariantLinks) {
  // The env keys leave out the common prefix. packed is tested before point, and with neither set
  // the ordinary program builder is used.
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    bool shadow;
    bool packed;
    bool point;
  } cases[] = {
      {"separate commit", {}, false, false, false},
      {"fused", {{"ASYNC_FUSED_COMMIT", "on"}}, false, false, false},
      {"fused static", {{"ASYNC_FUSED_COMMIT", "on"}, {"ASYNC_STATIC_STATE", "on"}}, false, false, false},
      {"matte elision", {{"ASYNC_FUSED_COMMIT", "on"}, {"ASYNC_MATTE_STATE_ELISION", "on"}}, true, false, false},
      {"both elisions",
       {{"ASYNC_FUSED_COMMIT", "on"}, {"ASYNC_MATTE_STATE_ELISION", "on"}, {"ASYNC_ELIDE_COMPLETED_STORE", "on"}},
       true,
       false,
       false},
      {"completed-store elision", {{"ASYNC_FUSED_COMMIT", "on"}, {"ASYNC_ELIDE_COMPLETED_STORE", "on"}}, false, false,
       false},
      {"point queue", {{"ASYNC_FUSED_COMMIT", "on"}}, false, false, true},
      {"packed queue", {}, false, true, false},
      {"image static state", {{"ASYNC_FUSED_COMMIT", "on"}, {"IMAGE_STATIC_STATE", "on"}}, true, false, false},
  };
  for (const Case& c : cases) {
    // Switches from the previous row must go first. The packed row follows one with fused commit
    // on, and the packed builder refuses that setting.
    for (const char* name : kSwitches) unsetenv(name);
    set(c.env);
    const std::string main = main_text(c.shadow);
    if (c.packed) {
      expect_links(build_async_packed_queue_text(main), c.label);
    } else if (c.point) {
      expect_links(build_async_point_queue_text(main), c.label);
    } else {
      expect_links(build_async_program(main), c.label);
    }
  }
}

TEST_F(AsyncProgramsGl, ProgramPairsLink) {
  set({{"ASYNC_FUSED_COMMIT", "on"}});
  // Fused commit stays on for the whole test because the fresh split requires it. The static-state
  // value set in the inner loop lasts into the next pass, so the split is built with it unset for
  // the first shadow value and on for the second.
  for (bool shadow : {false, true}) {
    auto split = build_fresh_split_programs(main_text(shadow));
    ASSERT_TRUE(split.ok()) << split.error();
    expect_links(split->first, "fresh");
    expect_links(split->second, "resume");
    // The pair is built with looped and with unrolled state copies, as both forms have to link.
    for (const char* static_state : {"off", "on"}) {
      setenv("BRELMANTO_ASYNC_STATIC_STATE", static_state, 1);
      auto pair = build_async_pair_programs(main_text(shadow));
      ASSERT_TRUE(pair.ok()) << pair.error();
      expect_links(pair->first, "world");
      expect_links(pair->second, "other");
    }
  }
}

TEST_F(AsyncProgramsGl, ControlCommitAndQueueProgramsLink) {
  // Control and queue are compute programs, while the commit is a vertex and fragment pair because
  // it writes its result through framebuffer blending.
  auto control = compile_raystate_compute(async_control_shader_source());
  ASSERT_TRUE(control.ok()) << control.error();
  glDeleteProgram(*control);
  auto commit = compile_program(async_commit_vertex_source(), async_commit_fragment_source());
  ASSERT_TRUE(commit.ok()) << commit.error();
  glDeleteProgram(*commit);
  auto queue = compile_raystate_compute(async_queue_shader_source());
  ASSERT_TRUE(queue.ok()) << queue.error();
  glDeleteProgram(*queue);
}

}  // namespace
}  // namespace brelmanto
