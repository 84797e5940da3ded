#pragma once
// Where a paged export keeps its pages. On the GPU: the page atlas, one R32F array texture layer
// (slot) per resident page with five levels 640..40, found through the page table texture (slot + 1
// per page, 0 when not resident), plus the coarse level textures. On the CPU: the brick cache of
// prepared pages within a byte budget, oldest dropped first. Render thread only.
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "paging/paged_source.h"
#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;
struct GpuStageTimers;

// The least budget of the brick cache; a session raises it to its CPU decode budget.
inline constexpr std::uint64_t kBrickCacheBudget = 536870912;  // 512 MiB
inline constexpr std::uint64_t kAtlasLayerTexels = 545600;     // 640² + 320² + 160² + 80² + 40²

// Pages across (A) and down (D) of a level of width w and height h; page id = y x A + x.
inline std::uint32_t pages_across(std::uint32_t level_width) { return (level_width + kPageCore - 1) / kPageCore; }
inline std::uint32_t pages_down(std::uint32_t level_height) { return (level_height + kPageCore - 1) / kPageCore; }

// Defines the storage of a generated texture name as the atlas of `layers` slots (at least 1).
// "源分页显存分配失败" at the first level the GL refuses; the levels defined so far stay.
Status allocate_page_atlas(GlRenderer& gl, std::uint32_t texture, std::uint32_t layers);

// A single-level R32F 2D texture with nearest filtering from width x height values; stays bound to
// the active unit. No GL error is checked.
void create_r32f_texture(GlRenderer& gl, std::uint32_t texture, std::uint32_t width, std::uint32_t height,
                         const std::vector<float>& values);

struct CoarseUploadOptions {
  bool bicubic = false;  // widen each level to its bicubic bounds before upload
  std::uint32_t level_width = 0;
  std::uint32_t level_height = 0;
  std::uint32_t geo = 0;
};

// Uploads a coarse chain (levels numbered from 5, one mip level each: mip = level - 5) into a 2D
// texture; returns the CPU seconds spent on bicubic bounds (0 with the option off).
double upload_coarse_levels(GlRenderer& gl, std::uint32_t texture, const std::vector<PageLevel>& levels,
                            const CoarseUploadOptions& options, GpuStageTimers& timers);

// Bytes of video memory currently available; 0 when the context gives no reading.
std::uint64_t free_video_memory(GlRenderer& gl);

struct BrickEntry {
  std::int32_t page = 0;
  SourcePage source_page;
};

// Prepared pages, oldest first. The same page id may be held twice.
struct BrickCache {
  std::deque<BrickEntry> entries;
  std::uint64_t budget_bytes = kBrickCacheBudget;
};

// 4 bytes per sample of the page's levels and tight levels.
std::uint64_t brick_bytes(const SourcePage& page);
// Takes the page; drops the oldest entries until it fits the budget. A page above the budget is dropped.
void insert_brick(BrickCache& cache, std::int32_t page, SourcePage source_page);
// The oldest entry of that page id, removed; none when not held.
std::optional<SourcePage> take_brick(BrickCache& cache, std::int32_t page);
// Whether an entry holds that page id.
bool has_brick(const BrickCache& cache, std::int32_t page);
std::uint64_t brick_cache_bytes(const BrickCache& cache);

}  // namespace brelmanto
