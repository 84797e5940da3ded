/*
 * Issues several samples of a work block to the GPU back to back and learns from one read-back how
 * many were really committed. `run_seeded_source_batch` seeds the control buffer, lets
 * `run_source_batch` do the work and then resets the GL state and program uniforms it used. Each
 * candidate runs through `issue_sample` in a fixed order: start, step rounds, reduction, commit.
 * Afterwards the CPU's random state and sample count are set to the GPU's cursor, page requests
 * are served and the next batch is resized. The control buffer, the ray-state texture and the
 * session counters link these steps, so the dispatches and barriers must keep their order.
 */
#include "integrator/source_batch.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "diagnostics/gpu_stage_timers.h"
#include "integrator/session_progress.h"
#include "integrator/active_queue.h"
#include "integrator/integrator_pass.h"
#include "integrator/paged_session.h"
#include "core/switches.h"
#include "integrator/phase_queue.h"
#include "integrator/work_block.h"
#include "paging/compact_feedback.h"
#include "paging/page_feedback.h"
#include "integrator/page_service.h"
#include "platform/check.h"
#include "gl/gl_program.h"
#include "viewport/gl_renderer.h"
#include "viewport/sample_job.h"

namespace brelmanto {
namespace {

constexpr const char* kCancelled = "已取消导出";
// Shader image writes are not ordered by themselves. The state is read back both as an image (next
// step) and through a sampler (phase classification, commit), so both bits are needed.
constexpr GLbitfield kImageBarrier = GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The integrator draws write only the ray-state image: no colour target.
void bind_state_targets(GlRenderer& gl, GLuint state) {
  glBindFramebuffer(GL_FRAMEBUFFER, gl.framebuffers.accumulation);
  const GLenum none = GL_NONE;
  glDrawBuffers(1, &none);
  // GL_TRUE binds the whole texture array to image unit 0, which makes the layer argument 0
  // irrelevant.
  glBindImageTexture(0, state, 0, GL_TRUE, 0, GL_READ_WRITE, GL_RGBA32F);
}

// Ends an open GPU stage interval when the scope is left early.
class StageGuard {
 public:
  // The token is taken in the constructor and stays readable after `end()`. `run_source_batch`
  // relies on this to look up the GPU time of the interval it has already closed.
  StageGuard(GpuStageTimers& timers, GlRenderer& gl, std::size_t stage)
      : timers_(timers), gl_(gl), stage_(stage), token_(begin_gpu_stage(timers, gl, stage)) {}
  // A copy would end the same interval a second time.
  StageGuard(const StageGuard&) = delete;
  StageGuard& operator=(const StageGuard&) = delete;
  ~StageGuard() { end(); }
  std::uint32_t token() const { return token_; }
  void end() {
    // `open_` makes `end()` take effect once, so an explicit call followed by the destructor
    // closes the interval a single time.
    if (open_) end_gpu_stage(timers_, gl_, stage_, token_);
    open_ = false;
  }

 private:
  GpuStageTimers& timers_;
  GlRenderer& gl_;
  std::size_t stage_;
  std::uint32_t token_;
  bool open_ = true;
};

// Values shared by the steps of one `run_source_batch` call. It holds references, so it must not
// outlive that call's arguments; `activity` and `point_queue` are set again before each batch.
struct BatchContext {
  const std::atomic<bool>& cancel;
  PagedExportSession& session;
  GlRenderer& gl;
  const BatchControl& control;
  GLuint state = 0;
  std::uint32_t pixels = 0;
  std::uint32_t width = 0, height = 0;
  // The height sits in the high 32 bits: 512 x 256 is stored as (256 << 32) | 512.
  std::uint64_t extent = 0;  // width in the low 32 bits
  DrawActivity activity = DrawActivity::kSample;
  bool point_queue = false;

  // `expected` is the absolute sample index, not the position within the batch. `total` is the
  // block's pixel count for the modes that measure or reduce, and 0 for start and commit.
  void control_dispatch(std::uint32_t mode, std::uint32_t expected, std::uint32_t total) {
    GpuStageScope stage(session.stage_timers, gl, kStageBatchController);
    dispatch_batch_control(gl, control.program, control.buffer, mode, expected, total);
  }
};

// One step round without phase programs: an optional activity measurement, then one integration
// draw (or dispatch) of sample j.
Status plain_step_round(BatchContext& c, std::uint32_t j, std::uint32_t k) {
  if (c.cancel.load()) return fail(kCancelled);
  PagedExportSession& s = c.session;
  // With the point queue on, the list is rebuilt before each step because the draw takes its
  // points from it. Otherwise the dispatch just gathers statistics, so it runs for the first
  // measurement and then for the draws that `activity_draw_sampled` picks.
  const bool measure =
      c.point_queue || (c.activity != DrawActivity::kOff && s.active_queue &&
                        (s.counters.draw_activity.measured_draws == 0 || activity_draw_sampled(s.counters.state_draws)));
  if (measure) {
    GpuStageScope stage(s.stage_timers, c.gl, kStageBatchQueue);
    Status built = dispatch_active_queue(*s.active_queue, c.gl, c.state, s.page_table_texture, c.extent,
                                         s.source.level_width, k > 0 ? 1 : 0, 1, j);
    if (!built) return built;
    c.control_dispatch(kBatchModeActive, j, c.pixels);
  }

  {
    GpuStageScope stage(s.stage_timers, c.gl, kStageBatchIntegration);
    const GLuint program = s.integrator_program;
    glUseProgram(program);
    set_uniform_int(program, "rs_batch_mode", 1);
    set_uniform_int(program, "rs_expected_sample", static_cast<GLint>(j));
    set_uniform_int(program, "pg_resume", k > 0 ? 1 : 0);
    // Step 0 covers the whole block, even with the point queue on; later steps can be limited to
    // the queued pixels.
    const bool from_queue = k > 0 && c.point_queue;
    set_uniform_int(program, "rs_use_point_queue", from_queue ? 1 : 0);
    bind_state_targets(c.gl, c.state);
    if (s.compute_form) {
      set_uniform_int(program, "rs_use_active_queue", 0);
      set_uniform_ivec2(program, "rs_extent", static_cast<GLint>(c.width), static_cast<GLint>(c.height));
      // Rounds up to groups of 256 pixels: 1000 pixels give (1000 + 255) / 256 = 4 groups. The
      // 64-bit sum cannot wrap for large counts.
      glDispatchCompute(static_cast<GLuint>((std::uint64_t{c.pixels} + 255) / 256), 1, 1);
    } else if (from_queue) {
      Status drawn = draw_active_queue(s.active_queue->buffer, s.active_queue->capacity, c.gl, program, c.extent);
      if (!drawn) return drawn;
    } else {
      glDrawArrays(GL_TRIANGLES, 0, 3);
    }
  }
  // The next step continues from the state this one wrote, so its writes must be visible first.
  glMemoryBarrier(kImageBarrier);
  s.counters.state_draws += 1;
  return {};
}

Status check_phase_extent(const BatchContext& c, const PhaseQueue& queue) {
  // The product is taken in 64 bits, because 65536 x 65536 would wrap to 0 in 32 bits and pass the
  // capacity test.
  if (c.width == 0 || c.height == 0 || std::uint64_t{c.width} * c.height > queue.capacity) {
    return fail("阶段队列工作块容量超限");
  }
  return {};
}

// One phase round: classify the block's pixels by phase, then run each phase program over its list.
Status phase_round(BatchContext& c, std::uint32_t j) {
  if (c.cancel.load()) return fail(kCancelled);
  PagedExportSession& s = c.session;
  const PhaseQueue& queue = *s.phase_queue;
  {
    GpuStageScope stage(s.stage_timers, c.gl, kStageBatchQueue);
    if (Status ok = check_phase_extent(c, queue); !ok) return ok;
    if (s.source.level_width == 0) return fail("阶段队列源宽度无效");

    // Classification reads the state through a sampler, so the image writes of the previous round
    // have to be finished.
    glMemoryBarrier(kImageBarrier);
    glUseProgram(queue.program);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, queue.buffer);
    set_uniform_uint(queue.program, "pq_capacity", queue.capacity);
    // Rounds up to units of 512: a width of 1000 gives 2. The check above keeps this from becoming
    // 0.
    set_uniform_uint(queue.program, "pq_across", (s.source.level_width + 511) / 512);
    set_uniform_uint(queue.program, "pq_batch_mode", 1);
    set_uniform_uint(queue.program, "pq_expected", j);
    // Mode 0 runs as a single group before mode 1 goes over the pixels in groups of 256. The
    // storage barrier between the two makes the buffer writes of the first visible to the second.
    set_uniform_uint(queue.program, "pq_mode", 0);
    glDispatchCompute(1, 1, 1);
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
    glActiveTexture(GL_TEXTURE0 + kUnitStateArray);
    glBindTexture(GL_TEXTURE_2D_ARRAY, c.state);
    set_uniform_int(queue.program, "pq_state", kUnitStateArray);
    glActiveTexture(GL_TEXTURE0 + kUnitPageTable);
    glBindTexture(GL_TEXTURE_2D, s.page_table_texture);
    set_uniform_int(queue.program, "pq_pages", kUnitPageTable);
    set_uniform_ivec2(queue.program, "pq_extent", static_cast<GLint>(c.width), static_cast<GLint>(c.height));
    set_uniform_uint(queue.program, "pq_mode", 1);
    glDispatchCompute(static_cast<GLuint>((std::uint64_t{c.pixels} + 255) / 256), 1, 1);
    // The command bit is needed because the phase draws and dispatches below take their arguments
    // from this buffer; without it they could use stale counts.
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_COMMAND_BARRIER_BIT);
    if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
      return fail("阶段队列分类失败: GL " + gl_error_hex(error));
    }
    if (c.activity != DrawActivity::kOff) c.control_dispatch(kBatchModePhases, j, c.pixels);
  }

  bind_state_targets(c.gl, c.state);
  for (std::uint32_t p = 0; p < 4; ++p) {
    // List p belongs to program p + 1. Program 0 is the one `issue_sample` draws once, before the
    // step rounds.
    const GLuint program = s.phase_programs[p + 1];
    glUseProgram(program);
    set_uniform_int(program, "rs_batch_mode", 1);
    set_uniform_int(program, "rs_expected_sample", static_cast<GLint>(j));
    if (Status ok = check_phase_extent(c, queue); !ok) return ok;
    set_uniform_ivec2(program, "pq_extent", static_cast<GLint>(c.width), static_cast<GLint>(c.height));
    // Each phase has its own range of `capacity` entries behind the first 16. With a capacity of
    // 1000 the ranges start at 16, 1016, 2016 and 3016.
    set_uniform_uint(program, "pq_index_base", p * queue.capacity + 16);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, queue.buffer);
    if (s.phase_compute) {
      set_uniform_uint(program, "pq_phase", p);
      glBindBuffer(GL_DISPATCH_INDIRECT_BUFFER, queue.buffer);
      // The group count comes from the buffer, so the CPU never needs to know how many pixels a
      // phase holds.
      glDispatchComputeIndirect(static_cast<GLintptr>(phase_queue_dispatch_offset(queue.capacity, p)));
      glBindBuffer(GL_DISPATCH_INDIRECT_BUFFER, 0);
      if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
        return fail("阶段队列计算失败: GL " + gl_error_hex(error));
      }
    } else {
      glBindBuffer(GL_DRAW_INDIRECT_BUFFER, queue.buffer);
      // Point size from the shader is global GL state, so it is switched off again unless it was
      // on before.
      const GLboolean point_size = glIsEnabled(GL_PROGRAM_POINT_SIZE);
      glEnable(GL_PROGRAM_POINT_SIZE);
      glDrawArraysIndirect(GL_POINTS,
                           reinterpret_cast<const void*>(static_cast<std::uintptr_t>(phase_queue_draw_offset(p))));
      if (!point_size) glDisable(GL_PROGRAM_POINT_SIZE);
      glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
      if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
        return fail("阶段队列绘制失败: GL " + gl_error_hex(error));
      }
      s.counters.state_draws += 1;
    }
  }
  // The next round classifies from the state these four phases wrote.
  glMemoryBarrier(kImageBarrier);
  s.counters.phase_queue_rounds += 1;
  return {};
}

// Issues sample j of a batch: integrator pass, randoms of the phase programs, start, step rounds,
// reduction and the gated commit. `last` is true for the batch's last sample.
Status issue_sample(BatchContext& c, std::uint32_t j, bool last, bool& randoms_set, const RenderParams& random_params,
                    std::vector<std::array<std::uint32_t, 4>>& states) {
  if (c.cancel.load()) return fail(kCancelled);
  PagedExportSession& s = c.session;
  GlRenderer& gl = c.gl;
  gl.sample_count = j;

  // The integrator pass advances the generator. Each phase program is rewound to `before` so that
  // it gets identical numbers, and `after` is restored at the end, so a sample uses up the
  // generator once however many programs there are.
  const std::array<std::uint32_t, 4> before = gl.rng;
  if (Status pass = run_paged_pass(gl, s, 0); !pass) return pass;
  const std::array<std::uint32_t, 4> after = gl.rng;

  const bool phases = s.phase_programs[0] != 0;
  if (phases) {
    // Every phase program draws the same random numbers as the integrator program.
    for (const GLuint program : s.phase_programs) {
      gl.rng = before;
      // Once each program has been through a full pass, later samples just refresh its random
      // uniforms. The flag belongs to the caller and survives from batch to batch within one
      // `run_seeded_source_batch` call.
      if (randoms_set) {
        glUseProgram(program);
        set_sample_randoms(gl, program, random_params);
      } else {
        const GLuint integrator = s.integrator_program;
        // `run_paged_pass` works on the session's integrator program, so the phase program stands
        // in for it briefly. The original is put back before the status is checked, so a failure
        // does not leave the session changed.
        s.integrator_program = program;
        Status pass = run_paged_pass(gl, s, 0);
        s.integrator_program = integrator;
        if (!pass) return pass;
      }
    }
    randoms_set = true;
    gl.rng = after;
  }
  // After candidate i this fills `states[i + 1]`, the generator to resume from if the batch
  // commits exactly i + 1 samples.
  states.push_back(gl.rng);

  c.control_dispatch(kBatchModeStart, j, 0);

  if (phases) {
    const GLuint fresh = s.phase_programs[0];
    glUseProgram(fresh);
    set_uniform_int(fresh, "rs_batch_mode", 1);
    set_uniform_int(fresh, "rs_expected_sample", static_cast<GLint>(j));
    set_uniform_int(fresh, "rs_use_point_queue", 0);
    bind_state_targets(gl, c.state);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    s.counters.state_draws += 1;
    glMemoryBarrier(kImageBarrier);
  }

  // The number of steps is fixed in advance, since the CPU does not wait to see whether the rays
  // have finished. Rays that need more continue in a later batch.
  for (std::uint32_t k = 0; k < s.sample_batch_steps; ++k) {
    if (phases) {
      // The rounds multiply the steps: 8 steps at the default of 4 rounds issue 32 phase rounds
      // per sample.
      const std::uint32_t rounds = phase_round_count(read_word_switch("PHASE_ROUNDS"));
      for (std::uint32_t r = 0; r < rounds; ++r) {
        if (Status ok = phase_round(c, j); !ok) return ok;
      }
    } else {
      if (Status ok = plain_step_round(c, j, k); !ok) return ok;
    }
  }

  {
    GpuStageScope stage(s.stage_timers, gl, kStageBatchStateReduction);
    if (Status ok = dispatch_compact_feedback(*s.compact_feedback, gl, c.state, c.extent); !ok) return ok;
  }
  s.counters.sample_batch_device_reductions += 1;
  // Has to follow the feedback pass over the final state and precede the commit draw, which runs
  // in batch mode for the same expected sample.
  c.control_dispatch(kBatchModeReduce, j, c.pixels);
  // Only the batch's last reduction stays pending for the read-back.
  if (!last) s.compact_feedback->pending = false;

  {
    GpuStageScope stage(s.stage_timers, gl, kStageBatchCommit);
    glBindFramebuffer(GL_FRAMEBUFFER, gl.framebuffers.accumulation);
    const GLenum colour = GL_COLOR_ATTACHMENT0;
    // `bind_state_targets` turned colour output off; the commit has to write the accumulation
    // texture again.
    glDrawBuffers(1, &colour);
    const GLuint commit = s.commit_program;
    glUseProgram(commit);
    set_uniform_int(commit, "rs_batch_mode", 1);
    set_uniform_int(commit, "rs_expected_sample", static_cast<GLint>(j));
    glActiveTexture(GL_TEXTURE0 + kUnitStateArray);
    glBindTexture(GL_TEXTURE_2D_ARRAY, c.state);
    set_uniform_int(commit, "state_image", kUnitStateArray);
    // Forms the running mean by blending. For j = 3 the weight is 0.25, so the result is 0.25 *
    // new + 0.75 * old; for j = 0 it is 1 and the new sample replaces the old value.
    const float weight = 1.0f / static_cast<float>(j + 1.0);
    glEnable(GL_BLEND);
    glBlendColor(weight, weight, weight, weight);
    glBlendEquation(GL_FUNC_ADD);
    glBlendFunc(GL_CONSTANT_ALPHA, GL_ONE_MINUS_CONSTANT_ALPHA);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glDisable(GL_BLEND);
  }
  c.control_dispatch(kBatchModeCommit, j, 0);
  return {};
}

struct BatchReadBack {
  CompactFeedback feedback;
  BatchFeedback control;
};

// One transfer for the batch's last reduction and the 16 control words, copied behind it on the GPU.
Result<BatchReadBack> read_batch(PagedExportSession& s, const BatchControl& control) {
  CompactFeedbackPass& pass = *s.compact_feedback;
  // Fails if no reduction is waiting, which would otherwise return the words of an earlier batch.
  if (!pass.pending) return fail("分页紧凑反馈尚未执行");
  const std::uint32_t header_and_pages = kFeedbackHeaderWords + pass.page_count;
  const GLintptr feedback_bytes = static_cast<GLintptr>(4) * header_and_pages;
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
  glBindBuffer(GL_COPY_READ_BUFFER, control.buffer);
  glBindBuffer(GL_COPY_WRITE_BUFFER, pass.buffer);
  // The control words land directly after the page words, so the feedback buffer needs
  // `kRayBatchControlBytes` of room beyond its own contents.
  glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, feedback_bytes, kRayBatchControlBytes);
  glBindBuffer(GL_COPY_READ_BUFFER, 0);
  glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  std::vector<std::uint32_t> words(header_and_pages + kRayBatchControlWords, 0);
  glBindBuffer(GL_COPY_READ_BUFFER, pass.buffer);
  // This call blocks until the GPU has finished the batch; it is the point where CPU and GPU meet.
  glGetBufferSubData(GL_COPY_READ_BUFFER, 0, feedback_bytes + kRayBatchControlBytes, words.data());
  glBindBuffer(GL_COPY_READ_BUFFER, 0);
  // Cleared before the error check, so a failed read cannot be repeated without a new reduction.
  pass.pending = false;
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    return fail("GPU批次反馈读取失败: GL " + gl_error_hex(error));
  }
  RayBatchControlWords control_words{};
  std::copy(words.begin() + header_and_pages, words.end(), control_words.begin());
  words.resize(header_and_pages);
  return BatchReadBack{decode_compact_feedback(words), batch_feedback_from_words(control_words)};
}

// The GPU values are 32-bit running totals, so just the growth since the last read is added. With
// 100 stored, a reading of 130 adds 30; a later reading of 20 adds nothing and becomes the new
// baseline. `now` and `totals` must list their entries in the same order.
void fold_activity(PagedCounters& counters, const BatchFeedback& f, BatchLastFeedback& last) {
  const std::array<std::uint32_t, 8> now{f.boundary_done,        f.boundary_waiting,  f.boundary_active,
                                         f.boundary_capacity,    f.eligible_invocations, f.eligible_capacity,
                                         f.draws,                f.zero_draws};
  const std::array<std::uint64_t*, 8> totals{
      &counters.boundary_activity.done,        &counters.boundary_activity.waiting,
      &counters.boundary_activity.active,      &counters.boundary_activity.capacity,
      &counters.draw_activity.active_pixels,   &counters.draw_activity.pixel_capacity,
      &counters.draw_activity.measured_draws,  &counters.draw_activity.zero_active_draws};
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (now[i] > last[i]) *totals[i] += now[i] - last[i];
    last[i] = now[i];
  }
}

}  // namespace

// An unset switch or any other text selects sampling.
DrawActivity parse_draw_activity(const std::optional<std::string>& value) {
  if (value == "on") return DrawActivity::kOn;
  if (value == "off") return DrawActivity::kOff;
  return DrawActivity::kSample;
}

// Picks about one draw in 64 by testing the low six bits of a hash of the ordinal. Hashing keeps
// the choice from falling into step with the fixed number of draws per sample, and the same
// ordinal always gives the same answer.
bool activity_draw_sampled(std::uint64_t draw_ordinal) {
  std::uint64_t x = draw_ordinal + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x = x ^ (x >> 31);
  return (x & 63) == 0;
}

std::uint32_t phase_round_count(const std::optional<std::string>& value) {
  if (!value) return 4;
  const std::optional<std::uint32_t> rounds = parse_env_u32(*value);
  if (!rounds) return 4;
  // Limits a parsed number to 1..`kMaxBatchSteps`, so each step runs at least one round.
  return std::clamp<std::uint32_t>(*rounds, 1, kMaxBatchSteps);
}

// Between half the target and the target a fully committed batch keeps its shape. With {4
// candidates, 8 steps} and a target of 0.1 s, a complete batch taking 0.3 s gives {2, 4}, and one
// taking 0.04 s doubles just the candidates, up to the maximum. An incomplete batch taking 0.04 s
// without page requests gives {1, 16}.
BatchShape adapt_batch_shape(BatchShape shape, std::uint32_t completed, std::uint32_t issued, bool pages_requested,
                             double t, double target) {
  if (completed < issued) {
    // When pages were requested, the missing samples may be due to absent data and not to too few
    // steps, so the step count stays.
    if (!pages_requested) {
      if (t > target) {
        shape.steps = std::max(1u, shape.steps / 2);
      } else if (0.5 * target > t) {
        shape.steps = std::min(2 * shape.steps, kMaxBatchSteps);
      }
    }
    shape.candidates = 1;
  } else if (t > target) {
    shape.candidates = std::max(1u, shape.candidates / 2);
    shape.steps = std::max(1u, shape.steps / 2);
  } else if (0.5 * target > t) {
    shape.candidates = std::min(2 * shape.candidates, kMaxBatchCandidates);
  }
  return shape;
}

// Returns the GPU time of exactly the batch named by `token`, or nothing. The interval must be
// neither pending nor open, and the last one collected must have started with this query, or
// `last_ns` would describe another batch.
std::optional<double> collected_batch_seconds(const GpuStageTimers& timers, std::uint32_t token) {
  if (token == 0) return std::nullopt;
  const auto starts_with = [token](const GpuTimerInterval& interval) { return interval.start_query == token; };
  if (std::any_of(timers.pending.begin(), timers.pending.end(), starts_with)) return std::nullopt;
  if (std::any_of(timers.open.begin(), timers.open.end(), starts_with)) return std::nullopt;
  if (timers.last_start_query[kStageSampleBatch] != token) return std::nullopt;
  return static_cast<double>(timers.histograms[kStageSampleBatch].last_ns) / 1e9;
}

// The cursor may lie anywhere from `base` to `base + issued`, both included: base 10 with 4 issued
// allows 10 to 14. `run_source_batch` depends on this range when it indexes `states`.
std::optional<std::string> check_batch_state(std::uint32_t base, std::uint32_t issued, const BatchFeedback& control,
                                             std::uint32_t feedback_invalid) {
  const std::uint64_t end = std::uint64_t{base} + issued;
  if (control.cursor >= base && control.cursor <= end && control.invalid == 0 && feedback_invalid == 0) {
    return std::nullopt;
  }
  return "GPU采样批次状态无效: base=" + std::to_string(base) + " candidates=" + std::to_string(issued) +
         " control=" + batch_feedback_text(control) + " feedback_invalid=" + std::to_string(feedback_invalid);
}

// Returns the number of samples committed, at least 1 and possibly fewer than `remaining`, so the
// caller has to count down and call again.
Result<std::uint32_t> run_source_batch(const std::atomic<bool>& cancel, PagedExportSession& session,
                                       std::uint32_t remaining, GlRenderer& gl, std::uint32_t base,
                                       bool& randoms_set, const RenderParams& random_params, std::uint32_t pixels,
                                       std::uint32_t width, std::uint32_t height, BatchLastFeedback& last) {
  if (cancel.load()) return fail(kCancelled);
  CHECK(session.batch_control != nullptr);
  CHECK(session.compact_feedback.has_value());
  // Preparation builds the phase queue whenever it builds phase programs.
  CHECK(session.phase_programs[0] == 0 || session.phase_queue != nullptr);

  BatchContext c{cancel, session, gl, *session.batch_control};
  c.state = session.state_array_0;
  c.pixels = pixels;
  c.width = width;
  c.height = height;
  c.extent = std::uint64_t{width} | (std::uint64_t{height} << 32);
  PagedCounters& counters = session.counters;

  for (;;) {
    const Clock::time_point t0 = Clock::now();
    std::uint32_t n = std::min(remaining, session.sample_batch_candidates);
    // An empty batch would leave no pending reduction for `read_batch`, so at least one sample is
    // issued.
    if (n == 0) n = 1;
    // Entry 0 is the generator before the batch, so the list ends up with n + 1 entries, one for
    // each possible number of commits.
    std::vector<std::array<std::uint32_t, 4>> states{gl.rng};

    c.activity = parse_draw_activity(read_word_switch("DRAW_ACTIVITY"));
    c.point_queue = c.activity == DrawActivity::kOn && session.active_queue != nullptr && !session.compute_form;

    StageGuard batch_stage(session.stage_timers, gl, kStageSampleBatch);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (Status issued = issue_sample(c, base + i, i + 1 == n, randoms_set, random_params, states); !issued) {
        return fail(issued.error());
      }
    }

    counters.draw_submission_cpu_seconds += seconds_since(t0);
    const Clock::time_point t1 = Clock::now();
    // Closed before the read-back so that the GPU interval covers the submitted work alone. On an
    // early return the destructor closes it.
    batch_stage.end();

    Result<BatchReadBack> read = read_batch(session, c.control);
    if (!read) return fail(read.error());
    const CompactFeedback& feedback = read->feedback;
    const BatchFeedback& control = read->control;

    const double wall = seconds_since(t0);
    const double wait = seconds_since(t1);
    counters.feedback_reads += 1;
    counters.sample_batch_syncs += 1;
    counters.feedback_bytes += 4ull * (kFeedbackHeaderWords + session.compact_feedback->page_count) +
                               kRayBatchControlBytes;
    counters.feedback_wait_seconds += wait;
    if (wait > counters.max_feedback_wait_seconds) counters.max_feedback_wait_seconds = wait;
    if (wall > counters.max_batch_cpu_wall_seconds) counters.max_batch_cpu_wall_seconds = wall;
    collect_gpu_queries(session.stage_timers, gl, false);
    // Wall time, which includes submission and waiting, stands in when the GPU time of this batch
    // has not been collected yet.
    double t = wall;
    if (const auto gpu = collected_batch_seconds(session.stage_timers, batch_stage.token())) {
      t = *gpu;
      counters.gpu_timed_batches += 1;
    } else {
      counters.wall_fallback += 1;
    }

    if (auto invalid = check_batch_state(base, n, control, feedback.invalid)) return fail(std::move(*invalid));
    fold_activity(counters, control, last);

    const std::uint32_t d = control.cursor - base;
    // Drops the random numbers of uncommitted candidates. With base 10, 4 issued and the cursor at
    // 12, d is 2 and `states[2]` is restored, so sample 12 gets the same numbers when it is issued
    // again.
    gl.rng = states[d];
    gl.sample_count = control.cursor;
    // Kept in the session because the next `run_seeded_source_batch` call passes it to
    // `seed_batch_control`.
    session.batch_initialized = control.initialized;

    const double target = round_time_target();
    // Requests matter just while a sample is unfinished; a fully committed batch needs no further
    // pages.
    const bool pages = d < n && !feedback.entries.empty();
    if (pages) {
      counters.page_fault_rounds += 1;
      counters.page_fault_requests += feedback.entries.size();
      const std::vector<std::int32_t> wanted =
          register_page_requests(session.page_feedback, feedback.entries, resident_pages(session));
      auto in_use = pending_page_use(session, gl, c.state, width, height);
      if (!in_use) return fail(in_use.error());
      if (Status served = service_page_requests(session, gl, wanted, *in_use); !served) return fail(served.error());
    }
    const BatchShape shape = adapt_batch_shape({session.sample_batch_candidates, session.sample_batch_steps}, d, n,
                                               pages, t, target);
    // Stored before the test for zero commits, so a retry already uses the new shape, with a
    // single candidate.
    session.sample_batch_candidates = shape.candidates;
    session.sample_batch_steps = shape.steps;

    // Nothing was committed, so the same sample goes on from the ray state and control words left
    // on the GPU, without seeding again. The loop ends with a committed sample, a failure or a
    // cancellation.
    if (d == 0) {
      write_progress_snapshot(session, gl, "sample_batch_waiting", false);
      if (cancel.load()) return fail(kCancelled);
      continue;
    }
    counters.completed_pixel_samples += std::uint64_t{d} * pixels;
    counters.sample_batch_completed += d;
    gl.capture_needed = true;
    write_progress_snapshot(session, gl, "sample_batch_complete", false);
    if (Status ok = check_gl_error("GPU采样批次"); !ok) return fail(ok.error());
    return d;
  }
}

Result<std::uint32_t> run_seeded_source_batch(const std::atomic<bool>& cancel, PagedExportSession& session,
                                              GlRenderer& gl, std::uint32_t remaining, std::uint32_t done,
                                              const RenderParams& random_params, std::uint32_t width,
                                              std::uint32_t height) {
  CHECK(session.batch_control != nullptr);
  seed_batch_control(gl, session.batch_control->buffer, done, session.batch_initialized);
  // Starts at zero, so the first read-back adds the control buffer's totals in full.
  BatchLastFeedback last{};
  bool randoms_set = false;
  Result<std::uint32_t> result = run_source_batch(cancel, session, remaining, gl, done, randoms_set, random_params,
                                                  width * height, width, height, last);
  // Uniform values stay in a program object, so batch mode is switched off after failures too;
  // otherwise a later pass outside a batch would still run with it.
  for (const GLuint program : {session.integrator_program, session.commit_program}) {
    if (program == 0) continue;
    glUseProgram(program);
    set_uniform_int(program, "rs_batch_mode", 0);
  }
  glDisable(GL_BLEND);
  glBindFramebuffer(GL_FRAMEBUFFER, gl.framebuffers.accumulation);
  const GLenum colour = GL_COLOR_ATTACHMENT0;
  // A batch that stops between the state draws and the commit leaves colour output off, so it is
  // turned on again here for whatever result is returned.
  glDrawBuffers(1, &colour);
  return result;
}

}  // namespace brelmanto
