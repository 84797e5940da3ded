#include "export/export_writer.h"

#include <chrono>

#include "export/aux_sidecar.h"
#include "import/georef_sidecar.h"
#include "import/georef_wkt.h"
#include "export/png_output.h"

namespace brelmanto {

namespace {

Status write_sidecar_step(const ExportOutputRequest& request) {
  if (request.output_georeference == nullptr) {
    if (Status s = check_output_sidecars(request.output_path, false); !s) return s;
    return remove_own_sidecar(request.output_path);
  }
  return write_aux_sidecar(request.output_path, *request.output_georeference);
}

}  // namespace

Result<PreviewImage> write_export_output(const ExportOutputRequest& request, const ExportThumbnail& thumbnail,
                                           const ExportRegionRenderer& render_region, double& writer_wall_seconds) {
  const auto started = std::chrono::steady_clock::now();
  Status image = request.format == kExportFormatTiff
                     ? write_tiff_image(request.output_width, request.output_height, request.bit_depth,
                                        request.output_path, request.output_georeference, render_region, request.tiff)
                     : write_png_image(request.output_width, request.output_height, request.bit_depth,
                                       request.output_path, render_region);
  writer_wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!image) return fail(image.error());

  // The new image is in place. An own sidecar left from the previous file would give it another
  // grid's georeference when it is imported again, so a failed sidecar step removes it.
  if (Status s = write_sidecar_step(request); !s) {
    remove_stale_own_sidecar(request.output_path);
    return fail(s.error());
  }
  return finish_export_thumbnail(thumbnail);
}

}  // namespace brelmanto
