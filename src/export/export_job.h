#pragma once
// The export job: the body of one PNG or TIFF export on the render thread. It pads the output for
// the terrain's shadow margin, checks the size and the georeference of the padded grid and the
// output's sidecars, sets the renderer up for tiled output, primes the stretch, has the image
// writer pull the image region by region and returns the export thumbnail.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/render_params.h"
#include "core/render_requests.h"
#include "core/status.h"
#include "core/validation.h"
#include "export/export_writer.h"
#include "export/region_render.h"
#include "import/georef.h"
#include "import/raster.h"
#include "integrator/paged_session.h"
#include "platform/result.h"
#include "viewport/gl_renderer.h"
#include "viewport/render_loop.h"

namespace brelmanto {

// The generic cancellation text becomes the format's own; every other message passes unchanged.
std::string map_export_error(std::string_view cancel_message, std::string message);

// The format's cancellation text.
std::string_view export_cancel_message(std::uint8_t format);

// The job's record for the image writer.
struct ExportContext {
  const RenderParams& params;  // the job's copy; width and height unpadded
  GlRenderer& renderer;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint32_t pad_x = 0;
  std::uint32_t pad_y = 0;
  const std::atomic<bool>& cancel;
  std::string cancel_message;
  SharedStatus& status;
  ExportTimings& timings;
  std::uint8_t format = kExportFormatPng;
  std::filesystem::path output_path;
  const GeoReference* output_georeference = nullptr;
  TiffWriteOptions tiff;
  PagedExportSession* paged = nullptr;  // the export's paged session, when it has one
};

// Sets the renderer up for the export's framing, creates the thumbnail, primes the stretch and
// writes the image and its sidecar; the thumbnail once everything is in place.
Result<PreviewImage> write_export_image(ExportContext& context);

struct ExportJobOptions {
  TiffWriteOptions tiff;
  // Receives the run's timings (for the performance report and tests).
  ExportTimings* timings_out = nullptr;
};

// One export: the thumbnail of the written image or one message text. `format` is
// kExportFormatPng or kExportFormatTiff.
Result<PreviewImage> run_export_job(GlRenderer& renderer, const ElevationSource& source, const RenderParams& params,
                                    const std::filesystem::path& output_path, SharedStatus& status,
                                    const std::atomic<bool>& cancel, std::uint8_t format,
                                    const ExportJobOptions& options = {});

// run_export_job as the render thread's export step.
ExportJob render_thread_export_job();

}  // namespace brelmanto
