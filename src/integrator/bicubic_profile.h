#pragma once
// The bicubic root-solver profile: per-invocation counters of the B-spline root solver (polynomial
// tasks, solver calls, isolator entries, root kinds, logical splits per root search), flushed once
// per invocation into a 512-byte storage buffer at binding 3 as 64 counters of (low, carry) words,
// and reported per group (world, shadow) in the export performance report. Render thread only.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;
struct PagedExportSession;

inline constexpr std::uint32_t kBicubicProfileBinding = 3;
inline constexpr std::uint32_t kBicubicProfileCounters = 64;
inline constexpr std::uint32_t kBicubicProfileBytes = 512;
inline constexpr std::uint32_t kBicubicProfileWorldBase = 16;
inline constexpr std::uint32_t kBicubicProfileShadowBase = 40;

using BicubicProfileCounters = std::array<std::uint64_t, kBicubicProfileCounters>;

// The session's profile buffer; dropping the record unbinds binding 3 and deletes the buffer.
struct BicubicProfile {
  std::uint32_t buffer = 0;
};

// BRELMANTO_BICUBIC_PROFILE is exactly "on".
bool bicubic_profile_enabled();

// A zeroed 512-byte buffer bound at storage binding 3, or "Unable to create Buffer object" /
// "Bicubic 诊断计数分配失败: GL 0x…".
Result<std::uint32_t> allocate_bicubic_profile_buffer(GlRenderer& gl);
void drop_bicubic_profile_buffer(std::uint32_t buffer);
// The buffer as a session record that drops it when released.
std::shared_ptr<BicubicProfile> hold_bicubic_profile(std::uint32_t buffer);

// The GLSL counter block inserted before the main program's B-spline surface: defines
// BC_PROFILE_COUNTERS, the buffer, the local counters and the bc_profile_* functions.
std::string bicubic_profile_glsl_block();

// Histogram bin of a root search with `splits` logical splits (0..11).
std::uint32_t bicubic_profile_split_bucket(std::uint64_t splits);

// The report object of one counter group (base 16: world, 40: shadow).
nlohmann::json write_bicubic_profile_report(const BicubicProfileCounters& counters, std::uint32_t base);

// Counters from the buffer's little-endian (low, carry) word pairs.
BicubicProfileCounters decode_bicubic_profile(const std::array<std::uint32_t, 2 * kBicubicProfileCounters>& words);

// The report's "bicubic_profile" object from the counters.
nlohmann::json bicubic_profile_object(const BicubicProfileCounters& counters);

// Reads the session's buffer back and builds its object; {"enabled": false} without one.
nlohmann::json read_bicubic_profile_report(const PagedExportSession& session);

}  // namespace brelmanto
