#pragma once
// The four-lane wavefront scheduler: after a work block's first sample, it integrates the remaining
// samples four at a time, each in its own lane of one lane-state image. Each round classifies every
// path of the lanes by phase on the GPU and draws each phase's lane program over its queued paths
// only; pages the paths wait on are served between rounds; finished lanes are blended into the
// accumulation in sample order.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/render_params.h"
#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;
struct PagedExportSession;

struct WavefrontArguments {
  const std::atomic<bool>& cancel;
  PagedExportSession& session;
  const RenderParams& params;  // the tile's parameter copy
  bool fused = false;
  bool pair = false;
  GlRenderer& gl;
  const std::vector<float>& table;  // `count` rows of `stride` floats; row k for sample k
  std::uint32_t stride = 0;
  std::array<std::uint32_t, 4> random_state_after{};
  std::uint32_t count = 0;  // samples the tile must reach
  std::uint32_t width = 0, height = 0;
  std::uint32_t integrator_program = 0;
  std::uint32_t remaining = 0;
};

// Returns `remaining` once every sample is accumulated, or the first failure.
Result<std::uint32_t> run_source_wavefront(const WavefrontArguments& a);

// The samples a tile hands to the wavefront (target - 1), when the tile may: at least two samples
// wanted with exactly the first done, a bilinear surface and the image form; at most 255 remaining.
Result<std::uint32_t> wavefront_remaining_samples(std::uint32_t target, std::uint32_t done, std::string_view surface,
                                                  bool image_form);

// "已取消导出" when the flag is set.
Status check_export_cancelled(const std::atomic<bool>& cancel);

// The fused program (kind 5) and the two-stage OTHER program (kind 2) cut from the image form
// (exposed for tests).
Result<std::string> wavefront_fused_text(std::string image_text);
Result<std::string> wavefront_other_text(std::string image_text);

}  // namespace brelmanto
