#pragma once
// The walk profile: counters that the paged integrator programs gather from sampled pixels into one
// storage buffer at binding 7 (traversal counts, shader-clock latencies, the first 2048 sampled walk
// invocations, per-phase integration work), and their objects in the export performance report.
#include <cstdint>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;
struct ImageDiagnosticBlocks;

// The session's profile buffer and what it holds.
struct WalkProfile {
  std::uint32_t buffer = 0;
  bool clock = false;             // BRELMANTO_WALK_CLOCK
  bool capture = false;           // ray capture records
  bool integration_work = false;  // integration-work counters
};

// Word layout of the buffer (u32 words; a 64-bit counter is a low word and a carry word).
inline constexpr std::uint32_t kWalkCounterWords = 40;  // world, visibility and clock counters
inline constexpr std::uint32_t kWalkCaptureCountWord = 40;
inline constexpr std::uint32_t kWalkCaptureAttemptWord = 42;
inline constexpr std::uint32_t kWalkCaptureOverflowWord = 44;
inline constexpr std::uint32_t kWalkCaptureRecordWord = 48;
inline constexpr std::uint32_t kWalkCaptureCapacity = 2048;
inline constexpr std::uint32_t kWalkCaptureRecordWords = 52;
inline constexpr std::uint32_t kWalkCaptureWords =
    kWalkCaptureRecordWord + kWalkCaptureCapacity * kWalkCaptureRecordWords;  // 106544
inline constexpr std::uint32_t kIntegrationWorkCounters = 11;

// The switches: the profile itself; capture and integration work only with the profile.
bool walk_profile_enabled();
bool walk_capture_enabled();
bool integration_work_enabled();
// Bytes of the buffer: 160, 248 with integration work, 426176 with capture, 426264 with both.
std::uint64_t walk_profile_buffer_size(bool capture, bool integration_work);
std::uint64_t walk_profile_buffer_size();  // for the switches as they stand

// The stable pixel-selection hash of a global output pixel; the profile takes pixels whose hash has
// its low 8 bits clear, the shader clock and the visibility probe those with the low 12 bits clear.
std::uint32_t pixel_selection_hash(std::uint32_t x, std::uint32_t y);
// Adds v to the 64-bit counter at words[word], words[word + 1] as the programs do.
void add_counter64(std::span<std::uint32_t> words, std::size_t word, std::uint32_t v);

// Creates the zero-filled buffer and binds it at storage binding 7.
Result<WalkProfile> create_walk_profile_buffer(GlRenderer& gl);
void drop_walk_profile_buffer(std::uint32_t buffer);

// The GLSL blocks the image form of the integrator takes for the profile's switches.
void add_walk_profile_blocks(ImageDiagnosticBlocks& blocks);

// The floats of words[offset .. offset + count) as numbers (null when not finite).
nlohmann::json walk_window_json(std::span<const std::uint32_t> words, std::size_t offset, std::size_t count);
// The capture object over the buffer's words (at most the capture layout is read).
nlohmann::json write_walk_profile_report(std::span<const std::uint32_t> words);

// The report's "walk_profile" object over the bytes read back (the profile's buffer size); an
// absent profile gives {"enabled": false}.
nlohmann::json walk_profile_report_object(const WalkProfile* profile, std::span<const std::uint8_t> readback);
// Reads the profile's buffer back (after the storage barrier) and builds the object.
nlohmann::json read_walk_profile_report(const WalkProfile* profile);

}  // namespace brelmanto
