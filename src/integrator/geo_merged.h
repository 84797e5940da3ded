#pragma once
// Geo-merged node maxima: for every non-leaf node of the paged height field, the value the
// viewport's geo sampler gives that node, so the walk reads one texel instead of four. The coarse
// levels (node level 5 up) are computed once per session from the coarse level texture; the four low
// levels of a page (node levels 1 to 4) each time the page service uploads the page into its slot.
#include <cstdint>
#include <memory>

#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;
struct GpuStageTimers;
struct PagedExportSession;

struct GeoMerged {
  std::uint32_t low = 0;      // 2D array R32F, 320..40 (node levels 1..4), one layer per page slot
  std::uint32_t coarse = 0;   // 2D R32F, P/32 .. 1 (node levels 5..log2 P)
  std::uint32_t program = 0;
  std::uint32_t layers = 0;
  std::uint32_t padded = 0;   // P
};

// Allocates both textures and fills the coarse levels.
Result<GeoMerged> build_geo_merged(GlRenderer& gl, std::uint32_t width, std::uint32_t height, std::uint32_t padded,
                                   std::uint32_t atlas_texture, std::uint32_t coarse_level_texture,
                                   std::uint32_t page_slots, GpuStageTimers& timers);

// Uses the program with the atlas on unit 4 and the coarse level texture on unit 5 (left active) and
// sets the sampling uniforms the program has.
void bind_geo_merged_inputs(GlRenderer& gl, std::uint32_t program, std::uint32_t atlas_texture,
                            std::uint32_t coarse_level_texture, std::int32_t core_x, std::int32_t core_y,
                            std::uint32_t slot, std::uint32_t width, std::uint32_t height, std::uint32_t padded);

// The four low levels of the page now in `slot`. The page service brackets it with its GPU stage
// and adds its wall time to the session's counters.
Status compute_geo_merged_page(PagedExportSession& session, GlRenderer& gl, std::int32_t page, std::uint32_t slot);

// Deletes both textures and the program and clears the record.
void release_geo_merged(GlRenderer& gl, GeoMerged& merged);

// The session's hold of the record: releasing the last reference deletes its GL objects.
std::shared_ptr<GeoMerged> hold_geo_merged(GlRenderer& gl, GeoMerged merged);

}  // namespace brelmanto
