/*
 * Takes one export from parameters to written image, thumbnail and timing report. run_export_job
 * works on its own copy of the parameters, checks size, georeference and sidecars, opens a paged
 * session if the terrain scale needs one, then lends its locals to write_export_image through an
 * ExportContext. That function frames the renderer and gives the image writer a callback that
 * renders one region per call. Failures travel as message text; the kExportCancelled marker
 * becomes the format's own wording at the end. Timings and session outlive the run, so both
 * reports can be written after a failure too.
 */
#include "export/export_job.h"
#include "import/source_files.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "export/export_report.h"
#include "export/native_report.h"
#include "import/georef_services.h"
#include "import/georef_sidecar.h"
#include "import/georef_wkt.h"
#include "integrator/paged_session_open.h"
#include "viewport/output_tiles.h"
#include "viewport/sample_job.h"

namespace brelmanto {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Either form is enough: geokeys that carry a coordinate system, or WKT text that is_wkt_crs
// accepts. The text is read only after its presence test.
bool names_crs(const GeoReference& geo) {
  return geokeys_have_crs(geo) || (geo.wkt && is_wkt_crs(*geo.wkt));
}

std::string new_session_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A system clock set before 1970 gives a negative count, which would turn into a huge number
  // when made unsigned; it becomes 0 instead.
  const std::uint64_t unix_nanos = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
  return std::to_string(static_cast<std::uint32_t>(::getpid())) + "-" + std::to_string(unix_nanos);
}

nlohmann::json parameters_json(const RenderParams& params) {
  // Parameters that cannot be serialized appear as null in the timings, so a reporting problem
  // does not stop the export.
  try {
    return serialize_render_params(params);
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

}  // namespace

std::string map_export_error(std::string_view cancel_message, std::string message) {
  // The whole text has to equal the marker. A marker wrapped in other words would pass through as
  // an ordinary message.
  if (message == kExportCancelled) return std::string(cancel_message);
  return message;
}

std::string_view export_cancel_message(std::uint8_t format) {
  return format == kExportFormatTiff ? "已取消 TIFF 导出" : "已取消 PNG 导出";
}

Result<PreviewImage> write_export_image(ExportContext& c) {
  GlRenderer& r = c.renderer;
  const RenderParams& p = c.params;

  // Framing: the orthographic window over the whole source, or whole camera frames cut into tiles.
  if (p.exportOrthographic) {
    r.camera_tile.reset();
    reset_accumulation(r);
    if (p.width == 0 || p.height == 0) return fail("正射源网格无效");
    // With pads 12 and 8 and a 400 by 300 grid the window is x 12, y 8, width 400, height 300: the
    // margin moves the origin but does not enlarge the window.
    const SourceWindow window{static_cast<double>(c.pad_x), static_cast<double>(c.pad_y),
                              static_cast<double>(p.width), static_cast<double>(p.height)};
    // An equal window stays in place. A changed one is followed by a second reset, so accumulation
    // starts again under the new framing.
    if (!r.ortho_window || r.ortho_window->x != window.x || r.ortho_window->y != window.y ||
        r.ortho_window->width != window.width || r.ortho_window->height != window.height) {
      r.ortho_window = window;
      reset_accumulation(r);
    }
  } else if (Status s = begin_tile(r, TileRequest{}); !s) {
    return fail(s.error());
  }

  // Pixel-samples of the whole export; saturates rather than wraps for any sample count.
  const std::uint64_t pixels = std::uint64_t{c.output_width} * c.output_height;
  const std::uint64_t samples = std::max<std::uint32_t>(p.samples, 1);
  // Dividing first detects the overflow without causing it, and samples is at least 1 here, so the
  // division is valid. 4000 by 3000 pixels at 64 samples give 768,000,000.
  const std::uint64_t work_total = pixels > UINT64_MAX / samples ? UINT64_MAX : pixels * samples;

  auto thumbnail = new_export_thumbnail(c.output_width, c.output_height);
  if (!thumbnail) return fail(thumbnail.error());

  // The primer is held in this local so that the pointer passed to prime_export_stretch stays
  // valid for the call; without a paged session that pointer is null.
  const std::optional<PagedPrimer> primer =
      c.paged != nullptr ? std::optional<PagedPrimer>(paged_primer(*c.paged)) : std::nullopt;
  if (Status s = prime_export_stretch(r, p, c.output_width, c.output_height, p.exportOrthographic, c.cancel,
                                      c.cancel_message, primer ? &*primer : nullptr);
      !s) {
    return fail(s.error());
  }

  RegionRenderContext region{c.cancel,   c.cancel_message, r,        p,        c.output_width, c.output_height,
                             0,          work_total,       c.status, c.timings, *thumbnail};
  region.paged = c.paged;
  ExportOutputRequest request;
  request.output_width = c.output_width;
  request.output_height = c.output_height;
  request.bit_depth = p.outputBitDepth;
  request.format = c.format;
  request.output_path = c.output_path;
  request.output_georeference = c.output_georeference;
  request.tiff = c.tiff;
  // Captures region by reference, so the callback must not be kept after this function returns.
  // One region context serves all calls and carries its state from one to the next.
  const ExportRegionRenderer render = [&region](std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
                                                std::uint32_t h) { return render_export_region(region, x0, y0, w, h); };
  return write_export_output(request, *thumbnail, render, c.timings.writer_including_callbacks_wall_seconds);
}

Result<PreviewImage> run_export_job(GlRenderer& renderer, const ElevationSource& source, const RenderParams& params,
                                    const std::filesystem::path& output_path, SharedStatus& status,
                                    const std::atomic<bool>& cancel, std::uint8_t format,
                                    const ExportJobOptions& options) {
  const std::string cancel_message(export_cancel_message(format));
  if (cancel.load()) return fail(cancel_message);

  RenderParams copy = params;
  copy.grid = false;
  if (copy.exportOrthographic) copy.projection = "orthographic";

  auto padded = shadow_padding(copy);
  if (!padded) return fail(padded.error());
  // The limit applies to the padded size, so a grid that fits by itself can still be refused once
  // its margin is added.
  if (padded->output_width > kMaxExportSide || padded->output_height > kMaxExportSide) {
    return fail("输出尺寸超出范围");
  }

  std::optional<GeoReference> output_georeference;
  if (copy.exportOrthographic && copy.exportGeoreference) {
    // A georeferenced export needs a source file, a georeference and a named coordinate system; if
    // one is missing the job fails rather than writing an image without it.
    if (!source.path || !source.georeference || !names_crs(*source.georeference)) return fail("源图像没有坐标系");
    auto geo = padded_output_transform(*source.georeference, source.source_width, source.source_height, copy.width,
                                       copy.height, padded->pad_x, padded->pad_y);
    if (!geo) return fail(geo.error());
    output_georeference = std::move(*geo);
  }

  // Checked before the session is opened and anything is rendered, so a refusal costs little time.
  if (Status s = check_output_sidecars(output_path, output_georeference.has_value()); !s) return fail(s.error());

  ExportTimings timings;
  timings.session_id = new_session_id();
  timings.started = Clock::now();
  timings.parameters = parameters_json(copy);

  // Declared outside run because the report and the teardown below still need the session after
  // run has returned, also with a failure.
  std::unique_ptr<PagedExportSession> session;
  bool prepared = false;
  // A paged export reads the source file again: its failures say so when the file has changed.
  auto reread_failure = [&](std::string message) {
    // The cancellation marker must stay unaltered, or map_export_error would no longer recognize
    // it.
    return message == kExportCancelled ? message : explain_source_reread_failure(source, std::move(message));
  };
  auto run = [&]() -> Result<PreviewImage> {
    if (cancel.load()) return fail(kExportCancelled);
    // The built-in terrain has no file to page from and always renders from the resident grid.
    if (source.path) {
      // Zero stands for the preview scale and opens no session; source, half and quarter give 1, 2
      // and 4. An unknown word ends the run.
      std::uint32_t level_factor = 0;
      if (copy.exportTerrainScale == "source") {
        level_factor = 1;
      } else if (copy.exportTerrainScale == "half") {
        level_factor = 2;
      } else if (copy.exportTerrainScale == "quarter") {
        level_factor = 4;
      } else if (copy.exportTerrainScale != "preview") {
        return fail("无效的导出地形精度");
      }
      if (level_factor != 0) {
        std::uint32_t last_published = 0;
        PreparationProgress progress{cancel, last_published, status};
        auto opened = create_paged_session(renderer, source, copy, level_factor, copy.exportOrthographic, cancel,
                                           progress);
        if (!opened) return fail(reread_failure(opened.error()));
        session = std::move(*opened);
      }
    }
    timings.preparation_wall_seconds = seconds_since(timings.started);
    prepared = true;

    ExportContext context{copy,
                          renderer,
                          padded->output_width,
                          padded->output_height,
                          padded->pad_x,
                          padded->pad_y,
                          cancel,
                          cancel_message,
                          status,
                          timings,
                          format,
                          output_path,
                          output_georeference ? &*output_georeference : nullptr,
                          options.tiff,
                          session.get()};
    auto written = write_export_image(context);
    // Without a session nothing was read again during rendering, so the message stays as it is.
    if (!written && session) written = fail(reread_failure(written.error()));
    timings.outcome = written ? std::string("completed") : map_export_error(cancel_message, written.error());
    return written;
  };

  Result<PreviewImage> result = run();
  // A preparation that failed took its time too: the report shows it up to the failure.
  if (!prepared) timings.preparation_wall_seconds = seconds_since(timings.started);
  // The native report has to be stored first: finish_export_report takes the session over, prints
  // that report as part of its own and then destroys the session.
  if (session) {
    session->native_report = build_native_performance_report(timings);
    finish_export_report(renderer, std::move(session));
  }
  if (options.timings_out != nullptr) *options.timings_out = timings;
  write_native_performance_report(timings);
  if (!result) return fail(map_export_error(cancel_message, result.error()));
  return result;
}

ExportJob render_thread_export_job() {
  return [](GlRenderer& renderer, const ElevationSource& source, const RenderParams& params,
            const std::filesystem::path& path, SharedStatus& status, std::atomic<bool>& cancel,
            ExportWriter writer) {
    return run_export_job(renderer, source, params, path, status, cancel,
                          writer == ExportWriter::GeoTiff ? kExportFormatTiff : kExportFormatPng);
  };
}

}  // namespace brelmanto
