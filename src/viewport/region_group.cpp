/*
 * Samples several regions of equal size in one tall target, stacked as slots, and afterwards hands
 * each to the renderer as if it had been rendered alone. The expected order is
 * region_group_capacity to choose the number of slots, begin_region_group, sample_region_group,
 * then select_region_slot for each result. A group of one slot skips the tall target and draws
 * straight into the accumulation target. The renderer's framing and random state are shared by all
 * slots, so each slot carries its own random state and its framing is set again before it is
 * drawn.
 */
#include "viewport/region_group.h"

#include <algorithm>
#include <chrono>
#include <deque>

#include "gl/gl_program.h"
#include "viewport/sample_job.h"

namespace brelmanto {
namespace {

using Clock = std::chrono::steady_clock;

// The rasteriser's tile: slots start on its rows, so that every slot meets the tile and block
// boundaries, and takes the same rasterisation paths, as a target of its own.
constexpr std::uint32_t kSlotAlignment = 64;
// The unit of the captured screen coordinates.
constexpr int kRegionStUnit = 6;

// The slots need all four uniforms in the linked trace program. If one is absent,
// region_group_capacity falls back to a single slot.
bool places_slots(const GlRenderer& r) {
  const GLuint program = r.programs.trace;
  if (program == 0) return false;
  for (const char* name : {"region_offset", "region_st", "region_st_capture", "region_st_image"}) {
    if (glGetUniformLocation(program, name) < 0) return false;
  }
  return true;
}

// A target must fit both the texture limit and the viewport limit, in either direction, hence the
// smallest of the three values.
std::uint32_t max_target_side() {
  GLint texture = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture);
  GLint viewport[2] = {0, 0};
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
  return static_cast<std::uint32_t>(std::max(0, std::min({texture, viewport[0], viewport[1]})));
}

bool multi(const RegionGroup& g) { return g.slots.size() > 1; }

// The framing the frame uniforms read for one slot.
void frame_slot(GlRenderer& r, const RegionGroup& g, const RegionSlot& s) {
  if (g.geo) {
    r.geo_window = SourceWindow{static_cast<double>(s.x), static_cast<double>(s.y), static_cast<double>(g.width),
                                static_cast<double>(g.height)};
  } else {
    r.camera_tile = CameraTile{s.x, s.y, g.width, g.height, g.frame_width, g.frame_height};
  }
}

// Leaves the trace program current, which the draws that follow depend on. The offset is vertical
// alone because slots are stacked in one column.
void set_region_uniforms(const GlRenderer& r, float offset_y, bool st, bool capture) {
  const UniformSetter u{r.programs.trace};
  glUseProgram(r.programs.trace);
  u.f2("region_offset", 0.0f, offset_y);
  u.i1("region_st", st ? 1 : 0);
  u.i1("region_st_capture", capture ? 1 : 0);
  u.i1("region_st_image", st ? kRegionStUnit : 0);
}

// A texture of exactly w x h in `format` attached to `framebuffer`, both made on first use. Works on
// the unit of the captured coordinates, which every multi-slot draw binds anew.
Status ensure_target(GLuint& texture, GLuint& framebuffer, GLenum format, std::uint32_t w, std::uint32_t h) {
  if (texture == 0) glGenTextures(1, &texture);
  if (framebuffer == 0) glGenFramebuffers(1, &framebuffer);
  if (texture == 0) return fail("Unable to create Texture object");
  if (framebuffer == 0) return fail("Unable to create Framebuffer object");
  glActiveTexture(GL_TEXTURE0 + kRegionStUnit);
  glBindTexture(GL_TEXTURE_2D, texture);
  // The size is asked of GL instead of being remembered. A new texture reports 0 x 0 and so gets
  // its storage here.
  GLint width = 0, height = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
  if (width != static_cast<GLint>(w) || height != static_cast<GLint>(h)) {
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0,
                 GL_RGBA, GL_FLOAT, nullptr);
    set_texture_filters(GL_NEAREST, GL_CLAMP_TO_EDGE);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  // The framebuffer stays bound on return; begin_region_group clears the group target through this
  // binding.
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return fail("渲染帧缓冲创建失败");
  return check_gl_error("分配渲染缓冲");
}

// Waits for a strip the viewport sampler left on the GL and forgets it.
void drain_strip(GlRenderer& r) {
  if (r.strip_fence == nullptr) return;
  glClientWaitSync(r.strip_fence, GL_SYNC_FLUSH_COMMANDS_BIT, GL_TIMEOUT_IGNORED);
  glDeleteSync(r.strip_fence);
  r.strip_fence = nullptr;
  r.discard_pending = false;
  r.pending_end.reset();
  r.row = 0;
}

// The screen coordinates of the current program's uniforms, in a target of the regions' size. Only the
// vertex stage's inputs (aspect, pixel_jitter) decide them, so a capture serves while those stay.
struct StCapture {
  bool valid = false;
  std::array<float, 4> inputs{};
};

// Reads the values back from the program: aspect goes into elements 0 and 1, pixel_jitter into 2
// and 3. GL writes as many floats as the uniform has components, so neither may have more than
// two. A uniform that is not there leaves zeros.
std::array<float, 4> st_inputs(GLuint program) {
  std::array<float, 4> v{};
  if (GLint at = glGetUniformLocation(program, "aspect"); at >= 0) glGetUniformfv(program, at, v.data());
  if (GLint at = glGetUniformLocation(program, "pixel_jitter"); at >= 0) glGetUniformfv(program, at, v.data() + 2);
  return v;
}

// Must run after the slot's frame uniforms are set, because it compares and draws with the values
// the program holds then. It also changes the bound framebuffer and the region uniforms, so
// draw_round sets both again afterwards.
void capture_st(GlRenderer& r, const RegionGroup& g, StCapture& capture) {
  const std::array<float, 4> inputs = st_inputs(r.programs.trace);
  if (capture.valid && capture.inputs == inputs) return;
  // The texture about to be drawn into must not stay bound for sampling, or the draw would form a
  // feedback loop.
  glActiveTexture(GL_TEXTURE0 + kRegionStUnit);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindFramebuffer(GL_FRAMEBUFFER, r.framebuffers.region_st);
  set_region_uniforms(r, 0.0f, false, true);
  glBindVertexArray(r.vertex_array);
  glViewport(0, 0, static_cast<GLsizei>(g.width), static_cast<GLsizei>(g.height));
  glDisable(GL_BLEND);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 0, static_cast<GLsizei>(g.width), static_cast<GLsizei>(g.height));
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glDisable(GL_SCISSOR_TEST);
  capture = {true, inputs};
}

// One sample of every slot.
Status draw_round(GlRenderer& r, RegionGroup& g, std::uint32_t sample_index, StCapture& capture) {
  const bool bicubic = r.params.surface == "bicubic";
  // Bicubic surfaces are drawn in strips of limited height; the others take the whole slot in one
  // strip.
  const std::uint32_t strip = bicubic ? strip_rows(g.width, g.height, true) : g.height;
  for (RegionSlot& s : g.slots) {
    frame_slot(r, g, s);
    // Each slot continues its own random sequence, so its samples do not depend on how many slots
    // share the group. The state before the uniforms is saved as well, because select_region_slot
    // replays the last sample's uniforms from it.
    r.rng = s.rng;
    s.rng_before_last = s.rng;
    if (r.hooks.frame_uniforms) {
      if (Status st = r.hooks.frame_uniforms(r); !st) return st;
    }
    s.rng = r.rng;
    if (multi(g)) {
      if (g.geo) capture_st(r, g, capture);
      glActiveTexture(GL_TEXTURE0 + kRegionStUnit);
      // Camera slots do not read captured coordinates, so their unit is left empty.
      glBindTexture(GL_TEXTURE_2D, g.geo ? r.textures.region_st : 0);
      glActiveTexture(GL_TEXTURE0);
      set_region_uniforms(r, static_cast<float>(s.target_y), g.geo, false);
      glBindFramebuffer(GL_FRAMEBUFFER, r.framebuffers.region_group);
    } else {
      glBindFramebuffer(GL_FRAMEBUFFER, r.framebuffers.accumulation);
    }
    draw_trace_rows(r, TraceDrawArea{0, s.target_y, g.width, g.height}, 0, g.height, std::max(strip, 1u),
                    sample_index);
  }
  return {};
}

// A batch of whole rounds submitted together. The fence signals when the GPU has finished them,
// and is deleted by retire or forget.
struct Chunk {
  GLsync fence = nullptr;
  std::uint32_t samples = 0;
  Clock::time_point submitted;
};

}  // namespace

// Rounds the height up to the next multiple of 64: 64 stays 64 and 100 becomes 128. The sum is
// made in 64 bits, so adding 63 cannot wrap.
std::uint32_t region_slot_stride(std::uint32_t height) {
  return static_cast<std::uint32_t>((std::uint64_t{height} + kSlotAlignment - 1) / kSlotAlignment * kSlotAlignment);
}

// The smallest of three limits wins, but at least one slot is allowed. For 512 x 8 regions, a
// budget of 1000000 pixels and a side limit of 16384, the side allows 256 slots and the pixels
// 244. Each slot occupies 64 rows though, so the area allows 122, and that is the result.
std::uint32_t region_group_capacity(const GlRenderer& r, std::uint32_t width, std::uint32_t height,
                                    std::uint64_t pixel_budget) {
  if (width == 0 || height == 0 || !places_slots(r)) return 1;
  const std::uint64_t side = max_target_side();
  if (width > side) return 1;
  const std::uint64_t by_side = side / region_slot_stride(height);
  const std::uint64_t by_pixels = pixel_budget / (std::uint64_t{width} * height);
  // The target's own area (slot rows rounded up to the alignment) stays within four times the budget.
  const std::uint64_t by_area = 4 * pixel_budget / (std::uint64_t{width} * region_slot_stride(height));
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min({by_side, by_pixels, by_area})));
}

Status begin_region_group(GlRenderer& r, RegionGroup& g) {
  if (g.slots.empty() || g.width == 0 || g.height == 0) return fail("渲染分块状态无效");
  // The strip still on the GL belongs to the accumulation that is reset next, so it is waited for
  // first.
  drain_strip(r);
  reset_accumulation(r);
  const std::uint32_t stride = region_slot_stride(g.height);
  for (std::size_t i = 0; i < g.slots.size(); ++i) {
    RegionSlot& s = g.slots[i];
    s.target_y = static_cast<std::uint32_t>(i) * stride;
    // Every slot starts from the same seeds, just as a region rendered by itself would.
    s.rng = s.rng_before_last = kRandomSeeds;
  }
  g.samples = 0;
  // A single slot uses the accumulation target, which has just been reset, so there is no group
  // target to prepare.
  if (!multi(g)) return {};
  const std::uint64_t rows = std::uint64_t{stride} * g.slots.size();
  if (rows > max_target_side()) return fail("渲染分块状态无效");
  if (Status s = ensure_target(r.textures.region_group, r.framebuffers.region_group, GL_RGBA32F, g.width,
                               static_cast<std::uint32_t>(rows));
      !s) {
    return s;
  }
  // An enabled scissor test would restrict the clear to its rectangle and leave old samples in
  // other slots.
  glDisable(GL_SCISSOR_TEST);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  if (g.geo) return ensure_target(r.textures.region_st, r.framebuffers.region_st, GL_RG32F, g.width, g.height);
  return {};
}

// Carries on from g.samples up to `samples` and returns true when all are finished, false when
// cancelled. g.samples counts finished chunks, while the target and the slots' random states
// already include those still queued. After a cancel or an error the group therefore has to be
// begun again before it is sampled further.
Result<bool> sample_region_group(GlRenderer& r, RegionGroup& g, std::uint32_t samples, const std::atomic<bool>& cancel,
                                 const std::function<void(std::uint32_t)>& completed) {
  std::deque<Chunk> queue;
  std::uint32_t per_chunk = 1;
  Clock::time_point last_done = Clock::now();
  StCapture capture;
  // The program keeps no slot placement once this returns, whatever the outcome.
  struct Neutral {
    const GlRenderer& r;
    ~Neutral() {
      if (r.programs.trace != 0) set_region_uniforms(r, 0.0f, false, false);
    }
  } neutral{r};
  // Drops the fences without waiting; work already submitted still runs on the GPU.
  auto forget = [&]() {
    for (Chunk& c : queue) glDeleteSync(c.fence);
    queue.clear();
  };
  // Waits for the oldest chunk; false when the cancel flag is seen first.
  auto retire = [&]() -> Result<bool> {
    Chunk& c = queue.front();
    for (;;) {
      // Waits at most 2 ms at a time, so the cancel flag is looked at regularly. A chunk that has
      // already finished is counted even if the flag is set.
      const GLenum wait = glClientWaitSync(c.fence, GL_SYNC_FLUSH_COMMANDS_BIT, 2000000);
      if (wait == GL_ALREADY_SIGNALED || wait == GL_CONDITION_SATISFIED) break;
      if (wait == GL_WAIT_FAILED) return fail("等待渲染分块失败");
      if (cancel.load()) return false;
    }
    const Clock::time_point now = Clock::now();
    // Time spent queued behind the previous chunk is left out. A chunk submitted at 5 ms, with the
    // previous one done at 10 ms and itself at 30 ms, was busy for 20 ms.
    const double busy = std::chrono::duration<double>(now - std::max(last_done, c.submitted)).count();
    last_done = now;
    // Chunks grow when they take under half the target time and shrink when they take over twice
    // that, so small variations change nothing. Growth also requires a chunk of the current size:
    // a quick 2-sample chunk says little once per_chunk is 4.
    if (busy < kRegionChunkSeconds / 2 && per_chunk < kRegionChunkSamples && c.samples == per_chunk) per_chunk *= 2;
    if (busy > kRegionChunkSeconds * 2 && per_chunk > 1) per_chunk /= 2;
    glDeleteSync(c.fence);
    // The count is copied because pop_front destroys the chunk that `c` refers to.
    const std::uint32_t n = c.samples;
    queue.pop_front();
    g.samples += n;
    if (completed) completed(n);
    return true;
  };

  std::uint32_t submitted = g.samples;
  while (submitted < samples) {
    if (cancel.load()) {
      forget();
      return false;
    }
    // At most two chunks are in flight: one can run while the next is being recorded, and a cancel
    // leaves little work behind.
    while (queue.size() >= 2) {
      Result<bool> done = retire();
      if (!done || !*done) {
        forget();
        return done;
      }
    }
    // The last chunk is cut to fit: with 96 of 100 samples submitted and per_chunk at 8, it holds
    // 4.
    const std::uint32_t n = std::min(per_chunk, samples - submitted);
    for (std::uint32_t k = 0; k < n; ++k) {
      if (Status s = draw_round(r, g, submitted + k, capture); !s) {
        forget();
        return fail(s.error());
      }
    }
    submitted += n;
    queue.push_back(Chunk{glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0), n, Clock::now()});
    glFlush();
    if (Status s = check_gl_error("路径采样"); !s) {
      forget();
      return fail(s.error());
    }
  }
  // Waits for the chunks still in flight, so on success the finished count includes everything
  // submitted.
  while (!queue.empty()) {
    Result<bool> done = retire();
    if (!done || !*done) {
      forget();
      return done;
    }
  }
  return true;
}

// Makes the renderer look as though it had sampled this region alone: the slot's pixels go into
// the accumulation texture, and the framing, sample count and random state follow. The group
// itself is not changed, so slots can be selected in any order and more than once.
Status select_region_slot(GlRenderer& r, const RegionGroup& g, std::size_t index) {
  if (index >= g.slots.size()) return fail("渲染分块状态无效");
  const RegionSlot& s = g.slots[index];
  if (multi(g)) {
    restart_running_mean(r);
    // Copies the texels as they are, with no draw or blending, from the slot's rows to the origin
    // of the accumulation texture.
    glCopyImageSubData(r.textures.region_group, GL_TEXTURE_2D, 0, 0, static_cast<GLint>(s.target_y), 0,
                       r.textures.accumulation, GL_TEXTURE_2D, 0, 0, 0, 0, static_cast<GLsizei>(g.width),
                       static_cast<GLsizei>(g.height), 1);
  }
  frame_slot(r, g, s);
  r.sample_count = g.samples;
  r.capture_needed = g.samples > 0;
  r.surface_pass_done = false;
  r.rng = s.rng;
  // A surface pass draws with the program's uniforms as the slot's last sample set them.
  if (multi(g) && g.samples > 0 && needs_surface_pass(r.params) && r.hooks.frame_uniforms) {
    // Goes back to the state before the last sample so that the hook derives the same values
    // again, then puts the later state back so that sampling would continue from there.
    r.rng = s.rng_before_last;
    if (Status st = r.hooks.frame_uniforms(r); !st) return st;
    r.rng = s.rng;
  }
  set_region_uniforms(r, 0.0f, false, false);
  return check_gl_error("复制渲染分块");
}

}  // namespace brelmanto
