// Path tracer speed: one sample at the reduced interactive size and at 1920 x 1080, on the start
// terrain and on a 4096 x 4096 grid; the mean walk steps per primary ray against a cell-by-cell
// march; and the walk against a fetch-bound ceiling: a program that only reads the level-0 heights,
// as many per pixel as one sample's walks take steps, at neighbouring texels along the pixel's
// primary ray. Prints "walk fraction of ceiling: F", F being walk steps per second over ceiling
// fetches per second. Run: build/bench/path_trace_bench (LP_NUM_THREADS as on the target machine).
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <ctime>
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
      return build_viewport_shader(p, mode != 0);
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
  std::string text = build_viewport_shader(r.params, false);
  replace_all(text, "void ray_vs_vox(", "int walk_steps=0;\nvoid ray_vs_vox(");
  const std::string loop = "for(;it<100000&&e.x<e.y;it++){";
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

// A program built from the viewport's text with its main replaced by `main_body`.
GLuint program_with_main(const RenderParams& p, const std::string& main_body) {
  std::string text = build_viewport_shader(p, false);
  const std::string head = "varying vec2 st;void main(void){";
  const std::size_t at = text.find(head);
  if (at == std::string::npos) std::abort();
  text = text.substr(0, at) + "uniform int ceiling_fetches;\nvarying vec2 st;void main(void){" + main_body + "}\n";
  replace_all(text, "void ray_vs_vox(", "int walk_steps=0;\nvoid ray_vs_vox(");
  // Every step of both walks (the step that finds a leaf to test included).
  replace_all(text, "for(;it<100000&&e.x<e.y;it++){", "for(;it<100000&&e.x<e.y;it++){walk_steps++;");
  auto program = compile_program(kFullscreenVertexShader, text);
  if (!program.ok()) {
    std::fprintf(stderr, "%s\n", program.error().c_str());
    std::abort();
  }
  return *program;
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// One draw of `program` over the whole image with the frame's uniforms; returns the CPU seconds of
// the process (llvmpipe's threads included) that it took: on a shared machine these vary far less
// than wall time.
double timed_draw(GlRenderer& r, GLuint program, int ceiling_fetches) {
  const GLuint saved = r.programs.trace;
  r.programs.trace = program;
  if (!set_frame_uniforms(r).ok()) std::abort();
  if (ceiling_fetches > 0) glUniform1i(glGetUniformLocation(program, "ceiling_fetches"), ceiling_fetches);
  glDisable(GL_BLEND);
  glFinish();
  const double start = cpu_seconds();
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glFinish();
  const double seconds = cpu_seconds() - start;
  r.programs.trace = saved;
  return seconds;
}

// Mean of the red channel of the last draw.
double mean_red(std::uint32_t w, std::uint32_t h) {
  std::vector<float> px(std::size_t(w) * h * 4);
  glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA, GL_FLOAT, px.data());
  double sum = 0;
  for (std::size_t i = 0; i < px.size(); i += 4) sum += px[i];
  return sum / double(std::size_t(w) * h);
}

// The walk of the camera rays (the closest-hit walk alone, its distance written) against as many
// plain level-0 fetches per pixel as it takes steps; and, for comparison, a whole default sample
// (every walk of every path, with the shading between them) against the same ceiling.
void BM_WalkFraction(benchmark::State& state) {
  GlRenderer& r = scene(static_cast<int>(state.range(0)));
  const auto w = static_cast<std::uint32_t>(state.range(1)), h = static_cast<std::uint32_t>(state.range(2));
  apply(r, w, h);
  const std::string camera = "init_rand();gen_light_samples();vec3 o,dir,A;sample_ray(output_st(st),o,dir,A);";
  const std::string primary = camera + "float d=INF;vec3 n;vec2 id=ray_vs_world(o,dir,d,n);";
  const GLuint walk_count = program_with_main(r.params, primary + "gl_FragColor=vec4(float(walk_steps));");
  timed_draw(r, walk_count, 0);
  const double walk_steps = mean_red(w, h);
  const GLuint sample_count = program_with_main(r.params, camera + "pt(o,dir,A);gl_FragColor=vec4(float(walk_steps));");
  timed_draw(r, sample_count, 0);
  const double sample_steps = mean_red(w, h);
  const GLuint walk = program_with_main(r.params, primary + "gl_FragColor=vec4(d,id,0.0);");
  // The ceiling starts where the camera ray enters the terrain volume and reads one texel a step.
  const GLuint ceiling = program_with_main(
      r.params,
      "vec3 o,dir,A;sample_ray(output_st(st),o,dir,A);"
      "float t=max(ray_vs_aabb_through(o,1.0/dir,vol_bound[0],vol_bound[1]).x,0.0);"
      "vec2 p=o.xy+dir.xy*t;vec2 d=length(dir.xy)>0.0?normalize(dir.xy):vec2(1.0,0.0);"
      "ivec2 last=ivec2(mipmap_size.xy)-1;float sum=0.0;"
      "for(int i=0;i<ceiling_fetches;i++)sum+=texelFetch(mipmap,clamp(ivec2(p+d*float(i)),ivec2(0),last),0).x;"
      "gl_FragColor=vec4(sum);");
  const int n_walk = std::max(1, static_cast<int>(std::lround(walk_steps)));
  const int n_sample = std::max(1, static_cast<int>(std::lround(sample_steps)));
  double walk_s = 1e30, sample_s = 1e30, ceiling_walk_s = 1e30, ceiling_sample_s = 1e30;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const auto rng = r.rng;
      walk_s = std::min(walk_s, timed_draw(r, walk, 0));
      r.rng = rng;
      sample_s = std::min(sample_s, timed_draw(r, r.programs.trace, 0));
      ceiling_walk_s = std::min(ceiling_walk_s, timed_draw(r, ceiling, n_walk));
      ceiling_sample_s = std::min(ceiling_sample_s, timed_draw(r, ceiling, n_sample));
    }
  }
  for (GLuint p : {walk_count, sample_count, walk, ceiling}) glDeleteProgram(p);
  reset_accumulation(r);
  const double f_walk = (walk_steps / walk_s) / (n_walk / ceiling_walk_s);
  const double f_sample = (sample_steps / sample_s) / (n_sample / ceiling_sample_s);
  state.counters["walk_steps"] = walk_steps;
  state.counters["sample_steps"] = sample_steps;
  state.counters["sample_fraction"] = f_sample;
  state.SetLabel(state.range(0) == 0 ? "start terrain" : "4096 grid");
  std::printf("%s %ux%u: camera walk %.1f steps per pixel in %.3f CPU s, ceiling %.3f CPU s; whole sample %.1f "
              "steps per pixel in %.3f CPU s, ceiling %.3f CPU s, fraction %.3f\n",
              state.range(0) == 0 ? "start terrain" : "4096 grid", w, h, walk_steps, walk_s, ceiling_walk_s,
              sample_steps, sample_s, ceiling_sample_s, f_sample);
  std::printf("walk fraction of ceiling: %.3f\n", f_walk);
}
BENCHMARK(BM_WalkFraction)->Args({1, 960, 540})->Iterations(1)->Unit(benchmark::kMillisecond);

// The fast paths of the viewport's program against the main program's general path: the height
// reads, the height reads with the one-texel walk bounds (which need them), the last segment alone,
// and all, on the 4096 grid at 960 x 540: in geo mode (the orthographic export) and in the
// perspective camera view, with the plain-shading export settings (one bounce, no sky) and with the
// defaults (8 bounces, atmosphere sky). Draw CPU times are the best of three, the variants taking turns.
void BM_Levers(benchmark::State& state) {
  GlRenderer& r = scene(1);
  const bool geo = state.range(0) != 0;
  const bool plain = state.range(1) != 0;
  RenderParams p = render_params_default();
  p.width = 960;
  p.height = 540;
  p.samples = 1u << 30;
  if (plain) {
    p.maxBounces = 1;
    p.skyIntensity = 0.0f;
  }
  r.output_tile_mode = geo ? 1 : 0;
  if (!update_params(r, p).ok()) std::abort();
  const std::string full = build_viewport_shader(p, geo);
  // The height lever is the texelFetch of the height texture, in geo mode the geo atlas.
  const char* heights = geo ? "#define GEO_ATLAS\n" : "#define HEIGHT_FETCH\n";
  const char* bounds = "#define WALK_BOUNDS\n";
  const char* last = "#define LAST_SEGMENT_VISIBILITY\n";
  const std::pair<const char*, std::vector<const char*>> variants[] = {
      {"general path", {heights, bounds, last}},
      {geo ? "geo atlas" : "texelFetch", {bounds, last}},
      {geo ? "geo atlas, bounds" : "texelFetch, bounds", {last}},
      {"last segment", {heights, bounds}},
      {"all", {}},
  };
  std::vector<GLuint> programs;
  std::vector<double> best;
  for (const auto& [name, off] : variants) {
    std::string text = full;
    for (const char* define : off) replace_all(text, define, "");
    auto program = compile_program(kFullscreenVertexShader, guard_sample_output(text));
    if (!program.ok()) {
      std::fprintf(stderr, "%s\n", program.error().c_str());
      std::abort();
    }
    programs.push_back(*program);
    best.push_back(1e30);
    timed_draw(r, *program, 0);  // llvmpipe compiles at the first draw
  }
  // A sample's cost depends on its random values: every variant of a round draws the same ones.
  for (auto _ : state)
    for (int k = 0; k < 3; ++k) {
      const auto rng = r.rng;
      for (std::size_t v = 0; v < programs.size(); ++v) {
        r.rng = rng;
        best[v] = std::min(best[v], timed_draw(r, programs[v], 0));
      }
    }
  for (std::size_t v = 0; v < programs.size(); ++v) {
    std::printf("%s, %s: %-24s %.3f CPU s a sample, %.2fx the general path\n", geo ? "geo" : "perspective",
                plain ? "plain shading" : "defaults", variants[v].first, best[v], best[v] / best[0]);
    glDeleteProgram(programs[v]);
  }
  state.counters["all_vs_general"] = best.back() / best[0];
  r.output_tile_mode = 0;
  reset_accumulation(r);
}
BENCHMARK(BM_Levers)->Args({1, 1})->Args({0, 1})->Args({1, 0})->Args({0, 0})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace


namespace {

// An orthographic export against a perspective view of the same size, per terrain pixel: one
// sample of each (default settings, and the plain-shading export settings) on the 4096 grid at 960 x 540 (the geo program, as an orthographic export
// draws it, and the camera view), each cost divided by the pixels whose camera ray meets the
// terrain. Every pixel of the geo image lies over the grid; in the perspective view the paths of
// the other pixels (ground and sky) end after their camera walk.
void BM_ProjectionCost(benchmark::State& state) {
  GlRenderer& r = scene(1);
  const bool plain = state.range(0) != 0;
  apply(r, 960, 540);
  if (plain) {
    RenderParams p = r.params;
    p.maxBounces = 1;
    p.skyIntensity = 0.0f;
    if (!update_params(r, p).ok()) std::abort();
  }
  const std::string primary = "init_rand();gen_light_samples();vec3 o,dir,A;sample_ray(output_st(st),o,dir,A);"
                              "float d=INF;vec3 n;vec2 id=ray_vs_world(o,dir,d,n);";
  const GLuint terrain = program_with_main(r.params, primary + "gl_FragColor=vec4(id.y==ID_MAP?1.0:0.0);");
  timed_draw(r, terrain, 0);
  const double fraction = mean_red(960, 540);
  glDeleteProgram(terrain);
  GLuint programs[2];
  for (int geo = 0; geo < 2; ++geo) {
    // The perspective program ends the paths whose camera ray misses the terrain right after that walk.
    std::string text = build_viewport_shader(r.params, geo != 0);
    if (geo == 0 &&
        replace_all(text, "path_id=ray_vs_world(o,dir,d,n);",
                    "path_id=ray_vs_world(o,dir,d,n);if(bounce==0&&path_id.y!=ID_MAP)return vec4(0.0);") != 1)
      std::abort();
    auto program = compile_program(kFullscreenVertexShader, guard_sample_output(text));
    if (!program.ok()) {
      std::fprintf(stderr, "%s\n", program.error().c_str());
      std::abort();
    }
    programs[geo] = *program;
    r.output_tile_mode = geo;
    timed_draw(r, programs[geo], 0);  // llvmpipe compiles at the first draw
  }
  double best[2] = {1e30, 1e30};
  for (auto _ : state)
    for (int k = 0; k < 3; ++k) {
      const auto rng = r.rng;
      for (int geo = 0; geo < 2; ++geo) {
        r.rng = rng;
        r.output_tile_mode = geo;
        best[geo] = std::min(best[geo], timed_draw(r, programs[geo], 0));
      }
    }
  for (GLuint p : programs) glDeleteProgram(p);
  r.output_tile_mode = 0;
  reset_accumulation(r);
  const double ratio = best[1] / (best[0] / fraction);
  state.counters["terrain_fraction"] = fraction;
  state.counters["orthographic_vs_perspective"] = ratio;
  std::printf("%s, 960x540: perspective %.3f CPU s for the terrain on %.0f%% of the image, orthographic %.3f CPU s\n",
              plain ? "plain shading" : "defaults", best[0], 100.0 * fraction, best[1]);
  std::printf("orthographic / perspective per terrain pixel: %.2fx (goal: at most 1.2x)\n", ratio);
}
BENCHMARK(BM_ProjectionCost)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
