#pragma once
// Progressive sampling: one sample is one evaluation of trace_program for every output pixel,
// accumulated as a running mean by constant-colour blending. Bicubic surfaces draw in fenced row
// strips so that a sample never blocks the render thread for long.
#include <cstdint>
#include <string_view>
#include <vector>

#include "viewport/gl_renderer.h"

namespace brelmanto {

// Advances the current sample: true when this call completed a sample, false when it only submitted
// or polled work (or had nothing to do). `batch` (every caller but the viewport loop) submits up to
// four strips per fence and skips the display pass.
Result<bool> run_sample_strip(GlRenderer& r, bool batch);

// Where a sample draw lands in the bound framebuffer: the viewport, in GL coordinates.
struct TraceDrawArea {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// Blends sample `sample_index` (counted from 0) of trace_program into rows first .. end - 1 of `area`
// of the bound framebuffer, one scissored draw per `strip` rows, as the running mean. The program's
// uniforms are the caller's; the textures and the blend are set here.
void draw_trace_rows(GlRenderer& r, const TraceDrawArea& area, std::uint32_t first, std::uint32_t end,
                     std::uint32_t strip, std::uint32_t sample_index);

// Restarts the running mean: count 0, accumulation cleared to (0, 0, 0, 1); a strip still on the GPU
// is drained and ignored by the next run_sample_strip.
void reset_accumulation(GlRenderer& r);
// reset_accumulation without the clear, for a caller that fills the accumulation image itself.
void restart_running_mean(GlRenderer& r);

// One glGetError: "OpenGL " + stage + ": 0x" + at least four lower-case hex digits.
Status check_gl_error(std::string_view stage);
std::string gl_error_text(std::string_view stage, unsigned code);

// Rows per strip for a bicubic sample of this width (whole height for other surfaces).
std::uint32_t strip_rows(std::uint32_t width, std::uint32_t height, bool bicubic);
// The end row of the next submission starting at `row`.
std::uint32_t strip_end(std::uint32_t row, std::uint32_t rows, std::uint32_t height, bool bicubic, bool batch);

// 101 with experimental bounces, else 16.
std::uint32_t random_segment_count(const RenderParams& p);

// Draws one sample's random values and sets pixel_jitter, dices[0], lobes[0], sun_r and env_r on the
// current program (absent uniforms are skipped).
void set_sample_randoms(GlRenderer& r, GLuint program, const RenderParams& p);

struct BatchRandoms {
  std::vector<float> values;  // count records of `stride` floats; record 0 all zeros
  std::uint32_t stride = 0;
  std::array<std::uint32_t, 4> state{};
};
BatchRandoms batch_sample_randoms(GlRenderer& r, const RenderParams& p, std::uint32_t count);

}  // namespace brelmanto
