/*
 * Carries one sample of a work block through the paged integrator until each pixel is done, then
 * commits it to the accumulation or surface target. The work goes in rounds: draw or dispatch the
 * integrator over a state texture, read back a summary of the pixels' status, have requested pages
 * loaded, and go round again. Two summarize functions turn either kind of read-back into the same
 * record, which decides whether to commit, start the next query or serve pages. The state
 * textures, counters and step count live in the session and carry over between calls.
 */
#include "integrator/work_block.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "core/json_util.h"
#include "diagnostics/gpu_stage_timers.h"
#include "integrator/session_progress.h"
#include "integrator/active_queue.h"
#include "integrator/integrator_pass.h"
#include "core/switches.h"
#include "integrator/paged_session.h"
#include "paging/page_feedback.h"
#include "integrator/page_service.h"
#include "gl/gl_program.h"
#include "viewport/gl_renderer.h"
#include "viewport/sample_job.h"

namespace brelmanto {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCancelled = "已取消导出";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A finite float toward zero, saturating at the 32-bit limits.
std::int64_t saturate_i32(float v) {
  // 2147483647.0f rounds to 2147483648, so >= stops the first value whose cast would be undefined.
  // NaN passes both tests, so callers must check for finite values first, as summarize_layer5
  // does.
  if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only a is folded to lower case, so b must be given in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != b[i]) return false;
  }
  return true;
}

// The image form draws with the accumulation target's draw buffer off. Whatever happens (a failure,
// or a surface pass, whose commit goes elsewhere) the target is left drawable again, so that later
// samples and clears of the renderer reach it.
struct AccumulationRestore {
  GlRenderer& gl;
  ~AccumulationRestore() {
    glDisable(GL_BLEND);
    glBindFramebuffer(GL_FRAMEBUFFER, gl.framebuffers.accumulation);
    const GLenum buffer = GL_COLOR_ATTACHMENT0;
    glDrawBuffers(1, &buffer);
  }
};

}  // namespace

// Checks the whole text by hand, then lets std::from_chars compute the value; the first of the
// pair tells whether the text is a number. Accepted are "+1.5e3", ".5", "5." and "-Inf"; an empty
// text, ".", "1e" and "5 " are refused.
std::pair<bool, double> parse_env_f64(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  // std::from_chars takes no leading plus, so the sign is removed here and applied to the result
  // at the end.
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity")) {
    return {true, negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity()};
  }
  if (equals_ignoring_case(rest, "nan")) return {true, std::numeric_limits<double>::quiet_NaN()};

  // digits [. digits] [e [sign] digits], with at least one digit in the mantissa.
  std::size_t i = 0, mantissa_digits = 0;
  bool leading_nonzero = false;  // a non-zero digit before the point
  while (i < rest.size() && is_digit(rest[i])) {
    leading_nonzero = leading_nonzero || rest[i] != '0';
    ++i;
    ++mantissa_digits;
  }
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_digit(rest[i])) {
      ++i;
      ++mantissa_digits;
    }
  }
  if (mantissa_digits == 0) return {false, 0.0};
  bool negative_exponent = false;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
      negative_exponent = rest[i] == '-';
      ++i;
    }
    const std::size_t start = i;
    while (i < rest.size() && is_digit(rest[i])) ++i;
    if (i == start) return {false, 0.0};
  }
  if (i != rest.size()) return {false, 0.0};

  double value = 0.0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Too large becomes infinite, too small zero.
    value = leading_nonzero && !negative_exponent ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc() || end != rest.data() + rest.size()) {
    return {false, 0.0};
  }
  return {true, negative ? -value : value};
}

void bind_state_image(GlRenderer&, std::uint32_t program, std::uint32_t texture) {
  glActiveTexture(GL_TEXTURE0 + kUnitStateArray);
  glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
  set_uniform_int(program, "state_image", kUnitStateArray);
}

// Layers 17 and 18 of the state (primary hit) or 3 and 4 (query result) go to memo arrays A and B;
// the primary hit always lands in memo layer 0. glCopyTexSubImage3D reads from the bound
// framebuffer, so for a query result the caller must have session.framebuffer bound; for a primary
// hit the image and compute forms get it bound here.
void copy_state_attachments(PagedExportSession& session, GlRenderer& gl, std::uint32_t state_texture, StateCopy use,
                            std::uint32_t memo_layer) {
  const bool primary = use == StateCopy::kPrimaryHit;
  if (primary && (session.form == IntegratorForm::kImage || session.form == IntegratorForm::kCompute)) {
    glMemoryBarrier(GL_FRAMEBUFFER_BARRIER_BIT);
    glBindFramebuffer(GL_FRAMEBUFFER, session.framebuffer);
  }
  const auto [w, h] = session.state_extent.value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
  GpuStageScope stage(session.stage_timers, gl, kStageMemoCopy);
  const struct {
    GLint layer;
    GLuint memo;
    int unit;
  } copies[] = {{primary ? 17 : 3, session.memo_array_a, kUnitMemoA}, {primary ? 18 : 4, session.memo_array_b, kUnitMemoB}};
  for (const auto& c : copies) {
    glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, state_texture, 0, c.layer);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    // Each memo array goes on its own unit, where the integrator programs read it anyway.
    glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + c.unit));
    glBindTexture(GL_TEXTURE_2D_ARRAY, c.memo);
    glCopyTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, static_cast<GLint>(primary ? 0 : memo_layer), 0, 0,
                        static_cast<GLsizei>(w), static_cast<GLsizei>(h));
  }
}

Result<FeedbackSummary> summarize_compact_feedback(const CompactFeedback& feedback) {
  if (feedback.invalid != 0) return fail("源分页状态包含无效数值或页面");
  FeedbackSummary s;
  s.page_requests = feedback.entries;
  s.done = feedback.done;
  s.all_done = feedback.done == feedback.inspected;
  s.all_finished = feedback.finished == feedback.inspected;
  return s;
}

// Each pixel holds a page number in the first float and a status in the second: 1 waits for that
// page, 3 is finished, 4 is done and also counts as finished. Four pixels, two waiting for page 7,
// one for page 3 and one with status 4, give requests 7 x 2 and 3 x 1, done 1 and finished 1.
Result<FeedbackSummary> summarize_layer5(const std::vector<float>& layer5, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  std::map<std::int64_t, std::uint32_t> counts;
  std::uint32_t done = 0, finished = 0;
  // A vector shorter than the block ends the loop early; the missing pixels then count as not
  // done, so neither all_done nor all_finished can hold.
  for (std::uint64_t p = 0; p < pixels && 4 * p + 3 < layer5.size(); ++p) {
    const float* v = &layer5[4 * p];
    for (int k = 0; k < 4; ++k) {
      if (!std::isfinite(v[k])) return fail("源分页状态包含无效数值");
    }
    switch (saturate_i32(v[1])) {
      case 1:
        if (v[0] < 0.0f) return fail("源分页状态无效");
        ++counts[saturate_i32(v[0])];
        break;
      case 2:
        break;
      case 3:
        ++finished;
        break;
      case 4:
        ++done;
        ++finished;
        break;
      default:
        return fail("源分页状态无效");
    }
  }
  FeedbackSummary s;
  for (const auto& [page, count] : counts) s.page_requests.push_back({static_cast<std::int32_t>(page), count});
  // Counts descending; equal counts keep their ascending page order.
  std::stable_sort(s.page_requests.begin(), s.page_requests.end(),
                   [](const FeedbackEntry& a, const FeedbackEntry& b) { return a.count > b.count; });
  s.done = done;
  s.all_done = done == pixels;
  s.all_finished = finished == pixels;
  return s;
}

bool next_use_point_queue(std::uint32_t done, std::uint32_t width, std::uint32_t height) {
  // The 64-bit product avoids overflow. A 512 x 512 block switches to points from 131072 done
  // pixels; below that the switch decides.
  if (std::uint64_t{done} * 2 >= std::uint64_t{width} * height) return true;
  return read_on_switch("ACTIVE_QUEUE");
}

// A missing, unreadable or non-finite GPU_BATCH_MS keeps 50; a finite one is clamped, so 500 gives
// 200 and 0 gives 5, while "inf" stays at 50.
double round_time_target_ms() {
  double ms = 50.0;
  if (const auto v = read_word_switch("GPU_BATCH_MS")) {
    const auto [ok, value] = parse_env_f64(*v);
    if (ok && std::isfinite(value)) ms = value;
  }
  return std::clamp(ms, 5.0, 200.0);
}

double round_time_target() { return round_time_target_ms() / 1000.0; }

// With a 0.05 s target, 6 steps drop to 3 after a wait of 0.06 s, and 3 rise to 4 after 0.01 s if
// no page was requested; waits from 0.0125 to 0.05 s change nothing. Growth stops at 8 steps. A
// set BRELMANTO_COMPUTE_STEPS, even an empty one, keeps the count fixed.
std::uint32_t adapt_steps_per_feedback(std::uint32_t steps, double wall, bool page_requests) {
  if (std::getenv("BRELMANTO_COMPUTE_STEPS") != nullptr) return steps;
  const double target = round_time_target();
  if (wall > target) return std::max<std::uint32_t>(steps / 2, 1);
  if (wall < target * 0.25 && !page_requests) return std::min<std::uint32_t>(steps + 1, 8);
  return steps;
}

// Queues background reads without waiting for room: if try_send refuses, the page is not marked in
// flight, so a later round can ask again. Ids that are negative, cached or already in flight use
// up their place in the window and are not replaced from further down the list.
void prefetch_pages(PagedExportSession& session, const std::vector<std::int32_t>& ordered) {
  // The service made the first ones resident; the worker reads the next 16 ahead.
  const std::size_t first = uploads_per_service(session.slot_pages.size());
  if (!session.source_worker || ordered.size() <= first) return;
  SourceWorker& worker = *session.source_worker;
  if (!worker.requests.valid() || worker.requests.is_disconnected()) return;
  // Ids count pages row by row: with 3 pages across, id 7 is column 1, row 2. The minimum of 1
  // keeps the division valid for a zero width.
  const std::uint32_t across = std::max<std::uint32_t>((session.source.level_width + 511) / 512, 1);
  const std::size_t end = std::min<std::size_t>(ordered.size(), first + 16);
  for (std::size_t i = first; i < end; ++i) {
    const std::int32_t id = ordered[i];
    if (id < 0) continue;
    const bool cached = std::any_of(session.brick_cache.entries.begin(), session.brick_cache.entries.end(),
                                    [id](const BrickEntry& e) { return e.page == id; });
    if (cached) continue;
    const auto page = static_cast<std::uint32_t>(id);
    PageKey key = make_page_key(page % across, page / across);
    if (worker.in_flight.count(key) != 0) continue;
    if (worker.in_flight.size() >= worker.max_in_flight) continue;
    if (worker.requests.try_send(PageKey{key}) == SendStatus::kSent) worker.in_flight.insert(key);
  }
}

Result<std::vector<FeedbackEntry>> pending_page_use(PagedExportSession& session, GlRenderer& gl,
                                                    std::uint32_t state_texture, std::uint32_t width,
                                                    std::uint32_t height) {
  if (!session.page_use) return std::vector<FeedbackEntry>{};
  const PagedSource& src = session.source;
  return count_page_use(*session.page_use, gl, state_texture, width, height,
                        PageUseGrid{src.level_width, src.level_height, src.geo});
}

// The outer loop steps through queries, the inner one through the rounds of a query; only the
// replay form goes past query 0. Success comes only through the commit; each other exit is a
// failure or a cancel. surface_pass 0 accumulates, any other value writes to the surface target
// without blending.
Status integrate_work_block(GlRenderer& gl, PagedExportSession& session, const std::atomic<bool>& cancel,
                            std::uint8_t surface_pass) {
  if (cancel.load()) return fail(kCancelled);
  const std::uint32_t width = gl.params.width, height = gl.params.height;
  if (std::uint64_t{width} * height > kMaxWorkBlockPixels) return fail("源分页导出工作块过大");

  const bool image = session.form == IntegratorForm::kImage;
  const bool compute = session.form == IntegratorForm::kCompute;
  const bool replay = session.form == IntegratorForm::kReplay;
  const std::pair<std::uint32_t, std::uint32_t> extent{width, height};
  const std::uint64_t packed = (std::uint64_t{height} << 32) | width;

  // Reallocation drops the old state and memo contents, and the new texels are undefined until
  // something is drawn or copied into them.
  if (session.state_extent != extent) {
    const struct {
      GLuint texture;
      std::uint32_t depth;
    } arrays[] = {{session.state_array_0, session.state_layers},
                  {session.state_array_1, session.state_layers},
                  {session.memo_array_a, session.replay_layers},
                  {session.memo_array_b, session.replay_layers}};
    for (const auto& a : arrays) {
      glBindTexture(GL_TEXTURE_2D_ARRAY, a.texture);
      glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA32F, static_cast<GLsizei>(width), static_cast<GLsizei>(height),
                   static_cast<GLsizei>(a.depth), 0, GL_RGBA, GL_FLOAT, nullptr);
    }
    session.state_extent = extent;
    if (const GLenum error = glGetError(); error != GL_NO_ERROR) return fail(gl_error_text("分配源分页光线状态", error));
  }

  // Declared before the first pass, so that each return from here on, cancels included, restores
  // the target.
  AccumulationRestore restore{gl};
  if (Status s = run_paged_pass(gl, session, surface_pass); !s) return s;

  // Replay stores one query result per memo layer, so the layer count caps the queries; with
  // raystate there is a single query.
  const std::uint32_t queries = session.raystate ? 1 : session.replay_layers;
  if (queries == 0) return fail("源分页光线查询超过已配置反弹上限");

  const GLuint program = session.integrator_program;
  const ActiveQueue* queue = session.active_queue.get();
  PagedCounters& counters = session.counters;
  // bank selects the state array that holds the current state. The image and compute forms update
  // it in place and stay on 0; the multi-target draws read one array and write the other, because
  // a texture must not be sampled while it is being drawn into.
  int bank = 0;
  bool use_point_queue = false;
  auto state_of = [&](int b) { return b == 0 ? session.state_array_0 : session.state_array_1; };

  for (std::uint32_t q = 0;; ++q) {
    if (cancel.load()) return fail(kCancelled);
    bool fresh = true;
    for (;;) {
      const GLuint current = state_of(bank);
      // 7. The round's uniforms.
      glUseProgram(program);
      glActiveTexture(GL_TEXTURE0 + kUnitStateArray);
      glBindTexture(GL_TEXTURE_2D_ARRAY, current);
      set_uniform_int(program, "pg_state_tex", kUnitStateArray);
      set_uniform_int(program, "pg_query_index", static_cast<GLint>(q));
      // The very first round sends resume 0 and reset 0, the first round of each later query 1 and
      // 1, and every other round 1 and 0.
      set_uniform_int(program, "pg_resume", q > 0 || !fresh ? 1 : 0);
      set_uniform_int(program, "pg_reset_query", q > 0 && fresh ? 1 : 0);

      // 8. Draws.
      if (image || compute) {
        const std::uint32_t steps = std::max<std::uint32_t>(session.compute_steps_per_feedback, 1);
        const auto t0 = Clock::now();
        {
          GpuStageScope stage(session.stage_timers, gl, kStageIntegratorDraw);
          if (image) {
            glBindFramebuffer(GL_FRAMEBUFFER, gl.framebuffers.accumulation);
            // Colour output is switched off because the result goes to the state through image
            // unit 0.
            const GLenum none = GL_NONE;
            glDrawBuffers(1, &none);
            glBindImageTexture(0, current, 0, GL_TRUE, 0, GL_READ_WRITE, GL_RGBA32F);
          }
          for (std::uint32_t k = 0; k < steps; ++k) {
            if (cancel.load()) return fail(kCancelled);
            // Only the first step of the first round runs with pg_resume 0; the others continue
            // from the state the step before left in the same texture.
            const bool first_fresh = k == 0 && fresh;
            // The state changes with each step, so the queue pass runs again before each step that
            // reads the queue. In the image form, full-screen steps after the first skip it.
            if (queue != nullptr && (compute || first_fresh || use_point_queue)) {
              if (Status s = dispatch_active_queue(*queue, gl, current, session.page_table_texture, packed,
                                                   session.source.level_width, first_fresh ? 0 : 1, 0, 0);
                  !s) {
                return s;
              }
            }
            glUseProgram(program);
            set_uniform_int(program, "pg_resume", first_fresh ? 0 : 1);
            if (image) {
              const bool points = queue != nullptr && use_point_queue && !first_fresh;
              set_uniform_int(program, "rs_use_point_queue", points ? 1 : 0);
              if (points) {
                if (Status s = draw_active_queue(queue->buffer, queue->capacity, gl, program, packed); !s) return s;
              } else {
                glDrawArrays(GL_TRIANGLES, 0, 3);
              }
              // The next step and the feedback read what this draw wrote, and image writes are not
              // visible to them without a barrier.
              glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT);
            } else {
              set_uniform_int(program, "rs_use_active_queue", queue != nullptr ? 1 : 0);
              if (const GLint loc = glGetUniformLocation(program, "rs_extent"); loc >= 0) {
                glUniform2i(loc, static_cast<GLint>(width), static_cast<GLint>(height));
              }
              glBindImageTexture(0, current, 0, GL_TRUE, 0, GL_READ_WRITE, GL_RGBA32F);
              glDispatchCompute(static_cast<GLuint>((std::uint64_t{width} * height + 255) / 256), 1, 1);
              glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT |
                              GL_TEXTURE_FETCH_BARRIER_BIT);
            }
          }
        }
        counters.draw_submission_cpu_seconds += seconds_since(t0);
        counters.state_draws += steps;
        // The feedback and copies below read through session.framebuffer, not the accumulation
        // target.
        if (image) glBindFramebuffer(GL_FRAMEBUFFER, session.framebuffer);
      } else {
        const std::uint32_t per = session.wide_mrt ? 7 : 4;
        const std::uint32_t layers = std::max<std::uint32_t>(session.state_layers, 1);
        const GLuint target = state_of(1 - bank);
        // One draw can write only per layers, so the state is drawn in groups: 19 layers take 3
        // passes of 7 or 5 passes of 4. All passes read the same source array, and bank flips only
        // after the last.
        const std::uint32_t passes = (layers + per - 1) / per;
        for (std::uint32_t j = 0; j < passes; ++j) {
          glBindFramebuffer(GL_FRAMEBUFFER, session.framebuffer);
          GLenum buffers[7] = {};
          for (std::uint32_t k = 0; k < per; ++k) {
            const std::uint32_t layer = j * per + k;
            const GLenum attachment = GL_COLOR_ATTACHMENT0 + k;
            if (layer < layers) {
              glFramebufferTextureLayer(GL_FRAMEBUFFER, attachment, target, 0, static_cast<GLint>(layer));
              buffers[k] = attachment;
            } else {
              // Spare attachments in the last pass are detached, so that layers from the previous
              // pass do not stay attached: with 19 layers and 7 per pass, pass 2 writes layers 14
              // to 18 and empties slots 5 and 6.
              glFramebufferTextureLayer(GL_FRAMEBUFFER, attachment, 0, 0, static_cast<GLint>(std::min(layer, layers - 1)));
              buffers[k] = GL_NONE;
            }
          }
          glDrawBuffers(static_cast<GLsizei>(per), buffers);
          if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return fail("源分页状态缓冲创建失败");
          set_uniform_int(program, "pg_bank", static_cast<GLint>(j));
          set_uniform_int(program, "rs_state_bank", static_cast<GLint>(j));
          const auto t0 = Clock::now();
          {
            GpuStageScope stage(session.stage_timers, gl, kStageIntegratorDraw);
            glDrawArrays(GL_TRIANGLES, 0, 3);
          }
          counters.draw_submission_cpu_seconds += seconds_since(t0);
          counters.state_draws += 1;
        }
        bank = 1 - bank;
      }

      // 9. Feedback.
      const GLuint state = state_of(bank);
      const auto t_a = Clock::now();
      Result<FeedbackSummary> summary = fail("");
      Clock::time_point t_b;
      {
        GpuStageScope stage(session.stage_timers, gl, kStageStateReadback);
        t_b = Clock::now();
        if (session.compact_feedback) {
          CompactFeedbackPass& pass = *session.compact_feedback;
          if (Status s = dispatch_compact_feedback(pass, gl, state, packed); !s) return s;
          auto read = read_compact_feedback(pass, gl);
          if (!read) return fail(read.error());
          counters.feedback_bytes += 4ull * pass.page_count + 4ull * kFeedbackHeaderWords;
          summary = summarize_compact_feedback(*read);
        } else {
          if (image || compute) glMemoryBarrier(GL_FRAMEBUFFER_BARRIER_BIT);
          glBindFramebuffer(GL_FRAMEBUFFER, session.framebuffer);
          glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, state, 0, 5);
          glReadBuffer(GL_COLOR_ATTACHMENT0);
          // The status layer is read whole at 16 bytes per pixel, so 4 MiB for 512 x 512; the
          // compact path avoids this transfer.
          std::vector<float> layer5(std::size_t{width} * height * 4, 0.0f);
          glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_FLOAT,
                       layer5.data());
          counters.feedback_bytes += layer5.size() * sizeof(float);
          summary = summarize_layer5(layer5, width, height);
        }
      }
      counters.feedback_reads += 1;
      counters.feedback_wait_seconds += seconds_since(t_a);
      counters.status_inspection_cpu_seconds += seconds_since(t_b);
      // Reading back waits for the submitted work, so this time reflects how long the steps kept
      // the GPU busy, and it drives the step count below.
      const double wall = seconds_since(t_a);
      if (!summary) return fail(summary.error());

      // 10, 11. The next round's shape.
      use_point_queue = next_use_point_queue(summary->done, width, height);
      if (wall > counters.max_feedback_wait_seconds) counters.max_feedback_wait_seconds = wall;
      if (image || compute) {
        const std::uint32_t before = session.compute_steps_per_feedback;
        session.compute_steps_per_feedback =
            adapt_steps_per_feedback(before, wall, !summary->page_requests.empty());
        if (session.compute_steps_per_feedback != before) counters.execution_adjustments += 1;
      }

      // 12. The first query's result is the replay form's memo layer 0.
      glUseProgram(program);
      // Stored before the commit test, because a sample whose paths all end in the first query
      // returns there and would not reach the later copy.
      if (replay && q == 0 && summary->all_finished) {
        copy_state_attachments(session, gl, state, StateCopy::kQueryResult, 0);
      }

      // 13. Commit.
      if (summary->all_done) {
        // Taken only at sample 0, and before the commit binds another framebuffer.
        if (session.raystate && surface_pass == 0 && gl.output_tile_mode != 0 && gl.sample_count == 0) {
          copy_state_attachments(session, gl, state, StateCopy::kPrimaryHit);
        }
        glBindFramebuffer(GL_FRAMEBUFFER,
                          surface_pass == 0 ? gl.framebuffers.accumulation : gl.framebuffers.surface_info);
        const GLenum buffer = GL_COLOR_ATTACHMENT0;
        glDrawBuffers(1, &buffer);
        glUseProgram(session.commit_program);
        bind_state_image(gl, session.commit_program, state);
        if (surface_pass == 0) {
          glEnable(GL_BLEND);
          // Running average: the new sample weighs 1 / (n + 1) and the old mean the rest. At
          // sample_count 3 that is 0.25 new and 0.75 old; at 0 the weight is 1 and the old content
          // is replaced.
          const float c = 1.0f / (static_cast<float>(gl.sample_count) + 1.0f);
          glBlendColor(c, c, c, c);
          glBlendEquation(GL_FUNC_ADD);
          glBlendFunc(GL_CONSTANT_ALPHA, GL_ONE_MINUS_CONSTANT_ALPHA);
        }
        {
          GpuStageScope stage(session.stage_timers, gl, kStageCommitDraw);
          glDrawArrays(GL_TRIANGLES, 0, 3);
        }
        glDisable(GL_BLEND);
        write_progress_snapshot(session, gl, "sample_complete", false);
        return check_gl_error("源分页积分");
      }

      // 14. Replay: the query is complete everywhere; the next query starts on the same state.
      if (replay && summary->all_finished) {
        if (q > 0) copy_state_attachments(session, gl, state, StateCopy::kQueryResult, q);
        // The last allowed query is complete, yet some path is still not done, or the commit above
        // would have returned.
        if (q + 1 == queries) return fail("源分页光线查询超过已配置反弹上限");
        break;
      }

      // 15. Pages.
      if (!summary->page_requests.empty()) {
        counters.page_fault_rounds += 1;
        counters.page_fault_requests += summary->page_requests.size();
        const std::vector<std::int32_t> resident = resident_pages(session);
        const std::vector<std::int32_t> ordered =
            register_page_requests(session.page_feedback, summary->page_requests, resident);
        // Taken from the same state that raised the requests, before the service changes which
        // pages are resident.
        auto in_use = pending_page_use(session, gl, state, width, height);
        if (!in_use) return fail(in_use.error());
        if (Status s = service_page_requests(session, gl, ordered, *in_use); !s) return s;
        prefetch_pages(session, ordered);
        glUseProgram(program);
        glActiveTexture(GL_TEXTURE0 + kUnitPageAtlas);
        glBindTexture(GL_TEXTURE_2D_ARRAY, session.atlas_texture);
        set_uniform_int(program, "pg_low_height", kUnitPageAtlas);
        glActiveTexture(GL_TEXTURE0 + kUnitPageTable);
        glBindTexture(GL_TEXTURE_2D, session.page_table_texture);
        set_uniform_int(program, "pg_page_table", kUnitPageTable);
      }

      // 16. End of the round.
      write_progress_snapshot(session, gl, "integrating", false);
      if (const GLenum error = glGetError(); error != GL_NO_ERROR) return fail(gl_error_text("继续源分页光线", error));
      // Nothing limits the number of rounds, so cancel is tested again at the end of each one.
      if (cancel.load()) return fail(kCancelled);
      fresh = false;
    }
  }
}

}  // namespace brelmanto
