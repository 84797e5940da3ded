/*
 * Sizes the per-slot GPU arrays of a paged export and gets them allocated. Feature flags taken
 * from the switches give a byte cost per slot, page_slot_count divides the budget by that cost,
 * and allocate_page_slots passes the result to the backoff loop, which may settle on fewer slots
 * than were asked for. Callers must therefore take the count from the returned PageSlotAllocation
 * rather than reuse their own.
 */
#include "integrator/page_budget.h"

#include <epoxy/gl.h>

#include <algorithm>

#include "integrator/paged_session.h"
#include "integrator/paged_switches.h"
#include "paging/page_atlas.h"
#include "platform/memory.h"

namespace brelmanto {

namespace {
constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kCacheMibLimit = std::uint64_t{1} << 44;  // keeps value x MiB within 64 bits
}  // namespace

std::uint64_t cpu_decode_budget(std::uint64_t available) {
  constexpr std::uint64_t kEightGiB = std::uint64_t{1} << 33;
  if (available >= kEightGiB) return std::uint64_t{1} << 31;
  return available / 4;
}

std::uint64_t cpu_decode_budget() { return cpu_decode_budget(available_physical_memory()); }

PageSlotFeatures page_slot_features(const PagedSwitches& s) {
  return PageSlotFeatures{.tight_bounds = s.tight_bounds_on,
                          .bicubic_leaf_bounds = s.bicubic_leaf_bounds_on,
                          .geo_merged = s.geo_merged_on,
                          .ancestor_seed = s.ancestor_seed_on,
                          .bicubic_row_cache = s.bicubic_row_cache_on};
}

std::uint64_t page_slot_bytes(const PageSlotFeatures& f) {
  std::uint64_t bytes = kAtlasSlotBytes;
  if (f.tight_bounds) bytes += kTightMipSlotBytes;
  if (f.bicubic_leaf_bounds) bytes += kLeafBoundSlotBytes;
  if (f.geo_merged) bytes += kGeoMergedSlotBytes;
  if (f.ancestor_seed) bytes += kAncestorSeedSlotBytes;
  if (f.bicubic_row_cache) bytes += kBicubicRowSlotBytes;
  return bytes;
}

std::uint64_t coarse_level_bytes(std::uint32_t padded_size, std::uint64_t bytes_per_texel) {
  std::uint64_t total = 0;
  // Halving an unsigned 1 gives 0, which ends the loop. A padded size of 128 visits 4, 2 and 1, so
  // 16 + 4 + 1 = 21 texels.
  for (std::uint64_t n = padded_size / 32; n >= 1; n /= 2) total += n * n * bytes_per_texel;
  return total;
}

std::uint64_t page_slot_count(std::uint64_t free_video_bytes, std::optional<std::uint64_t> cache_mib,
                              std::uint64_t extras, std::uint64_t per_page, std::uint64_t page_count,
                              std::uint64_t layer_limit) {
  // A cap of 0 MiB still counts as a cap and ends in a single slot; one at or above the limit is
  // treated as absent.
  const bool capped = cache_mib && *cache_mib < kCacheMibLimit;
  std::uint64_t budget;
  if (free_video_bytes > 0) {
    // With a memory report the cap may exceed the 1 GiB default, but a quarter of the free memory
    // still bounds it. Without a report it can just lower the fallback.
    const std::uint64_t cap = capped ? *cache_mib * kMiB : kDefaultPagedBudgetBytes;
    budget = std::min(cap, free_video_bytes / 4);
  } else {
    budget = capped ? std::min(*cache_mib * kMiB, kFallbackPagedBudgetBytes) : kFallbackPagedBudgetBytes;
  }
  const std::uint64_t usable = extras > budget ? 0 : budget - extras;
  // With 4 GiB free, no cap, no extras and the bare atlas this is 1073741824 / 2182400 = 492
  // slots.
  std::uint64_t slots = std::max<std::uint64_t>(usable / std::max<std::uint64_t>(per_page, 1), 1);
  slots = std::min(slots, std::max<std::uint64_t>(page_count, 1));
  return std::min(slots, std::max<std::uint64_t>(layer_limit, 1));
}

Result<PageSlotAllocation> allocate_with_backoff(std::uint64_t slots,
                                                 const std::function<bool(std::uint64_t slots)>& attempt,
                                                 const std::function<void()>& renew) {
  PageSlotAllocation allocation;
  allocation.slots = std::max<std::uint64_t>(slots, 1);
  while (!attempt(allocation.slots)) {
    // Leaves before renew(), so the names used by the last attempt stay in place for the caller to
    // delete.
    if (allocation.slots < 2) return fail("源分页显存分配失败");
    renew();
    allocation.slots = std::max<std::uint64_t>(allocation.slots / 2, 1);
    allocation.residency_reason = kResidencyBackoff;
  }
  return allocation;
}

Result<PageSlotAllocation> allocate_page_slots(GlRenderer& gl, std::uint64_t slots,
                                               const std::vector<PageSlotArray>& arrays, PagedGlNames& names) {
  // Layer counts are GL sizes; the caller has already limited the count to the layer limit.
  slots = std::min<std::uint64_t>(slots, 0x7fffffff);
  const auto attempt = [&](std::uint64_t n) {
    for (const PageSlotArray& array : arrays) {
      if (!array.allocate(gl, *array.texture, static_cast<std::uint32_t>(n))) return false;
    }
    return true;
  };
  const auto renew = [&] {
    for (const PageSlotArray& array : arrays) {
      const GLuint old_name = *array.texture;
      glDeleteTextures(1, &old_name);
      // The old name leaves the list before a new one is generated, because glGenTextures may hand
      // out the same number again.
      std::erase(names.textures, old_name);
      GLuint fresh = 0;
      glGenTextures(1, &fresh);
      *array.texture = fresh;
      names.textures.push_back(fresh);
    }
  };
  return allocate_with_backoff(slots, attempt, renew);
}

// The entry keeps the address of texture, so that variable must outlive it: a retry writes the new
// name through the pointer.
PageSlotArray page_atlas_array(std::uint32_t& texture) {
  return PageSlotArray{&texture, [](GlRenderer& gl, std::uint32_t name, std::uint32_t slots) {
                         return allocate_page_atlas(gl, name, slots);
                       }};
}

}  // namespace brelmanto
