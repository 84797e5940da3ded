#pragma once
// Lane programs of the sample wavefront: several samples of one work block integrate side by side,
// one sample per lane, lane l keeping its RayState in rows l x h .. l x h + h - 1 of the state image.
// A lane program is a phase program (or a program cut from the image form) whose per-sample random
// uniforms read the lane's row of the sample table, whose state coordinate carries the lane's row
// offset, and which reads the pixel's primary hit from a shared state texture.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace brelmanto {

// Program kinds: 0 starts samples (full-screen triangle per lane); 1 the RS_WORLD phase; 2..4 the
// other phases (and the OTHER program of the two-stage candidate); 5 the fused program. Kinds 1 and 5
// consume the primary hit; no lane produces it.
inline constexpr unsigned kLaneStartKind = 0;
inline constexpr unsigned kLaneFusedKind = 5;

struct LaneProgramText {
  std::string vertex;
  std::string fragment;
};

// Replaces `anchor` when it occurs exactly once; otherwise the text stays as it was and the message
// names the anchor.
Status replace_anchor_once(std::string& text, std::string_view anchor, std::string_view replacement);

// The index just after the brace that closes the first "{" at or after `position`; braces inside line
// and block comments do not count.
Result<std::size_t> find_other_block_end(std::string_view text, std::size_t position);

// The lane program of `kind` from a fragment program text (taken over and edited).
Result<LaneProgramText> build_wavefront_lane_program(std::string text, unsigned kind);

// The two vertex programs (exposed for tests).
std::string wavefront_queue_vertex_program();
std::string wavefront_start_vertex_program();

}  // namespace brelmanto
