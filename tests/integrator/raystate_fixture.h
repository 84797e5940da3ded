/*
 * Builds terrain sources on the GPU in two layouts, a paged atlas with a page table and coarse
 * levels, and a plain maximum pyramid, and runs ray programs over them so that their results can
 * be compared. The base fixture supplies the GL context; the next one derives textures, buffers
 * and uniforms from virtual hooks during SetUp, then offers a pass call that draws once and copies
 * the whole state array back to the CPU. The last fixture swaps in a harder scene and repeats such
 * passes until the state reports completion, checking the samples against a single draw of the
 * unpaged program. The fixtures share the current GL program, framebuffer and texture units, so a
 * step that switches them must be followed by rebinding before the next pass.
 */
#pragma once
// Shared by the RayState program tests: main program texts, switch scopes, and the GL fixtures that
// run the image form over paged sources next to the viewport's own program.
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/render_params.h"
#include "integrator/raystate_shader.h"
#include "support/env_guard.h"
#include "support/gl_test_context.h"
#include "support/text_count.h"
#include "viewport/gl_renderer.h"
#include "viewport/main_shader.h"

namespace brelmanto::raystate_test {

using ::brelmanto::testing::count;

// Sets (or clears, with nullptr) an environment switch for one scope.
using ScopedEnv = ::brelmanto::testing::EnvGuard;

// The geo flag drives three things that have to agree: the projection name, the orthographic
// export switch and the argument of build_main_shader. Other parameters keep their defaults.
inline std::string main_text(const std::string& surface, bool geo, bool shadow = false) {
  RenderParams p = render_params_default();
  p.surface = surface;
  p.projection = geo ? "orthographic" : "perspective";
  p.exportOrthographic = geo;
  p.exportShadow = shadow;
  return build_main_shader(p, geo);
}

// A failed result is recorded without stopping the test, and the caller gets an empty string, so
// the failure shows up again where that text is compiled.
inline std::string ok_text(const Result<std::string>& r) {
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : std::string();
}

class RayStateGl : public ::testing::Test {
 protected:
  // ASSERT_EQ leaves only this function, so an overriding SetUp has to test HasFatalFailure itself
  // before it makes GL calls.
  void SetUp() override {
    const std::string error = testing::ensure_gl_context();
    ASSERT_EQ(error, "");
  }
  // The program is deleted at once because only compiling and linking are under test. The label
  // tells apart the variants that a test tries in a loop.
  static void expect_links(const std::string& fragment, const std::string& label) {
    auto program = compile_program(kFullscreenVertexShader, fragment);
    ASSERT_TRUE(program.ok()) << label << "\n" << program.error();
    glDeleteProgram(*program);
  }
};

// One image-form draw over a 16 x 16 block of a flat geo source (height 5) whose single page is or is
// not resident: the status codes of layer 5 and the first hit the pass leaves behind.
class ImageFormGpu : public RayStateGl {
 protected:
  static constexpr int kSide = 16;
  static constexpr int kLayers = 19;

  void SetUp() override {
    RayStateGl::SetUp();
    // The fatal failure in the base SetUp returned only from there; without this check the code
    // below would go on without a context.
    if (HasFatalFailure()) return;
    std::string text = ok_text(build_image_raystate_program(program_text()));
    // The patch works on the finished image-form text, so it has to come after the build and
    // before compilation.
    if (directional_skip()) text = ok_text(patch_directional_skip(text));
    auto program = compile_program(kFullscreenVertexShader, text);
    ASSERT_TRUE(program.ok()) << program.error();
    program_ = *program;
    glUseProgram(program_);
    // The units must be known before the first bind_unit call, which looks samplers up in this
    // map.
    units_ = assign_sampler_units(program_);

    // The padded maximum pyramid of the source as the viewport holds it: beyond the source its last
    // column and row repeat.
    padded_ = 32;
    while (padded_ < std::max(source_width(), source_height())) padded_ *= 2;
    // Starting at 32 guarantees six levels, 32 down to 1, so level 5, the first coarse one, exists
    // even for the 16 x 16 source. A source 700 wide would double up to 1024.
    pyramid_.assign(1, std::vector<float>(static_cast<std::size_t>(padded_) * padded_, 0.0f));
    for (int y = 0; y < padded_; ++y)
      for (int x = 0; x < padded_; ++x) pyramid_[0][y * padded_ + x] = clamped_height(x, y);
    // Each step halves the previous level, ending with the single texel that holds the maximum of
    // the whole source.
    for (int side = padded_; side > 1; side /= 2) pyramid_.push_back(max_level(pyramid_.back(), side));

    // Page atlas: slot i holds page i with its apron, five levels of maxima.
    across_ = (source_width() + 511) / 512;
    // Rounds up to whole pages of 512: a height of 16 gives (16 + 511) / 512 = 1 page, and 513
    // gives 2.
    down_ = (source_height() + 511) / 512;
    glGenTextures(1, &atlas_);
    bind_unit("pg_low_height", GL_TEXTURE_2D_ARRAY, atlas_);
    // bind_unit goes back to unit 0 before it returns, so the atlas unit has to be made active
    // again for the parameter calls to reach this texture.
    glActiveTexture(GL_TEXTURE0 + units_["pg_low_height"]);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // The chain stops at 40 x 40 (640, 320, 160, 80, 40). Without this limit GL would expect
    // levels down to 1 x 1 and treat the texture as incomplete.
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, 4);
    for (int level = 0, side = 640; level < 5; ++level, side /= 2)
      glTexImage3D(GL_TEXTURE_2D_ARRAY, level, GL_R32F, side, side, across_ * down_, 0, GL_RED, GL_FLOAT, nullptr);
    for (int page = 0; page < across_ * down_; ++page) {
      // Pages are numbered row by row. With two pages across, page 3 has its core at (512, 512).
      const int core_x = page % across_ * 512, core_y = page / across_ * 512;
      std::vector<float> brick(640 * 640, 0.0f);
      for (int by = 0; by < 640; ++by)
        for (int bx = 0; bx < 640; ++bx) {
          // A brick is the 512 core plus 64 texels on each side, so brick texel 64 is the first of
          // the core. For page 1 of a wide source, bx = 0 reads source column 448. Beyond the
          // source the edge height repeats.
          brick[by * 640 + bx] = clamped_height(core_x + bx - 64, core_y + by - 64);
        }
      for (int level = 0, side = 640; level < 5; ++level, side /= 2) {
        // Upload comes before reduction, so level 0 gets the raw heights. The apron of 64 divides
        // evenly by 16, which keeps the core aligned at level 4: 4 texels of apron, then 32 of
        // core.
        glTexSubImage3D(GL_TEXTURE_2D_ARRAY, level, 0, 0, page, side, side, 1, GL_RED, GL_FLOAT, brick.data());
        brick = max_level(brick, side);
      }
    }
    // Coarse levels: node level 5 and up.
    glGenTextures(1, &coarse_);
    bind_unit("pg_coarse_height", GL_TEXTURE_2D, coarse_);
    glActiveTexture(GL_TEXTURE0 + units_["pg_coarse_height"]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // Pyramid level 5 becomes texture level 0, so the last index is the level count minus 6: 6
    // levels give 0, and the 11 levels of a 1024 pyramid give 5.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(pyramid_.size()) - 6);
    for (std::size_t level = 5; level < pyramid_.size(); ++level) {
      const int side = padded_ >> level;
      glTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(level - 5), GL_R32F, side, side, 0, GL_RED, GL_FLOAT,
                   pyramid_[level].data());
    }
    glActiveTexture(GL_TEXTURE0);
    glGenTextures(1, &page_table_);
    bind_unit("pg_page_table", GL_TEXTURE_2D, page_table_);
    glActiveTexture(GL_TEXTURE0 + units_["pg_page_table"]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // Storage only; the contents are undefined until set_page_table fills them below. There is one
    // texel per page.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, across_, down_, 0, GL_RED, GL_FLOAT, nullptr);
    glActiveTexture(GL_TEXTURE0);
    // Tests start with no page resident and switch residency on when they need it.
    set_page_table(0.0f);

    glGenTextures(1, &state_);
    glBindTexture(GL_TEXTURE_2D_ARRAY, state_);
    // One level is enough, since the state is addressed by pixel and layer. The layered image
    // binding below exposes all 19 layers to the shader at once.
    glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA32F, kSide, kSide, kLayers);
    glBindImageTexture(0, state_, 0, GL_TRUE, 0, GL_READ_WRITE, GL_RGBA32F);

    glGenBuffers(1, &batch_);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, batch_);
    // The storage block at binding 2 starts from zeros, because buffer data left unset would be
    // undefined.
    const std::uint32_t zeros[16] = {};
    glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof zeros, zeros, GL_DYNAMIC_COPY);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, batch_);

    // The pass results are read from the state image, not from this texture. It gives the
    // framebuffer a 16 x 16 colour attachment, so that the draw produces one fragment per state
    // pixel.
    glGenTextures(1, &target_);
    glBindTexture(GL_TEXTURE_2D, target_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSide, kSide, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_, 0);
    glViewport(0, 0, kSide, kSide);
    // No vertex attributes are set up, but a core profile still needs a bound vertex array to
    // draw.
    glGenVertexArrays(1, &vao_);
    glBindVertexArray(vao_);

    // This virtual call reaches the override of the running fixture, because SetUp runs after
    // construction is complete.
    scene_uniforms(program_);
  }
  // The heights, the source size, the program text and the skip switch are read while SetUp builds
  // the textures and the program. An override has to give its final answer by then; a later change
  // would not reach the GPU.
  virtual float raw_height(int, int) const { return 5.0f; }
  virtual int source_width() const { return kSide; }
  float clamped_height(int x, int y) const {
    return raw_height(std::clamp(x, 0, source_width() - 1), std::clamp(y, 0, source_height() - 1));
  }
  virtual int source_height() const { return kSide; }
  virtual std::string program_text() const { return main_text("bilinear", true); }
  virtual bool directional_skip() const { return false; }
  // Called by expect_agreement after it has cleared the units, not by SetUp. A fixture whose
  // program has more samplers binds their textures here.
  virtual void bind_extra_textures() {}
  // The next level of a maximum pyramid.
  static std::vector<float> max_level(const std::vector<float>& level, int side) {
    // The side must be even. Each new texel takes the largest of a 2 x 2 block, so no height in
    // the block exceeds it.
    const int half = side / 2;
    std::vector<float> next(static_cast<std::size_t>(half) * half);
    for (int y = 0; y < half; ++y)
      for (int x = 0; x < half; ++x)
        next[y * half + x] =
            std::max(std::max(level[2 * y * side + 2 * x], level[2 * y * side + 2 * x + 1]),
                     std::max(level[(2 * y + 1) * side + 2 * x], level[(2 * y + 1) * side + 2 * x + 1]));
    return next;
  }
  // A straight-down orthographic view over the source (cell k + 1 holds source sample k); the first
  // hit ends the path.
  virtual void scene_uniforms(GLuint program) {
    // Uniforms that a program doesn't use give location -1, which GL ignores. That lets one
    // function set up programs with different sets of active uniforms, and none of them has to be
    // current.
    const auto at = [&](const char* name) { return glGetUniformLocation(program, name); };
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    glProgramUniformMatrix3fv(program, at("view_rot"), 1, GL_FALSE, identity);
    glProgramUniformMatrix3fv(program, at("sun_rot"), 1, GL_FALSE, identity);
    glProgramUniform3f(program, at("view_origin"), 9, 9, 100);
    glProgramUniform1f(program, at("view_fov"), 1);
    glProgramUniform2f(program, at("geo_pixel_step"), 8, 8);
    glProgramUniform2f(program, at("aspect"), 1, 1);
    glProgramUniform1f(program, at("sun_cmax"), 1);
    glProgramUniform3f(program, at("sun_I"), 1, 1, 1);
    // One border cell on each side of the source: 16 samples make a box 18 wide, whose centre is
    // the 9, 9 of the view origin.
    const float w = float(source_width() + 2), h = float(source_height() + 2);
    // Two corners in one array, lowest first. The top of 6 lies above the flat height of 5; an
    // override with taller terrain has to raise it.
    const float box[6] = {0, 0, 0, w, h, 6};
    glProgramUniform3fv(program, at("vol_bound"), 2, box);
    glProgramUniform4f(program, at("mipmap_size"), w, h, 1, 0);
    // The second value is the index of the last pyramid level: log2(32) = 5.
    glProgramUniform2f(program, at("mipmap_lod"), 0, std::log2(float(padded_)));
    glProgramUniform2f(program, at("mipmap_tex_inv_size"), 1.0f / float(padded_), 1.0f / float(padded_));
    glProgramUniform2f(program, at("geo_source_size"), float(source_width()), float(source_height()));
    glProgramUniform2i(program, at("pg_source_size"), source_width(), source_height());
    glProgramUniform1i(program, at("pg_iteration_budget"), 256);
    glProgramUniform1i(program, at("max_num_diffuse"), 0);
  }
  void TearDown() override {
    // Runs even when SetUp stopped early. Names still at zero are ignored by the delete calls.
    glDeleteProgram(program_);
    GLuint textures[] = {atlas_, coarse_, page_table_, state_, target_};
    glDeleteTextures(5, textures);
    glDeleteBuffers(1, &batch_);
    glDeleteFramebuffers(1, &fbo_);
    glDeleteVertexArrays(1, &vao_);
    // GL keeps an error flag until it is read, so this also catches errors raised earlier by the
    // test body or by SetUp.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }
  // Samplers without a texture of their own (the random and sky tables here) must read nothing.
  static void unbind_all_units() {
    // Clears the fixture's own textures too, so the caller has to bind whatever its next program
    // samples afterwards.
    for (GLenum unit = 0; unit < 32; ++unit) {
      glActiveTexture(GL_TEXTURE0 + unit);
      glBindTexture(GL_TEXTURE_2D, 0);
      glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    }
    glActiveTexture(GL_TEXTURE0);
  }
  GLint loc(const char* name) { return glGetUniformLocation(program_, name); }
  // Every active sampler gets a unit of its own, so that samplers of different kinds never share one.
  static std::map<std::string, int> assign_sampler_units(GLuint program) {
    std::map<std::string, int> units;
    GLint count = 0;
    glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
    // Unit 0 is left free for uploads and other temporary binds. Samplers start out at unit 0
    // after linking, and a draw in which a 2D and an array sampler share a unit is a GL error.
    int unit = 1;
    for (GLint i = 0; i < count; ++i) {
      char name[256];
      GLint size = 0;
      GLenum type = 0;
      glGetActiveUniform(program, static_cast<GLuint>(i), sizeof name, nullptr, &size, &type, name);
      if (type == GL_SAMPLER_2D || type == GL_SAMPLER_2D_ARRAY) {
        units[name] = unit;
        glProgramUniform1i(program, glGetUniformLocation(program, name), unit++);
      }
    }
    return units;
  }
  void bind_unit(const char* sampler, GLenum target, GLuint texture) {
    // Checked before the index operator is used, which would quietly add a missing name with unit
    // 0. The assertion ends only this function, not the caller.
    ASSERT_TRUE(units_.count(sampler)) << sampler;
    glActiveTexture(GL_TEXTURE0 + units_[sampler]);
    glBindTexture(target, texture);
    glActiveTexture(GL_TEXTURE0);
  }
  // Every page resident (page i in slot i) when `resident`, else none.
  void set_page_table(float resident) {
    std::vector<float> slots(static_cast<std::size_t>(across_) * down_);
    // The table stores slot plus one, which keeps 0 for a page that is not resident: page 0 in
    // slot 0 is written as 1.
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = resident > 0 ? float(i + 1) : 0.0f;
    set_page_slots(slots);
  }
  // Takes one value per page in row order and reads across_ * down_ floats, so a shorter vector
  // would be read past its end.
  void set_page_slots(const std::vector<float>& slots) {
    glActiveTexture(GL_TEXTURE0);  // no sampler reads unit 0
    glBindTexture(GL_TEXTURE_2D, page_table_);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, across_, down_, GL_RED, GL_FLOAT, slots.data());
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  void pass(int resume) {
    // glUniform1i writes to the current program, so program_ has to be in use, with fbo_ and the
    // vertex array bound. Passing 0 starts the paths and 1 continues from the stored state.
    glUniform1i(loc("pg_resume"), resume);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    // Image writes are not ordered by themselves. The first bit makes them visible to the read
    // below, the second to the image loads of the next pass.
    glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    // NaN compares unequal to any status code, so a read that delivers nothing cannot pass for the
    // result of an earlier pass.
    state_texels_.assign(static_cast<std::size_t>(kSide) * kSide * kLayers * 4, NAN);
    glBindTexture(GL_TEXTURE_2D_ARRAY, state_);
    glGetTexImage(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA, GL_FLOAT, state_texels_.data());
  }
  const float* layer(int x, int y, int k) const {
    // Layers follow one another, each row by row with four floats per texel: layer(3, 2, 5) starts
    // at ((5 * 16 + 2) * 16 + 3) * 4 = 5260. The next pass overwrites what the pointer refers to.
    return &state_texels_[((static_cast<std::size_t>(k) * kSide + y) * kSide + x) * 4];
  }

  GLuint program_ = 0, atlas_ = 0, coarse_ = 0, page_table_ = 0, state_ = 0, batch_ = 0, target_ = 0, fbo_ = 0,
         vao_ = 0;
  std::map<std::string, int> units_;
  std::vector<float> state_texels_;
  int padded_ = 32, across_ = 1, down_ = 1;
  std::vector<std::vector<float>> pyramid_;
};

// A tilted view over a sloped source with sun, sky and three diffuse bounces: the image form, run in
// passes of a small walk budget until every pixel is done, gives the samples of the viewport's own
// one-pass program for the same random numbers.
class PathAgreementGpu : public ImageFormGpu {
 protected:
  // Columns rise steadily while rows jump by the pattern 0, 2, 4, 1, 3. The highest sample is 1 +
  // 7.5 + 0.8 = 9.3, below the box top of 10 set in scene_uniforms.
  float raw_height(int x, int y) const override { return 1.0f + 0.5f * float(x) + 0.2f * float((y * 7) % 5); }
  void scene_uniforms(GLuint program) override {
    // The base values go in first, and the calls below replace those that differ.
    ImageFormGpu::scene_uniforms(program);
    const auto at = [&](const char* name) { return glGetUniformLocation(program, name); };
    const float c = std::cos(0.5f), s = std::sin(0.5f);
    // GL reads the array column by column. Forward is the negated third column, about (0, 0.48,
    // -0.88), so a ray from the origin at y = -11 and height 40 comes down to height 5 near y = 8,
    // inside the source.
    const float view[9] = {1, 0, 0, 0, c, s, 0, -s, c};  // right, up, backward
    glProgramUniformMatrix3fv(program, at("view_rot"), 1, GL_FALSE, view);
    const float sun[9] = {1, 0, 0, 0, 0.8f, 0.6f, 0, -0.6f, 0.8f};
    glProgramUniformMatrix3fv(program, at("sun_rot"), 1, GL_FALSE, sun);
    glProgramUniform3f(program, at("view_origin"), 9, -11, 40);
    glProgramUniform2f(program, at("geo_pixel_step"), 0.5f, 0.5f);
    glProgramUniform1f(program, at("view_fov"), 16);
    glProgramUniform1f(program, at("sun_cmax"), 0.995f);
    glProgramUniform3f(program, at("sun_I"), 3, 2.5f, 2);
    glProgramUniform3f(program, at("Le"), 0.3f, 0.5f, 0.7f);
    glProgramUniform2f(program, at("light_mask_sun"), 1, 1);
    glProgramUniform2f(program, at("light_mask_sky"), 0, 1);
    glProgramUniform4f(program, at("surf_mask_diffuse"), 1, 1, 1, 1);
    glProgramUniform4f(program, at("K_diffuse"), 0.6f, 0.5f, 0.4f, 1);
    glProgramUniform1f(program, at("clamp_L"), 10);
    glProgramUniform4f(program, at("jitter_mult"), 0.37f, 0.61f, 0.13f, 0);
    const float box[6] = {0, 0, 0, float(source_width() + 2), float(source_height() + 2), 10};
    glProgramUniform3fv(program, at("vol_bound"), 2, box);
    glProgramUniform1i(program, at("max_num_diffuse"), 3);
    // Fixed fractions stand in for random draws, 16 pairs and 16 quadruples, so that both programs
    // follow the same paths. For example, the sixth lobe value is 1.038 reduced to 0.038.
    std::vector<float> lobes(32), dices(64);
    for (std::size_t i = 0; i < lobes.size(); ++i) lobes[i] = std::fmod(0.173f * float(i + 1), 1.0f);
    for (std::size_t i = 0; i < dices.size(); ++i) dices[i] = std::fmod(0.311f * float(i + 1), 1.0f);
    glProgramUniform2fv(program, at("lobes"), 16, lobes.data());
    glProgramUniform4fv(program, at("dices"), 16, dices.data());
    glProgramUniform2f(program, at("sun_r"), 0.25f, 0.75f);
    glProgramUniform1f(program, at("env_r"), 0.5f);
  }
  std::vector<float> expected_;
  // Samples of the viewport program into expected_.
  void render_reference() {
    // The viewport's program over the resident maximum pyramid of the same source.
    auto reference = compile_program(kFullscreenVertexShader, program_text());
    ASSERT_TRUE(reference.ok()) << reference.error();
    scene_uniforms(*reference);
    unbind_all_units();
    // Units are assigned per program, so the numbers in units_ do not apply to this one.
    std::map<std::string, int> reference_units = assign_sampler_units(*reference);
    ASSERT_TRUE(reference_units.count("mipmap"));
    GLuint mipmap = 0, accumulation = 0, accumulation_fbo = 0;
    glGenTextures(1, &mipmap);
    glActiveTexture(GL_TEXTURE0 + reference_units["mipmap"]);
    glBindTexture(GL_TEXTURE_2D, mipmap);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // The full chain down to 1 x 1 is uploaded, so no maximum level has to be set here.
    for (std::size_t level = 0; level < pyramid_.size(); ++level) {
      const int side = padded_ >> level;
      glTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(level), GL_R32F, side, side, 0, GL_RED, GL_FLOAT,
                   pyramid_[level].data());
    }
    glActiveTexture(GL_TEXTURE0);
    glGenTextures(1, &accumulation);
    glBindTexture(GL_TEXTURE_2D, accumulation);
    // Float storage keeps the samples unclamped and unrounded; an 8-bit target would hide the
    // small differences the comparison looks for.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, kSide, kSide, 0, GL_RGBA, GL_FLOAT, nullptr);
    glGenFramebuffers(1, &accumulation_fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, accumulation_fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, accumulation, 0);
    glUseProgram(*reference);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    std::vector<float> expected(kSide * kSide * 4);
    glReadPixels(0, 0, kSide, kSide, GL_RGBA, GL_FLOAT, expected.data());
    // pass draws into whatever framebuffer is bound, so the fixture's own has to come back before
    // the temporary one goes.
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glDeleteFramebuffers(1, &accumulation_fbo);
    glDeleteTextures(1, &accumulation);
    glDeleteTextures(1, &mipmap);
    // The program is still current, so GL only marks it for deletion and frees it once another
    // program is put to use.
    glDeleteProgram(*reference);
    expected_ = expected;
  }
  void expect_agreement() {
    render_reference();
    // The assertions in render_reference return only from there, and expected_ would still be
    // empty when it is indexed below.
    if (HasFatalFailure()) return;
    glUseProgram(program_);
    // The reference run used its own unit numbers, so the units are emptied and the paged textures
    // bound again under units_.
    unbind_all_units();
    bind_unit("pg_low_height", GL_TEXTURE_2D_ARRAY, atlas_);
    bind_unit("pg_coarse_height", GL_TEXTURE_2D, coarse_);
    bind_unit("pg_page_table", GL_TEXTURE_2D, page_table_);
    bind_extra_textures();
    set_page_table(1.0f);
    // Far below the 256 of the base scene, so that walks stop partway and the stored state has to
    // carry them on.
    glUniform1i(loc("pg_iteration_budget"), 3);
    int passes = 0;
    bool all_done = false;
    // The cap of 200 turns a path that never finishes into a failed assertion instead of an
    // endless loop.
    while (!all_done && passes < 200) {
      pass(passes == 0 ? 0 : 1);
      ++passes;
      all_done = true;
      for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
          const float status = layer(x, y, 5)[1];
          // Status 4 marks a finished pixel and 2 one that goes on in the next pass. With the
          // pages resident, any other code ends the test at once.
          ASSERT_TRUE(status == 2.0f || status == 4.0f) << x << "," << y << " status " << status;
          all_done = all_done && status == 4.0f;
        }
    }
    ASSERT_TRUE(all_done);
    EXPECT_GT(passes, 3) << "the small budget makes walks yield and resume";
    int lit = 0;
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        const float* got = layer(x, y, 6);
        const float* want = &expected_[(y * kSide + x) * 4];
        // The tolerance is absolute up to a magnitude of 1 and relative above it: a wanted value
        // of 5 allows a difference of 0.0005.
        for (int c = 0; c < 4; ++c)
          EXPECT_NEAR(got[c], want[c], 1e-4f * std::max(1.0f, std::abs(want[c]))) << x << "," << y << " channel " << c;
        if (layer(x, y, 18)[1] == 1.0f && want[0] > 0.0f) ++lit;
      }
    // Guards against two black images agreeing: more than 64 of the 256 pixels must qualify.
    EXPECT_GT(lit, kSide * kSide / 4) << "many pixels see the terrain";
  }
  // Runs the fragment form in passes of 4-layer (or 7-layer, wide) banks between two state arrays until
  // every pixel is done; returns layer 6 of the final state.
  std::vector<float> run_fragment_form(bool wide) {
    std::vector<float> samples;
    auto program = compile_program(kFullscreenVertexShader, ok_text(build_raystate_program(program_text(), wide)));
    EXPECT_TRUE(program.ok()) << program.error();
    // The empty vector tells the caller there are no samples, so its size has to be checked before
    // indexing.
    if (!program.ok()) return samples;
    set_page_table(1.0f);
    scene_uniforms(*program);
    unbind_all_units();
    std::map<std::string, int> units = assign_sampler_units(*program);
    const auto bind = [&](const char* name, GLenum target, GLuint texture) {
      // Unlike bind_unit, this leaves the sampler's unit active, and later plain glBindTexture
      // calls act on that unit.
      glActiveTexture(GL_TEXTURE0 + units[name]);
      glBindTexture(target, texture);
    };
    bind("pg_low_height", GL_TEXTURE_2D_ARRAY, atlas_);
    bind("pg_coarse_height", GL_TEXTURE_2D, coarse_);
    bind("pg_page_table", GL_TEXTURE_2D, page_table_);
    // A texture can't be sampled while it is being drawn into, so each pass reads one array and
    // writes the other.
    GLuint arrays[2] = {0, 0}, fbo = 0;
    glGenTextures(2, arrays);
    for (GLuint a : arrays) {
      glBindTexture(GL_TEXTURE_2D_ARRAY, a);
      glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA32F, kSide, kSide, kLayers);
      glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    }
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glUseProgram(*program);
    glUniform1i(glGetUniformLocation(*program, "pg_iteration_budget"), 3);
    const int outputs = wide ? 7 : 4;
    // Rounds up so that all 19 layers are covered: 5 banks of 4, the last with 3 layers in use, or
    // 3 banks of 7, the last with 5.
    const int banks = (kLayers + outputs - 1) / outputs;
    std::vector<float> state(static_cast<std::size_t>(kSide) * kSide * kLayers * 4);
    bool all_done = false;
    for (int pass = 0; pass < 200 && !all_done; ++pass) {
      // The roles swap each pass: pass 0 reads array 0 and writes array 1, and pass 1 does the
      // reverse.
      const GLuint src = arrays[pass % 2], dst = arrays[(pass + 1) % 2];
      bind("pg_state_tex", GL_TEXTURE_2D_ARRAY, src);
      glUniform1i(glGetUniformLocation(*program, "pg_resume"), pass == 0 ? 0 : 1);
      // The source stays the same for the whole loop, so each bank starts from the same state. All
      // banks have to be drawn before the swap, or the next pass would read layers left from an
      // older one.
      for (int bank = 0; bank < banks; ++bank) {
        GLenum buffers[7];
        for (int k = 0; k < 7; ++k) {
          const int layer = bank * outputs + k;
          const bool used = k < outputs && layer < kLayers;
          // Slots past the bank size or the last layer are detached and routed to GL_NONE, so
          // nothing from the previous bank stays attached there.
          glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + k, used ? dst : 0, 0, used ? layer : 0);
          buffers[k] = used ? GL_COLOR_ATTACHMENT0 + k : GL_NONE;
        }
        glDrawBuffers(7, buffers);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        glUniform1i(glGetUniformLocation(*program, "rs_state_bank"), bank);
        glDrawArrays(GL_TRIANGLES, 0, 3);
      }
      // Rebinds the unit of pg_state_tex, which is still active; the next pass puts its source
      // back there before drawing.
      glBindTexture(GL_TEXTURE_2D_ARRAY, dst);
      glGetTexImage(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA, GL_FLOAT, state.data());
      all_done = true;
      // The second value of layer 5 is the status, with the layer starting 5 * 256 texels into the
      // array.
      for (int i = 0; i < kSide * kSide; ++i) all_done = all_done && state[(5 * kSide * kSide + i) * 4 + 1] == 4.0f;
    }
    EXPECT_TRUE(all_done);
    // Layer 6 covers floats 6144 to 7167, four per pixel, in the same order as expected_.
    samples.assign(state.begin() + 6 * kSide * kSide * 4, state.begin() + 7 * kSide * kSide * 4);
    glActiveTexture(GL_TEXTURE0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(2, arrays);
    glDeleteProgram(*program);
    // Deleting the bound framebuffer falls back to the default one, so the fixture's is bound
    // again. program_ and its textures are not restored; a caller that goes on with pass has to do
    // that.
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
    return samples;
  }
};

}  // namespace brelmanto::raystate_test
