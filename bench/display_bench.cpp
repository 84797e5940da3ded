// Display-side costs: the stretch table build from the fixed 256 x 256 sample (8 and 16 bits), a
// display pass with a cached and with a rebuilt stretch table, and a neutral capture at 1920 x 1080.
// Run: build/bench/display_bench (LP_NUM_THREADS as on the target machine).
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <memory>
#include <vector>

#include "platform/egl_context.h"
#include "viewport/display.h"
#include "viewport/output_tiles.h"
#include "viewport/sample_job.h"
#include "viewport/stretch.h"

using namespace brelmanto;

namespace {

// Builds the table from noise at the depth given by the argument, 8 or 16. The pixels are made
// once before the loop, so only the table build is timed.
void BM_StretchTableBuild(benchmark::State& state) {
  const bool wide = state.range(0) == 16;
  const std::size_t n = std::size_t{kStretchSampleSide} * kStretchSampleSide;
  std::vector<std::uint16_t> pixels(n * 4);
  std::vector<std::uint8_t> mask(n, 255);
  // The fixed seed gives the same pixels on every run, which keeps timings comparable.
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      seed = seed * 1664525u + 1013904223u;
      // The top bits are taken because the low bits of such a generator repeat quickly: 16 bits
      // give 0 to 65535, 8 bits give 0 to 255 in the same 16-bit elements.
      pixels[4 * i + static_cast<std::size_t>(c)] = static_cast<std::uint16_t>(wide ? seed >> 16 : seed >> 24);
    }
    pixels[4 * i + 3] = wide ? 65535 : 255;
  }
  RenderParams p = render_params_default();
  p.stretchType = "equalize";
  for (auto _ : state) benchmark::DoNotOptimize(build_stretch_table(p, pixels, mask, wide));
}
BENCHMARK(BM_StretchTableBuild)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

// The context is declared first so that it is destroyed last, after the renderer that uses it.
struct Gl {
  std::unique_ptr<EglContext> context;
  std::unique_ptr<GlRenderer> renderer;
};

// Set up once, on the first call, and shared by the benchmarks below. Any failure leaves
// `renderer` null, which callers must check.
Gl& gl() {
  static Gl g = [] {
    Gl out;
    auto context = EglContext::create();
    if (!context) return out;
    out.context = std::move(*context);
    (void)out.context->make_current();
    auto r = create_gl_renderer();
    if (!r) return out;
    out.renderer = std::move(*r);
    RenderParams p = render_params_default();
    p.width = 1920;
    p.height = 1080;
    p.stretchType = "minmax";
    p.outputBitDepth = 16;
    if (!update_params(*out.renderer, p).ok()) out.renderer.reset();
    return out;
  }();
  return g;
}

void BM_DisplayPass(benchmark::State& state) {
  GlRenderer* r = gl().renderer.get();
  if (!r) {
    state.SkipWithError("no renderer");
    return;
  }
  const bool rebuild = state.range(0) != 0;
  r->sample_count = 1;
  r->surface_pass_done = true;
  // An untimed pass keeps first-use work out of the loop.
  display_pass(*r, false);
  for (auto _ : state) {
    if (rebuild) r->stretch_table_cache.reset();
    display_pass(*r, false);
    // Waits for the GPU commands to complete; otherwise the loop could time only their submission.
    glFinish();
  }
}
BENCHMARK(BM_DisplayPass)->ArgName("rebuild")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_NeutralCapture(benchmark::State& state) {
  GlRenderer* r = gl().renderer.get();
  if (!r) {
    state.SkipWithError("no renderer");
    return;
  }
  display_pass(*r, false);
  for (auto _ : state) benchmark::DoNotOptimize(capture_image(*r, 16));
}
BENCHMARK(BM_NeutralCapture)->Unit(benchmark::kMillisecond);

}  // namespace
