/*
 * Renders the samples after the first with each pixel advancing at its own pace. A storage buffer
 * holds a cursor per pixel; when a path is done its colour is blended into the accumulation and
 * the cursor moves on, without waiting for the other pixels. run_source_async creates or refills
 * the buffers, resets the cursors and then loops: draw a batch of steps, reduce the cursors to
 * totals on the GPU, read those totals and the page requests back, load the pages and choose the
 * next batch size. The control, integration and commit programs share the cursor buffer, so memory
 * barriers separate their passes.
 */
#include "integrator/source_async.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "diagnostics/gpu_stage_timers.h"
#include "integrator/session_progress.h"
#include "integrator/async_active_queue.h"
#include "integrator/async_shader.h"
#include "integrator/batch_control.h"
#include "integrator/integrator_pass.h"
#include "integrator/paged_session.h"
#include "core/switches.h"
#include "integrator/work_block.h"
#include "paging/compact_feedback.h"
#include "paging/page_feedback.h"
#include "integrator/page_service.h"
#include "platform/check.h"
#include "gl/gl_program.h"
#include "viewport/gl_renderer.h"
#include "viewport/sample_job.h"

namespace brelmanto {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCancelled = "已取消导出";
constexpr const char* kUnsupported = "当前GPU不支持独立像素采样所需的双源混合与存储缓冲";
constexpr const char* kSampleRange = "独立采样首版仅支持2至256采样";
constexpr const char* kCapacity = "独立采样工作块容量无效";

// Words 0..3 are a header; pixel i owns word 4+2i, its cursor, and word 5+2i, a flag of 0 or 1.
// Mode 0 sets the cursors to 1, as sample 0 is already in the accumulation, mode 1 clears the
// header, mode 3 counts pixels that can advance and mode 4 folds that count into running totals.
// The remaining mode sums finished samples, finished pixels and invalid entries. Each workgroup
// sums in shared memory first and touches the buffer once per total, which keeps contention low.
constexpr std::string_view kControlProgram = R"(#version 430 core
layout(local_size_x=256) in;
layout(std430,binding=4) buffer AsyncSamples { uint as_words[]; };
layout(std430,binding=2) buffer RayBatchControl { uint rs_batch_words[]; };
uniform uint as_mode,as_total,as_target;
uniform ivec2 as_extent;
uniform sampler2DArray as_activity_state;
uniform sampler2D as_activity_pages;
shared uint as_sum[3];
bool as_eligible(uint i){
    if(as_words[4u+2u*i]>=as_target)return false;
    if(as_words[5u+2u*i]==0u)return true;
    uint w=uint(as_extent.x);
    vec4 status=texelFetch(as_activity_state,ivec3(int(i%w),int(i/w),5),0);
    if(!(status.y>.5&&status.y<1.5))return true;
    ivec2 size=textureSize(as_activity_pages,0);
    int p=int(status.x);
    return p>=0&&p<size.x*size.y&&texelFetch(as_activity_pages,ivec2(p%size.x,p/size.x),0).x>0.;
}
void main(){
    uint i=gl_GlobalInvocationID.x;
    bool first=gl_LocalInvocationIndex==0u;
    if(first){as_sum[0]=0u;as_sum[1]=0u;as_sum[2]=0u;}
    barrier();
    if(as_mode==0u){
        if(i<as_total){as_words[4u+2u*i]=1u;as_words[5u+2u*i]=0u;}
        if(i==0u){as_words[0]=0u;as_words[1]=0u;as_words[2]=0u;as_words[3]=0u;}
    }else if(as_mode==1u){
        if(i==0u){as_words[0]=0u;as_words[1]=0u;as_words[2]=0u;as_words[3]=0u;}
    }else if(as_mode==4u){
        if(i==0u){
            uint e=rs_batch_words[8];
            rs_batch_words[5]+=e;
            if(e==0u)rs_batch_words[6]+=1u;
            rs_batch_words[7]+=1u;
            rs_batch_words[12]+=as_total;
            rs_batch_words[8]=0u;
        }
    }else if(as_mode==3u){
        if(i<as_total&&as_eligible(i))atomicAdd(as_sum[0],1u);
    }else if(i<as_total){
        uint cursor=as_words[4u+2u*i];
        if(cursor<1u||cursor>as_target||as_words[5u+2u*i]>1u){
            atomicAdd(as_sum[2],1u);
        }else{
            atomicAdd(as_sum[0],cursor-1u);
            if(cursor==as_target)atomicAdd(as_sum[1],1u);
        }
    }
    barrier();
    if(first){
        if(as_mode==3u){
            if(as_sum[0]!=0u)atomicAdd(rs_batch_words[8],as_sum[0]);
        }else if(as_mode!=0u&&as_mode!=1u&&as_mode!=4u){
            atomicAdd(as_words[0],as_sum[0]);
            atomicAdd(as_words[1],as_sum[1]);
            atomicAdd(as_words[2],as_sum[2]);
        }
    }
}
)";

constexpr std::string_view kCommitVertex = R"(#version 430 compatibility
void main(){
    ivec2 p=ivec2((gl_VertexID<<1)&2,gl_VertexID&2);
    gl_Position=vec4(vec2(p)*2.-1.,0.,1.);
}
)";

// Commits a pixel only when its status in layer 5 is 4. The second output supplies the blend
// weight, read from the alpha entry of the sample's table row. Moving the cursor and clearing the
// flag make the pixel ready for its next sample. After the last sample the status stays 4, and it
// is the cursor test at the top that prevents a second blend.
constexpr std::string_view kCommitBody = R"(layout(std430,binding=5) readonly buffer AsyncSampleTable{float as_values[];};
layout(rgba32f,binding=0) uniform image2DArray as_state;
layout(location=0,index=0) out vec4 as_color;
layout(location=0,index=1) out vec4 as_factor;
void main(){
    uint c=as_cursor();
    if(c>=as_target||!as_initialized())discard;
    ivec2 coord=ivec2(gl_FragCoord.xy);
    if(imageLoad(as_state,ivec3(coord,5)).y!=4.)discard;
    as_color=imageLoad(as_state,ivec3(coord,6));
    as_factor=vec4(0.,0.,0.,as_values[c*as_stride+as_alpha_offset]);
    uint p=as_pixel_index();
    as_words[4u+2u*p]=c+1u;
    as_words[5u+2u*p]=0u;
    if(c+1u<as_target)imageStore(as_state,ivec3(coord,5),vec4(-1.,2.,0.,0.));
}
)";

GLint location(GLuint program, const char* name) { return glGetUniformLocation(program, name); }


double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Matches the local size of 256 in the control program: 257 pixels need 2 groups. The sum is done
// in 64 bits so that it cannot wrap near the 32-bit limit.
GLuint groups_for(std::uint32_t pixels) { return static_cast<GLuint>((std::uint64_t{pixels} + 255) / 256); }

// The barrier at the end lets a following dispatch or draw see the words written here, so callers
// can chain modes without adding one of their own.
void dispatch_control(const AsyncSampleBuffers& b, GlRenderer& gl, std::uint32_t mode, std::uint32_t total,
                      GLuint groups) {
  bind_async_commit(b, gl, b.control_program);
  set_uniform_uint(b.control_program, "as_mode", mode);
  set_uniform_uint(b.control_program, "as_total", total);
  glDispatchCompute(groups, 1, 1);
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
}

void use_blend(bool blend) {
  if (blend) {
    const GLenum buffer = GL_COLOR_ATTACHMENT0;
    glDrawBuffers(1, &buffer);
    glEnable(GL_BLEND);
    glBlendEquation(GL_FUNC_ADD);
    // With weight a from the second output, the pixel becomes colour * a + old * (1 - a).
    glBlendFunc(GL_SRC1_ALPHA, GL_ONE_MINUS_SRC1_ALPHA);
  } else {
    // Without a draw buffer the pass changes only images and storage buffers, so unfinished paths
    // leave the accumulation untouched.
    const GLenum none = GL_NONE;
    glDrawBuffers(1, &none);
    glDisable(GL_BLEND);
  }
}

// The state is written with image stores but read both as an image and through texelFetch, and the
// cursors live in a storage buffer, hence the three bits.
constexpr GLbitfield kDrawBarrier = GL_SHADER_STORAGE_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT |
                                    GL_TEXTURE_FETCH_BARRIER_BIT;

std::string default_draw_activity() {
  if (auto v = read_word_switch("DRAW_ACTIVITY")) return *v;
  return "sample";
}

}  // namespace

std::string_view async_control_shader_source() { return kControlProgram; }

std::uint32_t adapt_async_steps(std::uint32_t steps, double batch_wall, bool page_faults) {
  // Page requests override the timing: pixels that wait for a page cannot use further steps, so
  // the next batch is kept to one.
  if (page_faults) return 1;
  const double budget = round_time_target();
  if (batch_wall > budget) return std::max<std::uint32_t>(1, steps / 2);
  // Doubling starts only below half the budget, so a batch whose time grows with its steps should
  // still fit afterwards. For example 8 steps become 16 when fast, 4 when over budget, and stay at
  // 8 in between; 32 is the ceiling.
  if (batch_wall < budget * 0.5) return std::min<std::uint32_t>(2 * steps, 32);
  return steps;
}
std::string_view async_commit_vertex_source() { return kCommitVertex; }
std::string async_commit_fragment_source() {
  return "#version 430 compatibility\n" + std::string(async_samples_declarations()) + "\n\n" + std::string(kCommitBody);
}

// First output of the SplitMix64 generator for this seed. The unsigned arithmetic wraps modulo
// 2^64 by design. The same draw count gives the same hash, so the choice of measured draws is
// repeatable.
std::uint64_t splitmix64_first(std::uint64_t seed) {
  std::uint64_t z = seed + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

Result<std::uint32_t> compile_async_program(GlRenderer&, const std::vector<std::pair<std::uint32_t, std::string>>& sources) {
  const GLuint program = glCreateProgram();
  if (program == 0) return fail("Unable to create Program object");
  for (const auto& [stage, text] : sources) {
    const GLuint shader = glCreateShader(stage);
    if (shader == 0) {
      glDeleteProgram(program);
      return fail("Unable to create Shader object");
    }
    const char* data = text.data();
    const GLint length = static_cast<GLint>(text.size());
    glShaderSource(shader, 1, &data, &length);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != 1) {
      std::string log = gl_shader_log(shader);
      glDeleteShader(shader);
      glDeleteProgram(program);
      return fail(log);
    }
    glAttachShader(program, shader);
    // An attached shader is only marked for deletion here and goes away with the program, so the
    // later error paths need to delete nothing but the program.
    glDeleteShader(shader);
  }
  glLinkProgram(program);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != 1) {
    std::string log = gl_program_log(program);
    glDeleteProgram(program);
    return fail(log);
  }
  return static_cast<std::uint32_t>(program);
}

// Leaves `program` current with both buffers bound. The extent comes from b.width and b.height, so
// these must be set before the first dispatch or draw.
void bind_async_commit(const AsyncSampleBuffers& b, GlRenderer&, std::uint32_t program) {
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kAsyncSamplesBinding, b.samples_buffer);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kAsyncTableBinding, b.table_buffer);
  glUseProgram(program);
  if (const GLint at = location(program, "as_extent"); at >= 0) {
    glUniform2i(at, static_cast<GLint>(b.width), static_cast<GLint>(b.height));
  }
  set_uniform_uint(program, "as_target", b.target);
  set_uniform_uint(program, "as_stride", b.stride);
  // The weight is the third value from the end of a row, index 11 for a stride of 14.
  set_uniform_uint(program, "as_alpha_offset", b.stride - 3);
}

Result<std::uint32_t> check_async_samples(std::uint32_t capacity, std::uint32_t width, std::uint32_t height,
                                          std::uint32_t samples) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels == 0 || pixels > std::numeric_limits<std::uint32_t>::max() || pixels > capacity) return fail(kCapacity);
  // The reduction adds up samples in 32-bit words, so pixels times samples has to fit: at 256
  // samples that allows at most 16,777,215 pixels.
  if (samples < 2 || samples > 256 || pixels * samples > std::numeric_limits<std::uint32_t>::max()) {
    return fail(kSampleRange);
  }
  return static_cast<std::uint32_t>(pixels);
}

Result<AsyncSampleBuffers> create_async_sample_buffers(GlRenderer& gl, const std::vector<float>& table,
                                                       std::uint32_t stride, std::uint32_t target) {
  if (!epoxy_is_desktop_gl() || epoxy_gl_version() < 43) return fail(kUnsupported);
  if (target == 0 || target - 1 >= 256) return fail(kSampleRange);
  // A row is 8 fixed values plus 6 per segment, so 14 is the smallest stride with a segment and 20
  // the next valid one.
  if (stride < 14 || table.size() != std::uint64_t{stride} * target || (stride - 8) % 6 != 0) {
    return fail("独立采样随机表布局无效");
  }
  GLint dual = 0, block = 0;
  glGetIntegerv(GL_MAX_DUAL_SOURCE_DRAW_BUFFERS, &dual);
  glGetIntegerv(GL_MAX_SHADER_STORAGE_BLOCK_SIZE, &block);
  const std::uint64_t table_bytes = table.size() * sizeof(float);
  if (dual < 1 || block < static_cast<GLint>(kAsyncSamplesBytes) || static_cast<std::uint64_t>(block) < table_bytes) {
    return fail(kUnsupported);
  }
  auto control = compile_async_program(gl, {{GL_COMPUTE_SHADER, std::string(kControlProgram)}});
  if (!control) return fail(control.error());
  GLint previous = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
  glUseProgram(*control);
  set_uniform_int(*control, "as_activity_state", kUnitStateArray);
  set_uniform_int(*control, "as_activity_pages", kUnitPageTable);
  // A previous program that was deleted while current is gone once another one is current.
  glUseProgram(glIsProgram(static_cast<GLuint>(previous)) ? static_cast<GLuint>(previous) : 0);
  auto commit = compile_async_program(
      gl, {{GL_VERTEX_SHADER, std::string(kCommitVertex)}, {GL_FRAGMENT_SHADER, async_commit_fragment_source()}});
  if (!commit) {
    glDeleteProgram(*control);
    return fail(commit.error());
  }
  AsyncSampleBuffers b;
  b.control_program = *control;
  b.commit_program = *commit;
  // Until b is returned nobody else owns these objects, so each failure below has to delete what
  // exists by then.
  auto drop_programs = [&] {
    glDeleteProgram(b.control_program);
    glDeleteProgram(b.commit_program);
  };
  glGenBuffers(1, &b.samples_buffer);
  if (b.samples_buffer == 0) {
    drop_programs();
    return fail("Unable to create Buffer object");
  }
  glGenBuffers(1, &b.table_buffer);
  if (b.table_buffer == 0) {
    glDeleteBuffers(1, &b.samples_buffer);
    drop_programs();
    return fail("Unable to create Buffer object");
  }
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, b.samples_buffer);
  // Allocated without contents; the cursors have no defined value until the initialise mode has
  // run.
  glBufferData(GL_SHADER_STORAGE_BUFFER, kAsyncSamplesBytes, nullptr, GL_DYNAMIC_COPY);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, b.table_buffer);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(table_bytes), table.data(), GL_STATIC_DRAW);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  if (const GLenum e = glGetError(); e != GL_NO_ERROR) {
    glDeleteBuffers(1, &b.samples_buffer);
    glDeleteBuffers(1, &b.table_buffer);
    drop_programs();
    return fail("独立采样分配失败: GL " + gl_error_hex(e));
  }
  b.capacity = kAsyncSampleCapacity;
  b.target = target;
  b.stride = stride;
  return b;
}

Status refill_async_sample_table(AsyncSampleBuffers& b, const std::vector<float>& table, std::uint32_t stride,
                                 std::uint32_t target) {
  // The buffer keeps the size it was created with and the uploaded uniforms come from b, so a
  // table of another shape is refused instead of reallocated.
  if (stride != b.stride || target != b.target || table.size() != std::uint64_t{target} * stride) {
    return fail("独立采样复用随机表布局不一致");
  }
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, b.table_buffer);
  glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(table.size() * sizeof(float)), table.data());
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kAsyncTableBinding, b.table_buffer);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
  if (const GLenum e = glGetError(); e != GL_NO_ERROR) return fail("独立采样随机表更新失败: GL " + gl_error_hex(e));
  return {};
}

void drop_async_sample_buffers(AsyncSampleBuffers& b) {
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kAsyncSamplesBinding, 0);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kAsyncTableBinding, 0);
  if (b.samples_buffer != 0) glDeleteBuffers(1, &b.samples_buffer);
  if (b.table_buffer != 0) glDeleteBuffers(1, &b.table_buffer);
  if (b.control_program != 0) glDeleteProgram(b.control_program);
  if (b.commit_program != 0) glDeleteProgram(b.commit_program);
  // Clears the ids, so a second call finds only zeros and deletes nothing.
  b = {};
}

// Expects the first sample to be in the accumulation already and adds `remaining` more to it.
// Returns `remaining` on success; errors and cancellation come back as a message.
Result<std::uint32_t> run_source_async(GlRenderer& gl, PagedExportSession& session, const std::atomic<bool>& cancel,
                                       std::uint32_t remaining) {
  // --- Set-up ---
  if (remaining == 0 || gl.sample_count != 1) return fail("独立像素采样必须从已完成的首样本开始");
  const bool fused = read_on_switch("ASYNC_FUSED_COMMIT");
  const bool queue_on = session.async_active_queue_on;
  const bool packed = read_on_switch("ASYNC_PACKED_QUEUE");
  if (packed && !queue_on) return fail("PackedAsyncQueue需要AsyncActiveQueue=on");
  if (queue_on) {
    // Equal flags are rejected, which leaves two forms: points with the fused commit, or the
    // packed queue with a separate commit pass.
    if (fused == packed || gl.output_tile_mode == 0 || gl.camera_tile.has_value() || !session.image_form ||
        session.pair_world_program != 0 || session.wavefront_runtime != nullptr) {
      return fail("AsyncActiveQueue仅支持Geo image async，POINTS须fused、Packed须nonfused，且与PhasePair/4lane互斥");
    }
    if (!session.async_active_queue) {
      auto created = create_async_active_queue(gl);
      if (!created) return fail(created.error());
      session.async_active_queue = std::make_shared<AsyncActiveQueue>(*created);
    }
  }
  // Counts the first sample too: 15 remaining give a target of 16, and each cursor runs from 1 to
  // 16.
  const std::uint32_t target = remaining + 1;
  const std::uint32_t width = gl.params.width, height = gl.params.height;
  const RenderParams params = gl.params;
  const BatchRandoms randoms = batch_sample_randoms(gl, params, target);

  if (!session.async_sample_buffers) {
    auto created = create_async_sample_buffers(gl, randoms.values, randoms.stride, target);
    if (!created) return fail(created.error());
    session.async_sample_buffers = std::make_shared<AsyncSampleBuffers>(*created);
  } else if (Status s = refill_async_sample_table(*session.async_sample_buffers, randoms.values, randoms.stride, target);
             !s) {
    return fail(s.error());
  }
  AsyncSampleBuffers& buffers = *session.async_sample_buffers;
  if (buffers.target != target) return fail("独立采样目标与随机表不一致");
  const std::uint64_t pixels64 = std::uint64_t{width} * height;
  if (pixels64 == 0 || pixels64 > buffers.capacity) return fail(kCapacity);
  if (remaining >= 256 || pixels64 * target > std::numeric_limits<std::uint32_t>::max()) return fail(kSampleRange);
  const auto pixels = static_cast<std::uint32_t>(pixels64);
  buffers.width = width;
  buffers.height = height;
  // Needed on each run because the session reuses the buffers, whose cursors still stand where the
  // last run ended. Width and height are stored just before, as the dispatch uploads them.
  dispatch_control(buffers, gl, kAsyncModeInitialise, pixels, groups_for(pixels));

  const std::string activity = default_draw_activity();
  const bool activity_enabled = activity != "off" && session.batch_control != nullptr;
  if (activity_enabled) reset_batch_control(gl, session.batch_control->buffer);

  CHECK(session.async_program != 0);
  const GLuint saved_program = session.integrator_program;
  PagedCounters& counters = session.counters;
  bool measured = false;

  // Every return from here on reads the activity words back and leaves the renderer as it found it.
  auto finish = [&](Result<std::uint32_t> result) -> Result<std::uint32_t> {
    // Skipped when no step was measured, which saves a wait for the GPU.
    if (measured && session.batch_control) {
      const auto t0 = Clock::now();
      auto read = read_batch_feedback(gl, session.batch_control->buffer);
      const double wait = seconds_since(t0);
      counters.feedback_reads += 1;
      counters.feedback_bytes += kRayBatchControlBytes;
      counters.feedback_wait_seconds += wait;
      counters.max_feedback_wait_seconds = std::max(counters.max_feedback_wait_seconds, wait);
      if (read) {
        counters.draw_activity.active_pixels += read->eligible_invocations;
        counters.draw_activity.pixel_capacity += read->eligible_capacity;
        counters.draw_activity.measured_draws += read->draws;
        counters.draw_activity.zero_active_draws += read->zero_draws;
      } else if (result) {
        // A failed read replaces only a success, so an error that came earlier is the one
        // reported.
        result = fail(read.error());
      }
    }
    session.integrator_program = saved_program;
    gl.rng = randoms.state;
    glDisable(GL_BLEND);
    const GLenum buffer = GL_COLOR_ATTACHMENT0;
    glDrawBuffers(1, &buffer);
    return result;
  };

  if (cancel.load()) return finish(fail(kCancelled));

  std::vector<GLuint> step_programs;
  if (session.fresh_program != 0) {
    step_programs = {session.fresh_program, session.resume_program};
  } else if (session.pair_world_program != 0) {
    step_programs = {session.pair_world_program, session.pair_other_program};
  } else {
    step_programs = {session.async_program};
  }
  const bool fresh_split = session.fresh_program != 0;
  const GLuint state = session.state_array_0;

  // Starts with a single step, so the first wall time is measured on the smallest batch before the
  // count grows.
  std::uint32_t steps = 1;
  bool resume_setup = true;
  bool captured = false;
  std::uint32_t previous_committed = 0;

  for (;;) {
    if (resume_setup) {
      for (GLuint program : step_programs) {
        // run_paged_pass is given the session and not a program, so each step program takes a turn
        // as the session's integrator. The saved program and the generator state are put back
        // before the status is checked, on failure too.
        session.integrator_program = program;
        Status s = run_paged_pass(gl, session, 0);
        if (s) {
          set_uniform_int(program, "pg_state_tex", kUnitStateArray);
          set_uniform_int(program, "rs_use_point_queue", 0);
        }
        session.integrator_program = saved_program;
        gl.rng = randoms.state;
        if (!s) return finish(fail(s.error()));
      }
      if (queue_on && !captured) {
        GpuStageScope stage(session.stage_timers, gl, kStageMemoCopy);
        if (Status s = capture_async_interpolation(*session.async_active_queue, gl, saved_program, step_programs[0],
                                                   width, height);
            !s) {
          return finish(fail(s.error()));
        }
        // Taken once per run; later rounds of set-up after page loads do not repeat it.
        captured = true;
      }
      resume_setup = false;
    }

    const auto batch_start = Clock::now();
    // Held in an optional so that the stage can be ended before the readback, which keeps that
    // wait out of its time.
    std::optional<GpuStageScope> batch_stage(std::in_place, session.stage_timers, gl, kStageSampleBatch);
    for (std::uint32_t step = 0; step < steps; ++step) {
      if (cancel.load()) {
        batch_stage.reset();
        return finish(fail(kCancelled));
      }
      if (activity_enabled) {
        const std::uint64_t h = splitmix64_first(counters.state_draws);
        // "on" measures each step. The sampling default measures the first step and afterwards
        // those whose hash is divisible by 64, about one in 64.
        const bool measure = activity == "on" || (activity != "off" && (!measured || h % 64 == 0));
        if (measure) {
          GpuStageScope stage(session.stage_timers, gl, kStageBatchController);
          auto checked = check_async_samples(buffers.capacity, width, height, target);
          if (!checked) return finish(fail(checked.error()));
          const StatePagesBinding binding(state, session.page_table_texture);
          glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kRayBatchControlBinding, session.batch_control->buffer);
          bind_async_commit(buffers, gl, buffers.control_program);
          glMemoryBarrier(kDrawBarrier);
          dispatch_control(buffers, gl, kAsyncModeCountEligible, pixels, groups_for(pixels));
          // Must follow the count: it moves word 8 into the totals, notes a zero count and clears
          // the word for the next measurement. Only invocation 0 does work, so one group is
          // enough.
          dispatch_control(buffers, gl, kAsyncModeFoldActivity, pixels, 1);
          binding.restore();
          measured = true;
          if (const GLenum e = glGetError(); e != GL_NO_ERROR) {
            return finish(fail("独立采样活跃诊断失败: GL " + gl_error_hex(e)));
          }
        }
      }
      glBindFramebuffer(GL_FRAMEBUFFER, gl.framebuffers.accumulation);
      for (std::size_t k = 0; k < step_programs.size(); ++k) {
        const GLuint program = step_programs[k];
        // In the fused form the draw itself blends. Both programs of the fresh and resume split do
        // so, but of the world and other pair only the second one; a single program is its own
        // last step.
        use_blend(fused && (fresh_split || k + 1 == step_programs.size()));
        glBindImageTexture(0, state, 0, GL_TRUE, 0, GL_READ_WRITE, GL_RGBA32F);
        bind_async_commit(buffers, gl, program);
        set_uniform_int(program, "rs_use_point_queue", 0);
        if (queue_on) {
          {
            GpuStageScope stage(session.stage_timers, gl, kStageBatchQueue);
            if (Status s = build_async_queue(*session.async_active_queue, state, session.page_table_texture, width,
                                             height, target);
                !s) {
              return finish(fail(s.error()));
            }
          }
          counters.queue_builds += 1;
          GpuStageScope stage(session.stage_timers, gl, kStageBatchIntegration);
          if (packed) {
            // The queue build ran after the program was bound, so it is made current again before
            // the draw.
            glUseProgram(program);
            glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, session.async_active_queue->queue_buffer);
            glDrawArrays(GL_TRIANGLES, 0, 3);
          } else {
            draw_async_queue_points(*session.async_active_queue, program, width, height);
            set_uniform_int(program, "rs_use_point_queue", 0);
          }
        } else {
          GpuStageScope stage(session.stage_timers, gl, kStageBatchIntegration);
          glDrawArrays(GL_TRIANGLES, 0, 3);
        }
        counters.state_draws += 1;
        counters.integration_draws += 1;
        glMemoryBarrier(kDrawBarrier);
      }
      if (fused) {
        glDisable(GL_BLEND);
      } else {
        GpuStageScope stage(session.stage_timers, gl, kStageBatchCommit);
        const GLenum buffer = GL_COLOR_ATTACHMENT0;
        glDrawBuffers(1, &buffer);
        if (buffers.width != width || buffers.height != height) return finish(fail("独立采样提交尺寸不一致"));
        bind_async_commit(buffers, gl, buffers.commit_program);
        glBindImageTexture(0, state, 0, GL_TRUE, 0, GL_READ_WRITE, GL_RGBA32F);
        set_uniform_int(buffers.commit_program, "as_state", 0);
        use_blend(true);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glDisable(GL_BLEND);
        glMemoryBarrier(kDrawBarrier);
        if (const GLenum e = glGetError(); e != GL_NO_ERROR) {
          return finish(fail("独立采样双源提交失败: GL " + gl_error_hex(e)));
        }
      }
      glMemoryBarrier(kDrawBarrier | GL_FRAMEBUFFER_BARRIER_BIT);
    }
    // Taken before the readback, so it covers the CPU's submission work and not the time the GPU
    // needs to finish.
    counters.draw_submission_cpu_seconds += seconds_since(batch_start);

    {
      GpuStageScope stage(session.stage_timers, gl, kStageBatchStateReduction);
      if (!session.compact_feedback) return finish(fail("独立像素采样需要紧凑反馈"));
      if (Status s = dispatch_compact_feedback(*session.compact_feedback, gl, state, static_cast<std::int32_t>(width),
                                               static_cast<std::int32_t>(height));
          !s) {
        return finish(fail(s.error()));
      }
    }
    {
      GpuStageScope stage(session.stage_timers, gl, kStageBatchController);
      auto checked = check_async_samples(buffers.capacity, width, height, target);
      if (!checked) return finish(fail(checked.error()));
      // The reduction adds to the header words, so the totals of the previous batch must be zeroed
      // first. With a target of 4 and cursors 1, 3 and 4 it then yields 0 + 2 + 3 = 5 committed
      // samples and 1 finished pixel.
      dispatch_control(buffers, gl, kAsyncModeClear, pixels, 1);
      dispatch_control(buffers, gl, kAsyncModeReduce, pixels, groups_for(pixels));
    }
    batch_stage.reset();

    const auto read_start = Clock::now();
    auto feedback = read_compact_feedback(*session.compact_feedback, gl);
    if (!feedback) return finish(fail(feedback.error()));
    // The buffer update bit makes the shader's writes visible to glGetBufferSubData below.
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
    std::uint32_t header[4] = {};
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers.samples_buffer);
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, sizeof header, header);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    if (const GLenum e = glGetError(); e != GL_NO_ERROR) return finish(fail("独立采样进度读取失败: GL " + gl_error_hex(e)));
    const double wait = seconds_since(read_start);
    counters.feedback_reads += 2;
    counters.sample_batch_syncs += 1;
    counters.feedback_bytes += 32 + 4ull * session.compact_feedback->page_count + 16;
    counters.feedback_wait_seconds += wait;
    counters.max_feedback_wait_seconds = std::max(counters.max_feedback_wait_seconds, wait);

    const std::uint32_t committed = header[0], finished = header[1], invalid = header[2];
    // Cursors only move forward, so a falling total means the state is corrupt and the run ends.
    if (invalid != 0 || feedback->invalid != 0 || committed < previous_committed) {
      return finish(fail("独立像素采样状态无效"));
    }
    // The header holds totals since the start of the run, so just the difference to the previous
    // batch is added.
    counters.completed_pixel_samples += committed - previous_committed;
    counters.committed_pixel_samples_after_first += committed - previous_committed;

    const double batch_wall = seconds_since(batch_start);
    counters.max_batch_cpu_wall_seconds = std::max(counters.max_batch_cpu_wall_seconds, batch_wall);
    counters.wall_fallback += 1;
    counters.async_wall += 1;

    steps = adapt_async_steps(steps, batch_wall, !feedback->entries.empty());
    if (!feedback->entries.empty()) {
      counters.page_fault_rounds += 1;
      counters.page_fault_requests += feedback->entries.size();
      const std::vector<std::int32_t> resident = resident_pages(session);
      const std::vector<std::int32_t> ordered = register_page_requests(session.page_feedback, feedback->entries, resident);
      if (Status s = service_page_requests(session, gl, ordered); !s) return finish(fail(s.error()));
      // Page loads can change which slots hold which pages, so the step programs go through set-up
      // again before the next batch.
      resume_setup = true;
    }

    collect_gpu_queries(session.stage_timers, gl, false);
    write_progress_snapshot(session, gl, "independent_pixel_samples", false);

    if (finished == pixels) {
      // Cross-checks two separate sums: each finished pixel contributes target - 1 samples, so 3
      // pixels with 3 remaining must give 9. The product is formed in 64 bits.
      if (committed != std::uint64_t{pixels} * remaining) return finish(fail("独立像素采样累计数量不一致"));
      gl.sample_count = target;
      gl.capture_needed = true;
      if (Status s = check_gl_error("独立像素采样"); !s) return finish(fail(s.error()));
      return finish(remaining);
    }
    // Tested after the completion check, so a run whose last batch has just finished still returns
    // its result.
    if (cancel.load()) return finish(fail(kCancelled));
    previous_committed = committed;
  }
}

}  // namespace brelmanto
