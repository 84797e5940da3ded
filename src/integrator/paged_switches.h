#pragma once
// Environment switches of a paged export: how a value is read, and the results that decide the
// shape of a session. Every read goes to the environment again.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace brelmanto
