// Path tracer speed: one sample at the reduced interactive size and at 1920 x 1080, on the start
// terrain and on a 4096 x 4096 grid, and the mean walk steps per primary ray against a cell-by-cell
// march. Run: build/bench/path_trace_bench (LP_NUM_THREADS as on the target machine).
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "platform/egl_context.h"
#include "viewport/frame_uniforms.h"
#include "viewport/gl_renderer.h"
#include "viewport/main_shader.h"
#include "viewport/sample_job.h"

using namespace brelmanto;

namespace {

ElevationSource start_terrain() {
  ElevationSource s;
  s.name = "start";
  s.grid_width = s.grid_height = 128;
  s.relief = 60;
  s.heights.resize(128 * 128);
  for (int j = 0; j < 128; ++j)
    for (int i = 0; i < 128; ++i) {
      const float y = (j / 127.0f - 0.5f) * 2, x = (i / 127.0f - 0.5f) * 2;
      const float c = std::cos(7 * y), sn = std::sin(8 * x + 3 * y);
      const float b = std::max(0.0f, (1 - x * x) - y * y);
      s.heights[j * 128 + i] = std::max(0.0f, b * b * ((sn * c) * 0.08f + 0.65f));
    }
  return s;
}

ElevationSource big_grid() {
  const int n = 4096;
  ElevationSource s;
  s.name = "4096";
  s.grid_width = s.grid_height = n;
  s.relief = 1;
  s.heights.resize(std::size_t(n) * n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      float h = 0.45f, a = 0.2f, f = 0.004f;
      for (int o = 0; o < 5; ++o, a *= 0.5f, f *= 2.1f) h += a * std::sin(x * f + o) * std::cos(y * f * 1.3f - o);
      s.heights[std::size_t(y) * n + x] = std::clamp(h, 0.001f, 1.0f);
    }
  return s;
}

struct Scene {
  std::unique_ptr<GlRenderer> r;
};

EglContext* context() {
  static EglContext* ctx = [] {
    auto c = EglContext::create();
    if (!c.ok()) {
      std::fprintf(stderr, "%s\n", c.error().c_str());
      std::abort();
    }
    return std::move(*c).release();
  }();
  return ctx;
}

GlRenderer& scene(int terrain) {
  static std::map<int, std::unique_ptr<GlRenderer>> scenes;
  auto& slot = scenes[terrain];
  if (!slot) {
    context();
    RendererHooks hooks = default_renderer_hooks();
    hooks.main_shader = [](const RenderParams& p, std::uint32_t mode) -> Result<std::string> {
      return build_main_shader(p, mode != 0);
    };
    hooks.frame_uniforms = set_frame_uniforms;
    auto r = create_gl_renderer(hooks);
    if (!r.ok()) std::abort();
    slot = std::move(*r);
    if (!upload_heightmap(*slot, terrain == 0 ? start_terrain() : big_grid()).ok()) std::abort();
  }
  return *slot;
}

void apply(GlRenderer& r, std::uint32_t w, std::uint32_t h) {
  RenderParams p = render_params_default();
  p.width = w;
  p.height = h;
  p.samples = 1u << 30;
  if (!update_params(r, p).ok()) std::abort();
}

void BM_Sample(benchmark::State& state) {
  GlRenderer& r = scene(static_cast<int>(state.range(0)));
  apply(r, static_cast<std::uint32_t>(state.range(1)), static_cast<std::uint32_t>(state.range(2)));
  reset_accumulation(r);
  // The first draw of a new program compiles it; keep that out of the timing.
  if (!run_sample_strip(r, true).ok()) std::abort();
  glFinish();
  for (auto _ : state) {
    if (!run_sample_strip(r, true).ok()) std::abort();
    glFinish();
  }
  state.SetLabel(state.range(0) == 0 ? "start terrain" : "4096 grid");
}
BENCHMARK(BM_Sample)
    ->Args({0, 960, 540})
    ->Args({0, 1920, 1080})
    ->Args({1, 960, 540})
    ->Args({1, 1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Mean walk steps of the primary rays of the default view: the hierarchical walk and, with the walk
// held at level 0, a cell-by-cell march over the same rays.
double mean_steps(GlRenderer& r, bool cell_by_cell) {
  std::string text = build_main_shader(r.params, false);
  replace_all(text, "void ray_vs_vox(", "int walk_steps=0;\nvoid ray_vs_vox(");
  const std::string loop = "for(int it=0;it<100000&&e.x<e.y;it++){";
  text.replace(text.find(loop), loop.size(), loop + "walk_steps++;");
  replace_all(text, "vec2 id=ray_vs_world(o,dir,d,n);",
              "walk_steps=0;vec2 id=ray_vs_world(o,dir,d,n);gl_FragColor=vec4(float(walk_steps));return;");
  auto program = compile_program(kFullscreenVertexShader, text);
  if (!program.ok()) {
    std::fprintf(stderr, "%s\n", program.error().c_str());
    std::abort();
  }
  const GLuint saved = r.programs.trace;
  r.programs.trace = *program;
  if (!set_frame_uniforms(r).ok()) std::abort();
  glUniform1i(glGetUniformLocation(*program, "surface_pass"), 1);
  if (cell_by_cell) glUniform2f(glGetUniformLocation(*program, "mipmap_lod"), 0.0f, 0.0f);
  glDisable(GL_BLEND);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  std::vector<float> px(std::size_t(r.params.width) * r.params.height * 4);
  glReadPixels(0, 0, r.params.width, r.params.height, GL_RGBA, GL_FLOAT, px.data());
  r.programs.trace = saved;
  glDeleteProgram(*program);
  reset_accumulation(r);
  double sum = 0;
  for (std::size_t i = 0; i < px.size(); i += 4) sum += px[i];
  return sum / (px.size() / 4);
}

void BM_WalkSteps(benchmark::State& state) {
  GlRenderer& r = scene(static_cast<int>(state.range(0)));
  apply(r, 480, 270);
  double walk = 0, march = 0;
  for (auto _ : state) {
    walk = mean_steps(r, false);
    march = mean_steps(r, true);
  }
  state.counters["walk_steps"] = walk;
  state.counters["march_steps"] = march;
  state.counters["ratio"] = walk > 0 ? march / walk : 0;
  state.SetLabel(state.range(0) == 0 ? "start terrain" : "4096 grid");
}
BENCHMARK(BM_WalkSteps)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

