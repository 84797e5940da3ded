// Parameter updates: the renderer's own checks, then the change class (equal, display only, new
// program, new targets, new height curve, restart).
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>
#include <algorithm>

#include "core/validation.h"
#include "viewport/gl_renderer.h"
#include "viewport/sample_job.h"
#include "platform/worker_pool.h"

namespace brelmanto {
namespace {

// The visit order is a contract: copy_display_fields walks two records with this function and
// pairs their fields by position. The list also decides which changes count as display-only, so a
// field added here can change without restarting the accumulation, and must therefore not
// influence the traced samples.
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
  // The visitor takes a mutable record, so the const source is copied before it can be walked.
  RenderParams source = from;
  // Walk both records in step: the fields of `to` first, then the source's in the same order.
  std::vector<void*> targets;
  // The fields differ in type, so their addresses are kept untyped and regain their type in the
  // second walk. The cast there is valid because position i names the same member in both walks.
  for_each_display_field(to, [&](auto& field) { targets.push_back(&field); });
  std::size_t i = 0;
  for_each_display_field(source, [&](auto& field) {
    *static_cast<std::remove_reference_t<decltype(field)>*>(targets[i++]) = field;
  });
}

bool finite(float v) { return std::isfinite(v); }
// Both ends are accepted; NaN and the infinities are refused whatever the bounds.
bool within(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }

bool is_one_of(const std::string& v, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (v == w) return true;
  }
  return false;
}

bool in_range(const RenderParams& p) {
  // Non-finite numbers are refused first, for the fields the later lines compare with plain
  // operators. The negated tests below, such as !(x > 0), would also refuse a NaN, where x <= 0
  // would let it pass.
  for (float v : {p.sunAltitude, p.sunAzimuth, p.sunSize, p.sunIntensity, p.skyIntensity, p.cameraYaw, p.cameraPitch,
                  p.cameraDistance, p.fieldOfView, p.exposure, p.gamma, p.heightScale, p.heightCurve, p.heightOffset,
                  p.heightStep, p.cameraPan[0], p.cameraPan[1], p.cameraPan[2]}) {
    if (!finite(v)) return false;
  }
  if (p.outputBitDepth != 8 && p.outputBitDepth != 16) return false;
  if (p.width == 0 || p.height == 0 || !(p.heightScale > 0) || !(p.gamma > 0)) return false;
  if (!is_one_of(p.heightScaleMode, {"linear", "accelerated", "nonlinear"})) return false;
  if (!within(p.heightCurve, 0.01f, 1000.0f)) return false;
  // Outside the nonlinear mode the curve must be exactly 1, the same value height_curve_exponent
  // reports for those modes.
  if (p.heightScaleMode != "nonlinear" && p.heightCurve != 1.0f) return false;
  if (!(p.sunSize > 0) || !(p.heightStep >= 0)) return false;
  if (!(p.fieldOfView > 0 && p.fieldOfView < 175)) return false;
  if (!(p.cameraDistance > 0)) return false;
  if (!within(p.heightOffset, 0.0f, 100.0f)) return false;
  if (!(p.skyIntensity >= 0) || !(p.sunIntensity >= 0)) return false;
  if (!within(p.sunAltitude, 0.0f, 90.0f) || !(p.exposure >= 0)) return false;
  if (!is_one_of(p.skyModel, {"atmosphere", "constant"})) return false;
  // The ceiling depends on another field: 15 bounces normally, 100 with experimentalBounces. A
  // record with 40 bounces becomes invalid as soon as that flag is cleared.
  if (p.maxBounces < 1 || p.maxBounces > (p.experimentalBounces ? 100u : 15u)) return false;
  return within(p.shadowPadding, 1.0f, 200.0f);
}

// Everything update_params refuses, in its order; nothing has changed when this fails.
Status check_update(const RenderParams& p) {
  if (p.fogDensity != 0.0f || p.bloom != 0.0f) return fail("OpenGL 基线尚未启用雾和 Bloom");
  if (!is_one_of(p.surface, {"bilinear", "bicubic", "cube", "poly"})) return fail("未知表面类型");
  if (!is_one_of(p.projection, {"perspective", "orthographic", "isometric"})) return fail("未知投影类型");
  if (!in_range(p)) return fail("渲染参数超出有效范围");
  // The parsed colours are thrown away; parsing serves here as the validity test, and its own
  // message is passed on.
  for (const std::string* color : {&p.sunColor, &p.skyColor, &p.materialColor}) {
    if (auto c = parse_hex_color(*color); !c) return fail(c.error());
  }
  // The ramp colours reach the frame uniforms too; a bad one must be refused here, not end the
  // render thread when the next frame is drawn.
  for (const std::string& color : p.rampColors) {
    if (auto c = parse_hex_color(color); !c) return fail(c.error());
  }
  for (float v : {p.outputContrast, p.outputSaturation, p.outputTemperature, p.outputShadows, p.outputHighlights}) {
    // The fields hold percentages: 100 becomes 1.0 and passes, 150 becomes 1.5 and is refused.
    if (!within(v / 100.0f, -1.0f, 1.0f)) return fail("导出后处理参数超出范围");
  }
  if (auto s = check_grading_params(p); !s) return s;
  if (auto s = check_contour_params(p); !s) return s;
  // This needs a current GL context. max_size starts at 0, so a query that writes nothing refuses
  // each non-zero size instead of comparing with garbage. The comparison is made in 64 bits to
  // keep signed and unsigned values from mixing.
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  if (static_cast<std::int64_t>(max_size) < p.width || static_cast<std::int64_t>(max_size) < p.height) {
    return fail("输出尺寸超过 GPU 限制");
  }
  return {};
}

}  // namespace

// Puts the current display fields over `next` and compares the result with `current`: whatever
// still differs lies outside the display list. Two equal records also give true, which is why
// update_params handles equality before asking.
bool differs_only_in_display(const RenderParams& current, const RenderParams& next) {
  RenderParams merged = next;
  copy_display_fields(current, merged);
  return merged == current;
}

// One answer shared by targets_differ, where a change of it forces a reallocation, and by
// select_region_slot, which must then restore the uniforms of the last sample.
bool needs_surface_pass(const RenderParams& p) {
  return p.stretchType != "none" || p.appearanceMode == "texture" ||
         (p.appearanceMode == "elevation" && p.elevationBlend == "color") || p.contourEnabled;
}

float height_curve_exponent(const RenderParams& p) { return p.heightScaleMode == "nonlinear" ? p.heightCurve : 1.0f; }

// Brings each value to the unit its limits are written in, then checks all rows with one loop. The
// two exposures and sceneGamma are compared as they are; the other rows are percentages divided by
// 100, so a sceneContrast of -100 is the lowest accepted.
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

// Lists the fields whose change makes update_params build a new trace program. heightStep counts
// just by being zero or positive: going from 0 to 0.5 rebuilds, going from 0.5 to 2 does not.
bool program_shape_differs(const RenderParams& a, const RenderParams& b) {
  return a.surface != b.surface || a.experimentalBounces != b.experimentalBounces || a.projection != b.projection ||
         a.grid != b.grid || a.exportShadow != b.exportShadow || (a.heightStep > 0) != (b.heightStep > 0);
}

// Stretching matters here as on or off, so changing from one stretch type to another keeps the
// targets. The last test catches appearance or contour changes that start or end the need for a
// surface pass.
bool targets_differ(const RenderParams& a, const RenderParams& b) {
  if (a.width != b.width || a.height != b.height || a.outputBitDepth != b.outputBitDepth) return true;
  if ((a.stretchType == "none") != (b.stretchType == "none")) return true;
  return needs_surface_pass(a) != needs_surface_pass(b);
}

// Picks the cheapest reaction that fits the change. The tests run from cheap to costly, and the
// comparisons with r.params must all come before `next` is stored, since they need the old values.
// Equal parameters return at once and leave the accumulation alone, unless an earlier allocation
// is still owed.
Status update_params(GlRenderer& r, const RenderParams& next) {
  if (auto s = check_update(next); !s) return s;

  if (next == r.params && !r.targets_stale) return {};

  // Accumulated samples stay valid here, so the new values are stored and the display pass is run
  // again over them. A cached stretch table is dropped unless it is frozen. With no samples yet,
  // or with paged heights, storing the values is all that happens.
  if (!r.targets_stale && differs_only_in_display(r.params, next)) {
    r.params = next;
    if (!r.stretch_table_frozen) r.stretch_table_cache.reset();
    if (r.sample_count > 0 && !r.paged_height && r.hooks.display_pass) return r.hooks.display_pass(r, false);
    return {};
  }

  // The replacement is compiled before the old program is deleted, so a shader error returns with
  // the old program and the old parameters still in place.
  if (program_shape_differs(r.params, next)) {
    auto text = r.hooks.main_shader(next, r.output_tile_mode);
    if (!text) return fail(text.error());
    auto program = compile_program(kFullscreenVertexShader, guard_sample_output(std::move(*text)));
    if (!program) return fail(program.error());
    glDeleteProgram(r.programs.trace);
    r.programs.trace = *program;
  }

  // Decided now because r.params still holds the old values; after the assignment below the two
  // records would be equal.
  const bool reallocate = r.targets_stale || targets_differ(r.params, next);

  const float old_k = height_curve_exponent(r.params);
  const float new_k = height_curve_exponent(next);
  // The exponent is baked into the height texture, so a new one means refilling every level from
  // the resident grid. Without a resident source, or with paged heights, there is nothing to
  // refill here.
  if ((old_k != new_k || std::isnan(old_k) || std::isnan(new_k)) && r.height_source && !r.paged_height) {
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
    // On failure the flag stays set, which closes both early returns above: even a repeated call
    // with identical parameters comes back here and tries again.
    if (auto s = allocate_targets(r); !s) return s;
    r.targets_stale = false;
    return {};
  }
  reset_accumulation(r);
  return {};
}

// Starts from the current parameters and takes over the display fields alone, so other differences
// in `next` are dropped silently. Going through update_params keeps the range checks in force.
Status params_display_update(GlRenderer& r, const RenderParams& next) {
  RenderParams merged = r.params;
  copy_display_fields(next, merged);
  return update_params(r, merged);
}

// ---- Height curve and the maximum pyramid ----

namespace {

// Zero is passed through untouched, so it stays distinct from the lowest non-zero height. The rest
// is stretched from [1e-6, 1] to [0, 1], bent, and mapped back; both ends stay fixed. With s =
// 0.5, k = 2 gives 0.5 / 1.5 = 0.333 and k = 0.5 gives 0.5 / 0.75 = 0.667, so a k above 1 lowers
// the middle heights.
inline float curved_height(float t, float k) {
  if (t == 0.0f) return 0.0f;
  const float s = std::clamp((t - 1e-6f) / 0.999999f, 0.0f, 1.0f);
  return s / ((1.0f - s) * k + s) * 0.999999f + 1e-6f;
}

// One row of the next level of the maximum pyramid from rows 2r, 2r + 1 and 2r + 2 of a level of
// side `size`.
void pyramid_row(const float* r0, const float* r1, const float* r2, std::uint32_t size, float* dst) {
  const std::uint32_t half = size / 2;
  for (std::uint32_t c = 0; c < half; ++c) {
    // Each cell covers three columns, one more than its own two, so neighbouring cells overlap. At
    // the right edge the index is clamped: with size 4, c = 1 reads columns 2, 3 and 3.
    const std::uint32_t c0 = 2 * c, c1 = std::min(2 * c + 1, size - 1), c2 = std::min(2 * c + 2, size - 1);
    // Starting from 0 means a cell of nothing but NaN or negative values yields 0.
    float m = 0.0f;
    for (const float* row : {r0, r1, r2}) {
      for (const float v : {row[c0], row[c1], row[c2]}) {
        if (v > m) m = v;  // a NaN never compares greater: skipped
      }
    }
    dst[c] = m;
  }
}

}  // namespace

// An exponent of 1 returns an exact copy, without the rounding of the curve formula. Otherwise
// each element depends on its own input alone, so the ranges can be worked in any order.
std::vector<float> apply_height_curve(const std::vector<float>& grid, float k) {
  if (k == 1.0f) return grid;
  std::vector<float> out(grid.size());
  for_ranges(grid.size(), std::size_t{1} << 16, [&](std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) out[i] = curved_height(grid[i], k);
  });
  return out;
}

// Turns a whole level of side `size` into the next one of side size / 2. Row indices are clamped
// like the columns: the last output row of a 4-row level reads rows 2, 3 and 3.
// update_height_curve uses the same row rule on partial levels, and the two must agree.
std::vector<float> max_pyramid_level(const std::vector<float>& level, std::uint32_t size) {
  const std::uint32_t half = size / 2;
  std::vector<float> out(std::size_t{half} * half);
  for_ranges(half, 16, [&](std::size_t first, std::size_t end) {
    for (std::size_t r = first; r < end; ++r) {
      auto row = [&](std::size_t k) { return level.data() + std::min<std::size_t>(2 * r + k, size - 1) * size; };
      pyramid_row(row(0), row(1), row(2), size, out.data() + r * half);
    }
  });
  return out;
}

// Refills the whole height texture from the resident grid in three stages: storage for all levels,
// the lower levels band by band, then the small upper levels whole. The side n must be a power of
// two, because both the halving and the division into bands assume that nothing is left over. The
// generation counter goes up before the contents change.
void update_height_curve(GlRenderer& r, float exponent) {
  const std::uint32_t n = r.height_texture_size;
  ++r.height_generation;
  glBindTexture(GL_TEXTURE_2D, r.textures.height);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(r.height_top_level));
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  GLint mip = 0;
  // Reserves storage down to the 1 x 1 level, since upload_rows replaces texels and cannot create
  // a level. A side of 1024 gives levels 0 to 10.
  for (std::uint32_t size = n;; size /= 2, ++mip) {
    glTexImage2D(GL_TEXTURE_2D, mip, GL_R32F, static_cast<GLsizei>(size), static_cast<GLsizei>(size), 0, GL_RED, GL_FLOAT,
                 nullptr);
    if (size == 1) break;
  }
  auto upload_rows = [](GLint level, std::uint32_t size, std::uint32_t first, std::uint32_t count, const float* rows) {
    glTexSubImage2D(GL_TEXTURE_2D, level, 0, static_cast<GLint>(first), static_cast<GLsizei>(size),
                    static_cast<GLsizei>(count), GL_RED, GL_FLOAT, rows);
  };

  // Level 0 (the square made from the resident grid, through the curve) and the levels above it
  // are built band by band: a band owns `band` rows of level 0 and half as many of each level above,
  // down to one row, and works out a few rows more at each level for the rows it owns above. Only the
  // bands are held, not whole levels.
  const std::uint32_t band = std::min<std::uint32_t>(n, 256);
  std::uint32_t band_levels = 0;
  while ((1u << band_levels) < band) ++band_levels;
  std::vector<std::uint32_t> extra(band_levels + 1, 0);  // rows beyond its own a band works out
  // Row i of a level reads rows 2i to 2i + 2 below it, so e spare rows need 2e + 1 spare rows
  // underneath. A band of 256 has 8 levels above level 0: none spare at level 8, 1 at level 7, 3
  // at level 6, and 255 at level 0.
  for (std::uint32_t l = band_levels; l > 0; --l) extra[l - 1] = 2 * extra[l] + 1;
  std::vector<std::vector<float>> rows(band_levels + 1);
  const std::uint32_t top_size = n >> band_levels;
  std::vector<float> top(std::size_t{top_size} * top_size);  // the band levels' last, whole
  const ElevationSource& grid = *r.height_source;
  const std::uint32_t w = grid.grid_width, h = grid.grid_height;
  const auto [lo, hi] = grid.value_window;
  for (std::uint32_t b = 0; b < n / band; ++b) {
    // Levels must be built upwards within a band, because each reads the rows the previous step
    // left in rows[l - 1].
    for (std::uint32_t l = 0; l <= band_levels; ++l) {
      const std::uint32_t size = n >> l;
      const std::uint32_t own = band >> l;
      const std::uint32_t start = b * own;
      // The spare rows stop at the end of the level. With n = 1024, band 0 works out 256 + 255 =
      // 511 rows of level 0, while band 3 starts at 768 and has just its own 256.
      const std::uint32_t count = std::min(size, start + own + extra[l]) - start;
      rows[l].resize(std::size_t{count} * size);
      float* out = rows[l].data();
      if (l == 0) {
        for_ranges(count, 8, [&](std::size_t first, std::size_t end) {
          const std::uint32_t f = static_cast<std::uint32_t>(first), e = static_cast<std::uint32_t>(end);
          float* dst = out + first * size;
          // An exponent of 1 skips the curve altogether, which matches the shortcut in
          // apply_height_curve.
          if (exponent == 1.0f) {
            square_grid_rows(grid.heights.data(), w, h, true, n, start + f, start + e, dst,
                             [lo, hi](float v) { return normalised_height(v, lo, hi); });
          } else {
            square_grid_rows(grid.heights.data(), w, h, true, n, start + f, start + e, dst, [lo, hi, exponent](float v) {
              return curved_height(normalised_height(v, lo, hi), exponent);
            });
          }
        });
      } else {
        const std::uint32_t below = size * 2;
        const float* lower = rows[l - 1].data();
        // The buffer below begins at this band's first row there, not at row 0, and that row is
        // twice `start`. The index is clamped in whole-level rows first and made relative to the
        // buffer afterwards; the other order would clamp at the wrong row.
        const std::size_t lower_start = std::size_t{start} * 2;
        for_ranges(count, 4, [&](std::size_t first, std::size_t end) {
          for (std::size_t i = first; i < end; ++i) {
            auto row = [&](std::size_t k) {
              return lower + (std::min<std::size_t>(2 * (start + i) + k, below - 1) - lower_start) * below;
            };
            pyramid_row(row(0), row(1), row(2), below, out + i * size);
          }
        });
      }
      // Spare rows are not uploaded: the next band owns them and computes them again.
      upload_rows(static_cast<GLint>(l), size, start, own, out);
      // The last band level is gathered from all bands, as the upper levels below are built from
      // it.
      if (l == band_levels) std::copy_n(out, std::size_t{own} * size, top.data() + std::size_t{start} * size);
    }
  }
  rows = {};
  // The levels above, whole.
  std::uint32_t size = top_size;
  mip = static_cast<GLint>(band_levels);
  // For n = 4096 the bands end at side 16, and this loop adds sides 8, 4, 2 and 1. For n up to 256
  // the bands already reach side 1 and nothing is left to do.
  while (size > 1) {
    top = max_pyramid_level(top, size);
    size /= 2;
    ++mip;
    upload_rows(mip, size, 0, size, top.data());
  }
  // Free the levels a larger earlier grid left behind.
  GLint max_size = 1;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  // The highest level index GL can accept, for example 14 for a limit of 16384. The cap at 30
  // keeps the shift within a signed int. Asking beyond this level would raise a GL error, which
  // the caller's check would report as a failed update.
  GLint last_level = 0;
  while ((GLint{1} << (last_level + 1)) <= max_size && last_level < 30) ++last_level;
  // Goes on from the last level written and gives each older level a size of zero, until one is
  // already empty. The initial width of 1 just lets the loop start.
  for (GLint width = 1; width != 0 && mip < last_level;) {
    ++mip;
    width = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, mip, GL_TEXTURE_WIDTH, &width);
    if (width != 0) glTexImage2D(GL_TEXTURE_2D, mip, GL_R32F, 0, 0, 0, GL_RED, GL_FLOAT, nullptr);
  }
}

}  // namespace brelmanto
