#pragma once
// A source file reopened for paged reading at full precision during an export at the source's
// precision: the level grid it is sampled at (the source reduced by 1, 2 or 4), the value range
// that maps onto heights, the height-curve remap and, for a TIFF, the open file with its stream
// layout and decoded-chunk cache. Pages of 512 x 512 level samples with a 64-sample apron are built
// from it.
//
// Level coordinates: level column X counts from the first source column, level row Y from the last
// source row upwards (level row Y is built from source rows starting at
// (level_height - 1 - Y) x level_factor). Page (px, py) starts at level sample
// (px x 512 - 64, py x 512 - 64).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "import/tiff_cache.h"
#include "platform/result.h"

namespace brelmanto {

inline constexpr std::uint32_t kPageCore = 512;
inline constexpr std::uint32_t kPageApron = 64;
inline constexpr std::uint32_t kPageSide = kPageCore + 2 * kPageApron;  // 640
inline constexpr std::uint32_t kPageLevelCount = 5;                     // 640, 320, 160, 80, 40
inline constexpr std::uint32_t kMaxWholeImageSide = 81200;
inline constexpr std::uint64_t kSessionChunkBudget = 0x20000000;  // 512 MiB, the export session's source
inline constexpr std::uint64_t kWorkerChunkBudget = 0x2000000;    // 32 MiB, the page worker's source

// Smallest valid height, and the span above it: valid heights lie in kHeightFloor..1.
inline constexpr float kHeightFloor = 1e-6f;
inline constexpr float kHeightSpan = 0.999999f;

// One square level of a page or pyramid; a texel of level L covers 2^L level samples per axis.
struct PageLevel {
  std::vector<float> samples;  // side x side, row-major
  std::uint32_t level = 0;
  std::uint32_t side = 0;
};

// The heights contour lines are drawn from: the level reduced to at most kContourSide samples per
// side (never enlarged), each cell the mean of its valid level cells' heights before the height
// curve (0 where none is valid), rows bottom first like the level.
inline constexpr std::uint32_t kContourSide = 2048;
struct ContourHeights {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> heights;  // width x height
};

// (min, max) pairs of heights per texel.
struct VisibilityLevel {
  std::vector<std::pair<float, float>> samples;  // side x side, row-major
  std::uint32_t level = 0;
  std::uint32_t side = 0;
};

// The whole level's heights in page units, level_width x level_height, rows in source order. Its
// memory is taken without being cleared: whoever makes one sets every value, and the bound scan does
// so on all cores, so that a grid of a gigabyte is not first touched page by page on one thread.
class LevelGrid {
 public:
  explicit LevelGrid(std::size_t size) : values_(new float[size]), size_(size) {}
  std::size_t size() const { return size_; }
  float* data() { return values_.get(); }
  const float* data() const { return values_.get(); }
  std::span<const float> values() const { return {values_.get(), size_}; }
  bool operator==(const LevelGrid& other) const { return std::ranges::equal(values(), other.values()); }

 private:
  std::unique_ptr<float[]> values_;
  std::size_t size_;
};

// JPEG, PNG or Esri ASCII grid: decoded from its start on every window read and scan.
struct WholeImageFile {
  std::filesystem::path file_path;
};

using SourceFile = std::variant<WholeImageFile, TiffSourceState>;

struct PagedSource {
  std::optional<double> no_data;  // TIFF only
  double range_min = 0.0;
  double range_max = 0.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool whole_image = false;  // single-precision clamped normalisation
  SourceFile source_file;
  std::optional<std::vector<PageLevel>> tight_levels;            // set by the bound scan
  std::optional<std::vector<VisibilityLevel>> visibility_levels;  // set by the bound scan
  std::uint32_t level_width = 0;
  std::uint32_t level_height = 0;
  std::uint64_t level_grid_budget = 0;
  // Shared read-only with the page worker once the bound scan stored it.
  std::shared_ptr<const LevelGrid> level_grid;
  bool contour_wanted = false;  // the bound scan also builds the contour heights
  std::shared_ptr<const ContourHeights> contour_heights;
  std::uint32_t level_factor = 1;
  std::uint32_t padded_size = 32;
  std::uint32_t geo = 0;
  float height_curve = 1.0f;

  TiffSourceState* tiff() { return std::get_if<TiffSourceState>(&source_file); }
  const WholeImageFile* whole_image_file() const { return std::get_if<WholeImageFile>(&source_file); }
};

// Opens `path` for paging. `range` is (min, max) of the values that map onto heights; `memory_limit`
// is the TIFF chunk cache's byte budget. Nothing stays open on failure.
Result<PagedSource> open_paged_source(const std::filesystem::path& path, std::pair<double, double> range,
                                      std::uint32_t level_factor, float height_curve, std::uint32_t geo,
                                      std::uint64_t memory_limit);

// The first value of a TIFF tag's value list; none for an empty list.
std::optional<std::uint32_t> first_tag_value(std::vector<std::uint32_t> values);

// A quarter of the available physical memory, at most 2 GiB: the export session's level grid budget.
std::uint64_t default_level_grid_budget();

// ---------------------------------------------------------------------------------------------
// Pages

// Page x in the low 32 bits, page y in the high 32 bits.
using PageKey = std::uint64_t;
inline PageKey make_page_key(std::uint32_t page_x, std::uint32_t page_y) {
  return std::uint64_t{page_x} | (std::uint64_t{page_y} << 32);
}
inline std::uint32_t page_key_x(PageKey key) { return static_cast<std::uint32_t>(key); }
inline std::uint32_t page_key_y(PageKey key) { return static_cast<std::uint32_t>(key >> 32); }

struct SourcePage {
  std::vector<PageLevel> levels;  // 640, 320, 160, 80, 40
  std::int32_t origin_x = 0;      // level column of sample 0: page x x 512 - 64
  std::int32_t origin_y = 0;      // level row of row 0: page y x 512 - 64
  PageKey key = 0;
  std::vector<PageLevel> tight_levels;  // levels 1 to 4 of the tight bounds, empty as built
};

// Builds page (page_x, page_y): level 0 holds the heights of level samples
// (origin_x + c, origin_y + r), clamped to the level's edges, and levels 1 to 4 are their
// conservative maxima. Only the TIFF chunk cache of the source changes.
Result<SourcePage> build_source_page(PagedSource& source, std::uint32_t page_x, std::uint32_t page_y);

// Whether pages are copied from the level grid, not read from the file: such builds only read the
// source, so several may run at once.
bool pages_from_level_grid(const PagedSource& source);

// The next coarser level of an n x n level: output (i, j) is the maximum of 0 and the inputs of rows
// and columns 2i..2i+2, 2j..2j+2 (clamped to n - 1), NaN ignored.
std::vector<float> half_max_reduce(const std::vector<float>& values, std::uint32_t n);

// The height of one level value: 0 when invalid, else the value mapped through the range (clamped
// in single precision for whole images, unclamped in double precision for TIFFs) and the height curve.
float normalise_height(const PagedSource& source, double value);
// The same height before the height curve.
float normalise_height_before_curve(const PagedSource& source, double value);
// Heights of n level cells from the sums and counts of their valid samples: each cell's mean (none
// without a valid sample) before the curve and through it.
void normalise_level_row(const PagedSource& source, const double* sums, const std::uint32_t* counts, std::size_t n,
                         float* before_curve, float* heights);

}  // namespace brelmanto
