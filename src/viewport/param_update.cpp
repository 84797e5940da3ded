// Parameter updates: the renderer's own checks, then the change class (equal, display only, new
// program, new targets, new height curve, restart).
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>
#include <algorithm>

#include "app/validation.h"
#include "viewport/gl_renderer.h"
#include "viewport/sample_job.h"
#include "platform/worker_pool.h"

namespace brelmanto {
namespace {

template <typename F>
void for_each_display_field(RenderParams& p, F&& f) {
  f(p.exposure);
  f(p.gamma);
  f(p.sceneExposure);
  f(p.sceneGamma);
  f(p.sceneBrightness);
  f(p.sceneContrast);
  f(p.sceneSaturation);
  f(p.sceneTemperature);
  f(p.sceneShadows);
  f(p.sceneHighlights);
  f(p.textureExposure);
  f(p.textureContrast);
  f(p.textureShadows);
  f(p.textureHighlights);
  f(p.textureSaturation);
  f(p.textureOpacity);
  f(p.contourInterval);
  f(p.contourWidth);
  f(p.contourSmoothing);
  f(p.contourColor);
  f(p.contourOpacity);
  f(p.contourMajorEvery);
  f(p.contourMajorWidth);
  f(p.outputContrast);
  f(p.outputSaturation);
  f(p.outputTemperature);
  f(p.outputShadows);
  f(p.outputHighlights);
}

// Copies the 28 display-only fields of `from` into `to`.
void copy_display_fields(const RenderParams& from, RenderParams& to) {
  RenderParams source = from;
  // Walk both records in step: the fields of `to` first, then the source's in the same order.
  std::vector<void*> targets;
  for_each_display_field(to, [&](auto& field) { targets.push_back(&field); });
  std::size_t i = 0;
  for_each_display_field(source, [&](auto& field) {
    *static_cast<std::remove_reference_t<decltype(field)>*>(targets[i++]) = field;
  });
}

bool finite(float v) { return std::isfinite(v); }
bool within(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }

bool is_one_of(const std::string& v, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (v == w) return true;
  }
  return false;
}

bool in_range(const RenderParams& p) {
  for (float v : {p.sunAltitude, p.sunAzimuth, p.sunSize, p.sunIntensity, p.skyIntensity, p.cameraYaw, p.cameraPitch,
                  p.cameraDistance, p.fieldOfView, p.exposure, p.gamma, p.heightScale, p.heightCurve, p.heightOffset,
                  p.heightStep, p.cameraPan[0], p.cameraPan[1], p.cameraPan[2]}) {
    if (!finite(v)) return false;
  }
  if (p.outputBitDepth != 8 && p.outputBitDepth != 16) return false;
  if (p.width == 0 || p.height == 0 || !(p.heightScale > 0) || !(p.gamma > 0)) return false;
  if (!is_one_of(p.heightScaleMode, {"linear", "accelerated", "nonlinear"})) return false;
  if (!within(p.heightCurve, 0.01f, 1000.0f)) return false;
  if (p.heightScaleMode != "nonlinear" && p.heightCurve != 1.0f) return false;
  if (!(p.sunSize > 0) || !(p.heightStep >= 0)) return false;
  if (!(p.fieldOfView > 0 && p.fieldOfView < 175)) return false;
  if (!(p.cameraDistance > 0)) return false;
  if (!within(p.heightOffset, 0.0f, 100.0f)) return false;
  if (!(p.skyIntensity >= 0) || !(p.sunIntensity >= 0)) return false;
  if (!within(p.sunAltitude, 0.0f, 90.0f) || !(p.exposure >= 0)) return false;
  if (!is_one_of(p.skyModel, {"atmosphere", "constant"})) return false;
  if (p.maxBounces < 1 || p.maxBounces > (p.experimentalBounces ? 100u : 15u)) return false;
  return within(p.shadowPadding, 1.0f, 200.0f);
}

// Everything update_params refuses, in its order; nothing has changed when this fails.
Status check_update(const RenderParams& p) {
  if (p.fogDensity != 0.0f || p.bloom != 0.0f) return fail("OpenGL 基线尚未启用雾和 Bloom");
  if (!is_one_of(p.surface, {"bilinear", "bicubic", "cube", "poly"})) return fail("未知表面类型");
  if (!is_one_of(p.projection, {"perspective", "orthographic", "isometric"})) return fail("未知投影类型");
  if (!in_range(p)) return fail("渲染参数超出有效范围");
  for (const std::string* color : {&p.sunColor, &p.skyColor, &p.materialColor}) {
    if (auto c = parse_hex_color(*color); !c) return fail(c.error());
  }
  // The ramp colours reach the frame uniforms too; a bad one must be refused here, not end the
  // render thread when the next frame is drawn.
  for (const std::string& color : p.rampColors) {
    if (auto c = parse_hex_color(color); !c) return fail(c.error());
  }
  for (float v : {p.outputContrast, p.outputSaturation, p.outputTemperature, p.outputShadows, p.outputHighlights}) {
    if (!within(v / 100.0f, -1.0f, 1.0f)) return fail("导出后处理参数超出范围");
  }
  if (auto s = check_grading_params(p); !s) return s;
  if (auto s = check_contour_params(p); !s) return s;
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  if (static_cast<std::int64_t>(max_size) < p.width || static_cast<std::int64_t>(max_size) < p.height) {
    return fail("输出尺寸超过 GPU 限制");
  }
  return {};
}

}  // namespace

bool differs_only_in_display(const RenderParams& current, const RenderParams& next) {
  RenderParams merged = next;
  copy_display_fields(current, merged);
  return merged == current;
}

bool needs_surface_pass(const RenderParams& p) {
  return p.stretchType != "none" || p.appearanceMode == "texture" ||
         (p.appearanceMode == "elevation" && p.elevationBlend == "color") || p.contourEnabled;
}

float height_curve_exponent(const RenderParams& p) { return p.heightScaleMode == "nonlinear" ? p.heightCurve : 1.0f; }

Status check_grading_params(const RenderParams& p) {
  struct Row {
    float value;
    float lo, hi;
  };
  const Row rows[] = {
      {p.sceneExposure, -4, 4},
      {p.sceneGamma, 0.1f, 4},
      {p.sceneBrightness / 100.0f, -1, 1},
      {p.sceneContrast / 100.0f, -1, 1},
      {p.sceneSaturation / 100.0f, -1, 1},
      {p.sceneTemperature / 100.0f, -1, 1},
      {p.sceneShadows / 100.0f, -1, 1},
      {p.sceneHighlights / 100.0f, -1, 1},
      {p.textureExposure, -4, 4},
      {p.textureContrast / 100.0f, -1, 1},
      {p.textureSaturation / 100.0f, -1, 1},
      {p.textureShadows / 100.0f, -1, 1},
      {p.textureHighlights / 100.0f, -1, 1},
  };
  for (const Row& row : rows) {
    if (!within(row.value, row.lo, row.hi)) return fail("调色参数超出范围");
  }
  return {};
}

bool program_shape_differs(const RenderParams& a, const RenderParams& b) {
  return a.surface != b.surface || a.experimentalBounces != b.experimentalBounces || a.projection != b.projection ||
         a.grid != b.grid || a.exportShadow != b.exportShadow || (a.heightStep > 0) != (b.heightStep > 0);
}

bool targets_differ(const RenderParams& a, const RenderParams& b) {
  if (a.width != b.width || a.height != b.height || a.outputBitDepth != b.outputBitDepth) return true;
  if ((a.stretchType == "none") != (b.stretchType == "none")) return true;
  return needs_surface_pass(a) != needs_surface_pass(b);
}

Status update_params(GlRenderer& r, const RenderParams& next) {
  if (auto s = check_update(next); !s) return s;

  if (next == r.params && !r.targets_stale) return {};

  if (!r.targets_stale && differs_only_in_display(r.params, next)) {
    r.params = next;
    if (!r.stretch_table_frozen) r.stretch_table_cache.reset();
    if (r.sample_count > 0 && !r.paged_height && r.hooks.display_pass) return r.hooks.display_pass(r, false);
    return {};
  }

  if (program_shape_differs(r.params, next)) {
    auto text = r.hooks.main_shader(next, r.output_tile_mode);
    if (!text) return fail(text.error());
    auto program = compile_program(kFullscreenVertexShader, guard_sample_output(std::move(*text)));
    if (!program) return fail(program.error());
    glDeleteProgram(r.programs.trace);
    r.programs.trace = *program;
  }

  const bool reallocate = r.targets_stale || targets_differ(r.params, next);

  const float old_k = height_curve_exponent(r.params);
  const float new_k = height_curve_exponent(next);
  if ((old_k != new_k || std::isnan(old_k) || std::isnan(new_k)) && !r.height_grid.empty() && !r.paged_height) {
    try {
      update_height_curve(r, new_k);
    } catch (const std::bad_alloc&) {
      return fail("高度图内存不足");
    }
    if (auto s = check_gl_error("更新高度曲线"); !s) return s;
  }

  r.params = next;
  if (reallocate) {
    // Until an allocation succeeds the targets do not match the parameters: keep asking for one.
    r.targets_stale = true;
    if (auto s = allocate_targets(r); !s) return s;
    r.targets_stale = false;
    return {};
  }
  reset_accumulation(r);
  return {};
}

Status params_display_update(GlRenderer& r, const RenderParams& next) {
  RenderParams merged = r.params;
  copy_display_fields(next, merged);
  return update_params(r, merged);
}

// ---- Height curve and the maximum pyramid ----

namespace {

// Rows of a square level shared out over the cores, in runs of at least `min_rows` rows.
void for_rows(std::uint32_t rows, std::uint32_t min_rows, const std::function<void(std::uint32_t, std::uint32_t)>& run) {
  const std::size_t parts = std::clamp<std::size_t>(rows / std::max<std::uint32_t>(min_rows, 1), 1, hardware_threads() * 4);
  run_parallel(parts, hardware_threads(), [&](std::size_t part) {
    run(static_cast<std::uint32_t>(rows * part / parts), static_cast<std::uint32_t>(rows * (part + 1) / parts));
  });
}

inline float curved_height(float t, float k) {
  if (t == 0.0f) return 0.0f;
  const float s = std::clamp((t - 1e-6f) / 0.999999f, 0.0f, 1.0f);
  return s / ((1.0f - s) * k + s) * 0.999999f + 1e-6f;
}

}  // namespace

std::vector<float> apply_height_curve(const std::vector<float>& grid, float k) {
  if (k == 1.0f) return grid;
  std::vector<float> out(grid.size());
  const std::size_t parts = std::clamp<std::size_t>(grid.size() >> 16, 1, hardware_threads() * 4);
  run_parallel(parts, hardware_threads(), [&](std::size_t part) {
    const std::size_t end = grid.size() * (part + 1) / parts;
    for (std::size_t i = grid.size() * part / parts; i < end; ++i) out[i] = curved_height(grid[i], k);
  });
  return out;
}

std::vector<float> max_pyramid_level(const std::vector<float>& level, std::uint32_t size) {
  const std::uint32_t half = size / 2;
  std::vector<float> out(std::size_t{half} * half);
  for_rows(half, 16, [&](std::uint32_t first, std::uint32_t end) {
    for (std::uint32_t r = first; r < end; ++r) {
      const float* rows[3];
      for (std::uint32_t dr = 0; dr < 3; ++dr) rows[dr] = level.data() + std::size_t{std::min(2 * r + dr, size - 1)} * size;
      float* dst = out.data() + std::size_t{r} * half;
      for (std::uint32_t c = 0; c < half; ++c) {
        const std::uint32_t c0 = 2 * c, c1 = std::min(2 * c + 1, size - 1), c2 = std::min(2 * c + 2, size - 1);
        float m = 0.0f;
        for (const float* row : rows) {
          for (const float v : {row[c0], row[c1], row[c2]}) {
            if (v > m) m = v;  // a NaN never compares greater: skipped
          }
        }
        dst[c] = m;
      }
    }
  });
  return out;
}

void update_height_curve(GlRenderer& r, float exponent) {
  const std::uint32_t n = r.height_texture_size;
  // Exponent 1 leaves the grid as it is: level 0 is read from it without a copy.
  std::vector<float> curved;
  if (exponent != 1.0f) curved = apply_height_curve(r.height_grid, exponent);
  const std::vector<float>& level0 = exponent != 1.0f ? curved : r.height_grid;
  ++r.height_generation;
  glBindTexture(GL_TEXTURE_2D, r.textures.height);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(r.height_top_level));
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  std::uint32_t size = n;
  GLint mip = 0;
  glTexImage2D(GL_TEXTURE_2D, mip, GL_R32F, static_cast<GLsizei>(size), static_cast<GLsizei>(size), 0, GL_RED,
               GL_FLOAT, level0.data());
  std::vector<float> level;
  while (size > 1) {
    level = max_pyramid_level(mip == 0 ? level0 : level, size);
    if (mip == 0) curved = {};
    size /= 2;
    ++mip;
    glTexImage2D(GL_TEXTURE_2D, mip, GL_R32F, static_cast<GLsizei>(size), static_cast<GLsizei>(size), 0, GL_RED,
                 GL_FLOAT, level.data());
  }
  // Free the levels a larger earlier grid left behind.
  GLint max_size = 1;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  GLint last_level = 0;
  while ((GLint{1} << (last_level + 1)) <= max_size && last_level < 30) ++last_level;
  for (GLint w = 1; w != 0 && mip < last_level;) {
    ++mip;
    w = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, mip, GL_TEXTURE_WIDTH, &w);
    if (w != 0) glTexImage2D(GL_TEXTURE_2D, mip, GL_R32F, 0, 0, 0, GL_RED, GL_FLOAT, nullptr);
  }
}

}  // namespace brelmanto
