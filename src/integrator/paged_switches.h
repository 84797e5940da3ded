#pragma once
// Environment switches of a paged export: the results that decide the shape of a session and the
// rules of their combinations. Every read goes to the environment again.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/switches.h"
#include "platform/result.h"

namespace brelmanto {

// Switch results handed from session opening to GPU preparation.
struct PagedSwitches {
  bool geo_export = false;
  bool raystate_integrator = true;
  bool async_active_queue_on = false;
  bool sample_wavefront4 = false;
  bool visibility_probe_on = false;
  bool ancestor_seed_on = false;
  bool geo_merged_on = false;
  bool bicubic_patch_gather_on = false;
  bool bicubic_row_cache_on = false;
  bool bicubic_leaf_bounds_on = false;
  bool directional_skip_on = false;
  bool async_packed_queue_on = false;
  bool async_phase_pair_on = false;
  bool async_fresh_split_on = false;
  bool tight_bounds_on = false;
};

// BRELMANTO_SAMPLE_WAVEFRONT is exactly "4".
bool sample_wavefront4();

// BRELMANTO_INTEGRATOR is exactly "replay".
bool replay_integrator_requested();

// The async active queue's combination rule: geo and async samples, neither phase pair nor the
// four-lane wavefront, and fused commit exactly when the queue is not packed.
bool async_active_queue_allowed(bool geo, bool async_samples, bool fused, bool phase_pair, bool wavefront4,
                                bool packed);
// The same as a message when it refuses.
std::optional<std::string> check_async_active_queue(bool geo, bool async_samples, bool fused, bool phase_pair,
                                                    bool wavefront4, bool packed);

// Reads the switches that shape a session, in the order session opening reads them, checking the
// combination rules on the way; the first rule that fails gives its message. `surface` is the render
// parameters' surface and `padded_size` the paged source's. `raystate_integrator` is left at its
// default: session opening reads BRELMANTO_INTEGRATOR later, after the source bounds.
Result<PagedSwitches> read_paged_switches(bool geo, std::string_view surface, std::uint32_t padded_size);

// The combination rules alone.
Status check_paged_switches(bool geo, std::string_view surface, std::uint32_t padded_size);

}  // namespace brelmanto
