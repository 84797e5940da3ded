#pragma once
// Opening a paged export session: the source file is reopened and checked against the imported
// source, opened for paging at the export's level factor, its bounds are scanned (or taken from the
// renderer's cache of the last export's), the switches are checked, and the GPU side is built. On
// success the viewport renderer describes the paged source until the preview is restored.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/render_params.h"
#include "import/raster.h"
#include "integrator/paged_session.h"
#include "paging/paged_source.h"
#include "paging/source_bounds.h"
#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;

// What identifies the bounds of one scan: the file as it was scanned and how it was opened.
struct SourceBoundsKey {
  std::optional<double> no_data;
  std::filesystem::path path;
  std::int64_t last_write = 0;  // the file's last-write time, in its clock's ticks
  std::uint64_t file_size = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  double range_min = 0.0;
  double range_max = 0.0;
  std::uint32_t level_factor = 1;
  float height_curve = 1.0f;
};

// Every field equal bit for bit, the paths byte for byte; two absent no-data values are equal.
bool bounds_keys_equal(const SourceBoundsKey& a, const SourceBoundsKey& b);

// The key of an opened source: its no-data value, size, range, factor and curve, with the file's
// last-write time and size read through `path`; the operating system's text when that read fails.
Result<SourceBoundsKey> make_bounds_key(const PagedSource& source, const std::filesystem::path& path);

// The bounds of one scan, as the renderer keeps them between exports.
struct CachedSourceBounds {
  SourceBoundsKey key;
  std::vector<PageLevel> coarse;  // maximum pyramid from level 5
  std::optional<std::vector<PageLevel>> tight;
  std::optional<std::vector<VisibilityLevel>> visibility;
  std::shared_ptr<const LevelGrid> level_grid;        // absent when the scan built none
  std::shared_ptr<const ContourHeights> contour;         // absent when the scan built none
};

// Cached bounds serve an export when their key equals its key and they hold the tight pyramid, the
// visibility layer and the contour heights where the export asks for them.
bool can_reuse_bounds(const CachedSourceBounds* cached, const SourceBoundsKey& key, bool tight_on,
                      bool visibility_on, bool contours_on = false);

// Takes the renderer's cached bounds out (leaving none) or puts bounds back (replacing any).
std::shared_ptr<CachedSourceBounds> take_cached_bounds(GlRenderer& gl);
void put_cached_bounds(GlRenderer& gl, std::shared_ptr<CachedSourceBounds> bounds);

// Pages across times pages down of a level.
std::uint64_t paged_page_count(std::uint32_t level_width, std::uint32_t level_height);

// The source checks: reopens the file, checks its size and georeference against the imported
// source, settles the elevation range (mapping an image's value window back to raw values, or
// scanning a 32-bit integer TIFF) and opens it for paging.
Result<PagedSource> open_session_source(const ElevationSource& source, const RenderParams& params,
                                        std::uint32_t level_factor, bool geo, const std::atomic<bool>& cancel);

// The elevation range of a TIFF imported without one: `bits` per unsigned sample, the value window
// (low, high) mapped back to raw values. None for a 32-bit source, whose range comes from a scan.
Result<std::optional<std::pair<double, double>>> tiff_range_from_window(std::uint32_t bits, bool unsigned_samples,
                                                                       std::pair<float, float> window);

// Switches the renderer's source description to the paged source: elevation from the imported
// source, level size in place of the grid size, the padded size as the height-field size, the
// paged flag set, and the resident grid's contour source no longer current.
void describe_paged_source(GlRenderer& gl, const ElevationSource& imported, const PagedSource& paged);

// Opens a paged export session. Every failure leaves no session and no GL object behind.
Result<std::unique_ptr<PagedExportSession>> create_paged_session(GlRenderer& gl, const ElevationSource& source,
                                                                 const RenderParams& params,
                                                                 std::uint32_t level_factor, bool geo,
                                                                 const std::atomic<bool>& cancel,
                                                                 PreparationProgress& progress);

}  // namespace brelmanto
