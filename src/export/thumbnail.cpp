/*
 * Shrinks an exported image to a small preview by picking single pixels out of its blocks while
 * they are written. Creation fixes which output column and row each thumbnail pixel reads; every
 * block then fills the pixels whose sample positions it contains, in whatever order blocks arrive.
 * A flag per thumbnail pixel records the copy, and finishing succeeds only when no flag is left at
 * zero.
 */
#include "export/thumbnail.h"

#include <algorithm>
#include <cmath>

namespace brelmanto {

namespace {

// Output coordinate sampled by thumbnail index i of n: the centre of its span, floor(size·(2i+1)/(2n)).
std::vector<std::uint32_t> sample_positions(std::uint32_t size, std::uint32_t n) {
  std::vector<std::uint32_t> positions(n);
  // The product needs 64 bits, as a large size times 2i+1 can pass 32. Size 4000 with n 960 gives
  // 2 for the first index and 3997 for the last; n equal to size gives i itself.
  const std::uint64_t denominator = 2 * static_cast<std::uint64_t>(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    positions[i] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(size) * (2 * static_cast<std::uint64_t>(i) + 1) /
                                              denominator);
  }
  return positions;
}

std::uint32_t thumbnail_side(std::uint32_t size, double scale) {
  const double side = std::round(static_cast<double>(size) * scale);
  // The negated test also catches NaN. A 100000 x 10 output has scale 0.0096, so its height rounds
  // to 0 and is raised to 1 here.
  if (!(side >= 1.0)) return 1;
  if (side >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(side);
}

// Indices [first, last) whose sampled position lies in [begin, end).
std::pair<std::size_t, std::size_t> positions_in(const std::vector<std::uint32_t>& positions, std::uint32_t begin,
                                                 std::uint32_t end) {
  // Binary search relies on positions ascending. The half-open range gives a position on the
  // border of two adjacent blocks to the later one alone.
  const auto first = std::lower_bound(positions.begin(), positions.end(), begin);
  const auto last = std::lower_bound(first, positions.end(), end);
  return {static_cast<std::size_t>(first - positions.begin()), static_cast<std::size_t>(last - positions.begin())};
}

}  // namespace

Result<ExportThumbnail> new_export_thumbnail(std::uint32_t output_width, std::uint32_t output_height) {
  if (output_width == 0 || output_height == 0) return fail("导出缩略图尺寸无效");
  // The cap at 1 keeps small outputs at their own size; 1920 x 1080 gets scale 0.5 and becomes 960
  // x 540.
  const double scale = std::min(kThumbnailMaxSide / static_cast<double>(std::max(output_width, output_height)), 1.0);
  ExportThumbnail t;
  t.output_width = output_width;
  t.output_height = output_height;
  t.width = thumbnail_side(output_width, scale);
  t.height = thumbnail_side(output_height, scale);
  t.thumbnail_columns = sample_positions(output_width, t.width);
  t.thumbnail_rows = sample_positions(output_height, t.height);
  const std::size_t count = static_cast<std::size_t>(t.width) * t.height;
  t.thumbnail_pixels.assign(count * 4, 0);
  t.thumbnail_written.assign(count, 0);
  return t;
}

Status sample_block(ExportThumbnail& thumbnail, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                    std::span<const std::uint8_t> pixels, std::uint32_t bit_depth) {
  const std::uint64_t x_end = static_cast<std::uint64_t>(x) + w;
  const std::uint64_t y_end = static_cast<std::uint64_t>(y) + h;
  if (x_end > 0xFFFFFFFFull || y_end > 0xFFFFFFFFull) return fail("导出缩略图分块范围无效");
  // Any depth other than 16 is read as 4 bytes per pixel.
  const bool wide = bit_depth == 16;
  const std::uint64_t bytes_per_pixel = wide ? 8 : 4;
  const std::uint64_t expected = static_cast<std::uint64_t>(w) * h * bytes_per_pixel;
  if (w == 0 || h == 0 || pixels.size() != expected || x_end > thumbnail.output_width ||
      y_end > thumbnail.output_height) {
    return fail("导出缩略图分块尺寸无效");
  }
  const auto [i0, i1] = positions_in(thumbnail.thumbnail_columns, x, static_cast<std::uint32_t>(x_end));
  const auto [j0, j1] = positions_in(thumbnail.thumbnail_rows, y, static_cast<std::uint32_t>(y_end));
  for (std::size_t j = j0; j < j1; ++j) {
    // Cannot wrap below zero, since positions_in returned only rows at or after y.
    const std::size_t row = thumbnail.thumbnail_rows[j] - y;
    for (std::size_t i = i0; i < i1; ++i) {
      const std::size_t column = thumbnail.thumbnail_columns[i] - x;
      const std::uint8_t* src = pixels.data() + (row * w + column) * bytes_per_pixel;
      const std::size_t dst_index = j * thumbnail.width + i;
      std::uint8_t* dst = thumbnail.thumbnail_pixels.data() + dst_index * 4;
      for (int c = 0; c < 4; ++c) {
        if (wide) {
          const unsigned v = static_cast<unsigned>(src[2 * c]) | (static_cast<unsigned>(src[2 * c + 1]) << 8);
          // Rounds to the nearest 8-bit value, as 65535 = 255 x 257: 128 gives 0, 129 gives 1 and
          // 65535 gives 255.
          dst[c] = static_cast<std::uint8_t>((v + 128) / 257);
        } else {
          dst[c] = src[c];
        }
      }
      thumbnail.thumbnail_written[dst_index] = 1;
    }
  }
  return {};
}

Result<PreviewImage> finish_export_thumbnail(const ExportThumbnail& thumbnail) {
  if (std::find(thumbnail.thumbnail_written.begin(), thumbnail.thumbnail_written.end(), 0) !=
      thumbnail.thumbnail_written.end()) {
    return fail("导出缩略图尚未完整");
  }
  return PreviewImage{thumbnail.thumbnail_pixels, thumbnail.width, thumbnail.height};
}

}  // namespace brelmanto
