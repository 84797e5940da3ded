/*
 * Reopens the imported file, confirms it still matches the import, and turns it into a paged
 * session with its GPU objects. Control runs from the source checks through the size limits and
 * the bounds to the GPU build, and only a successful build changes the renderer's description of
 * its source. The bounds pass through a single slot in the renderer: they are taken out before use
 * and put back after the GPU build, so a later export with an equal key can skip the scan.
 */
#include "integrator/paged_session_open.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include <epoxy/gl.h>

#include "core/status.h"
#include "diagnostics/gpu_stage_timers.h"
#include "import/georef.h"
#include "import/georef_services.h"
#include "import/georef_sidecar.h"
#include "import/source_files.h"
#include "paging/source_grid.h"
#include "import/tiff_stream.h"
#include "integrator/page_budget.h"
#include "integrator/paged_gpu.h"
#include "integrator/paged_shader.h"
#include "integrator/paged_switches.h"
#include "platform/os_error.h"
#include "viewport/display.h"
#include "viewport/gl_renderer.h"
#include "viewport/sample_job.h"

namespace brelmanto {

namespace {

constexpr const char* kCancelled = "已取消导出";
constexpr const char* kSizeChanged = "源文件尺寸已改变，请重新导入";
constexpr const char* kGeoreferenceChanged = "源文件地理参考已改变，请重新导入";
constexpr const char* kSingleBandOnly = "源分页目前仅支持单波段 DEM TIFF";
constexpr const char* kRangeMissing = "源高程范围缺失，请重新导入";
constexpr std::uint16_t kTagBitsPerSample = 258;
constexpr std::uint16_t kTagSamplesPerPixel = 277;
constexpr std::uint16_t kTagSampleFormat = 339;
// A 32-bit float holds every whole number exactly up to 2^24. Session creation refuses this count
// and anything above it.
constexpr std::uint64_t kMaxPageCount = std::uint64_t{1} << 24;
constexpr std::uint32_t kRayStateLayers = 19;
constexpr std::uint32_t kReplayStateLayers = 7;

// Compares representations instead of values: a NaN equals the same NaN, which == would deny, and
// 0.0 differs from -0.0. With ==, a NaN no-data value would keep cached bounds from ever matching.
template <typename T>
bool same_bits(T a, T b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// An absent georeference becomes JSON null, so two absent ones compare equal and an absent one
// differs from a present one.
nlohmann::json georeference_value(const std::optional<GeoReference>& geo) {
  return geo ? georeference_json(*geo) : nlohmann::json(nullptr);
}

Status check_georeference(const std::optional<GeoReference>& now, const ElevationSource& source) {
  // The JSON library reports errors by throwing; catching here keeps them in the Status path that
  // callers check.
  try {
    if (georeference_value(now) != georeference_value(source.georeference)) return fail(kGeoreferenceChanged);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return {};
}

GLint gl_integer(GLenum name) {
  // A failed query leaves the variable untouched, so the result is then 0 and the limit checks
  // refuse the export.
  GLint value = 0;
  glGetIntegerv(name, &value);
  return value;
}

// Needs the GL context current. The delete calls ignore the name 0, so a list may contain it.
void delete_gl_names(const PagedGlNames& names) {
  for (GLuint t : names.textures) glDeleteTextures(1, &t);
  for (GLuint p : names.programs) glDeleteProgram(p);
  for (GLuint f : names.framebuffers) glDeleteFramebuffers(1, &f);
}

// Moves a scan result out of the source, or gives the scan's own message when it was not built.
template <typename T, typename Copy>
Result<std::vector<T>> take_scan_layer(std::optional<std::vector<T>>& held, Copy copy, const PagedSource& source) {
  if (!held) return copy(source);
  std::vector<T> out = std::move(*held);
  // A moved-from optional still counts as holding a value. Without the reset, the source would
  // seem to have a layer whose contents are gone.
  held.reset();
  return out;
}

// The TIFF half of the source checks (the file is closed again before the paged open).
Result<std::pair<double, double>> check_tiff(const std::filesystem::path& path, const ElevationSource& source,
                                             bool& needs_scan) {
  auto opened = TiffFile::open(path);
  if (!opened) return fail(opened.error());
  const TiffFile& tiff = *opened;
  if (tiff.width() != source.source_width || tiff.height() != source.source_height) return fail(kSizeChanged);
  auto geo = read_geotiff_georeference(tiff, path);
  if (!geo) return fail(geo.error());
  if (Status s = check_georeference(*geo, source); !s) return fail(s.error());
  auto colour = tiff.colour_type();
  if (!colour) return fail(colour.error());
  if (*colour != TiffColourType::kGrey) return fail(kSingleBandOnly);
  // A tag that cannot be read passes, in line with the TIFF default of one sample per pixel.
  if (auto samples = tiff.read_u32(kTagSamplesPerPixel); samples && *samples != 1) return fail(kSingleBandOnly);
  bool unsigned_samples = true;
  // Samples count as unsigned when the tag is absent or empty, or when its first value is 1, the
  // TIFF code for unsigned integers.
  if (auto format = tiff.read_u32s(kTagSampleFormat)) {
    const auto first = first_tag_value(std::move(*format));
    unsigned_samples = !first || *first == 1;
  }
  // A range known from the import wins, so bit depth and sample format matter only without one.
  if (source.elevation_range) return *source.elevation_range;
  std::uint32_t bits = 1;  // the TIFF default when the tag is absent
  if (auto b = tiff.read_u16s(kTagBitsPerSample); b && !b->empty()) bits = (*b)[0];
  auto mapped = tiff_range_from_window(bits, unsigned_samples, source.value_window);
  if (!mapped) return fail(mapped.error());
  // The outer dereference opens the Result, the inner one the optional; an empty optional means a
  // scan must find the range.
  if (*mapped) return **mapped;
  needs_scan = true;
  // A placeholder that lets the paged open proceed; the caller overwrites it with the scanned
  // extremes.
  return std::pair{0.0, 1.0};
}

}  // namespace

bool bounds_keys_equal(const SourceBoundsKey& a, const SourceBoundsKey& b) {
  // Presence is compared first, so the next line may dereference both values once it has tested
  // one.
  if (a.no_data.has_value() != b.no_data.has_value()) return false;
  if (a.no_data && !same_bits(*a.no_data, *b.no_data)) return false;
  return a.path.native() == b.path.native() && a.last_write == b.last_write && a.file_size == b.file_size &&
         a.source_width == b.source_width && a.source_height == b.source_height &&
         same_bits(a.range_min, b.range_min) && same_bits(a.range_max, b.range_max) &&
         a.level_factor == b.level_factor && same_bits(a.height_curve, b.height_curve);
}

// Call this only once the source's range is settled: the key copies it, and a placeholder range
// would describe the wrong bounds.
Result<SourceBoundsKey> make_bounds_key(const PagedSource& source, const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return fail(last_os_error_text());
  SourceBoundsKey key;
  key.no_data = source.no_data;
  key.path = path;
  // Seconds are widened to 64 bits before scaling to nanoseconds: 2 s and 5 ns give 2000000005.
  key.last_write = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  key.file_size = static_cast<std::uint64_t>(info.st_size);
  key.source_width = source.width;
  key.source_height = source.height;
  key.range_min = source.range_min;
  key.range_max = source.range_max;
  key.level_factor = source.level_factor;
  key.height_curve = source.height_curve;
  return key;
}

// Layers the cache holds beyond those requested do not prevent reuse; only a requested layer that
// is absent does. The null test must come first because the later terms dereference the pointer.
bool can_reuse_bounds(const CachedSourceBounds* cached, const SourceBoundsKey& key, bool tight_on,
                      bool visibility_on, bool contours_on) {
  return cached != nullptr && bounds_keys_equal(cached->key, key) && (!tight_on || cached->tight) &&
         (!visibility_on || cached->visibility) && (!contours_on || cached->contour);
}

std::shared_ptr<CachedSourceBounds> take_cached_bounds(GlRenderer& gl) {
  // The cast is unchecked, so `paged_source` must be null or hold a CachedSourceBounds. The
  // exchange empties the slot in the same step.
  return std::static_pointer_cast<CachedSourceBounds>(std::exchange(gl.paged_source, nullptr));
}

void put_cached_bounds(GlRenderer& gl, std::shared_ptr<CachedSourceBounds> bounds) {
  gl.paged_source = std::move(bounds);
}

std::uint64_t paged_page_count(std::uint32_t level_width, std::uint32_t level_height) {
  // Widening one factor first makes the product 64-bit, so a huge level cannot wrap round to a
  // small count and pass the limit.
  return std::uint64_t{pages_across(level_width)} * pages_down(level_height);
}

Result<std::optional<std::pair<double, double>>> tiff_range_from_window(std::uint32_t bits, bool unsigned_samples,
                                                                       std::pair<float, float> window) {
  // Tested before the bit depth, so a signed 32-bit source fails instead of being sent to the
  // scan.
  if (!unsigned_samples) return fail(kRangeMissing);
  if (bits == 32) return std::optional<std::pair<double, double>>();
  if (bits != 8 && bits != 16) return fail(kRangeMissing);
  const double scale = bits == 8 ? 255.0 : 65535.0;
  // Rounding removes the error of the float window: with 8 bits, a window of (0.2, 0.8) maps to 51
  // and 204.
  const double low = std::round(static_cast<double>(window.first) * scale);
  const double high = std::round(static_cast<double>(window.second) * scale);
  for (double v : {low, high}) {
    if (!std::isfinite(v) || v < 0.0 || v > scale) return fail("源高程范围无效");
  }
  return std::optional{std::pair{low, high}};
}

Result<PagedSource> open_session_source(const ElevationSource& source, const RenderParams& params,
                                        std::uint32_t level_factor, bool geo, const std::atomic<bool>& cancel) {
  if (cancel.load()) return fail(kCancelled);
  if (!source.path) return fail("源精度导出缺少原始文件");
  const std::filesystem::path& path = *source.path;
  const float exponent = height_curve_exponent(params);
  if (cancel.load()) return fail(kCancelled);

  PagedSource paged;
  if (is_tiff_path(path)) {
    bool needs_scan = false;
    auto range = check_tiff(path, source, needs_scan);
    if (!range) return fail(range.error());
    auto opened = open_paged_source(path, *range, level_factor, exponent, geo ? 1 : 0, kSessionChunkBudget);
    if (!opened) return fail(opened.error());
    paged = std::move(*opened);
    if (needs_scan) {
      // The extremes start inverted, so the first valid sample replaces both. If `lowest` is still
      // infinite afterwards, no sample was valid.
      ElevationRangeScan scan{paged.no_data, cancel, std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
      if (Status s = scan_elevation_range(paged, scan); !s) return fail(s.error());
      if (!std::isfinite(scan.lowest)) return fail("TIFF 不含有效高程样本");
      paged.range_min = scan.lowest;
      paged.range_max = scan.highest;
    }
  } else {
    // Other image types have no raw range to recover, so the value window itself serves as the
    // range.
    const std::pair<double, double> window{source.value_window.first, source.value_window.second};
    auto opened = open_paged_source(path, window, level_factor, exponent, geo ? 1 : 0, kSessionChunkBudget);
    if (!opened) return fail(opened.error());
    paged = std::move(*opened);
    if (paged.width != source.source_width || paged.height != source.source_height) return fail(kSizeChanged);
    auto sidecar = read_sidecar_georeference(path);
    if (!sidecar) return fail(sidecar.error());
    if (Status s = check_georeference(*sidecar, source); !s) return fail(s.error());
  }
  // The TIFF was closed after its checks and opened again for paging, so the size is compared once
  // more on the source that will be used.
  if (paged.width != source.source_width || paged.height != source.source_height) return fail(kSizeChanged);
  return paged;
}

void describe_paged_source(GlRenderer& gl, const ElevationSource& imported, const PagedSource& paged) {
  if (imported.elevation_range) {
    const auto [min, max] = *imported.elevation_range;
    // The pair is base and span, not minimum and maximum: a range of 120 to 870 is stored as (120,
    // 750). A reversed range gets span 0.
    gl.elevation = std::pair{min, std::max(max - min, 0.0)};
  } else {
    const auto [low, high] = imported.value_window;
    gl.elevation = std::pair{100.0 * low, 100.0 * (static_cast<double>(high) - low)};
  }
  gl.source_width = paged.width;
  gl.source_height = paged.height;
  gl.grid_width = paged.level_width;
  gl.grid_height = paged.level_height;
  gl.height_unit = 0.2f * static_cast<float>(std::max(paged.level_width, paged.level_height));
  gl.height_texture_size = paged.padded_size;
  // Finds the smallest exponent whose power of two reaches the padded size: 4096 gives 12 and 5000
  // gives 13. The 64-bit shift avoids overflow for large sizes.
  std::uint32_t top = 0;
  while ((std::uint64_t{1} << top) < paged.padded_size) ++top;
  gl.height_top_level = top;
  gl.paged_height = true;
  gl.contour_source_valid = false;
}

Result<std::unique_ptr<PagedExportSession>> create_paged_session(GlRenderer& gl, const ElevationSource& source,
                                                                 const RenderParams& params,
                                                                 std::uint32_t level_factor, bool geo,
                                                                 const std::atomic<bool>& cancel,
                                                                 PreparationProgress& progress) {
  // Taken before the file is opened, so time measured from it includes the source checks and any
  // range scan.
  const auto session_start = std::chrono::steady_clock::now();
  auto opened = open_session_source(source, params, level_factor, geo, cancel);
  if (!opened) return fail(opened.error());
  PagedSource paged = std::move(*opened);
  const std::filesystem::path& path = *source.path;

  const std::uint64_t page_count = paged_page_count(paged.level_width, paged.level_height);
  if (page_count >= kMaxPageCount) return fail("源分页数量超出精确寻址范围");
  // Level 5 has 1/32 of the padded side. With a texture limit of 16384, a padded size of 524288
  // still fits. A negative limit is raised to 0 before the unsigned cast.
  if (paged.padded_size / 32 > static_cast<std::uint64_t>(std::max(gl_integer(GL_MAX_TEXTURE_SIZE), 0))) {
    return fail("源高程层级超过当前 GPU 上限，请选择较低精度");
  }
  auto key = make_bounds_key(paged, path);
  if (!key) return fail(key.error());
  // Both fields must be set before the bounds scan, which receives `paged`; the reuse test also
  // reads `contour_wanted`.
  paged.level_grid_budget = cpu_decode_budget();
  paged.contour_wanted = params.contourEnabled;

  // Read before the cache is taken, so an invalid switch ends the export with the cached bounds
  // still in place.
  auto switches = read_paged_switches(geo, params.surface, paged.padded_size);
  if (!switches) return fail(switches.error());

  // Source bounds: the last export's when they fit, else a new scan. From here on the renderer's
  // cache is empty until the bounds are put back after GPU preparation.
  std::shared_ptr<CachedSourceBounds> bounds = take_cached_bounds(gl);
  const bool tight_on = read_on_switch("TIGHT_BOUNDS");
  const bool visibility_on = read_on_switch("VISIBILITY_PROBE");
  if (can_reuse_bounds(bounds.get(), *key, tight_on, visibility_on, paged.contour_wanted)) {
    // Reuse skips the scan that would otherwise supply these two, so the source takes them from
    // the cache, and preparation is marked done for the progress display.
    paged.level_grid = bounds->level_grid;
    paged.contour_heights = bounds->contour;
    mark_export_prepared(progress.last_published, progress.status);
  } else {
    // Drops this reference to the old bounds before scanning, so they need not share memory with
    // the new ones.
    bounds.reset();
    auto coarse = build_source_bounds(paged, progress);
    if (!coarse) return fail(coarse.error());
    auto built = std::make_shared<CachedSourceBounds>();
    built->key = std::move(*key);
    built->coarse = std::move(*coarse);
    if (tight_on) {
      auto tight = take_scan_layer(paged.tight_levels, tight_hierarchy, paged);
      if (!tight) return fail(tight.error());
      built->tight = std::move(*tight);
    }
    if (visibility_on) {
      auto visibility = take_scan_layer(paged.visibility_levels, visibility_coarse_layer, paged);
      if (!visibility) return fail(visibility.error());
      built->visibility = std::move(*visibility);
    }
    // These are shared pointers, so the cache and the session refer to the same grid and heights
    // without copying them.
    built->level_grid = paged.level_grid;
    built->contour = paged.contour_heights;
    bounds = std::move(built);
  }

  const bool replay = replay_integrator_requested();
  switches->raystate_integrator = !replay;
  const std::uint32_t state_layers = replay ? kReplayStateLayers : kRayStateLayers;
  std::uint32_t replay_layers = 1;
  if (replay) {
    auto layers = paged_bounce_layers(params.maxBounces);
    if (!layers) return fail(layers.error());
    replay_layers = *layers;
  }
  // Testing the larger count covers both arrays at once: 7 state layers with 12 replay layers need
  // a limit of at least 12.
  if (std::max(state_layers, replay_layers) >
      static_cast<std::uint32_t>(std::max(gl_integer(GL_MAX_ARRAY_TEXTURE_LAYERS), 0))) {
    return fail("当前 GPU 的光线查询存储层数不足");
  }

  PagedGlNames names;
  GpuStageTimers timers = init_gpu_timers(gl);
  // The context holds references and pointers to `names`, `timers` and the bounds, so all three
  // must stay alive until the build returns.
  PagedGpuContext context{gl,
                          params,
                          bounds->coarse,
                          tight_on && bounds->tight ? &*bounds->tight : nullptr,
                          visibility_on && bounds->visibility ? &*bounds->visibility : nullptr,
                          names,
                          timers,
                          static_cast<std::uint32_t>(page_count),
                          level_factor,
                          state_layers,
                          replay_layers,
                          path,
                          session_start};
  auto session = build_paged_gpu_source(std::move(paged), *switches, context);
  // Done before the result is examined, so a failed GPU build still leaves the bounds for the next
  // attempt.
  put_cached_bounds(gl, std::move(bounds));
  if (!session) {
    // On failure the timers are still here, not in a session, so their queries are drained before
    // the recorded names are deleted.
    drain_gpu_queries(timers, gl);
    delete_gl_names(names);
    return fail(session.error());
  }
  // `paged` has been moved from by now, so the description reads the source inside the session.
  describe_paged_source(gl, source, (*session)->source);
  // Contour lines come from the heights this export renders, never from the resident grid's.
  if (const ContourHeights* contour = (*session)->source.contour_heights.get(); contour && params.contourEnabled) {
    upload_contour_source(gl, contour->heights, contour->width, contour->width, contour->height);
  }
  // Samples accumulated so far belong to the previously described source and must not mix with the
  // new one's.
  reset_accumulation(gl);
  return std::move(*session);
}

}  // namespace brelmanto
