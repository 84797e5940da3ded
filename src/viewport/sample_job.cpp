/*
 * Builds the image as a running mean, one strip or one whole sample per call. run_sample_strip
 * first settles the strip submitted by an earlier call, then draws on from r.row. A bicubic
 * surface leaves a fence and pending_end behind, and a later call moves the row forward once the
 * GPU is done. Other surfaces draw the full height and go straight to finish_sample.
 * reset_accumulation may run between these calls, and discard_pending tells the next one to ignore
 * the strip in flight.
 */
#include "viewport/sample_job.h"

#include <cstdio>
#include <limits>

namespace brelmanto {

std::string gl_error_text(std::string_view stage, unsigned code) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04x", code);
  return "OpenGL " + std::string(stage) + ": 0x" + digits;
}

// glGetError also hands back an error left by earlier GL calls, so the stage tells where an error
// was noticed, not always where it arose.
Status check_gl_error(std::string_view stage) {
  const GLenum code = glGetError();
  if (code == GL_NO_ERROR) return {};
  return fail(gl_error_text(stage, code));
}

// A bicubic strip holds at most 32768 pixels and 32 rows: width 1920 gives 17 rows, width 1000
// gives 32. Above 32768 the division would yield 0 and the row would never advance, hence the 1.
std::uint32_t strip_rows(std::uint32_t width, std::uint32_t height, bool bicubic) {
  if (!bicubic) return height;
  if (width == 0) return 0;
  return width <= 32768 ? std::min<std::uint32_t>(32768 / width, 32) : 1;
}

std::uint32_t strip_end(std::uint32_t row, std::uint32_t rows, std::uint32_t height, bool bicubic, bool batch) {
  // Summed in 64 bits so that a row near the 32-bit limit cannot wrap. With 17 rows from row 100,
  // a batch ends at 168 and the viewport at 117, each cut to the height.
  const std::uint64_t span = bicubic && batch ? std::uint64_t{rows} * 4 : rows;
  const std::uint64_t end = std::min<std::uint64_t>(row + span, std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, height));
}

std::uint32_t random_segment_count(const RenderParams& p) { return p.experimentalBounces ? 101 : 16; }

void reset_accumulation(GlRenderer& r) {
  // The fence is kept, not deleted, so the next run_sample_strip still waits for the old strip.
  // The flag makes it skip pending_end, which is emptied here and would otherwise fail its CHECK.
  r.discard_pending = r.strip_fence != nullptr;
  r.pending_end.reset();
  r.row = 0;
  r.sample_count = 0;
  r.surface_pass_done = false;
  r.capture_needed = false;
  r.stretch_table_samples = 0;
  if (!r.stretch_table_frozen) r.stretch_table_cache.reset();
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glBindFramebuffer(GL_FRAMEBUFFER, r.framebuffers.accumulation);
  glClear(GL_COLOR_BUFFER_BIT);
}

namespace {

float pixel_scale(const GlRenderer& r, const RenderParams& p) {
  // A tile uses the size of the full image, so the scale does not change with the tile's own
  // dimensions.
  if (r.camera_tile) return static_cast<float>(std::min(r.camera_tile->full_width, r.camera_tile->full_height));
  return static_cast<float>(std::min(p.width, p.height));
}

Status finish_sample(GlRenderer& r, bool batch) {
  r.pending_end.reset();
  r.row = 0;
  // Counted before the display hook runs, so the hook sees the finished sample included.
  r.sample_count += 1;
  r.capture_needed = true;
  if (!batch && r.hooks.display_pass) {
    if (auto s = r.hooks.display_pass(r, false); !s) return s;
  }
  return check_gl_error("路径采样");
}

}  // namespace

void set_sample_randoms(GlRenderer& r, GLuint program, const RenderParams& p) {
  const std::uint32_t n = random_segment_count(p);
  SampleRandomValues v = next_random_floats(r, r.output_tile_mode != 0, pixel_scale(r, p), n);
  if (GLint at = glGetUniformLocation(program, "pixel_jitter"); at >= 0) {
    glUniform2f(at, v.pixel_jitter[0], v.pixel_jitter[1]);
  }
  if (GLint at = glGetUniformLocation(program, "dices[0]"); at >= 0) {
    glUniform4fv(at, static_cast<GLsizei>(n), v.dices.data());
  }
  if (GLint at = glGetUniformLocation(program, "lobes[0]"); at >= 0) {
    glUniform2fv(at, static_cast<GLsizei>(n), v.lobes.data());
  }
  if (GLint at = glGetUniformLocation(program, "sun_r"); at >= 0) glUniform2f(at, v.sun_r[0], v.sun_r[1]);
  if (GLint at = glGetUniformLocation(program, "env_r"); at >= 0) glUniform1f(at, v.env_r);
}

BatchRandoms batch_sample_randoms(GlRenderer& r, const RenderParams& p, std::uint32_t count) {
  const std::uint32_t n = random_segment_count(p);
  BatchRandoms out;
  // For n = 16 a record has 104 floats: jitter at 0, dices from 2, lobes from 66, sun_r at 98,
  // env_r at 100 and the blend weight at 101. The last two stay zero.
  out.stride = 6 * n + 8;
  out.values.assign(std::size_t{count} * out.stride, 0.0f);
  for (std::uint32_t k = 1; k < count; ++k) {
    SampleRandomValues v = next_random_floats(r, r.output_tile_mode != 0, pixel_scale(r, p), n);
    float* rec = out.values.data() + std::size_t{k} * out.stride;
    rec[0] = v.pixel_jitter[0];
    rec[1] = v.pixel_jitter[1];
    std::copy(v.dices.begin(), v.dices.end(), rec + 2);
    std::copy(v.lobes.begin(), v.lobes.end(), rec + 4 * n + 2);
    rec[6 * n + 2] = v.sun_r[0];
    rec[6 * n + 3] = v.sun_r[1];
    rec[6 * n + 4] = v.env_r;
    // Running-mean weight within the batch: record 1 gets 1/2, record 2 gets 1/3.
    rec[6 * n + 5] = 1.0f / static_cast<float>(k + 1);
  }
  out.state = r.rng;
  return out;
}

Result<bool> run_sample_strip(GlRenderer& r, bool batch) {
  const RenderParams& p = r.params;
  // Targets that failed to match the parameters are not drawn into until an update reallocates them.
  if (!r.elevation || r.targets_stale || r.sample_count >= p.samples) return false;

  if (r.strip_fence) {
    // Waits at most 1 ms. On a timeout the fence stays in place and the next call polls it again.
    const GLenum wait = glClientWaitSync(r.strip_fence, 0, 1000000);
    if (wait == GL_TIMEOUT_EXPIRED) return false;
    if (wait == GL_WAIT_FAILED) return fail("等待渲染分块失败");
    glDeleteSync(r.strip_fence);
    r.strip_fence = nullptr;
    if (r.discard_pending) {
      r.discard_pending = false;
    } else {
      CHECK(r.pending_end.has_value());
      r.row = *r.pending_end;
      r.pending_end.reset();
      if (r.row == p.height) {
        if (auto s = finish_sample(r, batch); !s) return fail(s.error());
        return true;
      }
    }
  }

  // Row 0 means a new sample starts, so the hook is not repeated for the later strips of the same
  // sample.
  if (r.row == 0 && r.hooks.frame_uniforms) {
    if (auto s = r.hooks.frame_uniforms(r); !s) return fail(s.error());
  }

  const bool bicubic = p.surface == "bicubic";
  if (p.width == 0 || p.height == 0 || r.pending_end || r.row >= p.height) return fail("渲染分块状态无效");
  const std::uint32_t rows = std::min(strip_rows(p.width, p.height, bicubic), p.height - r.row);
  const std::uint32_t end = strip_end(r.row, rows, p.height, bicubic, batch);

  glUseProgram(r.programs.trace);
  glBindVertexArray(r.vertex_array);
  glBindFramebuffer(GL_FRAMEBUFFER, r.framebuffers.accumulation);
  glViewport(0, 0, static_cast<GLsizei>(p.width), static_cast<GLsizei>(p.height));
  const std::pair<GLuint, const char*> units[] = {{r.textures.height, "mipmap"},
                                                  {r.textures.random, "tex_rand"},
                                                  {r.textures.overlay, "tex_color"},
                                                  {r.textures.sky, "tex_sky_model"}};
  for (int unit = 0; unit < 4; ++unit) {
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, units[unit].first);
    if (GLint at = glGetUniformLocation(r.programs.trace, units[unit].second); at >= 0) glUniform1i(at, unit);
  }
  glActiveTexture(GL_TEXTURE0);
  bind_walk_textures(r, r.programs.trace);

  glEnable(GL_SCISSOR_TEST);
  glEnable(GL_BLEND);
  // The new sample weighs c and the stored mean 1 - c: the first sample replaces the cleared
  // image, the third counts for 1/3.
  const float c = 1.0f / static_cast<float>(r.sample_count + 1);
  glBlendColor(c, c, c, c);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_CONSTANT_COLOR, GL_ONE_MINUS_CONSTANT_COLOR);
  for (std::uint32_t y = r.row; y < end;) {
    const std::uint32_t n = std::min(end - y, rows);
    glScissor(0, static_cast<GLint>(y), static_cast<GLsizei>(p.width), static_cast<GLsizei>(n));
    glDrawArrays(GL_TRIANGLES, 0, 3);
    y += n;
  }
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  CHECK(!r.pending_end.has_value());
  CHECK_GT(end, r.row);
  r.pending_end = end;

  if (bicubic) {
    // r.row is left alone here; it moves to pending_end only after this fence has signalled. The
    // flush gets the fence to the GPU, since the later wait passes no flush flag.
    r.strip_fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    glFlush();
    if (auto s = check_gl_error("提交渲染分块"); !s) return fail(s.error());
    return false;
  }
  if (auto s = finish_sample(r, batch); !s) return fail(s.error());
  return true;
}

}  // namespace brelmanto
