/*
 * Sorts pixels by phase into four lists on the GPU and owns the setup and release of the program
 * and buffer this needs. A mode 0 dispatch must come before classification, because mode 1 only
 * adds to the counters it finds. In mode 1 each work group counts its pixels per queue in shared
 * memory, reserves a range in each list with one atomic add, and then writes its pixel indices
 * there. Finished pixels, malformed ones and those waiting for an absent page join no list.
 */
#include "integrator/phase_queue.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <string>

#include "paging/compact_feedback.h"
#include "gl/gl_program.h"

namespace brelmanto {
namespace {

// Mode 0 resets the commands and diagnostics (one group suffices); mode 1 classifies one pixel per
// invocation. Queue q holds phase RS_WORLD (q 0), RS_SURFACE (1), RS_SHADOW with both matte phases (2)
// and RS_SCATTER (3).
constexpr const char* kProgram = R"(#version 430 core
layout(local_size_x=256,local_size_y=1,local_size_z=1) in;
layout(std430,binding=1) buffer PhaseQueue{uint pq_words[];};
layout(std430,binding=2) buffer RayBatchControl{uint pq_batch_words[];};
uniform sampler2DArray pq_state;
uniform sampler2D pq_pages;
uniform ivec2 pq_extent;
uniform uint pq_capacity;
uniform uint pq_across;
uniform uint pq_mode;
uniform uint pq_batch_mode;
uniform uint pq_expected;
shared uint pq_count[4];
shared uint pq_diagnostics[4];
shared uint pq_base[4];

bool pq_bad(float v){return isnan(v)||isinf(v);}
bool pq_fraction(float v){return v!=floor(v);}

int pq_classify(uint i){
  if(pq_batch_mode!=0u&&pq_batch_words[0]!=pq_expected)return -1;
  uint w=uint(pq_extent.x);
  ivec2 p=ivec2(int(i%w),int(i/w));
  vec4 s=texelFetch(pq_state,ivec3(p,5),0);
  if(any(isnan(s))||any(isinf(s))||s.y<0.||s.y>4.||pq_fraction(s.y)){atomicAdd(pq_diagnostics[0],1u);return -1;}
  if(s.y==4.)return -1;
  float phase=texelFetch(pq_state,ivec3(p,7),0).w;
  if(pq_bad(phase)||pq_fraction(phase)||phase<1.||phase>6.){atomicAdd(pq_diagnostics[0],1u);return -1;}
  if(s.y==1.){
    // Range and integrality first: converting an out-of-range float to an integer is undefined.
    ivec2 size=textureSize(pq_pages,0);
    if(pq_across==0u||size.x<=0||size.y<=0||s.x<0.||pq_fraction(s.x)||s.x>=float(pq_across)*float(size.y)){
      atomicAdd(pq_diagnostics[1],1u);return -1;
    }
    uint page=uint(s.x);
    uvec2 address=uvec2(page%pq_across,page/pq_across);
    if(address.x>=uint(size.x)||address.y>=uint(size.y)){atomicAdd(pq_diagnostics[1],1u);return -1;}
    float slot=texelFetch(pq_pages,ivec2(address),0).x;
    if(pq_bad(slot)||slot<0.||pq_fraction(slot)){atomicAdd(pq_diagnostics[1],1u);return -1;}
    if(slot<1.){atomicAdd(pq_diagnostics[3],1u);return -1;}
  }
  int k=int(phase);
  if(k==1)return 0;
  if(k==2)return 1;
  if(k==4)return 3;
  return 2;
}

void main(){
  uint local=gl_LocalInvocationIndex;
  uint capacity=pq_capacity;
  uint diag=16u+4u*capacity;
  uint dispatch=diag+4u;
  if(pq_mode==0u){
    if(local<4u){
      pq_words[4u*local]=0u;pq_words[4u*local+1u]=1u;pq_words[4u*local+2u]=0u;pq_words[4u*local+3u]=0u;
      pq_words[diag+local]=0u;
      pq_words[dispatch+3u*local]=0u;pq_words[dispatch+3u*local+1u]=1u;pq_words[dispatch+3u*local+2u]=1u;
    }
    return;
  }
  uint i=gl_GlobalInvocationID.x+gl_GlobalInvocationID.y*gl_NumWorkGroups.x*256u;
  if(local<4u){pq_count[local]=0u;pq_diagnostics[local]=0u;}
  barrier();
  int queue=-1;
  uint offset=0u;
  if(pq_extent.x>0&&pq_extent.y>0&&i<uint(pq_extent.x)*uint(pq_extent.y))queue=pq_classify(i);
  if(queue>=0)offset=atomicAdd(pq_count[queue],1u);
  barrier();
  if(local<4u){
    uint q=local;
    if(pq_diagnostics[q]>0u){
      atomicAdd(pq_words[diag+q],pq_diagnostics[q]);
      if(pq_batch_mode!=0u&&q<2u)atomicOr(pq_batch_words[9],1u<<q);
    }
    uint count=pq_count[q];
    uint base=count>0u?atomicAdd(pq_words[4u*q],count):0u;
    pq_base[q]=base;
    if(count>0u)atomicMax(pq_words[dispatch+3u*q],(min(base+count,capacity)+63u)/64u);
    if(base+count>capacity){
      // Only the entries at or beyond the capacity are lost; a group that starts past it loses all.
      atomicAdd(pq_words[diag+2u],base+count-max(base,capacity));
      atomicMin(pq_words[4u*q],capacity);
      if(pq_batch_mode!=0u)atomicOr(pq_batch_words[9],4u);
    }
  }
  barrier();
  if(queue>=0){
    uint slot=pq_base[queue]+offset;
    if(slot<capacity)pq_words[16u+uint(queue)*capacity+slot]=i;
  }
}
)";

}  // namespace

// The text keeps the counters within the capacity when a list fills up. With capacity 65536, a
// group that reserves 100 entries from 65500 reaches 65600: it writes the first 36, adds 64 to the
// dropped count and lowers the draw count to 65536. The dispatch count is taken from the clamped
// value, giving 1024 groups of 64.
const char* phase_queue_shader_source() { return kProgram; }

// An empty optional means the context cannot run the queue, and the caller must do without it; an
// error means that compiling or allocating failed on a context that should manage.
Result<std::optional<PhaseQueue>> build_phase_queue(GlRenderer&) {
  // Compute shaders and storage buffers are core from OpenGL 4.3; epoxy reports that version as
  // 43.
  if (!epoxy_is_desktop_gl() || epoxy_gl_version() < 43) return std::optional<PhaseQueue>{};
  GLint64 max_block = 0;
  glGetInteger64v(GL_MAX_SHADER_STORAGE_BLOCK_SIZE, &max_block);
  // The sign is tested before the cast, since a negative limit would turn into a huge unsigned
  // number and pass. The initial 0 also leads to no queue if the query writes nothing.
  if (max_block < 0 || static_cast<std::uint64_t>(max_block) < kPhaseQueueBytes) return std::optional<PhaseQueue>{};

  auto built = compile_compute_program(kProgram);
  if (!built) return fail(built.error());
  const GLuint program = *built;

  auto created = create_storage_buffer(kPhaseQueueBytes, GL_DYNAMIC_COPY, "阶段队列分配失败: ");
  if (!created) {
    // The program already exists at this point and nobody else holds its name, so it has to be
    // deleted here.
    glDeleteProgram(program);
    return fail(created.error());
  }
  const GLuint buffer = *created;
  // PhaseQueue is a plain struct that frees nothing itself. The caller now owns both names and
  // must hand them to drop_phase_queue.
  return std::optional<PhaseQueue>(PhaseQueue{program, buffer, kPhaseQueueCapacity});
}

// A zero name skips its deletion, so a partly filled or empty queue can be passed. The unbinding
// happens in any case and clears whatever buffer sits at binding 1.
void drop_phase_queue(std::uint32_t program, std::uint32_t buffer, GlRenderer&) {
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, 0);
  if (buffer != 0) glDeleteBuffers(1, &buffer);
  if (program != 0) glDeleteProgram(program);
}

}  // namespace brelmanto
