#pragma once
// The file side of writing an export: the image (PNG or TIFF) pulled block by block from the
// region renderer into a temporary file and renamed over the target, then the target's own
// .aux.xml written or removed, then the finished thumbnail. The renderer set-up, the thumbnail's
// creation and the stretch priming come before this step.
#include <cstdint>
#include <filesystem>

#include "export/export_files.h"
#include "export/geotiff.h"
#include "export/thumbnail.h"
#include "import/georef.h"
#include "platform/result.h"

namespace brelmanto {

inline constexpr std::uint8_t kExportFormatPng = 0;
inline constexpr std::uint8_t kExportFormatTiff = 1;

struct ExportOutputRequest {
  std::uint32_t output_width = 0;   // written (padded) size
  std::uint32_t output_height = 0;
  std::uint32_t bit_depth = 8;      // outputBitDepth
  std::uint8_t format = kExportFormatPng;
  std::filesystem::path output_path;
  const GeoReference* output_georeference = nullptr;  // georeference of the written grid, if any
  TiffWriteOptions tiff;
};

// `thumbnail` is the export thumbnail that `render_region` feeds. `writer_wall_seconds` receives
// the image writer's wall time including the region renderer's calls and excluding the sidecar
// step, whatever the outcome of the image.
Result<PreviewImage> write_export_output(const ExportOutputRequest& request, const ExportThumbnail& thumbnail,
                                           const ExportRegionRenderer& render_region, double& writer_wall_seconds);

}  // namespace brelmanto
