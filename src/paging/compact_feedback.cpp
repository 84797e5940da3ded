/*
 * Runs the page-request count on the GPU and turns the result into a sorted list on the host. A
 * pass goes through create, then alternating dispatch and read, then drop; its pending flag
 * enforces the alternation. Each dispatch clears the buffer and counts into it in two compute
 * steps separated by a barrier, and the read copies the header and page words into staging before
 * decoding them.
 */
#include "paging/compact_feedback.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <string>

#include "platform/check.h"
#include "gl/gl_program.h"

namespace brelmanto {
namespace {

// Mode 0 zeroes the header and page words; mode 1 inspects pixels. Summary counts gather in shared
// memory first, so a work group touches each header word at most once, while page counts go
// straight to the buffer. The first barrier keeps pixels from being counted before the shared
// counters are zeroed, the second keeps totals from being added before all pixels are in. Every
// inspected pixel lands in exactly one of done, active, waiting or invalid, so those four add up
// to inspected.
constexpr const char* kProgram = R"(#version 430 core
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
layout(std430, binding = 0) buffer FeedbackBuffer { uint words[]; };
uniform sampler2DArray state_image;
uniform ivec2 extent;
uniform uint page_count;
uniform uint mode;
const uint HEADER = 8u;
shared uint counts[7];

void inspect(uint i) {
  atomicAdd(counts[4], 1u);
  uint w = uint(extent.x);
  vec4 s = texelFetch(state_image, ivec3(int(i % w), int(i / w), 5), 0);
  if (any(isnan(s)) || any(isinf(s))) { atomicAdd(counts[3], 1u); return; }
  // Range first: converting an out-of-range float to an integer is undefined.
  if (s.y < 1.0 || s.y >= 5.0) { atomicAdd(counts[3], 1u); return; }
  uint status = uint(s.y);
  if (status == 4u) {
    atomicAdd(counts[0], 1u);
    atomicAdd(counts[1], 1u);
  } else if (status == 3u) {
    atomicAdd(counts[1], 1u);
    atomicAdd(counts[6], 1u);
  } else if (status == 2u) {
    atomicAdd(counts[2], 1u);
    atomicAdd(counts[6], 1u);
  } else if (s.x >= 0.0 && s.x < float(page_count)) {
    atomicAdd(words[HEADER + uint(s.x)], 1u);
    atomicAdd(counts[5], 1u);
  } else {
    atomicAdd(counts[3], 1u);
  }
}

void main() {
  uint i = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 256u;
  if (mode == 0u) {
    if (i < HEADER + page_count) words[i] = 0u;
    return;
  }
  uint total = uint(extent.x) * uint(extent.y);
  uint local = gl_LocalInvocationIndex;
  if (local < 7u) counts[local] = 0u;
  barrier();
  if (i < total) inspect(i);
  barrier();
  if (local < 7u) {
    uint c = counts[local];
    if (c != 0u) atomicAdd(words[local], c);
  }
}
)";

}  // namespace

const char* compact_feedback_shader_source() { return kProgram; }

Result<std::optional<CompactFeedbackPass>> create_compact_feedback(GlRenderer&, std::uint32_t n) {
  if (!epoxy_is_desktop_gl() || epoxy_gl_version() < 43 || n == 0 || n > kMaxFeedbackPages) {
    return std::optional<CompactFeedbackPass>{};
  }
  GLint64 max_block = 0;
  glGetInteger64v(GL_MAX_SHADER_STORAGE_BLOCK_SIZE, &max_block);
  const std::uint64_t read_bytes = 4ull * n + 32;
  // The sign is tested before the cast, since a negative limit would turn into a huge unsigned
  // one.
  if (max_block < 0 || static_cast<std::uint64_t>(max_block) < read_bytes) return std::optional<CompactFeedbackPass>{};

  auto built = compile_compute_program(kProgram, "分页紧凑反馈编译失败: ", "分页紧凑反馈链接失败: ");
  if (!built) return fail(built.error());
  const GLuint program = *built;
  // Staging covers only the header and page words, so the spare words are allocated but not read
  // back here: n = 1000 reads 4032 bytes out of 4096.
  auto created = create_storage_buffer(read_bytes + 4 * kFeedbackSpareWords, GL_DYNAMIC_READ, "分页紧凑反馈分配失败: ");
  if (!created) {
    // No pass owns the program yet, so it has to be deleted here.
    glDeleteProgram(program);
    return fail(created.error());
  }
  const GLuint buffer = *created;
  CompactFeedbackPass pass;
  pass.staging.assign(read_bytes, 0);
  pass.program = program;
  pass.buffer = buffer;
  pass.page_count = n;
  return std::optional<CompactFeedbackPass>(std::move(pass));
}

Status dispatch_compact_feedback(CompactFeedbackPass& pass, GlRenderer&, std::uint32_t state_texture,
                                 std::int32_t width, std::int32_t height) {
  // A second dispatch would clear counts that nobody has read yet.
  if (pass.pending) return fail("分页紧凑反馈尚未读取");
  if (width < 0 || height < 0) return fail("分页反馈工作块尺寸超限");
  // Multiplied in 64 bits so that the limit test sees the true product; the shader indexes pixels
  // with 32-bit values.
  const std::uint64_t total = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (total > 0xffffffffull) return fail("分页反馈工作块尺寸超限");

  glUseProgram(pass.program);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, pass.buffer);
  set_uniform_uint(pass.program, "page_count", pass.page_count);
  set_uniform_uint(pass.program, "mode", 0);
  // Rounds up to whole groups. The largest permitted page count needs 16384 groups, below the
  // 65535 per axis that OpenGL guarantees.
  glDispatchCompute((pass.page_count + kFeedbackHeaderWords + 255) / 256, 1, 1);
  // Without this barrier the counting step could add to words that are not yet cleared.
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);

  glActiveTexture(GL_TEXTURE6);
  glBindTexture(GL_TEXTURE_2D_ARRAY, state_texture);
  if (const GLint loc = glGetUniformLocation(pass.program, "state_image"); loc >= 0) glUniform1i(loc, 6);
  if (const GLint loc = glGetUniformLocation(pass.program, "extent"); loc >= 0) glUniform2i(loc, width, height);
  set_uniform_uint(pass.program, "mode", 1);
  dispatch_pixel_groups(total);
  // The buffer-update bit makes the shader's writes visible to the later glGetBufferSubData.
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);

  const GLenum error = glGetError();
  // On an error pending stays false, so a read is refused and a new dispatch is allowed.
  if (error != GL_NO_ERROR) return fail("分页紧凑反馈执行失败: GL " + gl_error_hex(error));
  pass.pending = true;
  return {};
}

Status dispatch_compact_feedback(CompactFeedbackPass& pass, GlRenderer& gl, std::uint32_t state_texture,
                                 std::uint64_t extent) {
  const auto w = static_cast<std::uint32_t>(extent);
  const auto h = static_cast<std::uint32_t>(extent >> 32);
  // A top bit set in either half would become a negative size in the casts below. The pending
  // error still comes first, as in the other overload.
  if ((w | h) & 0x80000000u) {
    if (pass.pending) return fail("分页紧凑反馈尚未读取");
    return fail("分页反馈工作块尺寸超限");
  }
  return dispatch_compact_feedback(pass, gl, state_texture, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h));
}

Result<CompactFeedback> read_compact_feedback(CompactFeedbackPass& pass, GlRenderer&) {
  if (!pass.pending) return fail("分页紧凑反馈尚未执行");
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, pass.buffer);
  glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(pass.staging.size()), pass.staging.data());
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  // Cleared before the error check, so a failed read also needs a fresh dispatch instead of
  // blocking the pass.
  pass.pending = false;
  const GLenum error = glGetError();
  if (error != GL_NO_ERROR) return fail("分页紧凑反馈读取失败: GL " + gl_error_hex(error));
  std::vector<std::uint32_t> words(pass.staging.size() / 4);
  std::memcpy(words.data(), pass.staging.data(), words.size() * 4);
  return decode_compact_feedback(words);
}

// Groups fill x first and spill into rows. 65,536 pixels give 256 x 1 groups; 20,000,000 pixels
// need 78,125 groups and get 65535 x 2, where the shader's test against total skips the surplus
// invocations. Zero pixels still dispatch one group, which inspects nothing.
void dispatch_pixel_groups(std::uint64_t pixels) {
  const std::uint64_t groups = (pixels + 255) / 256;
  const std::uint64_t gx = std::min<std::uint64_t>(std::max<std::uint64_t>(groups, 1), 65535);
  const std::uint64_t gy = std::max<std::uint64_t>(1, (groups + gx - 1) / gx);
  glDispatchCompute(static_cast<GLuint>(gx), static_cast<GLuint>(gy), 1);
}

// Everything past the header is taken as a page count, so the spare words must not be passed in.
// Page words 5, 0, 9 decode to page 2 with 9, then page 0 with 5. Header word 7 carries no
// counter.
CompactFeedback decode_compact_feedback(const std::vector<std::uint32_t>& words) {
  CHECK_GE(words.size(), std::size_t{kFeedbackHeaderWords});
  CompactFeedback f;
  for (std::size_t k = kFeedbackHeaderWords; k < words.size(); ++k) {
    if (words[k] != 0) f.entries.push_back({static_cast<std::int32_t>(k - kFeedbackHeaderWords), words[k]});
  }
  // Pages come out ascending, so a stable sort by count keeps equal counts in page order.
  std::stable_sort(f.entries.begin(), f.entries.end(),
                   [](const FeedbackEntry& a, const FeedbackEntry& b) { return a.count > b.count; });
  f.done = words[0];
  f.finished = words[1];
  f.yielded = words[2];
  f.invalid = words[3];
  f.inspected = words[4];
  f.waiting = words[5];
  f.active = words[6];
  return f;
}

// Zeroing the names makes a repeated call skip the deletes.
void drop_compact_feedback(CompactFeedbackPass& pass, GlRenderer&) {
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, 0);
  if (pass.buffer) glDeleteBuffers(1, &pass.buffer);
  if (pass.program) glDeleteProgram(pass.program);
  pass.buffer = 0;
  pass.program = 0;
  pass.pending = false;
  // Swapping with an empty vector releases the memory, which clear() need not do.
  std::vector<std::uint8_t>().swap(pass.staging);
}

// Sums 32 words per brick while the bricks per side halve down to one: n = 128 gives 512 + 128 +
// 32 = 672.
std::optional<std::uint64_t> pyramid_word_count(std::uint32_t n) {
  if (n < 32 || n > 32768 || (n & (n - 1)) != 0) return std::nullopt;
  std::uint64_t words = 0;
  for (std::uint64_t d = n / 32; d >= 1; d /= 2) words += 32 * d * d;
  return words;
}

}  // namespace brelmanto
