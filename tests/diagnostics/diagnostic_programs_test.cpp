// Every GPU diagnostic block switched on at once still gives image-form programs that link, with
// the integration-work counters placed after the capture records.
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "integrator/visibility_probe.h"
#include "integrator/walk_profile.h"
#include "integrator/paged_programs.h"
#include "integrator/raystate_shader.h"
#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"
#include "viewport/main_shader.h"

namespace brelmanto {
namespace {

// The switches are set first, the diagnostic blocks are gathered once, and the same blocks then go
// into four programs: two projections times two surfaces. Each program passes from main shader
// text through the image-form builder to a real compile and link, so a current GL context is
// needed. The variables are process-wide and are cleared at the end for later tests.
constexpr const char* kSwitches[] = {"BRELMANTO_WALK_PROFILE", "BRELMANTO_WALK_CAPTURE", "BRELMANTO_WALK_CLOCK",
                                     "BRELMANTO_INTEGRATION_WORK", "BRELMANTO_VISIBILITY_PROBE"};

TEST(DiagnosticPrograms, AllBlocksTogetherLink) {
  ASSERT_EQ(testing::ensure_gl_context(), "");
  for (const char* name : kSwitches) ::setenv(name, "on", 1);
  ImageDiagnosticBlocks blocks;
  add_visibility_probe_blocks(blocks);
  add_walk_profile_blocks(blocks);
  for (const bool geo : {true, false}) {
    for (const char* surface : {"bilinear", "bicubic"}) {
      SCOPED_TRACE(std::string(surface) + (geo ? " geo" : " perspective"));
      RenderParams p = render_params_default();
      p.surface = surface;
      p.projection = geo ? "orthographic" : "perspective";
      p.exportOrthographic = geo;
      auto text = build_image_raystate_program(build_main_shader(p, geo), blocks);
      ASSERT_TRUE(text.ok()) << text.error();
      // A program lacking one of the blocks could still link, so the text is searched for each
      // define.
      for (const char* define : {"#define WP_PROFILE", "#define WP_CLOCK", "#define WP_CAPTURE", "#define IW_WORK",
                                 "#define VPD_DIAGNOSTIC"}) {
        EXPECT_NE(text->find(define), std::string::npos) << define;
      }
      // Pins base and stride: i = 0 gives index 106544 and i = 3 gives 106550.
      EXPECT_NE(text->find("uint(106544)+2u*uint(i)"), std::string::npos);
      // With "require", compilation fails on a context without this extension.
      EXPECT_NE(text->find("#extension GL_ARB_shader_clock : require"), std::string::npos);
      auto program = compile_program(active_queue_vertex_program(), *text);
      ASSERT_TRUE(program.ok()) << program.error();
      glDeleteProgram(*program);
    }
  }
  for (const char* name : kSwitches) ::unsetenv(name);
}

}  // namespace
}  // namespace brelmanto
