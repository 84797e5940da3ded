// The fixed cost of a new program: link and first draw (where llvmpipe compiles) of the viewport's
// path-tracing program, perspective and geo, with the renderer's blending, with Mesa's shader cache
// off (a first start, or a new set of switches) and on (every later start). Run:
// build/bench/shader_compile_bench
#include <epoxy/gl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/render_params.h"
#include "platform/egl_context.h"
#include "viewport/gl_renderer.h"
#include "viewport/main_shader.h"

using namespace brelmanto;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Every sampler of the program on its own unit, so that the draw is valid without textures.
void distinct_units(GLuint program) {
  GLint n = 0;
  glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &n);
  int unit = 0;
  for (GLint i = 0; i < n; ++i) {
    char name[256];
    GLint size = 0;
    GLenum type = 0;
    glGetActiveUniform(program, static_cast<GLuint>(i), sizeof name, nullptr, &size, &type, name);
    if (type == GL_SAMPLER_2D || type == GL_SAMPLER_2D_ARRAY || type == GL_SAMPLER_3D)
      glUniform1i(glGetUniformLocation(program, name), unit++);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The cache is read when the context is made: each setting runs in a process of its own.
  if (argc < 2) {
    for (const char* cache : {"off", "on"}) {
      const std::string command = std::string(argv[0]) + " " + cache;
      if (std::system(command.c_str()) != 0) return 1;
    }
    return 0;
  }
  const bool cache = std::string(argv[1]) == "on";
  if (!cache) setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  auto context = EglContext::create();
  if (!context.ok()) {
    std::fprintf(stderr, "no GL context: %s\n", context.error().c_str());
    return 1;
  }
  GLuint texture = 0, framebuffer = 0, vertex_array = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 8, 8, 0, GL_RGBA, GL_FLOAT, nullptr);
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glViewport(0, 0, 8, 8);
  glGenVertexArrays(1, &vertex_array);
  glBindVertexArray(vertex_array);
  glEnable(GL_BLEND);
  glBlendColor(0.5f, 0.5f, 0.5f, 0.5f);
  glBlendFunc(GL_CONSTANT_COLOR, GL_ONE_MINUS_CONSTANT_COLOR);
  for (const bool geo : {false, true}) {
    const std::string text = guard_sample_output(build_viewport_shader(render_params_default(), geo));
    const auto start = std::chrono::steady_clock::now();
    auto program = compile_program(kFullscreenVertexShader, text);
    if (!program.ok()) {
      std::fprintf(stderr, "%s\n", program.error().c_str());
      return 1;
    }
    const double link = seconds_since(start);
    const auto draw = std::chrono::steady_clock::now();
    glUseProgram(*program);
    distinct_units(*program);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glFinish();
    std::printf("shader cache %-3s %-11s program: link %.3f s, first draw %.3f s\n", cache ? "on" : "off",
                geo ? "geo" : "perspective", link, seconds_since(draw));
    glDeleteProgram(*program);
  }
  return 0;
}
