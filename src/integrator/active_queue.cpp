/*
 * Compacts the wanted pixels of a work block into an index list on the GPU, then draws that list
 * as points without the CPU reading the count back. Building yields one program and one buffer; a
 * dispatch runs the program twice, first to reset the command words and then to scan the block and
 * append indices. The draw takes its vertex count from the same buffer, so a dispatch has to come
 * before the draw that uses its list. Both entry points unpack and check the block size the same
 * way before touching GL state.
 */
#include "integrator/active_queue.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <string>

#include "paging/compact_feedback.h"
#include "gl/gl_program.h"

namespace brelmanto {
namespace {

// Each group adds its own total to words[0] and writes into the range it got back: with words[0]
// at 10 and three eligible pixels, the base is 10 and the indices land in words[14] to words[16].
// Groups finish in no fixed order, so the list is not sorted by pixel. The barriers keep the
// shared count zeroed before it is added to, final before it is reserved, and the base visible
// before it is used.
constexpr const char* kProgram = R"(#version 430 core
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
layout(std430, binding = 1) buffer ActiveQueue { uint words[]; };
layout(std430, binding = 2) readonly buffer RayBatchControl { uint aq_batch_words[]; };
uniform sampler2DArray aq_state;
uniform sampler2D aq_pages;
uniform ivec2 aq_extent;
uniform int aq_across;
uniform int aq_resume;
uniform int aq_query_memo;
uniform int aq_reset_query;
uniform int aq_mode;
uniform int aq_batch_mode;
uniform int aq_expected_sample;
shared uint aq_count;
shared uint aq_base;

// Whether the page a waiting pixel names holds an atlas slot (its table texel minus 1 is >= 0).
bool aq_page_resident(float page) {
  // Range first (NaN fails it too): converting an out-of-range float to an integer is undefined.
  if (!(page >= 0.0) || page >= 2147483647.0) return false;
  int p = int(page);
  int across = max(aq_across, 1);
  ivec2 t = ivec2(p % across, p / across);
  ivec2 size = textureSize(aq_pages, 0);
  if (t.x >= size.x || t.y >= size.y) return false;
  float slot = texelFetch(aq_pages, t, 0).x;
  if (!(slot >= 1.0) || slot >= 2147483647.0) return false;
  return int(slot) - 1 >= 0;
}

void main() {
  uint i = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 256u;
  if (aq_mode == 0) {
    if (i == 0u) {
      words[0] = 0u;
      words[1] = 1u;
      words[2] = 0u;
      words[3] = 0u;
    }
    return;
  }
  uint width = uint(aq_extent.x);
  uint total = width * uint(aq_extent.y);
  bool batch_ready = aq_batch_mode == 0 || aq_batch_words[0] == uint(aq_expected_sample);
  bool by_state = aq_resume != 0 || (aq_batch_mode != 0 && aq_batch_words[2] != 0u);
  bool eligible = batch_ready && i < total;
  if (by_state && eligible) {
    ivec2 p = ivec2(int(i % width), int(i / width));
    vec4 s = texelFetch(aq_state, ivec3(p, 5), 0);
    bool done = s.y > 3.5;
    bool waiting = s.y > 0.5 && s.y < 1.5;
    bool ready = !waiting || aq_page_resident(s.x);
    if (aq_query_memo != 0) {
      if (aq_reset_query != 0) {
        ready = true;
      } else if (texelFetch(aq_state, ivec3(p, 4), 0).w > 0.5) {
        ready = false;
      }
    }
    eligible = !done && ready;
  }

  // One global atomic per group: the group counts its pixels in shared memory, reserves one range.
  if (gl_LocalInvocationIndex == 0u) aq_count = 0u;
  memoryBarrierShared();
  barrier();
  uint offset = 0u;
  if (eligible) offset = atomicAdd(aq_count, 1u);
  memoryBarrierShared();
  barrier();
  if (gl_LocalInvocationIndex == 0u) aq_base = aq_count > 0u ? atomicAdd(words[0], aq_count) : 0u;
  memoryBarrierShared();
  barrier();
  if (eligible) words[4u + aq_base + offset] = i;
}
)";

// Width and height of a packed extent when the block fits the queue.
bool extent_fits(std::uint64_t extent, std::uint32_t capacity, std::uint32_t& width, std::uint32_t& height) {
  // The low word is the width and the high word the height: 0x0000008000000200 gives 512 x 128,
  // which is 65,536 pixels and just fits the default capacity.
  width = static_cast<std::uint32_t>(extent);
  height = static_cast<std::uint32_t>(extent >> 32);
  // Both sides are later cast to GLint for aq_extent, so a value of 2^31 or more would turn
  // negative there.
  if (width == 0 || height == 0 || width >= 0x80000000u || height >= 0x80000000u) return false;
  // The product is taken in 64 bits because 65536 x 65536 would wrap to 0 in 32 bits and pass the
  // test.
  return std::uint64_t{width} * height <= capacity;
}

}  // namespace

const char* active_queue_shader_source() { return kProgram; }

Result<std::optional<ActiveQueue>> build_active_queue(GlRenderer&) {
  if (!epoxy_is_desktop_gl() || epoxy_gl_version() < 43) return std::optional<ActiveQueue>{};
  GLint64 max_block = 0;
  glGetInteger64v(GL_MAX_SHADER_STORAGE_BLOCK_SIZE, &max_block);
  if (max_block < static_cast<GLint64>(kActiveQueueBytes)) return std::optional<ActiveQueue>{};

  auto built = compile_compute_program(kProgram);
  if (!built) return fail(built.error());
  const GLuint program = *built;

  auto created = create_storage_buffer(kActiveQueueBytes, GL_DYNAMIC_COPY, "活动队列分配失败: ");
  // The program already exists at this point, so a failed buffer has to take it down as well.
  if (!created) {
    glDeleteProgram(program);
    return fail(created.error());
  }
  const GLuint buffer = *created;
  return std::optional<ActiveQueue>(ActiveQueue{program, buffer, kActiveQueueCapacity});
}

Status dispatch_active_queue(const ActiveQueue& queue, GlRenderer&, std::uint32_t state_texture,
                             std::uint32_t page_table, std::uint64_t extent, std::uint32_t level_width,
                             std::uint8_t resume, std::uint32_t batch_mode, std::uint32_t expected_sample) {
  std::uint32_t width = 0, height = 0;
  if (!extent_fits(extent, queue.capacity, width, height)) return fail("活动队列工作块容量超限");
  // The upper bound keeps the page count sum in range: 2147483136 + 511 is 2147483647, the largest
  // signed 32-bit value.
  if (level_width < 1 || level_width > 2147483136u) return fail("活动队列源宽度无效");

  glUseProgram(queue.program);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, queue.buffer);

  set_uniform_int(queue.program, "aq_batch_mode", static_cast<GLint>(batch_mode));
  set_uniform_int(queue.program, "aq_expected_sample",
                  (batch_mode & 1u) != 0 ? static_cast<GLint>(expected_sample) : 0);
  // Mode 0 clears the count left by the previous list. The barrier after it makes the zero visible
  // to the atomic adds of the second pass, which would otherwise continue from the old count.
  set_uniform_int(queue.program, "aq_mode", 0);
  glDispatchCompute(1, 1, 1);
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);

  glActiveTexture(GL_TEXTURE6);
  glBindTexture(GL_TEXTURE_2D_ARRAY, state_texture);
  set_uniform_int(queue.program, "aq_state", 6);
  glActiveTexture(GL_TEXTURE9);
  glBindTexture(GL_TEXTURE_2D, page_table);
  set_uniform_int(queue.program, "aq_pages", 9);
  if (const GLint loc = glGetUniformLocation(queue.program, "aq_extent"); loc >= 0) {
    glUniform2i(loc, static_cast<GLint>(width), static_cast<GLint>(height));
  }
  // Pages are 512 wide and a partial one counts: a width of 1025 gives 3. The shader splits a page
  // number by this value to find its table texel.
  set_uniform_int(queue.program, "aq_across", static_cast<GLint>((level_width + 511) / 512));
  set_uniform_int(queue.program, "aq_resume", resume);
  // Uniform values persist in the program, so both memo switches are written on each call; with
  // the memo off, a waiting pixel depends on page residency alone.
  set_uniform_int(queue.program, "aq_query_memo", 0);
  set_uniform_int(queue.program, "aq_reset_query", 0);
  set_uniform_int(queue.program, "aq_mode", 1);

  const std::uint64_t n = std::uint64_t{width} * height;
  // Groups are rounded up and spread over rows of at most 65535, the per-axis count OpenGL
  // guarantees. A full default queue needs 256 groups in one row. Invocations past the last pixel
  // fail the shader's i < total test.
  const std::uint64_t groups = std::max<std::uint64_t>((n + 255) / 256, 1);
  const std::uint64_t gx = std::min<std::uint64_t>(groups, 65535);
  const std::uint64_t gy = std::max<std::uint64_t>((groups + gx - 1) / gx, 1);
  glDispatchCompute(static_cast<GLuint>(gx), static_cast<GLuint>(gy), 1);
  // The storage bit covers shaders that read the list, the command bit the indirect draw that
  // fetches its arguments from the same buffer.
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_COMMAND_BARRIER_BIT);

  // The error flag is sticky, so an error raised by earlier GL calls and not yet read also makes
  // this fail.
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    return fail("活动队列构建失败: GL " + gl_error_hex(error));
  }
  return {};
}

Status draw_active_queue(std::uint32_t buffer, std::uint32_t capacity, GlRenderer&, std::uint32_t program,
                         std::uint64_t extent) {
  std::uint32_t width = 0, height = 0;
  if (!extent_fits(extent, capacity, width, height)) return fail("活动队列工作块容量超限");

  glUseProgram(program);
  if (const GLint loc = glGetUniformLocation(program, "aq_extent"); loc >= 0) {
    glUniform2i(loc, static_cast<GLint>(width), static_cast<GLint>(height));
  }
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffer);
  glBindBuffer(GL_DRAW_INDIRECT_BUFFER, buffer);
  const bool point_size_on = glIsEnabled(GL_PROGRAM_POINT_SIZE) == GL_TRUE;
  glEnable(GL_PROGRAM_POINT_SIZE);
  // With an indirect buffer bound, the null pointer means byte offset 0, so the command is words 0
  // to 3. An empty list has count 0 and draws nothing.
  glDrawArraysIndirect(GL_POINTS, nullptr);
  if (!point_size_on) glDisable(GL_PROGRAM_POINT_SIZE);
  glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);

  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    return fail("活动队列绘制失败: GL " + gl_error_hex(error));
  }
  return {};
}

// Zeroing the names turns a second call into a no-op; the capacity field is left as it was.
void drop_active_queue(ActiveQueue& queue, GlRenderer&) {
  if (queue.buffer != 0) {
    const GLuint b = queue.buffer;
    glDeleteBuffers(1, &b);
  }
  if (queue.program != 0) glDeleteProgram(queue.program);
  queue.buffer = 0;
  queue.program = 0;
}

}  // namespace brelmanto
