/*
 * Builds small renderers whose samples have known colours, so tests can check the accumulation
 * arithmetic. The hooks and the test share one ProbeState: the test queues values, the hooks
 * consume them and count frames and display passes.
 */
#include "support/renderer_fixture.h"

#include <gtest/gtest.h>

#include "support/gl_test_context.h"

namespace brelmanto::testing {

RendererHooks probe_hooks(std::shared_ptr<ProbeState> state) {
  RendererHooks hooks = default_renderer_hooks();
  hooks.main_shader = [](const RenderParams&, std::uint32_t) -> Result<std::string> {
    return std::string(kProbeTraceShader);
  };
  hooks.frame_uniforms = [state](GlRenderer& r) -> Status {
    // glUniform1f writes to the program in use, so this one is bound first.
    glUseProgram(r.programs.trace);
    // An empty queue repeats the last value: with 1 and 3 queued, the third sample draws 3 again.
    if (!state->values.empty()) {
      state->last = state->values.front();
      state->values.pop_front();
    }
    glUniform1f(glGetUniformLocation(r.programs.trace, "probe_value"), state->last);
    ++state->frames;
    return {};
  };
  hooks.display_pass = [state](GlRenderer&, bool) -> Status {
    ++state->display_passes;
    return {};
  };
  return hooks;
}

RenderParams small_params() {
  RenderParams p = render_params_default();
  p.width = 64;
  p.height = 36;
  p.samples = 8;
  return p;
}

std::unique_ptr<GlRenderer> make_probe_renderer(std::shared_ptr<ProbeState> state) {
  std::string context = ensure_gl_context();
  EXPECT_EQ(context, "");
  // EXPECT records a failure but carries on, so the function leaves here itself; callers can get
  // null.
  if (!context.empty()) return nullptr;
  auto r = create_gl_renderer(probe_hooks(std::move(state)));
  EXPECT_TRUE(r.ok()) << r.error();
  if (!r.ok()) return nullptr;
  auto s = update_params(**r, small_params());
  EXPECT_TRUE(s.ok()) << s.error();
  return std::move(*r);
}

ElevationSource make_source(std::uint32_t w, std::uint32_t h, float (*f)(std::uint32_t, std::uint32_t)) {
  ElevationSource s;
  s.name = "test";
  s.grid_width = s.source_width = w;
  s.grid_height = s.source_height = h;
  // Row by row with x fastest; the cast keeps the product from wrapping in 32 bits.
  s.heights.resize(std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) s.heights[std::size_t{y} * w + x] = f(x, y);
  }
  s.value_window = {0.0f, 1.0f};
  s.relief = 1.0f;
  return s;
}

std::vector<float> read_accumulation(const GlRenderer& r) {
  // Four floats per pixel: 64 x 36 gives 9216.
  std::vector<float> px(std::size_t{r.params.width} * r.params.height * 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, r.framebuffers.accumulation);
  glReadPixels(0, 0, static_cast<GLsizei>(r.params.width), static_cast<GLsizei>(r.params.height), GL_RGBA, GL_FLOAT,
               px.data());
  return px;
}

}  // namespace brelmanto::testing
