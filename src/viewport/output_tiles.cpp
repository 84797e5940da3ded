/*
 * Prepares the renderer for tiled or padded export and reads finished images back. begin_tile
 * validates a tile, swaps the trace program when the mode changes and restarts accumulation when
 * the window does; capture_image later redraws the display if needed and copies it out.
 * prime_export_stretch renders a small version of the image first and freezes the stretch table it
 * yields. These functions share state in GlRenderer, chiefly output_tile_mode, the windows, the
 * sample count and the table's frozen flag.
 */
#include "viewport/output_tiles.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string_view>

#include "viewport/display.h"
#include "viewport/main_shader.h"
#include "viewport/sample_job.h"

std::string_view brelmanto_shader_source(std::string_view file_name);

namespace brelmanto {

// The margin is a percentage of the longer side, added on all four sides. For 1000 x 500 at 10
// percent, pad is 100 and the result is 1200 x 700 with margins of 100. Without an orthographic
// shadow export the size passes through with zero margins.
Result<ShadowPadding> shadow_padding(const RenderParams& p) {
  if (p.width == 0 || p.height == 0) return fail("输出尺寸无效");
  if (!(p.exportShadow && p.exportOrthographic)) return ShadowPadding{p.width, p.height, 0, 0};
  if (!std::isfinite(p.shadowPadding) || p.shadowPadding < 1.0f || p.shadowPadding > 200.0f) {
    return fail("阴影外扩范围必须在 1% 至 200% 之间");
  }
  // Rounds up, so 1 percent of 150 gives a margin of 2, not 1.
  const double pad = std::ceil(static_cast<double>(p.shadowPadding) * std::max(p.width, p.height) / 100.0);
  // pad below 2^31 keeps 2 x pad within u32; the sums are checked in 64 bits.
  if (!(pad < 2147483648.0)) return fail("外扩后的栅格尺寸过大");
  const auto margin = static_cast<std::uint64_t>(pad);
  const std::uint64_t w = p.width + 2 * margin, h = p.height + 2 * margin;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (w > kMax || h > kMax) return fail("外扩后的栅格尺寸过大");
  return ShadowPadding{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                       static_cast<std::uint32_t>(margin), static_cast<std::uint32_t>(margin)};
}

namespace {

// Search key for the display text; the export line is appended right behind it, so it works on the
// fully composed colour.
constexpr std::string_view kWorkflowLine =
    "gl_FragColor.rgb=scene_filter(contour_display(texture_display_overlay(gl_FragColor.rgb,uv),uv));";
// The matte test follows the filter and puts exact black back where the accumulated colour is
// zero, whatever the filter made of it.
constexpr std::string_view kExportLine =
    "if(output_filter_enabled!=0)gl_FragColor.rgb=output_filter(gl_FragColor.rgb);"
    "if(export_shadow_matte!=0&&all(equal(texture2D(tex_accum,uv).rgb,vec3(0.))))gl_FragColor.rgb=vec3(0.);";

// An unset window matches no tile. The comparison is exact for tiles that passed check_tile, since
// a double holds all integers up to 2^53.
bool same_rect(const std::optional<SourceWindow>& w, const TileRequest& t) {
  return w && w->x == t.x && w->y == t.y && w->width == t.width && w->height == t.height;
}

SourceWindow rect_of(const TileRequest& t) {
  return SourceWindow{static_cast<double>(t.x), static_cast<double>(t.y), static_cast<double>(t.width),
                      static_cast<double>(t.height)};
}

}  // namespace

std::string export_adjust_text() {
  const std::string_view text = brelmanto_shader_source("display_export_adjust.glsl");
  CHECK(!text.empty());
  return std::string(text);
}

std::string build_export_adjust_shader(std::string display_text) {
  // The opening of main is replaced, not preceded, so the adjust text has to bring that opening
  // itself.
  CHECK_EQ(replace_all(display_text, "void main(){", export_adjust_text()), std::size_t{1});
  CHECK_EQ(replace_all(display_text, kWorkflowLine, std::string(kWorkflowLine) + std::string(kExportLine)),
           std::size_t{1});
  return display_text;
}

Status check_tile(const GlRenderer& r, const TileRequest& t) {
  // Mode 0 does not use the rectangle, so it passes unchecked.
  if (t.mode != 0) {
    if (!r.elevation) return fail("尚未导入高度图");
    std::uint64_t bound_w = r.grid_width, bound_h = r.grid_height;
    if (r.ortho_window) {
      // The window's offset counts as a margin on both sides: x 100 and width 1000 allow right
      // edges up to 1200.
      bound_w = static_cast<std::uint64_t>(r.ortho_window->width) + 2 * static_cast<std::uint64_t>(r.ortho_window->x);
      bound_h = static_cast<std::uint64_t>(r.ortho_window->height) + 2 * static_cast<std::uint64_t>(r.ortho_window->y);
    }
    // Summed in 64 bits, so a large offset plus width cannot wrap round and slip under the bound.
    const std::uint64_t right = std::uint64_t{t.x} + t.width, bottom = std::uint64_t{t.y} + t.height;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (t.width == 0 || t.height == 0 || right > kMax || bottom > kMax || right > bound_w || bottom > bound_h) {
      return fail("正射分块范围无效");
    }
  }
  return {};
}

Status begin_tile(GlRenderer& r, const TileRequest& t) {
  if (Status s = check_tile(r, t); !s) return s;

  const std::uint32_t old_mode = r.output_tile_mode;
  if (t.mode != old_mode) {
    // The new program is compiled before the old one is deleted. If either step fails, the
    // renderer keeps its working program and its mode.
    auto text = r.hooks.main_shader(r.params, t.mode);
    if (!text) return fail(text.error());
    auto program = compile_program(kFullscreenVertexShader, guard_sample_output(std::move(*text)));
    if (!program) return fail(program.error());
    glDeleteProgram(r.programs.trace);
    r.programs.trace = *program;
  }

  if (old_mode == 0 && t.mode == 0) {
    r.ortho_window.reset();
    return {};
  }
  // The same rectangle keeps its accumulated samples, even when the mode moves from one nonzero
  // value to another; just the mode is recorded.
  if (old_mode != 0 && t.mode != 0 && same_rect(r.geo_window, t)) {
    r.output_tile_mode = t.mode;
    return {};
  }
  r.output_tile_mode = t.mode;
  r.geo_window = rect_of(t);
  // A new window or a switch to or from mode 0 shows different content, so earlier samples must
  // not mix with it.
  reset_accumulation(r);
  if (t.mode == 0) r.ortho_window.reset();
  return {};
}

Result<CapturedImage> read_back_image(GlRenderer& r, unsigned bits) {
  CHECK_GE(bits, 8u);
  const RenderParams& p = r.params;
  // Just 16 selects two bytes per channel; other accepted values read 8 bits. A row 100 pixels
  // wide takes 800 or 400 bytes.
  const bool wide = bits == 16;
  const std::size_t sample_bytes = wide ? 2 : 1;
  const std::size_t row_bytes = 4 * sample_bytes * p.width;
  CapturedImage out(row_bytes * p.height, 0);

  glBindFramebuffer(GL_READ_FRAMEBUFFER, p.stretchType == "none" ? r.framebuffers.display : r.framebuffers.stretched);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, static_cast<GLsizei>(p.width), static_cast<GLsizei>(p.height), GL_RGBA,
               wide ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE, out.data());
  // Puts back GL's default alignment for later reads.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  if (auto s = check_gl_error("图像读回"); !s) return fail(s.error());

  const std::size_t pixel_bytes = 4 * sample_bytes;
  // Clears the colour of fully transparent pixels. Alpha sits in byte 3, or in bytes 6 and 7 when
  // wide; testing for zero works in either byte order, so this can precede the swap.
  for (std::size_t at = 0; at < out.size(); at += pixel_bytes) {
    bool transparent = true;
    for (std::size_t b = 3 * sample_bytes; b < pixel_bytes; ++b) transparent = transparent && out[at + b] == 0;
    if (transparent) std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), 3 * sample_bytes, 0);
  }
  // GL hands the samples over in host order; captures are little-endian.
  if constexpr (std::endian::native == std::endian::big) {
    if (wide) {
      for (std::size_t at = 0; at + 1 < out.size(); at += 2) std::swap(out[at], out[at + 1]);
    }
  }
  // GL returns the bottom row first, so rows are mirrored in place. With height 5, rows 0 and 4
  // and rows 1 and 3 change places and row 2 stays.
  for (std::uint32_t j = 0; j < p.height / 2; ++j) {
    std::swap_ranges(out.begin() + static_cast<std::ptrdiff_t>(j * row_bytes),
                     out.begin() + static_cast<std::ptrdiff_t>((j + 1) * row_bytes),
                     out.begin() + static_cast<std::ptrdiff_t>((p.height - 1 - j) * row_bytes));
  }
  return out;
}

bool output_filter_active(const RenderParams& p, bool geo_mode) {
  // A shadow export in geo mode takes the filter path even when all settings are neutral.
  if (geo_mode && p.exportShadow) return true;
  const bool neutral = p.exposure == 1.0f && p.gamma == 2.2f && p.outputContrast / 100.0f == 0.0f &&
                       p.outputSaturation / 100.0f == 0.0f && p.outputTemperature / 100.0f == 0.0f &&
                       p.outputShadows / 100.0f == 0.0f && p.outputHighlights / 100.0f == 0.0f;
  return !neutral;
}

Result<CapturedImage> capture_image(GlRenderer& r, unsigned bits) {
  const bool filter = output_filter_active(r.params, r.output_tile_mode != 0);
  // With no redraw pending and no filter, the image already drawn is read as it stands.
  if (r.capture_needed || filter) display_pass(r, filter);
  // The result is held, not returned at once, so the unfiltered view is restored even when reading
  // fails.
  auto image = read_back_image(r, bits);
  // The screen shows the view without the export adjustments.
  if (filter) display_pass(r, false);
  return image;
}

// Scales the longer side to 256 and keeps the proportions, enlarging small images too: 4000 x 1000
// gives 256 x 64. Each side is at least 2, so 10000 x 10 gives 256 x 2, and 0 x 0 gives 2 x 2.
std::pair<std::uint32_t, std::uint32_t> priming_size(std::uint32_t width, std::uint32_t height) {
  const double m = std::max(width, height) == 0 ? 1.0 : static_cast<double>(std::max(width, height));
  const auto side = [m](std::uint32_t v) {
    const double s = std::round(static_cast<double>(v) * 256.0 / m);
    return static_cast<std::uint32_t>(std::clamp(s, 2.0, 4294967295.0));
  };
  return {side(width), side(height)};
}

Status prime_export_stretch(GlRenderer& r, const RenderParams& params, std::uint32_t width, std::uint32_t height,
                            bool geo, const std::atomic<bool>& cancel, std::string_view cancel_text,
                            const PagedPrimer* session) {
  // The old table goes first. With stretch "none", or after a failure further down, the renderer
  // is therefore left without a frozen table.
  r.stretch_table_frozen = false;
  r.stretch_table_cache.reset();
  r.stretch_table_samples = 0;
  if (params.stretchType == "none") return {};

  // The caller's params stay untouched, but the renderer is given this reduced copy and is not
  // switched back here.
  RenderParams priming = params;
  std::tie(priming.width, priming.height) = priming_size(width, height);
  priming.samples = 4;
  priming.grid = false;
  if (priming.exportTerrainScale != "preview") priming.lod = 0;
  if (auto s = update_params(r, priming); !s) return s;

  if (geo) {
    // The window spans the full width and height while the target is small, so the few pixels
    // sample the whole area.
    if (auto s = begin_tile(r, TileRequest{1, 0, 0, width, height}); !s) return s;
  } else {
    if (!r.elevation) return fail("尚未导入高度图");
    r.camera_tile.reset();
    reset_accumulation(r);
  }
  // Needed even after begin_tile, which keeps the old samples when the rectangle is unchanged.
  reset_accumulation(r);
  // Fixed seeds start each priming from the same random state.
  r.rng = kRandomSeeds;

  while (r.sample_count < 4) {
    if (cancel.load()) return fail(std::string(cancel_text));
    if (session == nullptr) {
      // One call may finish just part of a sample, so the loop goes round again, checking for
      // cancellation each time.
      auto done = run_sample_strip(r, true);
      if (!done) return fail(done.error());
      // A call that neither completed a sample nor left a strip running made no progress.
      if (!*done && r.strip_fence == nullptr) return fail("渲染分块状态无效");
      continue;
    }
    if (session->before_sample) session->before_sample(r.sample_count);
    if (auto s = session->integrate_work_block(r, cancel, false); !s) return s;
    if (session->after_sample) session->after_sample(std::uint64_t{r.params.width} * r.params.height);
    // A session's work block does not go through run_sample_strip, so the sample is counted here.
    r.sample_count += 1;
    r.capture_needed = true;
  }
  if (session != nullptr && needs_surface_pass(r.params) && !r.surface_pass_done) {
    if (auto s = session->integrate_work_block(r, cancel, true); !s) return s;
    r.surface_pass_done = true;
  }
  // Drawn while the table is still open to change; freezing follows, so later tiles can share the
  // table of the whole image.
  display_pass(r, true);
  r.stretch_table_frozen = true;
  return {};
}

}  // namespace brelmanto
