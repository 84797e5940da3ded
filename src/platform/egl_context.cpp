/*
 * Creates OpenGL contexts without any window system surface and counts how many hold the shared
 * EGL display. EglContext::create takes a hold on the display first, then picks a config, makes a
 * context and binds it; a later failure drops the hold again. The destructor goes the opposite
 * way, so the display outlasts each context made on it. The count is guarded by a mutex, while the
 * context itself is bound per thread, as EGL defines it.
 */
#include "platform/egl_context.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <cstdio>
#include <mutex>

namespace brelmanto {
namespace {

// The surfaceless display is one per process; it is initialised by the first context and terminated
// when the last one goes, so contexts on other threads are never pulled from under their users.
std::mutex display_mutex;
// Holds taken by acquire_display and not yet given back; read and changed only with display_mutex
// locked.
int display_users = 0;

Result<EGLDisplay> acquire_display() {
  std::lock_guard lock(display_mutex);
  // The loader cannot know the EGL version before a display exists; ask for the entry point directly.
  auto get_platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYPROC>(eglGetProcAddress("eglGetPlatformDisplay"));
  if (!get_platform_display) return fail("获取视口DC失败");
  EGLDisplay display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY) return fail("获取视口DC失败");
  // A failed eglInitialize returns before the count is raised, so it stays 0 and the next caller
  // tries to initialise again.
  if (display_users == 0) {
    EGLint major = 0, minor = 0;
    if (!eglInitialize(display, &major, &minor)) return fail("获取视口DC失败");
  }
  ++display_users;
  return display;
}

// Pairs with one successful acquire_display. With two contexts alive the count goes 2 to 1 and the
// display stays; the second release takes it to 0 and terminates it.
void release_display(EGLDisplay display) {
  std::lock_guard lock(display_mutex);
  if (--display_users == 0) eglTerminate(display);
}

}  // namespace

// A code outside the table keeps the generic name, so 0x3100 becomes "EGL error (0x3100)".
std::string egl_error_text(int code) {
  const char* name = "EGL error";
  switch (code) {
    case EGL_SUCCESS: name = "EGL_SUCCESS"; break;
    case EGL_NOT_INITIALIZED: name = "EGL_NOT_INITIALIZED"; break;
    case EGL_BAD_ACCESS: name = "EGL_BAD_ACCESS"; break;
    case EGL_BAD_ALLOC: name = "EGL_BAD_ALLOC"; break;
    case EGL_BAD_ATTRIBUTE: name = "EGL_BAD_ATTRIBUTE"; break;
    case EGL_BAD_CONFIG: name = "EGL_BAD_CONFIG"; break;
    case EGL_BAD_CONTEXT: name = "EGL_BAD_CONTEXT"; break;
    case EGL_BAD_CURRENT_SURFACE: name = "EGL_BAD_CURRENT_SURFACE"; break;
    case EGL_BAD_DISPLAY: name = "EGL_BAD_DISPLAY"; break;
    case EGL_BAD_MATCH: name = "EGL_BAD_MATCH"; break;
    case EGL_BAD_NATIVE_PIXMAP: name = "EGL_BAD_NATIVE_PIXMAP"; break;
    case EGL_BAD_NATIVE_WINDOW: name = "EGL_BAD_NATIVE_WINDOW"; break;
    case EGL_BAD_PARAMETER: name = "EGL_BAD_PARAMETER"; break;
    case EGL_BAD_SURFACE: name = "EGL_BAD_SURFACE"; break;
    case EGL_CONTEXT_LOST: name = "EGL_CONTEXT_LOST"; break;
    default: break;
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s (0x%04x)", name, static_cast<unsigned>(code));
  return buf;
}

Result<std::unique_ptr<EglContext>> EglContext::create() {
  auto display = acquire_display();
  if (!display) return fail(display.error());
  EGLDisplay dpy = *display;

  // For failures after the display was acquired: drops the hold exactly once. The caller builds
  // the text first, so eglGetError is read before any further EGL call can reset it.
  auto give_up = [&](std::string text) -> Result<std::unique_ptr<EglContext>> {
    release_display(dpy);
    return fail(std::move(text));
  };

  // The bound API is per-thread state and starts as OpenGL ES; eglCreateContext follows it, so
  // this must come first.
  if (!eglBindAPI(EGL_OPENGL_API)) return give_up(egl_error_text(eglGetError()));

  const EGLint config_attribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8,
                                   EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  // eglChooseConfig may succeed with no match at all, hence the separate test of count.
  if (!eglChooseConfig(dpy, config_attribs, &config, 1, &count) || count < 1) {
    return give_up("无可用OpenGL像素格式");
  }

  const EGLint context_attribs[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                                    EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                    EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
  EGLContext context = eglCreateContext(dpy, config, EGL_NO_CONTEXT, context_attribs);
  if (context == EGL_NO_CONTEXT) return give_up(egl_error_text(eglGetError()));

  if (!eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    // Read before eglDestroyContext, which would replace the error of the failed bind with its own
    // result.
    std::string text = egl_error_text(eglGetError());
    eglDestroyContext(dpy, context);
    return give_up(std::move(text));
  }
  // The constructor is private, out of reach of std::make_unique.
  return std::unique_ptr<EglContext>(new EglContext(dpy, context));
}

EglContext::~EglContext() {
  if (eglGetCurrentContext() == context_) {
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  // Must precede release_display, which may terminate the display this call needs.
  eglDestroyContext(display_, context_);
  release_display(display_);
}

Status EglContext::make_current() {
  if (!eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_)) {
    return fail(egl_error_text(eglGetError()));
  }
  return {};
}

void EglContext::release() { eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT); }

namespace {
std::string gl_string(GLenum name) {
  const GLubyte* s = glGetString(name);
  // glGetString gives null on an error; a std::string must not be built from that.
  return s ? reinterpret_cast<const char*>(s) : std::string();
}
}  // namespace

std::string EglContext::gl_renderer() { return gl_string(GL_RENDERER); }
std::string EglContext::gl_version() { return gl_string(GL_VERSION); }

}  // namespace brelmanto
