/*
 * Frees the GL objects of the wavefront queue and runtime and zeroes their names, which makes a
 * second drop harmless; both functions need the GL context current.
 */
#include "integrator/wavefront_runtime.h"

#include <epoxy/gl.h>

namespace brelmanto {

void drop_wavefront_queue(WavefrontQueue& queue) {
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, 0);
  if (queue.buffer != 0) glDeleteBuffers(1, &queue.buffer);
  if (queue.program != 0) glDeleteProgram(queue.program);
  queue = WavefrontQueue{};
}

void drop_wavefront_runtime(WavefrontRuntime& runtime) {
  // The queue goes through its own drop, because resetting the optional alone would leak its
  // buffer and program.
  if (runtime.queue) drop_wavefront_queue(*runtime.queue);
  runtime.queue.reset();
  if (runtime.lane_state != 0) glDeleteTextures(1, &runtime.lane_state);
  if (runtime.commit_program != 0) glDeleteProgram(runtime.commit_program);
  runtime.lane_state = 0;
  runtime.commit_program = 0;
  runtime.layout.reset();
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 5, 0);
  if (runtime.table_buffer != 0) glDeleteBuffers(1, &runtime.table_buffer);
  runtime.table_buffer = 0;
  runtime.table_bytes = 0;
  for (std::uint32_t& program : runtime.lane_programs) {
    if (program != 0) glDeleteProgram(program);
    program = 0;
  }
}

}  // namespace brelmanto
