#pragma once
// The PNG branch of the export writer: RGBA at 8 or 16 bits, chunks IHDR, sRGB, gAMA, IDAT and
// IEND only, written band by band from the region renderer into a temporary file that is then
// flushed to the disk and renamed over the target.
#include <cstdint>
#include <filesystem>

#include "export/export_files.h"
#include "platform/result.h"

namespace brelmanto {

// Largest width or height of an exported image.
inline constexpr std::uint32_t kMaxExportSide = 243600;

// Rows per band of the PNG writer for rows of `row_bytes`: one row when a row exceeds 12 MiB,
// otherwise as many as fit 24 MiB, at most 128, rounded down to an even number.
std::uint32_t png_band_rows(std::uint64_t row_bytes);

Status write_png_image(std::uint32_t width, std::uint32_t height, std::uint32_t bit_depth,
                       const std::filesystem::path& output_path, const ExportRegionRenderer& render_region);

}  // namespace brelmanto
