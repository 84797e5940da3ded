// The replay, compute and phase forms built from real main program texts compile and link on the
// GPU, bilinear and bicubic, geographic and perspective.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "integrator/paged_programs.h"
#include "integrator/paged_shader.h"
#include "integrator/phase_shader.h"
#include "integrator/raystate_compute.h"
#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"
#include "viewport/main_shader.h"

namespace brelmanto {
namespace {

// Builds main program texts for a surface kind and projection, turns them into the replay, compute
// and phase forms, and checks these on a real GL context. The first tests only compile and link.
// The later fixtures run programs over tiny state images whose texels are set by hand, then read
// the layers back to see which pixels advanced. In that state the second component of layer 5
// decides whether a pixel is done, waiting, finished with its query or resumable, and most cases
// turn on it. Programs must be current before their uniforms are set, and sampler units are
// assigned before drawing.
std::string main_text(const std::string& surface, bool geo, bool shadow = false) {
  RenderParams p = render_params_default();
  p.surface = surface;
  p.projection = geo ? "orthographic" : "perspective";
  p.exportOrthographic = geo;
  p.exportShadow = shadow;
  return build_main_shader(p, geo);
}

struct MainCase {
  const char* surface;
  bool geo, shadow;
  // Names the case in failure messages, for example "bilinear geo matte" for the first entry of
  // kMainCases.
  std::string label() const { return std::string(surface) + (geo ? " geo" : " perspective") + (shadow ? " matte" : ""); }
};
// The matte variant is covered once, on the bilinear geographic program; all four pairings of
// surface and projection occur.
constexpr MainCase kMainCases[] = {
    {"bilinear", true, true}, {"bilinear", false, false}, {"bicubic", true, false}, {"bicubic", false, false}};

// Gives every sampler of the current program its own unit; the named ones get the units listed.
void assign_sampler_units(GLuint program, const std::vector<std::pair<std::string, GLint>>& fixed) {
  GLint count = 0;
  glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
  // The program must already be current, since glUniform1i acts on the current one. Samplers start
  // out on unit 0, and GL rejects a draw in which samplers of different types share a unit, so
  // each needs its own.
  GLint unit = 0;
  for (GLint u = 0; u < count; ++u) {
    char name[256];
    GLint size = 0;
    GLenum type = 0;
    glGetActiveUniform(program, static_cast<GLuint>(u), sizeof name, nullptr, &size, &type, name);
    // Only these two sampler types are given units; other uniforms keep their values.
    if (type != GL_SAMPLER_2D && type != GL_SAMPLER_2D_ARRAY) continue;
    GLint chosen = -1;
    for (const auto& [fixed_name, fixed_unit] : fixed) {
      if (fixed_name == name) chosen = fixed_unit;
    }
    // A listed sampler does not use up a counted unit. With pg_page_table fixed at 31, the others
    // take 0, 1, 2 and so on, so listed units must lie above the number of remaining samplers.
    glUniform1i(glGetUniformLocation(program, name), chosen >= 0 ? chosen : unit++);
  }
}

// Switches one environment switch on for a scope.
class ScopedSwitch {
 public:
  // Keeps the pointer and not a copy, so the name must outlive the object; the callers pass string
  // literals.
  explicit ScopedSwitch(const char* name) : name_(name) { setenv(name, "on", 1); }
  // A copy would unset the variable when it is destroyed, while the first object still needs it
  // set.
  ScopedSwitch(const ScopedSwitch&) = delete;
  ScopedSwitch& operator=(const ScopedSwitch&) = delete;
  // Unsets the variable instead of restoring an earlier value.
  ~ScopedSwitch() { unsetenv(name_); }

 private:
  const char* name_;
};

class FormsGl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(testing::ensure_gl_context(), ""); }

  // The fatal assertions return from this helper only, so a loop over cases goes on and reports
  // every form that fails. A form that could not be built is reported before any compile is tried.
  static void expect_links(const std::string& vertex, const Result<std::string>& fragment, const std::string& label) {
    ASSERT_TRUE(fragment.ok()) << label << ": " << fragment.error();
    auto program = compile_program(vertex, *fragment);
    ASSERT_TRUE(program.ok()) << label << "\n" << program.error();
    glDeleteProgram(*program);
  }
  // Same checks for a text that is a whole compute program and needs no vertex shader.
  static void expect_compute_links(const Result<std::string>& text, const std::string& label) {
    ASSERT_TRUE(text.ok()) << label << ": " << text.error();
    auto program = compile_raystate_compute(*text);
    ASSERT_TRUE(program.ok()) << label << "\n" << program.error();
    glDeleteProgram(*program);
  }
};

TEST_F(FormsGl, ReplayFormLinksNarrowAndWide) {
  for (const MainCase& c : kMainCases) {
    const std::string main = main_text(c.surface, c.geo, c.shadow);
    // The flag picks the narrow form when false and the wide form when true; both come from the
    // same main text.
    expect_links(std::string(kFullscreenVertexShader), build_paged_shader(main, false), c.label() + " replay");
    expect_links(std::string(kFullscreenVertexShader), build_paged_shader(main, true), c.label() + " replay wide");
  }
}

TEST_F(FormsGl, ComputeFormLinks) {
  for (const MainCase& c : kMainCases) {
    expect_compute_links(build_raystate_compute(main_text(c.surface, c.geo, c.shadow)), c.label() + " compute");
  }
}

TEST_F(FormsGl, PhaseProgramsLinkAsFragmentAndComputePrograms) {
  for (const MainCase& c : kMainCases) {
    const std::string main = main_text(c.surface, c.geo, c.shadow);
    // Phase 0 is paired with the active queue vertex program, the other four phases with the phase
    // queue one. Only phases 1 to 4 are also built as compute programs.
    expect_links(active_queue_vertex_program(), build_phase_program(main, 0), c.label() + " phase 0");
    for (unsigned type = 1; type <= 4; ++type) {
      const std::string label = c.label() + " phase " + std::to_string(type);
      expect_links(phase_queue_vertex_program(), build_phase_program(main, type), label);
      expect_compute_links(build_compute_phase_program(main, type), label + " compute");
    }
  }
  // Phase 5 is the first number past the valid range; it must be refused with an error that quotes
  // the number.
  auto bad = build_phase_program(main_text("bilinear", true), 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "RayState 阶段编号无效 5");
}

// The gather defines bring extension lines, and later defines stand above them: the compute headers
// must still follow every leading directive, since no extension line may come after a declaration.
TEST_F(FormsGl, ComputeFormsLinkWithTheGatherExtensions) {
  // Built before the switches are set, so the gather defines can only come in when the compute
  // forms are made from it.
  const std::string bilinear = main_text("bilinear", true);
  {
    // The inner scope unsets both bilinear switches before the bicubic forms are built below.
    ScopedSwitch gather("BRELMANTO_BILINEAR_LEAF_GATHER");
    ScopedSwitch seed("BRELMANTO_ANCESTOR_SEED");
    expect_compute_links(build_raystate_compute(bilinear), "bilinear leaf gather compute");
    expect_compute_links(build_compute_phase_program(bilinear, 1), "bilinear leaf gather compute phase");
  }
  ScopedSwitch gather("BRELMANTO_BICUBIC_PATCH_GATHER");
  // This text is built with the bicubic switch already on, unlike the bilinear one above.
  const std::string bicubic = main_text("bicubic", true);
  expect_compute_links(build_raystate_compute(bicubic), "bicubic patch gather compute");
  expect_compute_links(build_compute_phase_program(bicubic, 3), "bicubic patch gather compute phase");
}

// The compute form over a 4 x 4 block whose pixels must all be skipped: done, or waiting for a page
// that is still absent. Returns the state image after one dispatch.
class ComputeSkips : public FormsGl {
 protected:
  // These must match the image that run() allocates: a 4 x 4 block with 19 RGBA layers, 1216
  // floats in all.
  static constexpr int kSide = 4, kLayers = 19;

  void SetUp() override {
    FormsGl::SetUp();
    auto text = build_raystate_compute(main_text("bilinear", true));
    ASSERT_TRUE(text.ok()) << text.error();
    auto program = compile_raystate_compute(*text);
    ASSERT_TRUE(program.ok()) << program.error();
    program_ = *program;
    glGenTextures(1, &state_);
    glGenTextures(1, &pages_);
    glGenBuffers(1, &queue_);
    // The page table is a single texel for page 0, and 0 marks that page as absent.
    const float absent = 0.0f;
    glBindTexture(GL_TEXTURE_2D, pages_);
    // The default minification filter expects mipmaps, and a texture with one level would be
    // incomplete and not read back its value.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, 1, 1, 0, GL_RED, GL_FLOAT, &absent);
  }
  void TearDown() override {
    glDeleteProgram(program_);
    glDeleteTextures(1, &state_);
    glDeleteTextures(1, &pages_);
    glDeleteBuffers(1, &queue_);
  }

  // Layer k of pixel i holds distinct values; layer 5 holds `status` (page 0 when waiting).
  std::vector<float> initial(float status) const {
    std::vector<float> v(static_cast<std::size_t>(kSide) * kSide * kLayers * 4);
    // The steps of 0.25 are exact in a float and reach 304.75 at most, so each component has its
    // own value and a misplaced write shows up in the byte comparison.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.25f * static_cast<float>(i) + 1.0f;
    for (int p = 0; p < kSide * kSide; ++p) {
      // Layers are stored whole, one after another: pixel 3 of layer 5 starts at float (5 * 16 +
      // 3) * 4 = 332.
      float* l5 = &v[(static_cast<std::size_t>(5) * kSide * kSide + p) * 4];
      l5[0] = 0.0f;
      l5[1] = status;
    }
    return v;
  }

  // Uploads the state afresh each time, so calls do not depend on one another. The queue is
  // uploaded as given, with its list entries after four leading words, and extent_height can be
  // made smaller than the image.
  std::vector<float> run(const std::vector<float>& state, bool use_queue, const std::vector<std::uint32_t>& queue,
                         int extent_height = kSide) {
    glBindTexture(GL_TEXTURE_2D_ARRAY, state_);
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA32F, kSide, kSide, kLayers, 0, GL_RGBA, GL_FLOAT, state.data());
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, queue_);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(4 * queue.size()), queue.data(), GL_DYNAMIC_COPY);
    glUseProgram(program_);
    // Unit 31 is kept for the page table; the binding below must use the same unit.
    assign_sampler_units(program_, {{"pg_page_table", 31}});
    glActiveTexture(GL_TEXTURE31);
    glBindTexture(GL_TEXTURE_2D, pages_);
    glActiveTexture(GL_TEXTURE0);
    glUniform1i(glGetUniformLocation(program_, "pg_resume"), 1);
    glUniform2i(glGetUniformLocation(program_, "pg_source_size"), 512, 512);
    glUniform2i(glGetUniformLocation(program_, "rs_extent"), kSide, extent_height);
    glUniform1i(glGetUniformLocation(program_, "rs_use_active_queue"), use_queue ? 1 : 0);
    // GL_TRUE binds all layers at once; with a single layer bound the program could not reach the
    // rest of the state.
    glBindImageTexture(0, state_, 0, GL_TRUE, 0, GL_READ_WRITE, GL_RGBA32F);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, queue_);
    glDispatchCompute(1, 1, 1);
    // Image writes are not ordered against later GL calls by themselves. Without the barrier the
    // readback could return texels from before the dispatch, and a wrong write would go unnoticed.
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    std::vector<float> out(state.size());
    glBindTexture(GL_TEXTURE_2D_ARRAY, state_);
    glGetTexImage(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA, GL_FLOAT, out.data());
    return out;
  }

  GLuint program_ = 0, state_ = 0, pages_ = 0, queue_ = 0;
};

TEST_F(ComputeSkips, DoneAndStillWaitingPixelsKeepTheirStateBitForBit) {
  // Status 4 is a finished pixel and status 1 a waiting one. Waiting pixels point at page 0, which
  // the page table still reports as absent.
  for (float status : {4.0f, 1.0f}) {
    const std::vector<float> state = initial(status);
    const std::vector<float> out = run(state, false, {0, 0, 0, 0});
    // Comparing bytes instead of values means that even a write of a nearly equal number fails.
    EXPECT_EQ(std::memcmp(out.data(), state.data(), 4 * state.size()), 0) << "status " << status;
  }
}

TEST_F(ComputeSkips, EmptyActiveListAndIndicesBeyondTheBlockWriteNothing) {
  // Resumable pixels would run, but the list holds none.
  const std::vector<float> state = initial(2.0f);
  // The first word is the count, 0 here, so the index 3 after the four leading words must be
  // ignored.
  const std::vector<float> out = run(state, true, {0, 1, 0, 0, 3});
  EXPECT_EQ(std::memcmp(out.data(), state.data(), 4 * state.size()), 0);
  // A listed index beyond a 4 x 3 block is ignored, though the image has a texel there.
  const std::vector<float> beyond = run(state, true, {1, 1, 0, 0, 13}, 3);
  EXPECT_EQ(std::memcmp(beyond.data(), state.data(), 4 * state.size()), 0);
}

// The replay entry over pixels that must not run: done, a finished query waiting for its memo copy,
// and a pixel still waiting for an absent page. Bank 1 writes layers 4, 5, 6 and zero.
TEST_F(FormsGl, ReplayKeepsPixelsThatCannotAdvance) {
  auto text = build_paged_shader(main_text("bilinear", true), false);
  ASSERT_TRUE(text.ok()) << text.error();
  auto program = compile_program(kFullscreenVertexShader, *text);
  ASSERT_TRUE(program.ok()) << program.error();
  constexpr int kW = 3, kLayers = 7;
  std::vector<float> state(static_cast<std::size_t>(kW) * kLayers * 4);
  // Each component gets a different value, so a program that copied the wrong layer or pixel would
  // be noticed.
  for (std::size_t i = 0; i < state.size(); ++i) state[i] = 0.5f * static_cast<float>(i) + 2.0f;
  // Returns a pointer into the state array, used first to set the three pixels and later as the
  // expected output.
  auto layer = [&](int k, int x) { return &state[(static_cast<std::size_t>(k) * kW + x) * 4]; };
  layer(5, 0)[1] = 4.0f;                      // done
  layer(5, 1)[1] = 3.0f, layer(4, 1)[3] = 1;  // query finished, memo copy pending
  layer(5, 2)[0] = 0.0f, layer(5, 2)[1] = 1;  // waiting for page 0, absent

  GLuint tex[6] = {};
  // Texture 0 is the state, 1 the page table, and 2 to 5 are the colour targets.
  glGenTextures(6, tex);
  glBindTexture(GL_TEXTURE_2D_ARRAY, tex[0]);
  // With one level only, the default mipmapped filter would leave the state texture incomplete and
  // the program would not read these values.
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  // The replay form reads its state from this texture and writes to separate targets, so the input
  // stays the same for both draws.
  glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA32F, kW, 1, kLayers, 0, GL_RGBA, GL_FLOAT, state.data());
  const float absent = 0.0f;
  glBindTexture(GL_TEXTURE_2D, tex[1]);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, 1, 1, 0, GL_RED, GL_FLOAT, &absent);
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  const GLenum buffers[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2, GL_COLOR_ATTACHMENT3};
  for (int k = 0; k < 4; ++k) {
    glBindTexture(GL_TEXTURE_2D, tex[2 + k]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, kW, 1, 0, GL_RGBA, GL_FLOAT, nullptr);
    glFramebufferTexture2D(GL_FRAMEBUFFER, buffers[k], GL_TEXTURE_2D, tex[2 + k], 0);
  }
  // By default only the first attachment receives output; all four must be enabled for the bank to
  // be written.
  glDrawBuffers(4, buffers);
  ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));

  glUseProgram(*program);
  assign_sampler_units(*program, {{"pg_state_tex", 30}, {"pg_page_table", 31}});
  glActiveTexture(GL_TEXTURE30);
  glBindTexture(GL_TEXTURE_2D_ARRAY, tex[0]);
  glActiveTexture(GL_TEXTURE31);
  glBindTexture(GL_TEXTURE_2D, tex[1]);
  glActiveTexture(GL_TEXTURE0);
  // Both uniforms become 1: resume stored pixels, and write the second group of layers.
  for (const char* name : {"pg_resume", "pg_bank"}) glUniform1i(glGetUniformLocation(*program, name), 1);
  glUniform2i(glGetUniformLocation(*program, "pg_source_size"), 512, 512);
  glViewport(0, 0, kW, 1);
  // Without a query reset all three keep their layers; in the first pass of a new query the done
  // pixel still does (the others restart their query).
  for (int reset : {0, 1}) {
    glUniform1i(glGetUniformLocation(*program, "pg_reset_query"), reset);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    for (int k = 0; k < 4; ++k) {
      std::vector<float> out(static_cast<std::size_t>(kW) * 4);
      glReadBuffer(buffers[k]);
      glReadPixels(0, 0, kW, 1, GL_RGBA, GL_FLOAT, out.data());
      // After a query reset only pixel 0, the finished one, has to keep its layers, so the
      // comparison stops there.
      for (int x = 0; x < (reset ? 1 : kW); ++x) {
        for (int c = 0; c < 4; ++c) {
          // Outputs 0 to 2 hold layers 4 to 6. The state has only seven layers, so the fourth
          // output has no layer to carry and must be 0.
          EXPECT_EQ(out[x * 4 + c], k < 3 ? layer(4 + k, x)[c] : 0.0f)
              << "reset " << reset << " output " << k << " pixel " << x;
        }
      }
    }
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(6, tex);
  glDeleteProgram(*program);
}

// Phase programs drawn over a 4 x 4 block of state in rs_state_image.
class PhaseDraws : public FormsGl {
 protected:
  static constexpr int kSide = 4, kLayers = 19;

  void SetUp() override {
    FormsGl::SetUp();
    glGenTextures(1, &state_);
    glGenTextures(1, &target_);
    glGenTextures(1, &pages_);
    glGenBuffers(1, &batch_);
    glGenFramebuffers(1, &fbo_);
    glBindTexture(GL_TEXTURE_2D, target_);
    // The colour target only makes the framebuffer complete; the state is written through the
    // image binding and the target is not read back.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSide, kSide, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_, 0);
    const float absent = 0.0f;
    glBindTexture(GL_TEXTURE_2D, pages_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, 1, 1, 0, GL_RED, GL_FLOAT, &absent);
    // Sixteen zero words fill the 64 byte buffer that draw() binds at storage binding 2.
    const std::vector<std::uint32_t> words(16, 0);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, batch_);
    glBufferData(GL_SHADER_STORAGE_BUFFER, 64, words.data(), GL_DYNAMIC_COPY);
  }
  void TearDown() override {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo_);
    glDeleteTextures(1, &state_);
    glDeleteTextures(1, &target_);
    glDeleteTextures(1, &pages_);
    glDeleteBuffers(1, &batch_);
  }

  // Distinct values everywhere; every pixel resumable (layer 5 = (-1, 2, visibility, 0)) in `phase`.
  static std::vector<float> initial(float phase, float visibility = 0.0f) {
    std::vector<float> v(static_cast<std::size_t>(kSide) * kSide * kLayers * 4);
    // The values cycle every 97 floats. A layer takes 64 floats, so the same component of
    // neighbouring pixels or neighbouring layers still differs.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.125f * static_cast<float>(i % 97) + 0.5f;
    for (int p = 0; p < kSide * kSide; ++p) {
      float* l5 = &v[(static_cast<std::size_t>(5) * kSide * kSide + p) * 4];
      l5[0] = -1.0f, l5[1] = 2.0f, l5[2] = visibility, l5[3] = 0.0f;
      // The phase number sits in the last component of layer 7.
      v[(static_cast<std::size_t>(7) * kSide * kSide + p) * 4 + 3] = phase;
    }
    return v;
  }
  // Uses the same layout as initial(): layer first, then pixel, four floats each.
  static const float* texel(const std::vector<float>& v, int layer, int pixel) {
    return &v[(static_cast<std::size_t>(layer) * kSide * kSide + pixel) * 4];
  }

  // Builds the requested phase program, uploads the state, draws one triangle over the whole block
  // and returns all layers. With resume 0 the fresh start applies, with 1 the stored state is
  // meant to carry on.
  std::vector<float> draw(unsigned type, const std::vector<float>& state, int resume) {
    auto text = build_phase_program(main_text("bilinear", true), type);
    EXPECT_TRUE(text.ok()) << text.error();
    auto program = compile_program(kFullscreenVertexShader, text.ok() ? *text : "");
    EXPECT_TRUE(program.ok()) << program.error();
    // Without a program nothing can be drawn, so the result is empty; check the size before
    // reading texels from it.
    if (!program.ok()) return {};
    glBindTexture(GL_TEXTURE_2D_ARRAY, state_);
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA32F, kSide, kSide, kLayers, 0, GL_RGBA, GL_FLOAT, state.data());
    glUseProgram(*program);
    assign_sampler_units(*program, {{"pg_page_table", 31}});
    glActiveTexture(GL_TEXTURE31);
    glBindTexture(GL_TEXTURE_2D, pages_);
    glActiveTexture(GL_TEXTURE0);
    glUniform1i(glGetUniformLocation(*program, "pg_resume"), resume);
    glUniform2i(glGetUniformLocation(*program, "pg_source_size"), 512, 512);
    glBindImageTexture(0, state_, 0, GL_TRUE, 0, GL_READ_WRITE, GL_RGBA32F);
    // Phase draws use storage binding 2, where the compute form in ComputeSkips uses 1.
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, batch_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glViewport(0, 0, kSide, kSide);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    // The fragment program writes the state through an image, so the readback needs this barrier
    // to see it.
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    std::vector<float> out(state.size());
    glBindTexture(GL_TEXTURE_2D_ARRAY, state_);
    glGetTexImage(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA, GL_FLOAT, out.data());
    glDeleteProgram(*program);
    return out;
  }

  GLuint state_ = 0, target_ = 0, pages_ = 0, batch_ = 0, fbo_ = 0;
};

TEST_F(PhaseDraws, FreshProgramStartsNewSamplesAndLeavesResumedOnesAlone) {
  // A pixel that ran would have its feedback record rewritten to (-1, 2, 0, 0).
  const std::vector<float> state = initial(4.0f, 1.0f);
  const std::vector<float> resumed = draw(0, state, 1);
  EXPECT_EQ(std::memcmp(resumed.data(), state.data(), 4 * state.size()), 0);
  const std::vector<float> fresh = draw(0, state, 0);
  ASSERT_EQ(fresh.size(), state.size());
  for (int p = 0; p < kSide * kSide; ++p) {
    // A fresh pixel ends up resumable (2) and its phase goes from the stored 4 back to 1, so the
    // stored phase was not used.
    EXPECT_EQ(texel(fresh, 5, p)[1], 2.0f) << "pixel " << p;
    EXPECT_EQ(texel(fresh, 7, p)[3], 1.0f) << "pixel " << p << " starts in RS_WORLD";
  }
}

TEST_F(PhaseDraws, PhaseProgramLeavesPixelsOfAnotherPhaseUnchanged) {
  // SURFACE over RS_SCATTER pixels, SCATTER over RS_SURFACE pixels.
  for (const auto& [type, phase] : {std::pair<unsigned, float>{2, 4.0f}, std::pair<unsigned, float>{4, 2.0f}}) {
    const std::vector<float> state = initial(phase);
    const std::vector<float> out = draw(type, state, 0);
    EXPECT_EQ(std::memcmp(out.data(), state.data(), 4 * state.size()), 0) << "type " << type;
  }
}

// Replay passes over a 16 x 16 block of a flat geographic source (height 5, its one page resident),
// viewed straight down. Memo layers hold what earlier passes found: 0 the primary hit, 1 its shadow
// query, 2 the bounce ray's hit, where the path ends. A walk budget of 0 makes any executed walk
// yield at once.
class ReplayGpu : public FormsGl {
 protected:
  // Seven state layers need two draws with four targets each; the three memo layers answer queries
  // 0, 1 and 2.
  static constexpr int kSide = 16, kLayers = 7, kMemoLayers = 3;

  void SetUp() override {
    FormsGl::SetUp();
    auto text = build_paged_shader(main_text("bilinear", true), false);
    ASSERT_TRUE(text.ok()) << text.error();
    auto program = compile_program(kFullscreenVertexShader, *text);
    ASSERT_TRUE(program.ok()) << program.error();
    program_ = *program;
    glUseProgram(program_);
    GLint count = 0;
    glGetProgramiv(program_, GL_ACTIVE_UNIFORMS, &count);
    // Units start at 1, which leaves unit 0 free for creating and attaching textures without
    // disturbing a sampler's binding.
    for (GLint i = 0, unit = 1; i < count; ++i) {
      char name[256];
      GLint size = 0;
      GLenum type = 0;
      glGetActiveUniform(program_, static_cast<GLuint>(i), sizeof name, nullptr, &size, &type, name);
      if (type == GL_SAMPLER_2D || type == GL_SAMPLER_2D_ARRAY) {
        // texture() looks units up by sampler name in this map, so it must be filled before the
        // first upload below.
        units_[name] = unit;
        glUniform1i(loc(name), unit++);
      }
    }
    glGenTextures(static_cast<GLsizei>(std::size(textures_)), textures_);
    // The flat page serves all five levels (640, 320, 160, 80 and 40 wide), since smaller levels
    // just read fewer of the same values.
    std::vector<float> page(640 * 640, 5.0f);
    texture("pg_low_height", GL_TEXTURE_2D_ARRAY, textures_[0]);
    // This has to follow texture(), which sets a filter without mipmaps. The level limit of 4
    // matches the five uploaded levels and keeps the texture complete.
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, 4);
    for (int level = 0, side = 640; level < 5; ++level, side /= 2) {
      glTexImage3D(GL_TEXTURE_2D_ARRAY, level, GL_R32F, side, side, 1, 0, GL_RED, GL_FLOAT, page.data());
    }
    // The page table stores the slot number plus one, so 1 means slot 0 and 0 stays free for an
    // absent page.
    const float five = 5.0f, slot_plus_one = 1.0f;
    texture("pg_coarse_height", GL_TEXTURE_2D, textures_[1]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, 1, 1, 0, GL_RED, GL_FLOAT, &five);
    texture("pg_page_table", GL_TEXTURE_2D, textures_[2]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, 1, 1, 0, GL_RED, GL_FLOAT, &slot_plus_one);
    texture("pg_state_tex", GL_TEXTURE_2D_ARRAY, textures_[3]);
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA32F, kSide, kSide, kLayers, 0, GL_RGBA, GL_FLOAT, nullptr);
    glActiveTexture(GL_TEXTURE0);

    glGenFramebuffers(1, &fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    for (int k = 0; k < 4; ++k) {
      // Textures 6 to 9 are the colour targets. They are bound on unit 0, which no sampler uses.
      glBindTexture(GL_TEXTURE_2D, textures_[6 + k]);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, kSide, kSide, 0, GL_RGBA, GL_FLOAT, nullptr);
      glFramebufferTexture2D(GL_FRAMEBUFFER, kBuffers[k], GL_TEXTURE_2D, textures_[6 + k], 0);
    }
    glDrawBuffers(4, kBuffers);
    glViewport(0, 0, kSide, kSide);
    // Core profiles refuse to draw without a vertex array bound, even when the vertices come from
    // the shader alone.
    glGenVertexArrays(1, &vao_);
    glBindVertexArray(vao_);

    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    glUniformMatrix3fv(loc("view_rot"), 1, GL_FALSE, identity);
    glUniformMatrix3fv(loc("sun_rot"), 1, GL_FALSE, identity);
    glUniform3f(loc("view_origin"), 9, 9, 100);
    glUniform1f(loc("view_fov"), 1);
    glUniform2f(loc("geo_pixel_step"), 8, 8);
    glUniform2f(loc("aspect"), 1, 1);
    glUniform1f(loc("sun_cmax"), 0.99f);
    glUniform3f(loc("sun_I"), 1, 1, 1);
    // The two corners of the box, low then high: its top is at height 6 and the view origin is
    // above it at 100.
    const float box[6] = {0, 0, 0, 18, 18, 6};
    glUniform3fv(loc("vol_bound"), 2, box);
    glUniform4f(loc("mipmap_size"), 18, 18, 1, 0);
    glUniform2f(loc("mipmap_lod"), 0, 5);
    glUniform2f(loc("mipmap_tex_inv_size"), 1.0f / 32, 1.0f / 32);
    glUniform2f(loc("geo_source_size"), kSide, kSide);
    glUniform2i(loc("pg_source_size"), kSide, kSide);
    glUniform1i(loc("max_num_diffuse"), 1);  // one bounce: primary hit, shadow, bounce ray
    glUniform4f(loc("K_diffuse"), 0.5f, 0.5f, 0.5f, 1);
    glUniform2f(loc("light_mask_sun"), 1, 1);
    glUniform4f(loc("surf_mask_diffuse"), 1, 1, 0, 0);
  }
  void TearDown() override {
    glDeleteProgram(program_);
    glDeleteTextures(static_cast<GLsizei>(std::size(textures_)), textures_);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo_);
    glDeleteVertexArrays(1, &vao_);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }
  GLint loc(const char* name) { return glGetUniformLocation(program_, name); }
  // Leaves the sampler's unit active with the texture bound, so the glTexImage call that follows
  // fills this texture. The name must be an active sampler of the program; a sampler dropped by
  // the linker fails the assertion.
  void texture(const char* sampler, GLenum target, GLuint name) {
    ASSERT_TRUE(units_.count(sampler)) << sampler;
    glActiveTexture(GL_TEXTURE0 + units_[sampler]);
    glBindTexture(target, name);
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  }
  // Every pixel's memo layers: the primary hit 2 below the box top, a shadow query with attenuation
  // `shadow`, and the bounce ray's hit.
  void memo(float shadow) {
    // Both arrays start at zero, so what is not set below, such as layer 1 of the first memo, is
    // 0.
    std::vector<float> a(static_cast<std::size_t>(kSide) * kSide * kMemoLayers * 4, 0.0f);
    std::vector<float> b(a.size(), 0.0f);
    for (int p = 0; p < kSide * kSide; ++p) {
      float* a0 = &a[static_cast<std::size_t>(p) * 4];
      a0[0] = 2.0f, a0[3] = 1.0f;  // distance 2, normal up
      float* b0 = &b[static_cast<std::size_t>(p) * 4];
      b0[1] = 1.0f, b0[2] = 1.0f, b0[3] = 1.0f;  // (ID_AIR, ID_MAP, 1, 1)
      float* b1 = &b[(static_cast<std::size_t>(kSide) * kSide + p) * 4];
      // Layer 1 is the shadow query, and only its attenuation varies between calls: 1 lets the sun
      // through, 0 blocks it.
      b1[2] = shadow, b1[3] = 1.0f;
      float* a2 = &a[(static_cast<std::size_t>(2) * kSide * kSide + p) * 4];
      a2[0] = 0.5f, a2[3] = 1.0f;
      float* b2 = &b[(static_cast<std::size_t>(2) * kSide * kSide + p) * 4];
      b2[1] = 1.0f, b2[2] = 1.0f, b2[3] = 1.0f;
    }
    texture("pg_memo_a", GL_TEXTURE_2D_ARRAY, textures_[4]);
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA32F, kSide, kSide, kMemoLayers, 0, GL_RGBA, GL_FLOAT, a.data());
    texture("pg_memo_b", GL_TEXTURE_2D_ARRAY, textures_[5]);
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA32F, kSide, kSide, kMemoLayers, 0, GL_RGBA, GL_FLOAT, b.data());
    // Unit 0 is made active again so later texture calls do not replace a memo binding.
    glActiveTexture(GL_TEXTURE0);
  }
  // One fresh pass, drawn once per bank; returns the seven layers of pixel (8, 8).
  std::vector<std::array<float, 4>> pass(int query_index, int primary_cached) {
    // The uniforms are set anew on each call, so passes within one test do not inherit the query
    // index or the cache flag.
    glUniform1i(loc("pg_resume"), 0);
    glUniform1i(loc("pg_reset_query"), 1);
    glUniform1i(loc("pg_iteration_budget"), 0);
    glUniform1i(loc("pg_query_index"), query_index);
    glUniform1i(loc("pg_primary_cached"), primary_cached);
    std::vector<std::array<float, 4>> layers(kLayers);
    // Bank 0 returns layers 0 to 3 and bank 1 layers 4 to 6; the bound on bank * 4 + k skips the
    // unused eighth output.
    for (int bank = 0; bank < 2; ++bank) {
      glUniform1i(loc("pg_bank"), bank);
      glDrawArrays(GL_TRIANGLES, 0, 3);
      for (int k = 0; k < 4 && bank * 4 + k < kLayers; ++k) {
        glReadBuffer(kBuffers[k]);
        glReadPixels(8, 8, 1, 1, GL_RGBA, GL_FLOAT, layers[static_cast<std::size_t>(bank * 4 + k)].data());
      }
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    return layers;
  }

  static constexpr GLenum kBuffers[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2,
                                         GL_COLOR_ATTACHMENT3};
  GLuint program_ = 0, fbo_ = 0, vao_ = 0;
  // Slots 0 to 3 are the height page, coarse height, page table and state, 4 and 5 the memos, 6 to
  // 9 the colour targets.
  GLuint textures_[10] = {};
  std::map<std::string, int> units_;
};

TEST_F(ReplayGpu, CachedPrimaryHitCompletesTheQueryAndTheNextQueryStopsThePass) {
  memo(1.0f);
  const auto layers = pass(0, 1);
  // With a walk budget of 0 a walk would have yielded with status 2, so status 3 shows that the
  // memo answered.
  EXPECT_EQ(layers[5][1], 3.0f) << "query complete, no walk";
  // Layers 3 and 4 must equal the values memo() stored for the primary hit, passed through
  // unchanged.
  EXPECT_EQ(layers[3], (std::array<float, 4>{2, 0, 0, 1}));
  EXPECT_EQ(layers[4], (std::array<float, 4>{0, 1, 1, 1}));
}

TEST_F(ReplayGpu, CurrentQueryWalksAfterTheMemoisedOnes) {
  memo(1.0f);
  // Query 1 is the shadow ray of the first hit: its walk yields as a visibility walk.
  const auto shadow = pass(1, 0);
  // Status 2 means that the walk can be resumed, -1 that no page is awaited, and the 1 after them
  // marks a visibility walk. The primary ray below gives 0 there.
  EXPECT_EQ(shadow[5], (std::array<float, 4>{-1, 2, 1, 0}));
  EXPECT_EQ(shadow[2][3], 1.0f) << "the cursor is stored";
  // Without the memo the primary ray itself walks.
  const auto primary = pass(0, 0);
  EXPECT_EQ(primary[5], (std::array<float, 4>{-1, 2, 0, 0}));
}

TEST_F(ReplayGpu, ShadowAnsweredFromMemoUsesItsAttenuation) {
  memo(1.0f);
  // The memo holds queries 0 to 2, so index 3 lies past the end and none of them has to be walked.
  const auto lit = pass(3, 0);
  // Replaces the memo textures with a blocked shadow and leaves all else equal, so a difference in
  // layer 6 comes from the attenuation.
  memo(0.0f);
  const auto shadowed = pass(3, 0);
  ASSERT_EQ(lit[5][1], 4.0f) << "every query answered from memo: no walk, the sample completes";
  ASSERT_EQ(shadowed[5][1], 4.0f);
  EXPECT_GT(lit[6][0], shadowed[6][0]) << "the sun term needs an unshadowed memo";
  EXPECT_EQ(lit[6][3], 1.0f);
}

}  // namespace
}  // namespace brelmanto
