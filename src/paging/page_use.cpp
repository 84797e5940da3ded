/*
 * Counts the pages in which the pending work of unfinished pixels lies, with one compute program
 * run in two modes. count_page_use first clears the words (mode 0), then has each pixel add to the
 * words of its pages (mode 1), reads the buffer into staging and returns the non-zero words. The
 * GL bindings it changes are read before and put back after. create_page_use_pass makes the
 * program and buffer, which the pass owns until drop_page_use_pass deletes them.
 */
#include "paging/page_use.h"

#include <epoxy/gl.h>

#include "gl/gl_program.h"

namespace brelmanto {
namespace {

// Layer 5 is the feedback record (status 4: sample complete); layers 0 and 2 the walk cursor (2.w set:
// a walk is suspended at cell 0.zw); layer 7 the ray origin and layer 11.w the bounce count (from the
// first bounce on, the origin is a surface hit the next rays leave from).
constexpr const char* kProgram = R"(#version 430 core
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;
layout(std430, binding = 0) buffer PageUse { uint words[]; };
uniform sampler2DArray state_image;
uniform ivec2 extent;
uniform ivec2 source_size;
uniform float offset;
uniform uint page_count;
uniform uint mode;

void count_cell(vec2 cell) {
  if (any(isnan(cell)) || any(isinf(cell))) return;
  ivec2 c = ivec2(floor(clamp(floor(cell) - offset, vec2(0.0), vec2(source_size) - 1.0) / 512.0));
  uint page = uint(c.y * ((source_size.x + 511) / 512) + c.x);
  if (page < page_count) atomicAdd(words[page], 1u);
}

void main() {
  uint i = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * 256u;
  if (mode == 0u) {
    if (i < page_count) words[i] = 0u;
    return;
  }
  if (i >= uint(extent.x) * uint(extent.y)) return;
  ivec2 p = ivec2(int(i % uint(extent.x)), int(i / uint(extent.x)));
  if (texelFetch(state_image, ivec3(p, 5), 0).y >= 4.0) return;
  if (texelFetch(state_image, ivec3(p, 2), 0).w > 0.5) {
    count_cell(texelFetch(state_image, ivec3(p, 0), 0).zw);
  }
  if (texelFetch(state_image, ivec3(p, 11), 0).w >= 1.0) {
    count_cell(texelFetch(state_image, ivec3(p, 7), 0).xy);
  }
}
)";

}  // namespace

const char* page_use_shader_source() { return kProgram; }

Result<std::optional<PageUsePass>> create_page_use_pass(GlRenderer&, std::uint32_t n) {
  if (!epoxy_is_desktop_gl() || epoxy_gl_version() < 43 || n == 0 || n > kMaxFeedbackPages) {
    return std::optional<PageUsePass>{};
  }
  auto built = compile_compute_program(kProgram, "分页使用统计编译失败: ", "分页使用统计链接失败: ");
  if (!built) return fail(built.error());
  auto created = create_storage_buffer(4ull * n, GL_DYNAMIC_READ, "分页使用统计分配失败: ");
  if (!created) {
    // No PageUsePass owns the program yet, so it is deleted here.
    glDeleteProgram(*built);
    return fail(created.error());
  }
  PageUsePass pass;
  pass.program = *built;
  pass.buffer = *created;
  pass.page_count = n;
  pass.staging.assign(n, 0);
  return std::optional<PageUsePass>(std::move(pass));
}

Result<std::vector<FeedbackEntry>> count_page_use(PageUsePass& pass, GlRenderer&, std::uint32_t state_texture,
                                                  std::uint32_t width, std::uint32_t height, const PageUseGrid& grid) {
  GLint program = 0, unit = 0, texture = 0, storage = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
  glActiveTexture(GL_TEXTURE6);
  // Reads the binding of the active unit, so unit 6 must be selected first.
  glGetIntegerv(GL_TEXTURE_BINDING_2D_ARRAY, &texture);
  glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, 0, &storage);

  glUseProgram(pass.program);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, pass.buffer);
  set_uniform_uint(pass.program, "page_count", pass.page_count);
  set_uniform_uint(pass.program, "mode", 0);
  // Groups of 256 words, rounded up: 300 pages take 2 groups, and the shader skips the 212
  // invocations past the end.
  glDispatchCompute((pass.page_count + 255) / 256, 1, 1);
  // Without it the counting dispatch might add to words whose clearing is not yet visible.
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);

  glBindTexture(GL_TEXTURE_2D_ARRAY, state_texture);
  set_uniform_int(pass.program, "state_image", 6);
  // The location is -1 when the linker dropped the uniform.
  if (const GLint at = glGetUniformLocation(pass.program, "extent"); at >= 0) {
    glUniform2i(at, static_cast<GLint>(width), static_cast<GLint>(height));
  }
  if (const GLint at = glGetUniformLocation(pass.program, "source_size"); at >= 0) {
    glUniform2i(at, static_cast<GLint>(grid.level_width), static_cast<GLint>(grid.level_height));
  }
  if (const GLint at = glGetUniformLocation(pass.program, "offset"); at >= 0) {
    glUniform1f(at, static_cast<float>(grid.offset));
  }
  // A pixel with a suspended walk and at least one bounce adds two counts, one for each cell. A
  // cell x of 1030.5 with offset 1 becomes 1029, which lies in page column 2 of 512 cells each.
  set_uniform_uint(pass.program, "mode", 1);
  dispatch_pixel_groups(std::uint64_t{width} * height);
  // Makes the shader's writes visible to the glGetBufferSubData below.
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);

  glBindBuffer(GL_SHADER_STORAGE_BUFFER, pass.buffer);
  glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(4 * pass.staging.size()),
                     pass.staging.data());
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);

  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLuint>(storage));
  // Unit 6 is still active, so the old texture goes back there before the old unit is selected.
  glBindTexture(GL_TEXTURE_2D_ARRAY, static_cast<GLuint>(texture));
  glActiveTexture(static_cast<GLenum>(unit));
  glUseProgram(static_cast<GLuint>(program));
  // Checked after the bindings are restored, so a failure leaves them restored too.
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) return fail("分页使用统计失败: GL " + gl_error_hex(error));

  std::vector<FeedbackEntry> out;
  for (std::uint32_t p = 0; p < pass.page_count; ++p) {
    if (pass.staging[p] != 0) out.push_back({static_cast<std::int32_t>(p), pass.staging[p]});
  }
  return out;
}

void drop_page_use_pass(PageUsePass& pass, GlRenderer&) {
  if (pass.buffer) glDeleteBuffers(1, &pass.buffer);
  if (pass.program) glDeleteProgram(pass.program);
  // With the names zeroed, a second call deletes nothing.
  pass.buffer = 0;
  pass.program = 0;
  // Swapping with an empty vector gives the memory back, which clear() would keep.
  std::vector<std::uint32_t>().swap(pass.staging);
}

}  // namespace brelmanto
