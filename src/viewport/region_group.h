#pragma once
// Region groups: several output regions of one size sampled together. Each region is a slot of one
// target, the slots stacked at multiples of 64 rows (the software rasteriser's tile size), and each
// sample draws every slot before the next sample starts, so that the rasteriser's threads share the
// tiles of all slots instead of waiting for the slowest tile of one region at a time.
//
// A slot gets exactly the values the region gets sampled alone at the origin of a target of its own
// size: the program shifts the slot's pixels back by the slot's offset, each slot keeps its own
// random stream, and in geo mode the screen coordinates (which the rasteriser interpolates relative
// to the target's origin) come from a capture drawn in a target of the region's size.
//
// Samples reach the GL in fenced chunks with at most two chunks queued: a cancel request ends the
// work within about two chunks, and progress follows the finished work rather than the submitted.
// A chunk holds as many samples as take about kRegionChunkSeconds, at least one and at most
// kRegionChunkSamples.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "viewport/gl_renderer.h"

namespace brelmanto {

struct RegionSlot {
  std::uint32_t x = 0, y = 0;  // the region in the output image, rows from the top
  std::uint32_t target_y = 0;  // its first row in the group target (GL rows, from the bottom)
  std::array<std::uint32_t, 4> rng = kRandomSeeds;              // the slot's random stream
  std::array<std::uint32_t, 4> rng_before_last = kRandomSeeds;  // the stream before its last sample
};

struct RegionGroup {
  bool geo = false;                                 // geo mode, else camera tiles of one frame
  std::uint32_t width = 0, height = 0;              // every region's size: the renderer's parameters
  std::uint32_t frame_width = 0, frame_height = 0;  // camera tiles: the whole frame
  std::vector<RegionSlot> slots;
  std::uint32_t samples = 0;  // samples every slot has
};

// Rows from one slot to the next in a group target.
std::uint32_t region_slot_stride(std::uint32_t height);

// The most regions of width x height pixels one group holds: the program must place slots (a hook's
// stand-in program may not), the target must stay within the GL's size limits, and the regions'
// pixels within `pixel_budget`. At least 1.
std::uint32_t region_group_capacity(const GlRenderer& r, std::uint32_t width, std::uint32_t height,
                                    std::uint64_t pixel_budget);

// Lays out the slots and clears the group's target. The renderer's parameters must already have the
// regions' size and its output-tile mode the group's; a single slot is drawn in the accumulation
// image itself.
Status begin_region_group(GlRenderer& r, RegionGroup& group);

// Samples every slot up to `samples` (completed samples are reported through `completed` as they
// finish, chunk by chunk). False when the cancel flag was seen first; the work already queued
// (at most two chunks) still completes on the GL.
Result<bool> sample_region_group(GlRenderer& r, RegionGroup& group, std::uint32_t samples,
                                 const std::atomic<bool>& cancel, const std::function<void(std::uint32_t)>& completed);

// Makes slot `index` the renderer's current image: its accumulation, sample count, framing and the
// program's uniforms as its last sample left them, as if it had been sampled alone.
Status select_region_slot(GlRenderer& r, const RegionGroup& group, std::size_t index);

// Target duration of one chunk of samples, and the most samples one chunk holds.
inline constexpr double kRegionChunkSeconds = 0.02;
inline constexpr std::uint32_t kRegionChunkSamples = 64;

}  // namespace brelmanto
