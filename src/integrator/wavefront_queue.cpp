/*
 * Sorts the paths of a work block into four index lists on the GPU and prepares indirect draw
 * commands over them. The compute program and one storage buffer are created first; the buffer
 * holds commands, lists, diagnostics and segments. Each dispatch runs the program three times on
 * that buffer, to clear, classify and cut the lists into segments, with a barrier after each run
 * because the next one reads the earlier words. The diagnostics come back in the same read as the
 * page feedback, which must already have been dispatched.
 */
#include "integrator/wavefront_queue.h"

#include <epoxy/gl.h>

#include <cstring>
#include <vector>

#include "gl/gl_program.h"

namespace brelmanto {
namespace {

// A slot has 16 segments of 65536 paths, and 16 x 65536 = 1048576, so a larger capacity would hold
// paths that no segment covers. At 4 x pixels this allows blocks of up to 262144 pixels, such as
// 512 x 512.
constexpr std::uint64_t kMaxCapacity = 1048576;

}  // namespace

// Mode 1 counts a group's paths per slot in shared memory, then adds each count to the slot's
// command word once; the old value is the group's base, so groups write disjoint ranges. The
// barriers keep counting, reserving and writing apart. A path with status 1 is queued only if its
// page table entry is at least 1. Mode 2 cuts each slot into segments: 70000 paths give 65536 from
// index 0 and 4464 from index 65536. Diagnostics start at word 16 + 4 x capacity, which must agree
// with wavefront_diagnostics_offset.
std::string wavefront_classify_shader() {
  return R"(#version 430 core
layout(local_size_x=256) in;
layout(std430,binding=1) buffer PhaseQueue{uint pq_words[];};
uniform sampler2DArray pq_state;
uniform sampler2D pq_pages;
uniform ivec2 pq_extent;
uniform uint pq_capacity,pq_across,pq_mode,sw_count,pq_pair;
shared uint g_count[4];
shared uint g_base[4];
shared uint g_diag[8];
bool pq_whole(float v){return v==floor(v);}
bool pq_finite(vec4 v){return !any(isnan(v))&&!any(isinf(v));}
void main(){
    uint i=gl_GlobalInvocationID.x;
    uint l=gl_LocalInvocationIndex;
    uint diag=16u+4u*pq_capacity;
    if(pq_mode==0u){
        if(i<16u) pq_words[i]=(i%4u)==1u?1u:0u;
        if(i<8u) pq_words[diag+i]=0u;
        return;
    }
    if(pq_mode==2u){
        if(i<64u){
            uint q=i/16u,s=i%16u;
            uint c=min(pq_words[4u*q],pq_capacity);
            uint first=65536u*s;
            uint w=diag+8u+4u*i;
            pq_words[w]=c>first?min(c-first,65536u):0u;
            pq_words[w+1u]=1u;
            pq_words[w+2u]=first;
            pq_words[w+3u]=0u;
        }
        return;
    }
    if(l<4u) g_count[l]=0u;
    if(l<8u) g_diag[l]=0u;
    barrier();
    uint width=uint(pq_extent.x),height=uint(pq_extent.y);
    uint pixels=width*height;
    int slot=-1;
    uint offset=0u;
    if(i<pixels*sw_count){
        atomicAdd(g_diag[5],1u);
        uint lane=i/pixels,pixel=i%pixels;
        ivec2 c=ivec2(int(pixel%width),int(pixel/width+lane*height));
        vec4 status=texelFetch(pq_state,ivec3(c,5),0);
        if(!pq_finite(status)||status.y<0.||status.y>4.||!pq_whole(status.y)){
            atomicAdd(g_diag[0],1u);
        }else if(status.y==4.){
            atomicAdd(g_diag[4],1u);
        }else{
            float phase=texelFetch(pq_state,ivec3(c,7),0).w;
            if(isnan(phase)||isinf(phase)||!pq_whole(phase)||phase<1.||phase>6.){
                atomicAdd(g_diag[0],1u);
            }else{
                bool ready=true;
                if(status.y==1.){
                    ivec2 size=textureSize(pq_pages,0);
                    float x=status.x;
                    bool valid=pq_whole(x)&&x>=0.&&pq_across>0u&&x<float(pq_across)*float(size.y);
                    ivec2 at=ivec2(0);
                    if(valid){
                        uint page=uint(x);
                        at=ivec2(int(page%pq_across),int(page/pq_across));
                        valid=at.x<size.x&&at.y<size.y;
                    }
                    float entry=valid?texelFetch(pq_pages,at,0).x:-1.;
                    if(!valid||isnan(entry)||isinf(entry)||entry<0.||!pq_whole(entry)){
                        atomicAdd(g_diag[1],1u);
                        ready=false;
                    }else if(entry<1.){
                        atomicAdd(g_diag[3],1u);
                        ready=false;
                    }
                }
                if(ready){
                    if(pq_pair==2u||phase==1.) slot=0;
                    else if(pq_pair==1u) slot=1;
                    else if(phase==2.) slot=1;
                    else if(phase==4.) slot=3;
                    else slot=2;
                    offset=atomicAdd(g_count[slot],1u);
                }
            }
        }
    }
    barrier();
    if(l<4u) g_base[l]=g_count[l]>0u?atomicAdd(pq_words[4u*l],g_count[l]):0u;
    barrier();
    if(slot>=0){
        uint index=g_base[slot]+offset;
        if(index<pq_capacity) pq_words[16u+uint(slot)*pq_capacity+index]=i;
        else atomicAdd(g_diag[2],1u);
    }
    barrier();
    if(l<8u&&g_diag[l]>0u) atomicAdd(pq_words[diag+l],g_diag[l]);
}
)";
}

Result<WavefrontQueue> create_wavefront_queue(const WavefrontLayout& layout) {
  const std::uint64_t capacity = 4ull * layout.pixels;
  GLint block = 0;
  const bool gl43 = epoxy_is_desktop_gl() && epoxy_gl_version() >= 43;
  if (gl43) glGetIntegerv(GL_MAX_SHADER_STORAGE_BLOCK_SIZE, &block);
  // The whole buffer is bound as one block, so the block size limit must cover it: a capacity of
  // 1048576 needs 16 x 1048576 + 1120 = 16778336 bytes. Below GL 4.3 the limit is not queried, and
  // a layout of zero pixels is refused here too.
  if (!gl43 || capacity < 1 || capacity > kMaxCapacity ||
      static_cast<std::uint64_t>(block < 0 ? 0 : block) < wavefront_queue_bytes(capacity)) {
    return fail("wavefront queue unsupported");
  }
  auto program = compile_compute_program(wavefront_classify_shader());
  if (!program) return fail(program.error());
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  if (buffer == 0) {
    glDeleteProgram(*program);
    return fail("Unable to create Buffer object");
  }
  // Errors left by earlier calls are drained, so the check after glBufferData reports this
  // allocation alone.
  while (glGetError() != GL_NO_ERROR) {
  }
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  // The storage starts undefined; mode 0 of the classifier sets the command and diagnostic words
  // before anything is counted in them.
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(wavefront_queue_bytes(capacity)), nullptr,
               GL_DYNAMIC_COPY);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    glDeleteBuffers(1, &buffer);
    glDeleteProgram(*program);
    return fail("阶段队列分配失败: GL " + gl_error_hex(error));
  }
  return WavefrontQueue{*program, buffer, static_cast<std::uint32_t>(capacity), layout};
}

Status dispatch_wavefront_classify(const WavefrontQueue& queue, GlRenderer&, std::uint32_t lane_state,
                                   std::uint32_t page_table, std::uint32_t level_width, std::uint32_t base,
                                   std::uint32_t lanes, std::uint32_t pair_mode) {
  // The sum is 64-bit, so a large base cannot wrap past the limit: base 252 with 4 lanes ends at
  // 256 and passes, base 253 fails.
  const std::uint64_t end = std::uint64_t{base} + lanes;
  if (lanes < 1 || lanes > queue.layout.lanes || level_width == 0 || end > 256) return fail("wavefront block invalid");
  const GLuint program = queue.program;
  glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT);
  glUseProgram(program);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, queue.buffer);
  set_uniform_int(program, "pq_state", 6);
  set_uniform_int(program, "pq_pages", 9);
  set_uniform_uint(program, "pq_pair", pair_mode);
  set_uniform_uint(program, "pq_capacity", queue.capacity);
  // Pages across the level, rounded up: a width of 1025 gives 3. The shader uses it to split a
  // page number into column and row of the page table.
  set_uniform_uint(program, "pq_across", (level_width + 511) / 512);
  set_uniform_uint(program, "sw_count", lanes);
  if (const GLint loc = glGetUniformLocation(program, "pq_extent"); loc >= 0) {
    glUniform2i(loc, static_cast<GLint>(queue.layout.width), static_cast<GLint>(queue.layout.height));
  }
  set_uniform_uint(program, "pq_mode", 0);
  glDispatchCompute(1, 1, 1);
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);

  glActiveTexture(GL_TEXTURE6);
  glBindTexture(GL_TEXTURE_2D_ARRAY, lane_state);
  glActiveTexture(GL_TEXTURE9);
  glBindTexture(GL_TEXTURE_2D, page_table);
  set_uniform_uint(program, "pq_mode", 1);
  const std::uint64_t paths = std::uint64_t{queue.layout.pixels} * lanes;
  // Groups of 256, rounded up: 1000 paths need 4 groups, and the 24 invocations past the end skip
  // classification but still take part in the barriers.
  glDispatchCompute(static_cast<GLuint>((paths + 255) / 256), 1, 1);
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);

  set_uniform_uint(program, "pq_mode", 2);
  glDispatchCompute(1, 1, 1);
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_COMMAND_BARRIER_BIT);
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) return fail("wavefront classify GL" + gl_error_hex(error));
  return {};
}

Result<WavefrontFeedback> read_wavefront_feedback(CompactFeedbackPass& feedback, GlRenderer&,
                                                  std::uint32_t queue_buffer, std::uint32_t capacity) {
  if (!feedback.pending) return fail("wavefront compact feedback not dispatched");
  const std::uint64_t words = kFeedbackHeaderWords + std::uint64_t{feedback.page_count};
  const std::uint64_t length = 4 * words;
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
  glBindBuffer(GL_COPY_READ_BUFFER, queue_buffer);
  glBindBuffer(GL_COPY_WRITE_BUFFER, feedback.buffer);
  // The 8 diagnostic words are appended behind the feedback words, so one glGetBufferSubData
  // fetches both. The feedback buffer needs 32 spare bytes there.
  glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER,
                      static_cast<GLintptr>(wavefront_diagnostics_offset(capacity)), static_cast<GLintptr>(length), 32);
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  std::vector<std::uint32_t> block(words + 8, 0u);
  glGetBufferSubData(GL_COPY_WRITE_BUFFER, 0, static_cast<GLsizeiptr>(length + 32), block.data());
  glBindBuffer(GL_COPY_READ_BUFFER, 0);
  glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
  // Cleared before the error check, so a failed read also needs a new dispatch before the next
  // try.
  feedback.pending = false;
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) return fail("wavefront feedback GL" + gl_error_hex(error));
  WavefrontFeedback out;
  std::memcpy(out.diagnostics.data(), block.data() + words, 32);
  // The diagnostics are cut off before decoding, so the decoder gets just the header and page
  // words.
  block.resize(words);
  out.feedback = decode_compact_feedback(block);
  out.bytes = length + 32;
  return out;
}

}  // namespace brelmanto
