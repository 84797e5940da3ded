#pragma once
// Two per-page pre-passes of a bicubic paged export. Leaf bounds: for every sample position of a
// page's 640 x 640 area, the largest raw height in the 4 x 4 B-spline support of the leaf cell
// there, so the integrator reads one texel per leaf instead of sixteen. Row cache: for every
// logical cell column and row of a page, the four Bezier control values of the horizontal segment
// through that row, already in height units. Render thread only.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;
struct PagedExportSession;
struct PageSlotPass;

inline constexpr int kLeafBoundSide = 640;
inline constexpr int kBicubicRowWidth = 514;
inline constexpr int kBicubicRowHeight = 516;

// The leaf-bound compute program.
Result<std::uint32_t> build_leaf_bounds_program(GlRenderer& gl);

// R32F 640 x 640 x layers, one level, nearest filtering; false when the driver refuses it.
bool allocate_leaf_bound_array(GlRenderer& gl, std::uint32_t layers, std::uint32_t texture);

// Fills the slot's layer of the leaf-bound array from the page just uploaded into that atlas slot.
// Nothing happens when the session has no leaf-bound array or program.
Status compute_leaf_bounds_page(PagedExportSession& session, GlRenderer& gl, const PageSlotPass& page);

// The row-cache program text: the sampling header, the viewport's bc_raw and bc_to_bezier, the
// row main. `quantised` rounds heights up to the height step (the export's heightStep > 0).
Result<std::string> bicubic_row_program_text(std::string_view surface_text, bool quantised);
// The row-cache compute program from the viewport's B-spline surface text.
Result<std::uint32_t> build_bicubic_row_variant(GlRenderer& gl, bool quantised);

// RGBA32F 514 x 516 x layers, one level, nearest filtering; adds its wall time to `seconds`.
bool allocate_bicubic_row_array(GlRenderer& gl, std::uint32_t layers, std::uint32_t texture, double& seconds);

// Fills the slot's layer of the row array for page `page_id`; needs the session's height transform.
// Nothing happens when the session has no row array or program.
Status compute_bicubic_rows_page(PagedExportSession& session, GlRenderer& gl, std::uint32_t page_id,
                                 std::uint32_t slot);

}  // namespace brelmanto
