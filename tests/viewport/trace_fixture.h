#pragma once
// The real renderer on a headless EGL context of the suite's own, with the steps the rendering tests
// share: a height grid, the main program as the trace program, samples, the surface-information
// pass and the accumulation read back (rows from the bottom).
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/egl_context.h"
#include "viewport/frame_uniforms.h"
#include "viewport/gl_renderer.h"
#include "viewport/main_shader.h"
#include "viewport/sample_job.h"

namespace brelmanto::testing {

// Normalised height of grid sample (x, y); y = 0 is the top row.
using Grid = std::function<float(int x, int y)>;

class TraceFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ctx = EglContext::create();
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    context_ = std::move(*ctx).release();
  }
  static void TearDownTestSuite() {
    delete context_;
    context_ = nullptr;
  }

  void SetUp() override {
    auto r = create_gl_renderer();
    ASSERT_TRUE(r.ok()) << r.error();
    r_ = std::move(*r);
  }
  void TearDown() override { r_.reset(); }

  void load(int w, int h, const Grid& g) {
    ElevationSource s;
    s.name = "test";
    s.grid_width = s.source_width = static_cast<std::uint32_t>(w);
    s.grid_height = s.source_height = static_cast<std::uint32_t>(h);
    s.relief = 1.0f;
    s.heights.resize(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) s.heights[static_cast<std::size_t>(y) * w + x] = g(x, y);
    ASSERT_TRUE(upload_heightmap(*r_, s).ok());
  }

  // The parameters for camera views or geo mode.
  void set_params(const RenderParams& p, bool geo) {
    r_->output_tile_mode = geo ? 1 : 0;
    auto s = update_params(*r_, p);
    ASSERT_TRUE(s.ok()) << s.error();
  }

  // `text`, with the sample-output guard, as the trace program; false (and a failure) when it does
  // not build.
  bool install_trace(const std::string& text) {
    auto program = compile_program(kFullscreenVertexShader, guard_sample_output(text));
    EXPECT_TRUE(program.ok()) << program.error();
    if (!program.ok()) return false;
    glDeleteProgram(r_->programs.trace);
    r_->programs.trace = *program;
    return true;
  }

  // Applies the parameters and (re)builds the program the renderer runs for camera views or geo mode.
  void apply(const RenderParams& p, bool geo) {
    set_params(p, geo);
    if (HasFatalFailure()) return;
    install_trace(build_viewport_shader(p, geo));
  }

  std::vector<float> read_accumulation() {
    const RenderParams& p = r_->params;
    std::vector<float> out(static_cast<std::size_t>(p.width) * p.height * 4);
    glBindFramebuffer(GL_FRAMEBUFFER, r_->framebuffers.accumulation);
    glReadPixels(0, 0, static_cast<GLsizei>(p.width), static_cast<GLsizei>(p.height), GL_RGBA, GL_FLOAT, out.data());
    return out;
  }

  // Accumulates `samples` samples from the reseeded generator.
  std::vector<float> render(std::uint32_t samples) {
    r_->rng = kRandomSeeds;
    reset_accumulation(*r_);
    while (r_->sample_count < samples) {
      auto done = run_sample_strip(*r_, true);
      EXPECT_TRUE(done.ok()) << done.error();
      if (!done.ok()) break;
    }
    return read_accumulation();
  }

  // One surface-information pass of the trace program; `extra` sets what else it needs.
  std::vector<float> surface_info(const std::function<void(GLuint)>& extra = {}) {
    auto s = set_frame_uniforms(*r_);
    EXPECT_TRUE(s.ok());
    glUniform1i(glGetUniformLocation(r_->programs.trace, "surface_pass"), 1);
    if (extra) extra(r_->programs.trace);
    glDisable(GL_BLEND);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    return read_accumulation();
  }

  static inline EglContext* context_ = nullptr;
  std::unique_ptr<GlRenderer> r_;
};

}  // namespace brelmanto::testing
