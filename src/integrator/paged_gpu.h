#pragma once
// GPU preparation of a paged export session: integrator form and programs, auxiliary textures,
// page atlas, page table, feedback, batch control and queues, and the session's assembly.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/render_params.h"
#include "integrator/paged_session.h"
#include "integrator/paged_switches.h"
#include "paging/paged_source.h"
#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;

// What session opening hands to GPU preparation.
struct PagedGpuContext {
  GlRenderer& gl;
  const RenderParams& params;
  const std::vector<PageLevel>& bounds;              // the source's maximum pyramid
  const std::vector<PageLevel>* tight = nullptr;     // tight pyramid, when tight bounds are on
  const std::vector<VisibilityLevel>* visibility = nullptr;  // when the visibility probe is on
  PagedGlNames& names;     // every GL name created is recorded here
  GpuStageTimers& timers;  // moved into the session; a fresh set is left here
  std::uint32_t page_count = 0;
  std::uint32_t level_factor = 1;
  std::uint32_t state_layers = 19;
  std::uint32_t replay_layers = 1;
  std::filesystem::path source_path;
  std::chrono::steady_clock::time_point session_start{};
};

// Builds the GPU side of a session over the opened source. On failure the names created so far are
// in `context.names` (the caller deletes them) and everything else is released.
Result<std::unique_ptr<PagedExportSession>> build_paged_gpu_source(PagedSource source, const PagedSwitches& switches,
                                                                    PagedGpuContext& context);

// The integrator form on the current context: replay for the replay integrator; otherwise image
// (BRELMANTO_RAYSTATE unset or "image") or compute ("compute") on OpenGL 4.3 or later, and the
// fragment form for any other value or an older context.
IntegratorForm paged_integrator_form(bool raystate_integrator);

// BRELMANTO_COMPUTE_STEPS clamped to 1..8; 4 when unset or invalid.
std::uint32_t compute_steps_switch();

}  // namespace brelmanto
