#pragma once
// Compact page-fault feedback: a compute pass counts, over the feedback layer (layer 5) of a work
// block's ray-state array, how many pixels wait on each page plus seven summary counters, into one
// storage buffer the host reads back in a single call (4 x n + 32 bytes instead of 16 bytes per pixel).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "gl/gl_program.h"  // gl_error_hex

namespace brelmanto {

struct GlRenderer;

// Words 0..7 of the feedback buffer are the header; word 8 + p counts the pixels waiting on page p.
inline constexpr std::uint32_t kFeedbackHeaderWords = 8;
// Behind the page words: 16 spare words the batch schedulers copy their records into.
inline constexpr std::uint32_t kFeedbackSpareWords = 16;
inline constexpr std::uint32_t kMaxFeedbackPages = (1u << 22) - kFeedbackHeaderWords;  // 4,194,296

struct FeedbackEntry {
  std::int32_t page = 0;
  std::uint32_t count = 0;
  bool operator==(const FeedbackEntry&) const = default;
};

struct CompactFeedback {
  std::vector<FeedbackEntry> entries;  // count descending, equal counts by page ascending
  std::uint32_t done = 0;              // status 4
  std::uint32_t finished = 0;          // status 4 or 3
  std::uint32_t yielded = 0;           // status 2
  std::uint32_t invalid = 0;           // non-finite texel, status outside 1..4, or page out of range
  std::uint32_t inspected = 0;
  std::uint32_t waiting = 0;  // status 1 on a valid page
  std::uint32_t active = 0;   // status 3 or 2
};

struct CompactFeedbackPass {
  std::vector<std::uint8_t> staging;  // 4 x n + 32 bytes
  std::uint32_t program = 0;
  std::uint32_t buffer = 0;
  std::uint32_t page_count = 0;
  bool pending = false;  // dispatched and not yet read back
};

// No pass (and no error) when the context is below OpenGL 4.3 or an ES context, when n is 0 or above
// 4,194,296, or when the storage block limit is below 4 x n + 32 bytes. Nothing is left behind on failure.
Result<std::optional<CompactFeedbackPass>> create_compact_feedback(GlRenderer& gl, std::uint32_t page_count);

// Clears the counters and inspects width x height pixels of layer 5 of `state_texture` (bound on
// unit 6, which stays active; the program stays current and the buffer bound at storage binding 0).
Status dispatch_compact_feedback(CompactFeedbackPass& pass, GlRenderer& gl, std::uint32_t state_texture,
                                 std::int32_t width, std::int32_t height);
// The same with the extent packed as one value, width in the low 32 bits.
Status dispatch_compact_feedback(CompactFeedbackPass& pass, GlRenderer& gl, std::uint32_t state_texture,
                                 std::uint64_t extent);

Result<CompactFeedback> read_compact_feedback(CompactFeedbackPass& pass, GlRenderer& gl);

// Dispatches the current compute program over `pixels` invocations in work groups of 256: at least
// one group, at most 65535 along x; invocation i is gl_GlobalInvocationID.x + gl_GlobalInvocationID.y
// x gl_NumWorkGroups.x x 256.
void dispatch_pixel_groups(std::uint64_t pixels);

// Decodes the first 8 + n words of a read-back; at least the 8 header words are required.
CompactFeedback decode_compact_feedback(const std::vector<std::uint32_t>& words);

void drop_compact_feedback(CompactFeedbackPass& pass, GlRenderer& gl);

// Words of a pyramid of 32-sample bricks (32 words each) over an n x n grid, n a power of two in
// 32..32768; none otherwise.
std::optional<std::uint64_t> pyramid_word_count(std::uint32_t n);

// The compute program's text (exposed for tests).
const char* compact_feedback_shader_source();

}  // namespace brelmanto
