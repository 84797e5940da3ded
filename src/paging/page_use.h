#pragma once
// Pages in use by a work block: a compute pass counts, for every pixel whose sample is not complete,
// the page its pending work starts from (the cell of a suspended walk, else the origin of a ray
// that leaves a surface hit) into one storage buffer of n words, which the host reads back as
// (page, pixels) pairs. The page service keeps such pages resident before others.
#include <cstdint>
#include <optional>
#include <vector>

#include "paging/compact_feedback.h"
#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;

struct PageUsePass {
  std::uint32_t program = 0;
  std::uint32_t buffer = 0;
  std::uint32_t page_count = 0;
  std::vector<std::uint32_t> staging;  // n words
};

// What the pass needs to know of the paged source: the level size, the height cells' offset from the
// source samples (1 in geographic programs, else 0).
struct PageUseGrid {
  std::uint32_t level_width = 0, level_height = 0;
  std::uint32_t offset = 0;
};

// No pass (and no error) below OpenGL 4.3, on an ES context, or for 0 or more than 4,194,296 pages.
Result<std::optional<PageUsePass>> create_page_use_pass(GlRenderer& gl, std::uint32_t page_count);

// Counts the pages of the pending work of the width x height pixels of `state_texture` (a RayState
// array of 19 layers) and reads them back: pairs with a non-zero count, in ascending page order.
Result<std::vector<FeedbackEntry>> count_page_use(PageUsePass& pass, GlRenderer& gl, std::uint32_t state_texture,
                                                  std::uint32_t width, std::uint32_t height, const PageUseGrid& grid);

void drop_page_use_pass(PageUsePass& pass, GlRenderer& gl);

// The compute program's text (exposed for tests).
const char* page_use_shader_source();

}  // namespace brelmanto
