#pragma once
// How many page slots a paged export's page atlas gets: a GPU budget from the driver's free-memory
// report (or a fixed fallback), capped by BRELMANTO_PAGE_CACHE_MIB, less the fixed costs of the
// enabled features, divided by what one slot costs with its companion arrays; then allocated with
// a backoff that halves the slot count until the driver accepts it. Also the CPU decode budget of
// the bound scan. Render thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;
struct PagedGlNames;
struct PagedSwitches;

// Bytes one page slot costs in each per-slot array.
inline constexpr std::uint64_t kAtlasSlotBytes = 2182400;      // R32F 640..40, five levels
inline constexpr std::uint64_t kTightMipSlotBytes = 544000;    // R32F 320..40
inline constexpr std::uint64_t kLeafBoundSlotBytes = 1638400;  // R32F 640 x 640
inline constexpr std::uint64_t kGeoMergedSlotBytes = 544000;
inline constexpr std::uint64_t kAncestorSeedSlotBytes = 6400;      // R32F 40 x 40
inline constexpr std::uint64_t kBicubicRowSlotBytes = 4243584;     // RGBA32F 514 x 516
// Fixed extras.
inline constexpr std::uint64_t kWavefrontReserveBytes = 88080384;  // 84 MiB
inline constexpr std::uint64_t kAsyncActiveQueueBytes = 786448;
// Budgets.
inline constexpr std::uint64_t kDefaultPagedBudgetBytes = 1073741824;   // 1 GiB, with a free-memory report
inline constexpr std::uint64_t kFallbackPagedBudgetBytes = 268435456;   // 256 MiB, without one

inline constexpr const char* kResidencyUnified = "unified_paged_budget";
inline constexpr const char* kResidencyBackoff = "paged_allocation_backoff";

// CPU decode budget for `available` bytes of physical memory: 2 GiB from 8 GiB up, else a quarter;
// 0 when the memory status could not be read (available = 0).
std::uint64_t cpu_decode_budget(std::uint64_t available);
// The same from the operating system's current memory status.
std::uint64_t cpu_decode_budget();

// Which per-slot arrays exist besides the atlas.
struct PageSlotFeatures {
  bool tight_bounds = false;
  bool bicubic_leaf_bounds = false;
  bool geo_merged = false;
  bool ancestor_seed = false;
  bool bicubic_row_cache = false;
};
// The per-slot arrays a session's switches enable.
PageSlotFeatures page_slot_features(const PagedSwitches& switches);
// Bytes one slot costs: the atlas plus every enabled companion array.
std::uint64_t page_slot_bytes(const PageSlotFeatures& features);

// Sum over the coarse levels n = padded/32, padded/64, ..., 1 of n² x bytes_per_texel; 0 when the
// padded size is below 32.
std::uint64_t coarse_level_bytes(std::uint32_t padded_size, std::uint64_t bytes_per_texel);

// Slot count: budget from free video memory (0: no report) and the parsed cache cap in MiB, less
// `extras`, over `per_page` (at least 1), then limited by the page count and the layer limit
// (each taken as at least 1).
std::uint64_t page_slot_count(std::uint64_t free_video_bytes, std::optional<std::uint64_t> cache_mib,
                              std::uint64_t extras, std::uint64_t per_page, std::uint64_t page_count,
                              std::uint64_t layer_limit);

struct PageSlotAllocation {
  std::uint64_t slots = 0;
  std::string residency_reason = kResidencyUnified;
};

// The backoff loop on its own: `attempt(slots)` allocates every per-slot array and tells whether
// all succeeded; after a failure `renew()` replaces the texture names and the count halves (at
// least 1). A failure at one slot gives "源分页显存分配失败".
Result<PageSlotAllocation> allocate_with_backoff(std::uint64_t slots,
                                                 const std::function<bool(std::uint64_t slots)>& attempt,
                                                 const std::function<void()>& renew);

// One per-slot texture array: its texture name (replaced on a retry) and how its storage is made.
// The atlas comes first; the tight mip, leaf-bound and row-cache arrays follow when their feature
// is on.
struct PageSlotArray {
  std::uint32_t* texture = nullptr;
  std::function<Status(GlRenderer& gl, std::uint32_t texture, std::uint32_t slots)> allocate;
};

// Allocates the arrays for `slots` slots with the backoff. A retried array gets a fresh texture
// name in place of the deleted one, recorded in `names.textures`, so a later failure of set-up
// still deletes it.
Result<PageSlotAllocation> allocate_page_slots(GlRenderer& gl, std::uint64_t slots,
                                               const std::vector<PageSlotArray>& arrays, PagedGlNames& names);

// The page atlas entry for `allocate_page_slots`.
PageSlotArray page_atlas_array(std::uint32_t& texture);

}  // namespace brelmanto
