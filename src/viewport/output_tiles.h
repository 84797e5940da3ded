#pragma once
// Output tiles, capture and export adjustments: the geo window of orthographic exports, the read-back
// of the finished image (with the export-only output adjustments applied on the way and removed again
// for the screen), and the stretch priming that gives all tiles of one export the same table.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "viewport/gl_renderer.h"

namespace brelmanto {

struct ShadowPadding {
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint32_t pad_x = 0;
  std::uint32_t pad_y = 0;
};

// The written size: the parameters' size grown on every side by the shadow margin (a percentage of
// the longer side) when both the shadow option and orthographic framing are on.
Result<ShadowPadding> shadow_padding(const RenderParams& params);

// Mode 0: camera views (viewport, perspective exports). Mode 1: geo mode, an orthographic window over
// the source; the rectangle is in output pixels, rows from the top.
struct TileRequest {
  std::uint32_t mode = 0;
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// Whether `request` fits the renderer's geo window (every non-zero mode is geo mode for the program and
// the frame uniforms, so each is checked as one); camera requests always pass.
Status check_tile(const GlRenderer& r, const TileRequest& request);

// Switches the output-tile mode (rebuilding trace_program on a change) and stores the geo window.
// Resets the accumulation only when the mode or the rectangle changes.
Status begin_tile(GlRenderer& r, const TileRequest& request);

// `width` x `height` pixels of the current parameters, RGBA, 1 byte per sample (8 bits) or 2 bytes
// little-endian (16 bits), rows top first.
using CapturedImage = std::vector<std::uint8_t>;

// Reads the display (or stretched) image as it is. Fully transparent pixels become (0, 0, 0, 0).
Result<CapturedImage> read_back_image(GlRenderer& r, unsigned bits);
// Runs the display passes a capture needs (the export adjustments when any are active, and the
// viewport display again afterwards), then reads back.
Result<CapturedImage> capture_image(GlRenderer& r, unsigned bits);

// Whether a capture with these parameters applies the export programs.
bool output_filter_active(const RenderParams& p, bool geo_mode);

// Wraps a display fragment text with the export-only output adjustments.
std::string build_export_adjust_shader(std::string display_text);

// The export-adjustment GLSL (uniforms and output_filter), ending with "void main(){".
std::string export_adjust_text();

// What prime_export_stretch needs of a paged export session: one complete sample through the session's
// integrator and the session's per-sample bookkeeping. Plugged in by the paged export.
struct PagedPrimer {
  // One whole sample of the current frame (surface = false: blended into the accumulation) or the
  // surface-information image (surface = true).
  std::function<Status(GlRenderer&, const std::atomic<bool>& cancel, bool surface)> integrate_work_block;
  // Before a sample with `sample_count` samples already accumulated (the session's batch step count
  // becomes 1 on the first).
  std::function<void(std::uint32_t sample_count)> before_sample;
  // After a sample of `pixels` pixels (clears the batch-initialised flag, counts the pixel samples).
  std::function<void(std::uint64_t pixels)> after_sample;
};

// The size of the priming frame: the whole output with its longer side at 256 pixels.
std::pair<std::uint32_t, std::uint32_t> priming_size(std::uint32_t width, std::uint32_t height);

// Builds and freezes the stretch table from a 4-sample render of the whole (padded) output. Leaves
// the priming parameters applied. `session` is null unless a paged export runs.
Status prime_export_stretch(GlRenderer& r, const RenderParams& params, std::uint32_t width, std::uint32_t height,
                            bool geo, const std::atomic<bool>& cancel, std::string_view cancel_text,
                            const PagedPrimer* session = nullptr);

}  // namespace brelmanto
