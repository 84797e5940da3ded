// Bicubic surface speed: one interactive sample (480 x 270, the bicubic reduced size) of the start
// terrain with the default view, as fenced row strips, and the time from program text to the first
// finished draw for each root-solver variant (link plus the driver's code generation at first use).
// Run: MESA_SHADER_CACHE_DISABLE=true build/bench/bicubic_bench (LP_NUM_THREADS as on the target
// machine); without the first variable the driver's disk cache hides the compile times after one run.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "app/start_terrain.h"
#include "platform/egl_context.h"
#include "viewport/frame_uniforms.h"
#include "viewport/gl_renderer.h"
#include "viewport/main_shader.h"
#include "viewport/sample_job.h"

using namespace brelmanto;

namespace {

using Env = std::vector<std::pair<const char*, const char*>>;

GlRenderer& renderer() {
  static std::unique_ptr<GlRenderer> r = [] {
    auto ctx = EglContext::create();
    if (!ctx.ok()) {
      std::fprintf(stderr, "%s\n", ctx.error().c_str());
      std::abort();
    }
    std::move(*ctx).release();
    RendererHooks hooks = default_renderer_hooks();
    hooks.main_shader = [](const RenderParams& p, std::uint32_t mode) -> Result<std::string> {
      return build_viewport_shader(p, mode != 0);
    };
    hooks.frame_uniforms = set_frame_uniforms;
    auto made = create_gl_renderer(hooks);
    if (!made.ok() || !upload_heightmap(**made, start_terrain_source()).ok()) std::abort();
    return std::move(*made);
  }();
  return *r;
}

RenderParams bicubic(std::uint32_t w, std::uint32_t h) {
  RenderParams p = render_params_default();
  p.surface = "bicubic";
  p.width = w;
  p.height = h;
  p.samples = 1u << 30;
  return p;
}

// One whole sample: strips until the sample count moves (viewport strips, or the export's batches of
// four strips per submission).
void one_sample(GlRenderer& r, bool batch = false) {
  const std::uint32_t before = r.sample_count;
  while (r.sample_count == before)
    if (!run_sample_strip(r, batch).ok()) std::abort();
  glFinish();
}

void BM_InteractiveSample(benchmark::State& state) {
  GlRenderer& r = renderer();
  if (!update_params(r, bicubic(480, 270)).ok()) std::abort();
  reset_accumulation(r);
  const bool batch = state.range(0) != 0;
  one_sample(r, batch);  // the first draw generates the driver's code; keep it out of the timing
  for (auto _ : state) one_sample(r, batch);
  state.SetLabel(batch ? "start terrain, bicubic, 480 x 270, batched strips" : "start terrain, bicubic, 480 x 270");
}
BENCHMARK(BM_InteractiveSample)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

const Env kVariants[] = {
    {},
    {{"BRELMANTO_BICUBIC_STATIC_ROOT", "on"}},
    {{"BRELMANTO_BICUBIC_ROOT_PRECHECK", "on"}},
    {{"BRELMANTO_BICUBIC_ROOT_KEYS", "on"}},
    {{"BRELMANTO_BICUBIC_STACK", "left"}},
    {{"BRELMANTO_BICUBIC_SHADOW_ANY_ROOT", "on"}},
    {{"BRELMANTO_BICUBIC_ROOT_REBUILD", "on"}, {"BRELMANTO_BICUBIC_STATIC_ROOT", "on"}},
    {{"BRELMANTO_BICUBIC_ROOT_REBUILD", "on"},
     {"BRELMANTO_BICUBIC_ROOT_STACKLESS", "on"},
     {"BRELMANTO_BICUBIC_STATIC_ROOT", "on"}},
    {{"BRELMANTO_BICUBIC_ROOT_REBUILD", "on"},
     {"BRELMANTO_BICUBIC_ROOT_RIGHT_CACHE", "on"},
     {"BRELMANTO_BICUBIC_STATIC_ROOT", "on"}},
};

// Program text to the first drawn pixels of a small sample; the text differs per variant.
void BM_CompileVariant(benchmark::State& state) {
  const Env& env = kVariants[state.range(0)];
  for (const auto& [name, value] : env) setenv(name, value, 1);
  GlRenderer& r = renderer();
  const RenderParams p = bicubic(16, 16);
  if (!update_params(r, p).ok()) std::abort();
  std::string label;
  for (const auto& [name, value] : env) label += std::string(name + 18) + "=" + value + " ";
  for (auto _ : state) {
    const std::string text = guard_sample_output(build_main_shader(p, false));
    auto program = compile_program(kFullscreenVertexShader, text);
    if (!program.ok()) {
      std::fprintf(stderr, "%s\n", program.error().c_str());
      std::abort();
    }
    std::swap(r.programs.trace, *program);
    reset_accumulation(r);
    one_sample(r);
    std::swap(r.programs.trace, *program);
    glDeleteProgram(*program);
  }
  for (const auto& [name, value] : env) unsetenv(name);
  state.SetLabel(label.empty() ? "default" : label);
}
BENCHMARK(BM_CompileVariant)->DenseRange(0, std::size(kVariants) - 1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
