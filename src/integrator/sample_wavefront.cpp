/*
 * Handles a state image in which several sample lanes of one pixel block are stacked vertically.
 * wavefront_layout fixes the sizes, set_wavefront_uniforms passes them to a program, and
 * commit_wavefront_lanes blends lanes into the bound framebuffer one after another. The commit
 * needs runtime.layout, and its fragment shader finds a lane by the same stacking rule as the
 * layout.
 */
#include "integrator/sample_wavefront.h"

#include <epoxy/gl.h>

#include <cmath>
#include <limits>

#include "paging/compact_feedback.h"

namespace brelmanto {
namespace {

constexpr std::uint64_t kMaxPixels = 65536;
constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();

// glUniform1ui writes to the program in use, so `program` must already be current. A name that is
// not an active uniform gives -1 and is skipped.
void set_uint(GLuint program, const char* name, std::uint32_t v) {
  if (const GLint loc = glGetUniformLocation(program, name); loc >= 0) glUniform1ui(loc, v);
}

}  // namespace

Result<WavefrontLayout> wavefront_layout(std::uint32_t width, std::uint32_t height, std::uint32_t lanes,
                                         std::uint32_t layers) {
  const auto invalid = [] { return fail("并发样本布局无效或溢出"); };
  if (lanes != 1 && lanes != 4 && lanes != 8 && lanes != 16) return invalid();
  if (layers != 15 && layers != 17 && layers != 19) return invalid();
  // Widening first keeps the product exact: 65536 by 65536 would wrap to 0 in 32 bits, but here it
  // exceeds kMaxPixels and is refused.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels == 0 || pixels > kMaxPixels) return invalid();
  // A 64 by 32 block with 8 lanes has 2048 pixels, a state height of 256 and a total of 16384.
  const std::uint64_t total = pixels * lanes, state_height = std::uint64_t{height} * lanes;
  if (total > kU32 || state_height > kU32) return invalid();
  WavefrontLayout l;
  l.width = width;
  l.height = height;
  l.state_width = width;
  l.state_height = static_cast<std::uint32_t>(state_height);
  l.pixels = static_cast<std::uint32_t>(pixels);
  l.lanes = lanes;
  l.layers = layers;
  l.total = static_cast<std::uint32_t>(total);
  return l;
}

// Leaves `program` in use and unit 13 active. Without a layout the extent is sent as 0 by 0.
void set_wavefront_uniforms(const WavefrontRuntime& runtime, GlRenderer&, std::uint32_t program, std::uint32_t base,
                            std::uint32_t count, std::uint32_t primary_state) {
  glUseProgram(program);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 5, runtime.table_buffer);
  const WavefrontLayout layout = runtime.layout.value_or(WavefrontLayout{});
  if (const GLint loc = glGetUniformLocation(program, "sw_extent"); loc >= 0) {
    glUniform2i(loc, static_cast<GLint>(layout.width), static_cast<GLint>(layout.height));
  }
  set_uint(program, "sw_base", base);
  set_uint(program, "sw_count", count);
  set_uint(program, "sw_stride", runtime.stride);
  set_uint(program, "sw_target", runtime.target);
  glActiveTexture(GL_TEXTURE13);
  glBindTexture(GL_TEXTURE_2D_ARRAY, primary_state);
  if (const GLint loc = glGetUniformLocation(program, "sw_primary_state"); loc >= 0) glUniform1i(loc, 13);
}

// Vertex ids 0, 1, 2 give (-1,-1), (3,-1), (-1,3): one triangle that covers the viewport without
// vertex attributes.
std::string wavefront_commit_vertex_program() {
  return "#version 430 compatibility\n"
         "void main(){\n"
         "    vec2 p=vec2(float((gl_VertexID<<1)&2),float(gl_VertexID&2));\n"
         "    gl_Position=vec4(p*2.-1.,0.,1.);\n"
         "}\n";
}

// With height 32, pixel (5,10) of lane 3 reads texel (5,106), so the block must start at the
// framebuffer origin.
std::string wavefront_commit_fragment_program() {
  return "#version 430 compatibility\n"
         "layout(rgba32f,binding=0) readonly uniform image2DArray sw_state;\n"
         "uniform int sw_lane;\n"
         "uniform int sw_height;\n"
         "out vec4 sw_output;\n"
         "void main(){\n"
         "    ivec2 p=ivec2(gl_FragCoord.xy);\n"
         "    p.y+=sw_lane*sw_height;\n"
         "    sw_output=imageLoad(sw_state,ivec3(p,6));\n"
         "}\n";
}

Status commit_wavefront_lanes(const WavefrontRuntime& runtime, GlRenderer&, std::uint32_t first, std::uint32_t count,
                              const std::vector<float>& alpha) {
  // Without a layout lanes is 0 and every count is refused, so the layout access below has a
  // value.
  const std::uint32_t lanes = runtime.layout ? runtime.layout->lanes : 0;
  const std::uint64_t end = std::uint64_t{first} + count;
  if (count < 1 || count > lanes || end > kU32 || alpha.size() < end) return fail("并发样本有序提交范围无效");
  // Every alpha is checked before the first GL call, so a bad one leaves the framebuffer
  // untouched.
  for (std::uint64_t k = first; k < end; ++k) {
    const float a = alpha[k];
    // NaN fails both comparisons; -0.0 passes.
    if (!(a >= 0.0f && a <= 1.0f)) return fail("并发样本混合alpha无效");
  }

  GLint previous = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
  // Makes earlier shader image writes visible to the imageLoad below.
  glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_FRAMEBUFFER_BARRIER_BIT);
  const GLuint program = runtime.commit_program;
  glUseProgram(program);
  glBindImageTexture(0, runtime.lane_state, 0, GL_TRUE, 0, GL_READ_ONLY, GL_RGBA32F);
  const GLint lane_loc = glGetUniformLocation(program, "sw_lane");
  if (const GLint loc = glGetUniformLocation(program, "sw_height"); loc >= 0) {
    glUniform1i(loc, static_cast<GLint>(runtime.layout->height));
  }
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_CONSTANT_ALPHA, GL_ONE_MINUS_CONSTANT_ALPHA);
  // Lane i takes alpha[first + i], and each draw blends over the previous result, so order
  // matters. Values 6, 2, 1 with alphas 1, 1/2, 1/3 give 6, 4, 3, the running mean.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (lane_loc >= 0) glUniform1i(lane_loc, static_cast<GLint>(i));
    glBlendColor(0.0f, 0.0f, 0.0f, alpha[first + i]);
    glDrawArrays(GL_TRIANGLES, 0, 3);
  }
  // Blending ends up off whatever it was before; the program is the one state put back.
  glDisable(GL_BLEND);
  glUseProgram(static_cast<GLuint>(previous));
  glMemoryBarrier(GL_FRAMEBUFFER_BARRIER_BIT);
  // The draws have been issued by now, and an error left unread from an earlier call is reported
  // here too.
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) return fail("并发样本提交失败GL" + gl_error_hex(error));
  return {};
}

}  // namespace brelmanto
