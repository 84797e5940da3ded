// The image and fragment forms, run in passes of a small walk budget over paged sources, give the
// samples of the viewport's own one-pass program for the same random numbers.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "integrator/raystate_fixture.h"
#include "integrator/raystate_shader.h"

namespace brelmanto {
namespace {

using namespace raystate_test;

TEST_F(PathAgreementGpu, ImageFormSamplesMatchTheViewportProgram) { expect_agreement(); }

// The bicubic surface: its bounds and patches read the pages through the same sampler.
class BicubicAgreementGpu : public PathAgreementGpu {
 protected:
  std::string program_text() const override { return main_text("bicubic", true); }
  void scene_uniforms(GLuint program) override {
    PathAgreementGpu::scene_uniforms(program);
    glProgramUniform2f(program, glGetUniformLocation(program, "bc_source_size"), kSide, kSide);
    glProgramUniform2f(program, glGetUniformLocation(program, "bc_source_offset"), 1, 1);
  }
};

TEST_F(BicubicAgreementGpu, ImageFormSamplesMatchTheViewportProgram) { expect_agreement(); }

// One bounce, no sky and a wide sun: last segments that can reach no light end unwalked, the others are walked,
// and the samples stay those of the viewport's program, which walks every segment.
class SunOnlyAgreementGpu : public PathAgreementGpu {
 protected:
  void scene_uniforms(GLuint program) override {
    PathAgreementGpu::scene_uniforms(program);
    glProgramUniform3f(program, glGetUniformLocation(program, "Le"), 0, 0, 0);
    glProgramUniform1f(program, glGetUniformLocation(program, "sun_cmax"), 0.6f);
    glProgramUniform1i(program, glGetUniformLocation(program, "max_num_diffuse"), 1);
  }
};

TEST_F(SunOnlyAgreementGpu, ImageFormSamplesMatchTheViewportProgram) { expect_agreement(); }

// Outside the source the export's shadow matte: two visibility walks instead of a path.
class MatteAgreementGpu : public PathAgreementGpu {
 protected:
  std::string program_text() const override { return main_text("bilinear", true, true); }
  void scene_uniforms(GLuint program) override {
    PathAgreementGpu::scene_uniforms(program);
    const auto at = [&](const char* name) { return glGetUniformLocation(program, name); };
    glProgramUniform1i(program, at("geo_shadow_catcher"), 1);
    glProgramUniform3f(program, at("sky_mean_radiance"), 0.4f, 0.5f, 0.6f);
    glProgramUniform3f(program, at("sun_mean_radiance"), 1, 1, 1);
    glProgramUniform3f(program, at("view_origin"), 4, -13, 40);
    const float sun[9] = {0, 1, 0, -0.436f, 0, 0.9f, 0.9f, 0, 0.436f};  // low in +x, behind the slope
    glProgramUniformMatrix3fv(program, at("sun_rot"), 1, GL_FALSE, sun);
  }
};

TEST_F(MatteAgreementGpu, MattePixelsMatchTheViewportProgram) {
  expect_agreement();
  int matte = 0, shadowed = 0;
  for (int i = 0; i < kSide * kSide; ++i) {
    const float* p = &expected_[i * 4];
    if (p[0] == 0 && p[1] == 0 && p[2] == 0) {
      ++matte;
      if (p[3] > 0) ++shadowed;
    }
  }
  EXPECT_GE(matte, kSide) << "a margin of matte pixels";
  EXPECT_GT(shadowed, 0) << "the terrain darkens part of the margin";
}

// The directional skip field over the matte scene: a conservative bound of the walk's top level
// never changes a sample; a bound below the terrain lets the visibility walks skip it, so its shadows go.
class DirectionalSkipGpu : public MatteAgreementGpu {
 protected:
  bool directional_skip() const override { return true; }
  void scene_uniforms(GLuint program) override {
    MatteAgreementGpu::scene_uniforms(program);
    glProgramUniform1i(program, glGetUniformLocation(program, "dcsf_enabled"), 1);
    glProgramUniform1i(program, glGetUniformLocation(program, "dcsf_top"), 5);
  }
  void bind_extra_textures() override {
    if (field_ == 0) glGenTextures(1, &field_);
    bind_unit("dcsf_bounds", GL_TEXTURE_2D_ARRAY, field_);
    glActiveTexture(GL_TEXTURE0 + units_["dcsf_bounds"]);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, 0);
    const std::vector<float> bounds(8, bound_);  // one node of walk level 5, eight directions
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_R32F, 1, 1, 8, 0, GL_RED, GL_FLOAT, bounds.data());
    glActiveTexture(GL_TEXTURE0);
  }
  void TearDown() override {
    glDeleteTextures(1, &field_);
    MatteAgreementGpu::TearDown();
  }
  GLuint field_ = 0;
  float bound_ = 0.0f;
};

TEST_F(DirectionalSkipGpu, ConservativeBoundKeepsTheSamplesALowOneSkipsShadows) {
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) bound_ = std::max(bound_, raw_height(x, y));
  expect_agreement();

  bound_ = 0.0f;
  glUseProgram(program_);
  unbind_all_units();
  bind_unit("pg_low_height", GL_TEXTURE_2D_ARRAY, atlas_);
  bind_unit("pg_coarse_height", GL_TEXTURE_2D, coarse_);
  bind_unit("pg_page_table", GL_TEXTURE_2D, page_table_);
  bind_extra_textures();
  set_page_table(1.0f);
  for (int p = 0; p < 200; ++p) pass(p == 0 ? 0 : 1);
  int darkened = 0, cleared = 0;
  for (int i = 0; i < kSide * kSide; ++i) {
    const float* want = &expected_[i * 4];
    const float* got = layer(i % kSide, i / kSide, 6);
    if (want[0] == 0 && want[1] == 0 && want[2] == 0 && want[3] > 0) {
      ++darkened;
      if (got[3] < want[3]) ++cleared;
    }
  }
  ASSERT_GT(darkened, 0);
  EXPECT_EQ(cleared, darkened) << "every shadowed matte pixel loses its shadow";
}

// A source two pages wide, viewed across the page boundary: paths that need the left page wait on it
// (and only on it) while the right one is resident; after its upload they resume and every sample is
// the viewport's.
class TwoPageAgreementGpu : public PathAgreementGpu {
 protected:
  int source_width() const override { return 600; }
  float raw_height(int x, int y) const override { return 1.0f + 0.5f * float(x % 13) + 0.2f * float((y * 7) % 5); }
  void scene_uniforms(GLuint program) override {
    PathAgreementGpu::scene_uniforms(program);
    glProgramUniform3f(program, glGetUniformLocation(program, "view_origin"), 528, -11, 40);
  }
};

TEST_F(TwoPageAgreementGpu, WaitsOnTheLeftPageThenMatchesTheViewportProgram) {
  ASSERT_EQ(across_, 2);
  render_reference();
  glUseProgram(program_);
  unbind_all_units();
  bind_unit("pg_low_height", GL_TEXTURE_2D_ARRAY, atlas_);
  bind_unit("pg_coarse_height", GL_TEXTURE_2D, coarse_);
  bind_unit("pg_page_table", GL_TEXTURE_2D, page_table_);
  glUniform1i(loc("pg_iteration_budget"), 3);
  set_page_slots({0.0f, 2.0f});  // page 1 in slot 1; page 0 absent
  bool running = true;
  int passes = 0;
  for (; running && passes < 300; ++passes) {
    pass(passes == 0 ? 0 : 1);
    running = false;
    for (int i = 0; i < kSide * kSide; ++i) running = running || layer(i % kSide, i / kSide, 5)[1] == 2.0f;
  }
  int waiting = 0, done = 0;
  for (int i = 0; i < kSide * kSide; ++i) {
    const float* feedback = layer(i % kSide, i / kSide, 5);
    if (feedback[1] == 1.0f) {
      ++waiting;
      EXPECT_EQ(feedback[0], 0.0f) << "pixel " << i << " waits on the absent page";
    } else {
      EXPECT_EQ(feedback[1], 4.0f) << "pixel " << i;
      ++done;
    }
  }
  EXPECT_GT(waiting, 0);
  EXPECT_GT(done, 0);

  set_page_table(1.0f);
  for (int p = 0; p < 300; ++p) {
    pass(1);
    bool all_done = true;
    for (int i = 0; i < kSide * kSide; ++i) all_done = all_done && layer(i % kSide, i / kSide, 5)[1] == 4.0f;
    if (all_done) break;
  }
  for (int i = 0; i < kSide * kSide; ++i) {
    const float* got = layer(i % kSide, i / kSide, 6);
    const float* want = &expected_[i * 4];
    ASSERT_EQ(layer(i % kSide, i / kSide, 5)[1], 4.0f) << "pixel " << i;
    for (int c = 0; c < 4; ++c)
      EXPECT_NEAR(got[c], want[c], 1e-4f * std::max(1.0f, std::abs(want[c]))) << "pixel " << i << " channel " << c;
  }
}

// A perspective camera (no geo window): cells are source samples, pages are looked up without the
// one-sample offset, and the main program's own height reads go through the paged sampler.
class PerspectiveAgreementGpu : public PathAgreementGpu {
 protected:
  std::string program_text() const override { return main_text("bilinear", false); }
  void scene_uniforms(GLuint program) override {
    PathAgreementGpu::scene_uniforms(program);
    const auto at = [&](const char* name) { return glGetUniformLocation(program, name); };
    const float w = float(source_width()), h = float(source_height());
    const float box[6] = {0, 0, 0, w, h, 10};
    glProgramUniform3fv(program, at("vol_bound"), 2, box);
    glProgramUniform4f(program, at("mipmap_size"), w, h, 1, 0);
    glProgramUniform3f(program, at("view_origin"), 8, -6, 22);
    glProgramUniform1f(program, at("view_fov"), 0.35f);
  }
};

TEST_F(PerspectiveAgreementGpu, ImageFormSamplesMatchTheViewportProgram) { expect_agreement(); }

}  // namespace
}  // namespace brelmanto
