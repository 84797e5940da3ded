/*
 * Advances a batch of samples on the GPU with a compute shader that runs between draws. Start,
 * reduce and commit act only while word 0 equals the expected cursor; a measurement that comes too
 * late still counts, as a draw with 0 active. One sample runs as start, a measurement after each
 * queue build, reduce, then commit. Reduce sets the ready word from the feedback counts and commit
 * reads it, so that order matters. The CPU side seeds the words beforehand and reads them back
 * afterwards.
 */
#include "integrator/batch_control.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "paging/compact_feedback.h"
#include "gl/gl_program.h"

namespace brelmanto {
namespace {

// w = control words, f = page-fault reduction (header words), q = queue (indirect draw counts).
constexpr const char* kControlProgram = R"(#version 430 core
layout(local_size_x = 1) in;
layout(std430, binding = 2) buffer RayBatchControl { uint rs_batch_words[]; };
layout(std430, binding = 0) readonly buffer FeedbackBuffer { uint gb_feedback[]; };
layout(std430, binding = 1) readonly buffer ActiveQueue { uint gb_queue[]; };
uniform uint gb_mode;
uniform uint gb_expected;
uniform uint gb_total;

void measure(uint count) {
  rs_batch_words[5] += count;
  if (count == 0u) rs_batch_words[6] += 1u;
  rs_batch_words[7] += 1u;
  rs_batch_words[8] = count;
  rs_batch_words[12] += gb_total;
}

void main() {
  bool current = rs_batch_words[0] == gb_expected;
  if (gb_mode == 4u) {
    for (uint p = 0u; p < 4u; ++p) measure(current ? gb_queue[4u * p] : 0u);
    return;
  }
  if (gb_mode == 3u) {
    measure(current ? gb_queue[0] : 0u);
    return;
  }
  if (!current) return;
  if (gb_mode == 0u) {
    rs_batch_words[8] = 0u;
  } else if (gb_mode == 1u) {
    uint done = gb_feedback[0];
    rs_batch_words[1] = done;
    rs_batch_words[9] |= gb_feedback[3];
    rs_batch_words[10] = gb_feedback[2];
    rs_batch_words[11] += 1u;
    rs_batch_words[4] += done;
    rs_batch_words[13] += gb_feedback[5];
    rs_batch_words[14] += gb_feedback[6];
    rs_batch_words[15] += gb_feedback[4];
    rs_batch_words[2] = 1u;
    bool ready = done == gb_total && gb_feedback[4] == gb_total && gb_feedback[3] == 0u && rs_batch_words[9] == 0u;
    rs_batch_words[3] = ready ? 1u : 0u;
  } else if (gb_mode == 2u) {
    if (rs_batch_words[3] != 0u) {
      rs_batch_words[0] += 1u;
      rs_batch_words[1] = 0u;
      rs_batch_words[2] = 0u;
      rs_batch_words[3] = 0u;
    } else {
      rs_batch_words[2] = 1u;
    }
  }
}
)";

// Replaces all 16 words at once, so no counter of an earlier batch survives. The final
// glBindBufferBase is what makes the buffer visible to shaders at binding 2.
void write_words(GLuint buffer, const RayBatchControlWords& words) {
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, kRayBatchControlBytes, words.data());
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kRayBatchControlBinding, buffer);
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
}

}  // namespace

// Words 2 and 3 are flags, and any nonzero value reads as true. A successful commit returns `done`
// to 0, while `boundary_done` keeps the sum over reductions. `invalid` gathers bits by OR, so once
// it is nonzero no later reduction marks a sample ready until the CPU rewrites the words.
BatchFeedback batch_feedback_from_words(const RayBatchControlWords& w) {
  BatchFeedback f;
  f.cursor = w[kBatchWordCursor];
  f.done = w[kBatchWordDone];
  f.initialized = w[kBatchWordInitialized] != 0;
  f.commit_ready = w[kBatchWordCommitReady] != 0;
  f.boundary_done = w[kBatchWordBoundaryDone];
  f.boundary_waiting = w[kBatchWordBoundaryWaiting];
  f.boundary_active = w[kBatchWordBoundaryActive];
  f.boundary_capacity = w[kBatchWordBoundaryCapacity];
  f.eligible_invocations = w[kBatchWordEligibleInvocations];
  f.zero_draws = w[kBatchWordZeroDraws];
  f.draws = w[kBatchWordDraws];
  f.last_draw_active = w[kBatchWordLastDrawActive];
  f.invalid = w[kBatchWordInvalid];
  f.yielded = w[kBatchWordYielded];
  f.candidates = w[kBatchWordCandidates];
  f.eligible_capacity = w[kBatchWordEligibleCapacity];
  return f;
}

std::string batch_feedback_text(const BatchFeedback& f) {
  std::ostringstream out;
  out << "BatchFeedback { cursor: " << f.cursor << ", done: " << f.done
      << ", initialized: " << (f.initialized ? "true" : "false")
      << ", commit_ready: " << (f.commit_ready ? "true" : "false") << ", boundary_done: " << f.boundary_done
      << ", boundary_waiting: " << f.boundary_waiting << ", boundary_active: " << f.boundary_active
      << ", boundary_capacity: " << f.boundary_capacity << ", eligible_invocations: " << f.eligible_invocations
      << ", zero_draws: " << f.zero_draws << ", draws: " << f.draws << ", last_draw_active: " << f.last_draw_active
      << ", invalid: " << f.invalid << ", yielded: " << f.yielded << ", candidates: " << f.candidates
      << ", eligible_capacity: " << f.eligible_capacity << " }";
  return out.str();
}

const char* batch_control_shader_source() { return kControlProgram; }

Result<std::optional<BatchControl>> create_batch_control(GlRenderer& gl) {
  // epoxy gives the version as ten times the major number plus the minor. The empty optional is a
  // success without control objects, not an error.
  if (!epoxy_is_desktop_gl() || epoxy_gl_version() < 43) return std::optional<BatchControl>{};

  auto built = compile_compute_program(kControlProgram);
  if (!built) return fail(built.error());
  const GLuint program = *built;

  auto created = create_storage_buffer(kRayBatchControlBytes, GL_DYNAMIC_COPY, "GPU 批次控制分配失败: ");
  if (!created) {
    // The caller receives just the error here, so nobody else could delete the program.
    glDeleteProgram(program);
    return fail(created.error());
  }
  const GLuint buffer = *created;
  reset_batch_control(gl, buffer);
  return std::optional<BatchControl>{BatchControl{program, buffer}};
}

void reset_batch_control(GlRenderer&, std::uint32_t buffer) { write_words(buffer, RayBatchControlWords{}); }

// The first dispatch after a seed has to pass the same cursor as `expected`. With cursor 5 and
// `initialized` true the words begin 5, 0, 1, 0, and a commit sent for sample 4 changes nothing.
void seed_batch_control(GlRenderer&, std::uint32_t buffer, std::uint32_t cursor, bool initialized) {
  RayBatchControlWords words{};
  words[kBatchWordCursor] = cursor;
  words[kBatchWordInitialized] = initialized ? 1u : 0u;
  write_words(buffer, words);
}

// Mode 4 measures the counts at queue words 0, 4, 8 and 12. With counts 10, 0, 5, 0 and a total of
// 1000, eligible invocations grow by 15, zero draws by 2, draws by 4 and eligible capacity by
// 4000, and the last draw's count ends as 0. In mode 2 a ready sample 3 moves the cursor to 4 and
// clears words 1 to 3.
void dispatch_batch_control(GlRenderer&, std::uint32_t program, std::uint32_t buffer, std::uint32_t mode,
                            std::uint32_t expected, std::uint32_t total) {
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kRayBatchControlBinding, buffer);
  glUseProgram(program);
  set_uniform_uint(program, "gb_mode", mode);
  set_uniform_uint(program, "gb_expected", expected);
  set_uniform_uint(program, "gb_total", total);
  // Shader writes to the feedback and queue buffers must be visible before the control program
  // reads them; the second barrier does the same for later readers of the control words.
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
  glDispatchCompute(1, 1, 1);
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
}

Result<BatchFeedback> read_batch_feedback(GlRenderer&, std::uint32_t buffer) {
  // Without the buffer update bit, glGetBufferSubData could miss shader writes. The read makes the
  // CPU wait for the GPU, so it belongs after a batch, not between samples.
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
  RayBatchControlWords words{};
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, kRayBatchControlBytes, words.data());
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    return fail("GPU 批次控制读取失败: GL " + gl_error_hex(error));
  }
  return batch_feedback_from_words(words);
}

// Either name may be 0, in which case its deletion is skipped. Binding 2 is cleared regardless.
void drop_batch_control(GlRenderer&, std::uint32_t program, std::uint32_t buffer) {
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kRayBatchControlBinding, 0);
  if (buffer != 0) glDeleteBuffers(1, &buffer);
  if (program != 0) glDeleteProgram(program);
}

void drop_batch_control(GlRenderer& gl, const BatchControl& control) {
  drop_batch_control(gl, control.program, control.buffer);
}

}  // namespace brelmanto
