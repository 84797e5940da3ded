#pragma once
// The ancestor seed: for every 16 x 16-sample block of a page's 640 x 640 extended area, the smallest
// geo maximum of the nodes of levels 4 up to log2(P) that contain the block's corner. A fresh walk
// starting clearly below it may skip the descent through those ancestors. One 40 x 40 layer per page
// slot, filled each time the page service uploads a page into the slot.
#include <cstdint>
#include <memory>

#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;
struct PagedExportSession;

struct AncestorSeed {
  std::uint32_t texture = 0;  // 2D array R32F 40 x 40, one layer per slot
  std::uint32_t program = 0;
  std::uint32_t layers = 0;
  std::uint32_t padded = 0;  // P
};

Result<AncestorSeed> allocate_ancestor_seed(GlRenderer& gl, std::uint32_t layers, std::uint32_t padded);

// The seed layer of the page now in `slot`, after its levels and the geo-merged pass. The page
// service brackets it with its GPU stage and adds its wall time to the session's counters.
Status compute_ancestor_seed_page(PagedExportSession& session, GlRenderer& gl, std::int32_t page, std::uint32_t slot);

void release_ancestor_seed(GlRenderer& gl, AncestorSeed& seed);

// The session's hold of the seed: releasing the last reference deletes its GL objects.
std::shared_ptr<AncestorSeed> hold_ancestor_seed(GlRenderer& gl, AncestorSeed seed);

}  // namespace brelmanto
