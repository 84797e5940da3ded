#pragma once
// GPU batch control: a 64-byte storage buffer (`RayBatchControl`, 16 words at storage binding 2) holds
// the state of a batch of samples of one work block on the GPU (current sample, started, ready to
// commit, activity counters), and a one-invocation compute program (the control program) updates it
// between draws from the page-fault reduction and the queue counts. The integrator, batch-commit and
// control programs all gate on the same words, so a batch of samples runs without a CPU round trip
// between its samples. Render thread only.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;

inline constexpr std::uint32_t kRayBatchControlWords = 16;
inline constexpr std::uint32_t kRayBatchControlBytes = 64;
inline constexpr std::uint32_t kRayBatchControlBinding = 2;

// Word indices of `RayBatchControl`.
enum RayBatchWord : std::uint32_t {
  kBatchWordCursor = 0,
  kBatchWordDone = 1,
  kBatchWordInitialized = 2,
  kBatchWordCommitReady = 3,
  kBatchWordBoundaryDone = 4,
  kBatchWordEligibleInvocations = 5,
  kBatchWordZeroDraws = 6,
  kBatchWordDraws = 7,
  kBatchWordLastDrawActive = 8,
  kBatchWordInvalid = 9,
  kBatchWordYielded = 10,
  kBatchWordCandidates = 11,
  kBatchWordEligibleCapacity = 12,
  kBatchWordBoundaryWaiting = 13,
  kBatchWordBoundaryActive = 14,
  kBatchWordBoundaryCapacity = 15,
};

// Modes of the control program (uniform `gb_mode`).
enum BatchControlMode : std::uint32_t {
  kBatchModeStart = 0,     // before a sample's draws: clears the last draw's count
  kBatchModeReduce = 1,    // after the page-fault reduction: done/ready/boundary counters
  kBatchModeCommit = 2,    // after the commit draw: advance the cursor when ready, else keep started
  kBatchModeActive = 3,    // after an active-queue build: one measured draw
  kBatchModePhases = 4,    // after a phase classification: four measured draws
};

// The session's batch-control objects.
struct BatchControl {
  std::uint32_t program = 0;
  std::uint32_t buffer = 0;
};

using RayBatchControlWords = std::array<std::uint32_t, kRayBatchControlWords>;

// The CPU copy of the 16 words.
struct BatchFeedback {
  std::uint32_t cursor = 0;
  std::uint32_t done = 0;
  bool initialized = false;
  bool commit_ready = false;
  std::uint32_t boundary_done = 0;
  std::uint32_t boundary_waiting = 0;
  std::uint32_t boundary_active = 0;
  std::uint32_t boundary_capacity = 0;
  std::uint32_t eligible_invocations = 0;
  std::uint32_t zero_draws = 0;
  std::uint32_t draws = 0;
  std::uint32_t last_draw_active = 0;
  std::uint32_t invalid = 0;
  std::uint32_t yielded = 0;
  std::uint32_t candidates = 0;
  std::uint32_t eligible_capacity = 0;

  bool operator==(const BatchFeedback&) const = default;
};

BatchFeedback batch_feedback_from_words(const RayBatchControlWords& words);

// "BatchFeedback { cursor: 3, done: 0, initialized: true, ... }", used inside error messages.
std::string batch_feedback_text(const BatchFeedback& feedback);

// The control program's text (exposed for tests).
const char* batch_control_shader_source();

// No batch control (and no error) on an ES context or below OpenGL 4.3. A compile or link failure
// gives the driver's log; nothing created is left behind on failure. The buffer is zeroed and bound
// at storage binding 2.
Result<std::optional<BatchControl>> create_batch_control(GlRenderer& gl);

// Zeroes the 64 bytes, binds the buffer at storage binding 2 and orders the write before later reads.
void reset_batch_control(GlRenderer& gl, std::uint32_t buffer);

// One control dispatch. The caller has bound the feedback buffer at binding 0 and, for modes 3 and 4,
// the queue at binding 1. The control program stays current.
void dispatch_batch_control(GlRenderer& gl, std::uint32_t program, std::uint32_t buffer, std::uint32_t mode,
                            std::uint32_t expected, std::uint32_t total);

// Reads the 16 words back ("GPU 批次控制读取失败: GL 0x..." on a GL error).
Result<BatchFeedback> read_batch_feedback(GlRenderer& gl, std::uint32_t buffer);

// Unbinds storage binding 2 and deletes the buffer and the program.
void drop_batch_control(GlRenderer& gl, std::uint32_t program, std::uint32_t buffer);
void drop_batch_control(GlRenderer& gl, const BatchControl& control);

// Writes the seed a batch scheduler call starts from: word 0 = `cursor` (samples already accumulated
// in the tile), word 2 = `initialized`, all other words 0; binds the buffer at storage binding 2 and
// orders the write before the control program and the integrator programs read it.
void seed_batch_control(GlRenderer& gl, std::uint32_t buffer, std::uint32_t cursor, bool initialized);

}  // namespace brelmanto
