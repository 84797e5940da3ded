#pragma once
// Region rendering for exports: one rectangle of the written image, cut into tiles, each rendered
// by the viewport renderer at the tile's size with the export parameters, accumulated to the
// target sample count under a fixed random seed, read back through the display conversion and
// copied into the region. Without a paged session a region is one tile, sampled together with the
// regions the writers ask for next (viewport/region_group.h), each with exactly the pixels it gets
// alone. Progress goes to the shared status as samples finish; the cancel flag is read before every
// tile and between the chunks of samples.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/render_params.h"
#include "core/status.h"
#include "export/export_files.h"
#include "export/thumbnail.h"
#include "platform/result.h"
#include "viewport/gl_renderer.h"
#include "viewport/output_tiles.h"

namespace brelmanto {

struct PagedExportSession;

// The wall times of one export run; the field names are the keys of the run's performance report.
struct ExportTimings {
  std::string session_id;
  std::string outcome = "preparation_failed";
  std::chrono::steady_clock::time_point started{};
  nlohmann::json parameters;  // the export's parameter copy, or null
  double preparation_wall_seconds = 0.0;
  double render_callbacks_wall_seconds = 0.0;
  double output_readback_wall_seconds = 0.0;
  double thumbnail_wall_seconds = 0.0;
  double writer_including_callbacks_wall_seconds = 0.0;
};

// Pixels the regions rendered together add up to at most: the writers' 1024 x 128 blocks give a
// group of eight, 256 of the software rasteriser's 64 x 64 tiles.
inline constexpr std::uint64_t kRegionGroupPixels = std::uint64_t{1} << 20;

// A region rendered together with an earlier one, kept until the writer asks for it.
struct RenderedRegion {
  ExportBlock block;
  std::vector<std::uint8_t> pixels;
};

// The generic cancellation text of tile and sample checks; the export job replaces it with the
// format's own text.
inline constexpr const char* kExportCancelled = "已取消导出";

// What every region of one export shares. All references point at objects of the export job or of
// the image writer.
struct RegionRenderContext {
  const std::atomic<bool>& cancel;
  std::string cancel_message;  // "已取消 PNG 导出" or "已取消 TIFF 导出"
  GlRenderer& renderer;
  const RenderParams& params;  // the job's parameter copy (unpadded width and height)
  std::uint32_t output_width = 0;  // the written (padded) image
  std::uint32_t output_height = 0;
  std::uint64_t work_done = 0;   // pixel-samples rendered so far
  std::uint64_t work_total = 0;  // max(samples, 1) x output width x output height
  SharedStatus& status;
  ExportTimings& timings;
  ExportThumbnail& thumbnail;
  // The export's paged session at the source's precision, or null (the export job owns it).
  PagedExportSession* paged = nullptr;
  // Without a paged session, a region is rendered together with the regions the writers ask for next,
  // as many as `group_pixels` allows (one alone when it is smaller than the region); those wait here,
  // in the writers' order.
  std::uint64_t group_pixels = kRegionGroupPixels;
  std::deque<RenderedRegion> ahead{};
};

// Tile size of a region: the whole region without a paged session; with one, the largest work
// block of the paged integrator (512 x 128), or 256 x 64 for paths of 16 bounces and more.
std::pair<std::uint32_t, std::uint32_t> export_tile_size(std::uint32_t region_width, std::uint32_t region_height,
                                                         bool paged, std::uint32_t max_bounces);

// The published progress after `done` of `total` pixel-samples: (exportWorkProgress,
// exportProgress). The render thread alone sets 100 after a successful export, so the second stays
// at most 99; with a paged session its first 5 percent belong to the preparation.
std::pair<double, std::uint32_t> export_progress(std::uint64_t done, std::uint64_t total, bool paged);

// Renders the region (x0, y0, w, h) of the written image: w x h RGBA pixels, rows top first, 4 bytes
// per pixel at 8 bits and 8 (little-endian samples) at 16 bits. Also feeds the export thumbnail.
Result<std::vector<std::uint8_t>> render_export_region(RegionRenderContext& context, std::uint32_t x0,
                                                       std::uint32_t y0, std::uint32_t w, std::uint32_t h);

// The stretch priming of a paged export: each sample through the session's work-block integrator,
// counted as the region renderer counts a tile's first sample.
PagedPrimer paged_primer(PagedExportSession& session);

}  // namespace brelmanto
