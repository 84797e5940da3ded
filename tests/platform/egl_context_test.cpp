/*
 * Checks that a context created with no window given runs OpenGL 4.5 on Mesa's software renderer,
 * and that contexts on different threads do not end the display for each other.
 */
#include "platform/egl_context.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <thread>

namespace brelmanto {

TEST(EglContextTest, HeadlessContextIsLlvmpipeOpenGl45) {
  auto context = EglContext::create();
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_NE(EglContext::gl_renderer().find("llvmpipe"), std::string::npos) << EglContext::gl_renderer();
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(EglContext::gl_version().rfind("4.5", 0), 0u) << EglContext::gl_version();
  GLint profile = 0;
  glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  EXPECT_TRUE(profile & GL_CONTEXT_COMPATIBILITY_PROFILE_BIT);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST(EglContextTest, ContextsOnTwoThreadsAndAcrossReleaseStayUsable) {
  auto first = EglContext::create();
  ASSERT_TRUE(first.ok()) << first.error();
  // A context is current for one thread, so the second is created and destroyed inside its own.
  std::thread other([] {
    auto second = EglContext::create();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_FALSE(EglContext::gl_version().empty());
  });
  other.join();
  // The second context's end must not have terminated the display under the first.
  (*first)->release();
  ASSERT_TRUE((*first)->make_current().ok());
  // The version can be read only while a context is current, so this shows the first one works
  // again.
  EXPECT_EQ(EglContext::gl_version().rfind("4.5", 0), 0u);
}

TEST(EglContextTest, ErrorTextNamesTheCode) {
  EXPECT_EQ(egl_error_text(0x3009), "EGL_BAD_MATCH (0x3009)");
  EXPECT_EQ(egl_error_text(0x3003), "EGL_BAD_ALLOC (0x3003)");
}

}  // namespace brelmanto
