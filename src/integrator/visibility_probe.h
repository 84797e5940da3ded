#pragma once
// The visibility probe: a coarse classifier that judges sampled walks against a min-max bound
// pyramid of the whole source (clear, occluded or unknown) next to what the real walk did. It never
// changes a walk; its 30 counters lie in a storage buffer at binding 6 and its bound pyramid on
// texture unit 12.
#include <cstdint>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "paging/paged_source.h"
#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;
struct ImageDiagnosticBlocks;

struct VisibilityDiagnostics {
  std::uint64_t gpu_bytes = 0;  // counter buffer plus bound texture
  std::uint32_t texture = 0;    // vp_bounds, RG32F, mip level = pyramid level - 5
  std::uint32_t buffer = 0;     // 240 bytes: 2 scopes x 15 counters x (low word, carry word)
};

inline constexpr std::uint32_t kVisibilityProbeBytes = 240;

// The pyramid must be complete: level numbers 5, 6, ... with sides b, b/2, ..., 1 (b a power of two)
// and side x side pairs each.
Status check_visibility_pyramid(const std::vector<VisibilityLevel>& levels);

// Creates the bound texture (uploaded from the pyramid) and the zeroed counter buffer. The active
// texture unit, its 2D binding and the storage-buffer binding are restored whatever happens.
Result<VisibilityDiagnostics> create_visibility_diagnostics(GlRenderer& gl, const std::vector<VisibilityLevel>& levels);
Status upload_visibility_coarse(std::uint32_t texture, const std::vector<VisibilityLevel>& levels);
void drop_visibility_diagnostics(std::uint32_t texture, std::uint32_t buffer);

// The classifier and probe blocks the image form inserts before its walk.
void add_visibility_probe_blocks(ImageDiagnosticBlocks& blocks);

// The report's "visibility_probe" object over the 240 bytes read back; an absent probe gives
// {"enabled": false}.
nlohmann::json visibility_probe_report_object(const VisibilityDiagnostics* probe, std::span<const std::uint8_t> readback,
                                              std::uint32_t readback_gl_error, bool shader_clock);
// Reads the counters back (after the storage barrier, restoring the storage-buffer binding) and
// builds the object; a GL error of the readback is reported in it.
nlohmann::json read_visibility_probe_report(const VisibilityDiagnostics* probe, bool shader_clock);

}  // namespace brelmanto
