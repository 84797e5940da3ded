#pragma once
// The export thumbnail: a small RGBA8 copy of the output image, point-sampled from the blocks as
// the image is written, so it costs no second pass over the output.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/render_requests.h"
#include "platform/result.h"

namespace brelmanto {

struct ExportThumbnail {
  std::vector<std::uint32_t> thumbnail_columns;  // output column sampled by each thumbnail column
  std::vector<std::uint32_t> thumbnail_rows;     // output row sampled by each thumbnail row
  std::vector<std::uint8_t> thumbnail_pixels;    // RGBA8, rows top first
  std::vector<std::uint8_t> thumbnail_written;   // 1 once the pixel was copied
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The longest thumbnail side.
inline constexpr double kThumbnailMaxSide = 960.0;

Result<ExportThumbnail> new_export_thumbnail(std::uint32_t output_width, std::uint32_t output_height);

// Copies the pixels of one rendered block (x, y, w, h of the output; RGBA rows at `bit_depth` 8 or
// 16, 16-bit samples little-endian) that fall on thumbnail sample positions.
Status sample_block(ExportThumbnail& thumbnail, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                    std::span<const std::uint8_t> pixels, std::uint32_t bit_depth);

// The thumbnail, once every pixel has been written.
Result<PreviewImage> finish_export_thumbnail(const ExportThumbnail& thumbnail);

}  // namespace brelmanto
