#pragma once
// A test fixture with a renderer on the program's headless GL context; skips where no context can
// be had.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"

namespace brelmanto::testing {

class GlRendererFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string error = ensure_gl_context();
    if (!error.empty()) GTEST_SKIP() << error;
    auto r = create_gl_renderer();
    ASSERT_TRUE(r.ok()) << r.error();
    gl = std::move(*r);
  }
  void TearDown() override { gl.reset(); }

  std::unique_ptr<GlRenderer> gl;
};

}  // namespace brelmanto::testing
