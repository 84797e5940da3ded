#pragma once
// The TIFF branch of the export writer: one uncompressed, little-endian, strip-organised RGBA
// image at 8 or 16 bits, classic TIFF or BigTIFF by a size estimate made before the first byte,
// with the sRGB ICC profile and, for georeferenced exports, the GeoTIFF tags.
#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "export/export_files.h"
#include "import/georef.h"
#include "platform/result.h"

namespace brelmanto {

struct TiffStripPlan {
  std::uint64_t row_bytes = 0;
  std::uint32_t rows_per_strip = 0;
};

// Row bytes and rows per strip: one row when a row exceeds 12 MiB, otherwise as many rows as fit
// 24 MiB, at most 128, rounded down to an even number.
Result<TiffStripPlan> tiff_strip_rows(std::uint32_t width, std::uint32_t height, std::uint32_t bit_depth);

// The GeoKey directory written for an output georeference: the source's keys with the raster type
// set to PixelIsArea (added and sorted in when missing), or a raster-type-only list when the
// coordinate system comes from WKT alone.
Result<std::vector<std::uint16_t>> build_output_geokeys(const GeoReference& georeference);

// The 588-byte sRGB ICC profile written into every TIFF.
const std::array<std::uint8_t, 588>& srgb_icc_profile();

// The file size estimate that chooses between classic TIFF and BigTIFF: pixel bytes, 16 bytes per
// strip, the georeference's own keys, doubles and text, and 64 KiB for the rest; refused when it
// does not fit 64 bits.
Result<std::uint64_t> tiff_size_estimate(std::uint32_t width, std::uint32_t height, std::uint32_t bit_depth,
                                         std::uint32_t rows_per_strip, const GeoReference* georeference);

struct TiffWriteOptions {
  // Estimated sizes from this value on are written as BigTIFF.
  std::uint64_t bigtiff_threshold = std::uint64_t{1} << 32;
};

// Writes the image pulled strip by strip (in blocks of at most 1024 columns) from `render_region`
// to a temporary file beside `output_path`, flushes it to the disk and renames it over the target.
Status write_tiff_image(std::uint32_t width, std::uint32_t height, std::uint32_t bit_depth,
                        const std::filesystem::path& output_path, const GeoReference* output_georeference,
                        const ExportRegionRenderer& render_region, const TiffWriteOptions& options = {});

}  // namespace brelmanto
