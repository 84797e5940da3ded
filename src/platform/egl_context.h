#pragma once
// A headless OpenGL context on Mesa's surfaceless EGL platform: OpenGL 4.5 compatibility profile, GL
// entry points through libepoxy. Stands in for the viewport window's device and rendering context.
#include <memory>
#include <string>

#include "platform/result.h"

namespace brelmanto {

class EglContext {
 public:
  // Opens the display, chooses a config, creates the context and makes it current on the calling
  // thread. Failure texts: "获取视口DC失败" (no display), "无可用OpenGL像素格式" (no config) or the EGL
  // error as its name and code, e.g. "EGL_BAD_MATCH (0x3009)".
  static Result<std::unique_ptr<EglContext>> create();

  EglContext(const EglContext&) = delete;
  EglContext& operator=(const EglContext&) = delete;
  // Releases the context if it is current on this thread, destroys it and lets go of the display.
  ~EglContext();

  // Makes the context current on the calling thread (it may be current on one thread at a time).
  Status make_current();
  // Makes no context current on the calling thread.
  void release();

  // GL_RENDERER and GL_VERSION; the context must be current.
  static std::string gl_renderer();
  static std::string gl_version();

 private:
  EglContext(void* display, void* context) : display_(display), context_(context) {}
  void* display_;
  void* context_;
};

// The name and code of an EGL error, e.g. "EGL_BAD_ALLOC (0x3003)".
std::string egl_error_text(int code);

}  // namespace brelmanto
