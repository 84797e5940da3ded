/*
 * Lists the pixels that still need samples and prepares integrator programs to run over that list,
 * either as points or packed into the leading fragments of a target. The program texts are made by
 * patching the async program at fixed anchors. The ray coordinate a full-screen triangle would
 * interpolate is captured into a texture once, and the patched programs fetch it from there by
 * pixel. Creation precedes capture and queue building, and the queue must be rebuilt before a draw
 * that should see new sample counts.
 */
#include "integrator/async_active_queue.h"

#include <epoxy/gl.h>

#include "integrator/async_shader.h"
#include "integrator/compute_pass.h"
#include "integrator/source_async.h"
#include "integrator/integrator_pass.h"
#include "core/switches.h"
#include "integrator/phase_shader.h"
#include "paging/compact_feedback.h"
#include "gl/gl_program.h"
#include "viewport/gl_renderer.h"
#include "viewport/main_shader.h"

namespace brelmanto {
namespace {

// Both anchors are matched byte for byte against the generated shader. A change there, even in
// spacing, makes the text builders return an error and not a wrongly patched program.
constexpr std::string_view kRunEntry = "void rs_run(){";
constexpr std::string_view kCameraInit = "sample_ray(output_st(st),o,dir,A);";

// Each pixel has two words in AsyncSamples, starting at word 4: pixel 3 uses words 10 and 11. The
// first is compared with the target; if the second is 0 the pixel is listed without looking at its
// state. Otherwise a waiting pixel is listed only when its page table texel is above 0. Page 70 in
// a table 64 wide is texel (6, 1). The index comes from the x invocation alone, so the dispatch
// has to be a single row.
constexpr std::string_view kQueueProgram = R"(#version 430 core
layout(local_size_x=256) in;
layout(std430,binding=1) buffer ActiveQueue { uint words[]; };
layout(std430,binding=4) readonly buffer AsyncSamples { uint as_words[]; };
uniform sampler2DArray aaq_state;
uniform sampler2D aaq_pages;
uniform ivec2 aaq_extent;
uniform uint aaq_target,aaq_mode;
shared uint aaq_count;
shared uint aaq_base;
void main(){
    uint i=gl_GlobalInvocationID.x;
    bool first=gl_LocalInvocationIndex==0u;
    if(first){aaq_count=0u;aaq_base=0u;}
    barrier();
    bool eligible=false;
    uint total=uint(aaq_extent.x)*uint(aaq_extent.y);
    if(aaq_mode==0u){
        if(i==0u){words[0]=0u;words[1]=1u;words[2]=0u;words[3]=0u;}
    }else if(i<total&&as_words[4u+2u*i]<aaq_target){
        if(as_words[5u+2u*i]==0u){
            eligible=true;
        }else{
            uint w=uint(aaq_extent.x);
            vec4 status=texelFetch(aaq_state,ivec3(int(i%w),int(i/w),5),0);
            if(!(status.y>.5&&status.y<1.5)){
                eligible=true;
            }else{
                ivec2 size=textureSize(aaq_pages,0);
                int p=int(status.x);
                eligible=p>=0&&p<size.x*size.y&&texelFetch(aaq_pages,ivec2(p%size.x,p/size.x),0).x>0.;
            }
        }
    }
    uint slot=0u;
    if(eligible)slot=atomicAdd(aaq_count,1u);
    barrier();
    if(first&&aaq_count>0u)aaq_base=atomicAdd(words[0],aaq_count);
    barrier();
    if(eligible)words[4u+aaq_base+slot]=i;
}
)";

constexpr std::string_view kCaptureFragment = R"(#version 330 compatibility
in vec2 st;
layout(location=0) out vec4 rs_st;
void main(){rs_st=vec4(st,0.,0.);}
)";

GLint location(GLuint program, const char* name) { return glGetUniformLocation(program, name); }

}  // namespace

std::string_view async_queue_shader_source() { return kQueueProgram; }

// Points have no full-screen triangle to interpolate st across, so the camera setup is changed to
// fetch the captured value at the fragment's own pixel.
Result<std::string> build_async_point_queue_text(std::string_view main_text) {
  auto built = build_async_program(main_text);
  if (!built) return built;
  std::string text = std::move(*built);
  const std::size_t run = text.find(kRunEntry);
  // Each anchor must occur exactly once; a second match would leave it unclear which one to patch.
  // The camera anchor is searched from rs_run onward, so the later edits stay inside or after that
  // function.
  if (run == std::string::npos || text.find(kRunEntry, run + 1) != std::string::npos) {
    return fail("AsyncActiveQueue缺少rs_run");
  }
  const std::size_t camera = text.find(kCameraInit, run);
  if (camera == std::string::npos || text.find(kCameraInit, camera + 1) != std::string::npos) {
    return fail("AsyncActiveQueue相机初始化锚点变化");
  }
  // The camera call lies after the rs_run anchor, so it is replaced first; editing the earlier
  // text first would shift this offset.
  text.replace(camera, kCameraInit.size(), "sample_ray(texelFetch(aaq_interpolated_st,ivec2(gl_FragCoord.xy),0).xy,o,dir,A);");
  // The sampler is declared just ahead of rs_run so that it is in scope for the fetch inserted
  // above.
  text.replace(run, kRunEntry.size(), "uniform sampler2D aaq_interpolated_st;\nvoid rs_run(){");
  return text;
}

// Lets ordinary fragments stand in for listed pixels: fragment n, counted row by row, runs the
// integrator for list entry n. The original main is kept under another name and called from a new
// one.
Result<std::string> build_async_packed_queue_text(std::string_view main_text) {
  if (read_on_switch("ASYNC_FUSED_COMMIT")) return fail("PackedAsyncQueue需要FusedCommit=off");
  auto built = build_async_point_queue_text(main_text);
  if (!built) return built;
  std::string text = std::move(*built);
  const std::size_t entry = text.find("void main(){");
  if (entry == std::string::npos) return fail("PackedAsyncQueue缺少main");
  text.replace(entry, std::string_view("void main(){").size(), "void aaq_integrate_main(){");
  // This runs before the new main is appended, because that main needs the real gl_FragCoord. It
  // also rewrites the fetch added by the point version, so st comes from the listed pixel and not
  // from the physical one.
  replace_all(text, "gl_FragCoord", "aaq_logical_fragcoord");
  // The declarations go after the leading directives, which must stay at the top, and before any
  // code that uses the renamed coordinate.
  text.insert(directive_prefix_len(text),
              "vec4 aaq_logical_fragcoord;\n"
              "layout(std430,binding=1) readonly buffer AsyncPackedQueue { uint aaq_words[]; };\n");
  // Example with an extent 512 wide: fragment (5, 1) has index 517 and reads aaq_words[521]. If
  // that holds 1030, the logical pixel is (6, 2) and the coordinate becomes (6.5, 2.5). Fragments
  // at or past the count are discarded and write nothing.
  text +=
      "\nvoid main(){\n"
      "    uvec2 physical=uvec2(gl_FragCoord.xy);\n"
      "    uint index=physical.y*uint(as_extent.x)+physical.x;\n"
      "    if(index>=aaq_words[0])discard;\n"
      "    uint pixel=aaq_words[4u+index];\n"
      "    uint width=uint(as_extent.x);\n"
      "    aaq_logical_fragcoord=vec4(float(pixel%width)+.5,float(pixel/width)+.5,gl_FragCoord.z,gl_FragCoord.w);\n"
      "    aaq_integrate_main();\n"
      "}\n";
  return text;
}

// Each failure path deletes what was made so far, so the caller receives either all three objects
// or none.
Result<AsyncInterpolation> create_async_interpolation(GlRenderer& gl) {
  auto program = compile_stage_program(gl, {{GL_VERTEX_SHADER, std::string(kFullscreenVertexShader)},
                                            {GL_FRAGMENT_SHADER, std::string(kCaptureFragment)}});
  if (!program) return fail(program.error());
  AsyncInterpolation out;
  out.program = *program;
  glGenTextures(1, &out.texture);
  if (out.texture == 0) {
    glDeleteProgram(out.program);
    return fail("Unable to create Texture object");
  }
  glGenFramebuffers(1, &out.framebuffer);
  if (out.framebuffer == 0) {
    glDeleteTextures(1, &out.texture);
    glDeleteProgram(out.program);
    return fail("Unable to create Framebuffer object");
  }
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glBindTexture(GL_TEXTURE_2D, out.texture);
  // The fixed 512 x 128 size is the largest block the capture accepts. Two 32-bit floats hold st
  // without rounding it to a smaller format.
  glTexStorage2D(GL_TEXTURE_2D, 1, GL_RG32F, 512, 128);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  if (const GLenum e = glGetError(); e != GL_NO_ERROR) {
    glDeleteFramebuffers(1, &out.framebuffer);
    glDeleteTextures(1, &out.texture);
    glDeleteProgram(out.program);
    return fail("AsyncActiveQueue插值分配失败: GL " + gl_error_hex(e));
  }
  return out;
}

Result<AsyncActiveQueue> create_async_active_queue(GlRenderer& gl) {
  GLint block = 0, units = 0;
  glGetIntegerv(GL_MAX_SHADER_STORAGE_BLOCK_SIZE, &block);
  glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &units);
  // Units count from 0, so a limit of 14 is what makes unit 13 usable.
  if (!epoxy_is_desktop_gl() || epoxy_gl_version() < 43 || block < static_cast<GLint>(kAsyncQueueBufferBytes) ||
      units < 14) {
    return fail("AsyncActiveQueue需要OpenGL4.3、262160字节SSBO与纹理单元13");
  }
  auto program = compile_async_program(gl, {{GL_COMPUTE_SHADER, std::string(kQueueProgram)}});
  if (!program) return fail(program.error());
  AsyncActiveQueue q;
  q.queue_program = *program;
  glGenBuffers(1, &q.queue_buffer);
  if (q.queue_buffer == 0) {
    glDeleteProgram(q.queue_program);
    return fail("Unable to create Buffer object");
  }
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, q.queue_buffer);
  glBufferData(GL_SHADER_STORAGE_BUFFER, kAsyncQueueBufferBytes, nullptr, GL_DYNAMIC_COPY);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  if (const GLenum e = glGetError(); e != GL_NO_ERROR) {
    glDeleteBuffers(1, &q.queue_buffer);
    glDeleteProgram(q.queue_program);
    return fail("AsyncActiveQueue分配失败: GL " + gl_error_hex(e));
  }
  auto interpolation = create_async_interpolation(gl);
  // The interpolation helper has already removed its own objects on failure, so only the buffer
  // and the queue program are left to delete.
  if (!interpolation) {
    glDeleteBuffers(1, &q.queue_buffer);
    glDeleteProgram(q.queue_program);
    return fail(interpolation.error());
  }
  q.capture_program = interpolation->program;
  q.interpolation_texture = interpolation->texture;
  q.interpolation_framebuffer = interpolation->framebuffer;
  return q;
}

// Resetting the struct zeroes the names, so a repeated call only clears storage binding 1 again.
void drop_async_active_queue(AsyncActiveQueue& q) {
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, 0);
  if (q.queue_buffer != 0) glDeleteBuffers(1, &q.queue_buffer);
  if (q.queue_program != 0) glDeleteProgram(q.queue_program);
  if (q.interpolation_framebuffer != 0) glDeleteFramebuffers(1, &q.interpolation_framebuffer);
  if (q.interpolation_texture != 0) glDeleteTextures(1, &q.interpolation_texture);
  if (q.capture_program != 0) glDeleteProgram(q.capture_program);
  q = {};
}

// Draws st for the whole block into the interpolation texture, then leaves the texture on its unit
// and the integrator program current. The framebuffer, viewport, blend and scissor state the
// caller had are put back.
Status capture_async_interpolation(const AsyncActiveQueue& q, GlRenderer&, std::uint32_t source_program,
                                   std::uint32_t integrator_program, std::uint32_t width, std::uint32_t height) {
  if (width < 1 || width > 512 || height < 1 || height > 128) return fail("AsyncActiveQueue插值仅支持512×128以内Geo工作块");
  // The aspect is read back from the source program so that the captured coordinates use the same
  // value. A location of -1 means the program has no such active uniform.
  const GLint aspect_at = location(source_program, "aspect");
  if (aspect_at < 0) return fail("AsyncActiveQueue缺少原aspect");
  float aspect[2] = {0.0f, 0.0f};
  glGetUniformfv(source_program, aspect_at, aspect);

  GLint program = 0, draw_fbo = 0, viewport[4] = {};
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fbo);
  glGetIntegerv(GL_VIEWPORT, viewport);
  const bool blend = glIsEnabled(GL_BLEND) == GL_TRUE, scissor = glIsEnabled(GL_SCISSOR_TEST) == GL_TRUE;

  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, q.interpolation_framebuffer);
  glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, q.interpolation_texture, 0);
  const GLenum attachment = GL_COLOR_ATTACHMENT0;
  glDrawBuffers(1, &attachment);
  // Only the draw framebuffer binding has changed by now, since the draw buffer choice belongs to
  // the framebuffer object, so restoring that binding is enough.
  if (glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw_fbo));
    return fail("AsyncActiveQueue插值FBO不完整");
  }
  glViewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
  // Blending would mix st with old texel contents and a scissor box could leave texels unwritten.
  glDisable(GL_BLEND);
  glDisable(GL_SCISSOR_TEST);
  glUseProgram(q.capture_program);
  if (const GLint at = location(q.capture_program, "aspect"); at >= 0) glUniform2f(at, aspect[0], aspect[1]);
  // Zero jitter keeps any per-sample offset out of the stored coordinates.
  if (const GLint at = location(q.capture_program, "pixel_jitter"); at >= 0) glUniform2f(at, 0.0f, 0.0f);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_FRAMEBUFFER_BARRIER_BIT);

  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw_fbo));
  glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  glUseProgram(static_cast<GLuint>(program));
  if (blend) glEnable(GL_BLEND);
  if (scissor) glEnable(GL_SCISSOR_TEST);
  if (const GLenum e = glGetError(); e != GL_NO_ERROR) return fail("AsyncActiveQueue捕获插值失败: GL " + gl_error_hex(e));

  // This comes after the earlier program was restored and takes its place, because glUniform1i
  // below acts on the current program.
  glUseProgram(integrator_program);
  GLint active = GL_TEXTURE0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  glActiveTexture(GL_TEXTURE0 + kUnitAsyncInterpolation);
  glBindTexture(GL_TEXTURE_2D, q.interpolation_texture);
  glActiveTexture(static_cast<GLenum>(active));
  if (const GLint at = location(integrator_program, "aaq_interpolated_st"); at >= 0) {
    glUniform1i(at, kUnitAsyncInterpolation);
  }
  return {};
}

Status build_async_queue(const AsyncActiveQueue& q, std::uint32_t state_texture, std::uint32_t page_table,
                         std::uint32_t width, std::uint32_t height, std::uint32_t target) {
  // The 64-bit product cannot wrap, and the cap of 65,536 pixels means at most 256 groups, well
  // within one row.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels < 1 || pixels > kAsyncQueueCapacity) return fail("AsyncActiveQueue尺寸超出65536像素");
  const StatePagesBinding binding(state_texture, page_table);

  glUseProgram(q.queue_program);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, q.queue_buffer);
  glUniform1i(location(q.queue_program, "aaq_state"), kUnitStateArray);
  glUniform1i(location(q.queue_program, "aaq_pages"), kUnitPageTable);
  glUniform2i(location(q.queue_program, "aaq_extent"), static_cast<GLint>(width), static_cast<GLint>(height));
  glUniform1ui(location(q.queue_program, "aaq_target"), target);
  // Makes earlier shader writes to the sample words and the state images visible to this program's
  // buffer reads and texel fetches.
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT);
  // Mode 0 resets the command words, and the barrier that follows keeps the counting pass from
  // adding to a stale total.
  glUniform1ui(location(q.queue_program, "aaq_mode"), 0);
  glDispatchCompute(1, 1, 1);
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
  glUniform1ui(location(q.queue_program, "aaq_mode"), 1);
  // Rounded up to whole groups: 300 pixels take 2 groups, and the 212 spare invocations fail the i
  // < total test.
  glDispatchCompute(static_cast<GLuint>((pixels + 255) / 256), 1, 1);
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_COMMAND_BARRIER_BIT);

  // The size check returns before the binding object exists, so this one call covers each path
  // that changed the bindings.
  binding.restore();
  return {};
}

// Returns no status, so a GL error raised here stays pending for whoever next calls glGetError.
// The program and storage binding 1 stay set afterwards, while the indirect buffer binding and the
// point size switch return to their earlier state.
void draw_async_queue_points(const AsyncActiveQueue& q, std::uint32_t program, std::uint32_t width,
                             std::uint32_t height) {
  glUseProgram(program);
  if (const GLint at = location(program, "rs_use_point_queue"); at >= 0) glUniform1i(at, 1);
  if (const GLint at = location(program, "aq_extent"); at >= 0) {
    glUniform2i(at, static_cast<GLint>(width), static_cast<GLint>(height));
  }
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, q.queue_buffer);
  GLint previous = 0;
  glGetIntegerv(GL_DRAW_INDIRECT_BUFFER_BINDING, &previous);
  glBindBuffer(GL_DRAW_INDIRECT_BUFFER, q.queue_buffer);
  const bool point_size = glIsEnabled(GL_PROGRAM_POINT_SIZE) == GL_TRUE;
  glEnable(GL_PROGRAM_POINT_SIZE);
  // The point count is whatever the last queue build left in word 0, so no CPU read is needed.
  glDrawArraysIndirect(GL_POINTS, nullptr);
  if (!point_size) glDisable(GL_PROGRAM_POINT_SIZE);
  glBindBuffer(GL_DRAW_INDIRECT_BUFFER, static_cast<GLuint>(previous));
}

}  // namespace brelmanto
