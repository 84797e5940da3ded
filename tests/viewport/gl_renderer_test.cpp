/*
 * Checks what the renderer does to GL state: creating and releasing its objects, continuing its
 * random stream, reporting shader and buffer failures, logging compile stages and resizing its
 * targets. Leaks are found by counting live programs and shaders, so the tests delete the programs
 * they build or let the renderer do so. Shader errors are matched by prefix, since the rest is the
 * driver's log.
 */
#include "viewport/gl_renderer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "diagnostics/crash_stage.h"
#include "gl/gl_program.h"
#include "support/gl_test_context.h"
#include "support/renderer_fixture.h"

namespace brelmanto {
namespace {

using testing::make_probe_renderer;
using testing::ProbeState;

// GL shares one name space between programs and shaders; count what is alive among the low names.
int live_programs_and_shaders() {
  int n = 0;
  // Name 0 is never an object, so the scan starts at 1. Probing names also finds objects that a
  // failed call did not report.
  for (GLuint name = 1; name < 4000; ++name) n += glIsProgram(name) || glIsShader(name);
  return n;
}

TEST(GlRendererTest, VertexProgramIsTheFixedFullScreenTriangle) {
  EXPECT_EQ(kFullscreenVertexShader.size(), 213u);
}

TEST(GlRendererTest, BuildsEveryObjectAndReleasesThemAll) {
  auto state = std::make_shared<ProbeState>();
  auto r = make_probe_renderer(state);
  ASSERT_TRUE(r);
  EXPECT_NE(r->gl_renderer.find("llvmpipe"), std::string::npos);
  const GlPrograms& p = r->programs;
  for (GLuint name : {p.trace, p.display[0], p.display[1], p.export_display[0], p.export_display[1], p.albedo,
                      p.albedo_export, p.present, p.stretch}) {
    EXPECT_TRUE(glIsProgram(name)) << name;
  }
  const GlTextures& t = r->textures;
  // Names are copied out because the references p, t and f dangle once r.reset() destroys the
  // renderer, and the checks after it still need them.
  const GLuint textures[] = {t.accumulation, t.display, t.surface_info, t.stretched, t.stretch_sample,
                             t.stretch_table, t.height, t.contour_source, t.random, t.overlay, t.sky};
  const GlFramebuffers& f = r->framebuffers;
  const GLuint fbos[] = {f.accumulation, f.display, f.surface_info, f.stretched, f.stretch_sample};
  for (GLuint name : fbos) EXPECT_TRUE(glIsFramebuffer(name));
  // The height texture has no image until the first upload; every other one is in use.
  for (GLuint name : textures) EXPECT_TRUE(name == t.height ? name != 0 : glIsTexture(name)) << name;
  EXPECT_EQ(std::set<GLuint>(std::begin(textures), std::end(textures)).size(), 11u);
  EXPECT_TRUE(glIsVertexArray(r->vertex_array));

  r.reset();
  EXPECT_EQ(live_programs_and_shaders(), 0);
  for (GLuint name : textures) EXPECT_FALSE(glIsTexture(name));
  for (GLuint name : fbos) EXPECT_FALSE(glIsFramebuffer(name));
}

TEST(GlRendererTest, RandomTextureHoldsTheFirst65536OutputsAndSamplesContinueTheStream) {
  auto r = make_probe_renderer(std::make_shared<ProbeState>());
  ASSERT_TRUE(r);
  std::array<std::uint32_t, 4> stream = kRandomSeeds;
  // The published first output of the generator with these seeds.
  std::array<std::uint32_t, 4> check = kRandomSeeds;
  // A fixed value checks the generator itself; the texture comparison below computes its
  // expectation with the same generator and would miss a change in it.
  EXPECT_EQ(next_random_word(check), 3701687786u);

  std::vector<float> expected(65536);
  for (float& v : expected) v = next_random_float(stream);
  std::vector<float> got(65536);
  glBindTexture(GL_TEXTURE_2D, r->textures.random);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_FLOAT, got.data());
  EXPECT_EQ(got, expected);
  // The renderer's stream stands right after the 65536 draws, so the first sample does not start
  // by repeating the texture's values.
  EXPECT_EQ(r->rng, stream);

  // Per-sample draws: 6N + 5 values with jitter, 6N + 3 without.
  for (bool no_jitter : {false, true}) {
    for (std::uint32_t n : {16u, 101u}) {
      // The copy is used twice: once to peek at the first value to be drawn, then, reset, as the
      // starting point for counting draws.
      std::array<std::uint32_t, 4> before = r->rng;
      auto first_expected = next_random_float(before);
      before = r->rng;
      auto values = next_random_floats(*r, no_jitter, 36.0f, n);
      std::uint32_t drawn = 0;
      // Steps the old state forward until it meets the renderer's state; the steps are the draws
      // made. The cap ends the test if the states do not meet; the largest expected count is 6 *
      // 101 + 5 = 611.
      while (before != r->rng) {
        next_random_word(before);
        ++drawn;
        ASSERT_LE(drawn, 1000u);
      }
      // dices takes 4N of them and lobes 2N. Without jitter two draws are left out, not drawn and
      // dropped, so the first value goes to dices[0].
      EXPECT_EQ(drawn, 6 * n + (no_jitter ? 3 : 5));
      if (no_jitter) {
        EXPECT_EQ(values.pixel_jitter, (std::array<float, 2>{0.0f, 0.0f}));
        EXPECT_EQ(values.dices[0], first_expected);
      } else {
        // A value u in 0..1 becomes 2 * (u - 0.5) / 36: at most 1/36 either way, half of a pixel's
        // 2/36 in a -1..1 range over 36 rows.
        EXPECT_FLOAT_EQ(values.pixel_jitter[0], 2.0f * (first_expected - 0.5f) / 36.0f);
      }
      EXPECT_EQ(values.dices.size(), 4u * n);
      EXPECT_EQ(values.lobes.size(), 2u * n);
    }
  }
  EXPECT_TRUE(fill_random_floats(*r, 5, 5).empty());
}

TEST(GlRendererTest, CompileFailuresCarryTheLogAndLeaveNothingBehind) {
  ASSERT_EQ(testing::ensure_gl_context(), "");
  const int before = live_programs_and_shaders();

  auto broken = compile_program(kFullscreenVertexShader, "#version 330 compatibility\nvoid main(){ nonsense; }");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().rfind("GLSL 编译失败: ", 0), 0u) << broken.error();
  EXPECT_NE(broken.error().find("nonsense"), std::string::npos) << broken.error();
  // A failed build has to delete the shaders and the program it had created up to then.
  EXPECT_EQ(live_programs_and_shaders(), before);

  // Compiles, but the declared function is defined nowhere.
  auto unlinked = compile_program(kFullscreenVertexShader,
                                  "#version 330 compatibility\nvec4 undefined_colour();"
                                  "void main(){gl_FragColor=undefined_colour();}");
  ASSERT_FALSE(unlinked.ok());
  EXPECT_EQ(unlinked.error().rfind("GLSL 链接失败: ", 0), 0u) << unlinked.error();
  EXPECT_EQ(live_programs_and_shaders(), before);

  auto compute = compile_raystate_compute("#version 430\nlayout(local_size_x=1) in;void main(){ oops }");
  ASSERT_FALSE(compute.ok());
  EXPECT_EQ(compute.error().rfind("计算着色器编译失败: ", 0), 0u) << compute.error();
  EXPECT_EQ(live_programs_and_shaders(), before);

  auto compute_unlinked = compile_raystate_compute(
      "#version 430\nlayout(local_size_x=1) in;void undefined_step();void main(){undefined_step();}");
  ASSERT_FALSE(compute_unlinked.ok());
  EXPECT_EQ(compute_unlinked.error().rfind("计算着色器链接失败: ", 0), 0u) << compute_unlinked.error();
  EXPECT_EQ(live_programs_and_shaders(), before);

  auto good = compile_raystate_compute("#version 430\nlayout(local_size_x=1) in;void main(){}");
  ASSERT_TRUE(good.ok()) << good.error();
  GLint shaders = -1;
  glGetProgramiv(*good, GL_ATTACHED_SHADERS, &shaders);
  // The shader must be detached after linking: GL keeps a shader marked for deletion alive while
  // it is attached to a program.
  EXPECT_EQ(shaders, 0);
  glDeleteProgram(*good);
}

TEST(GlRendererTest, StorageBufferHasItsSizeOrNamesTheGlError) {
  ASSERT_EQ(testing::ensure_gl_context(), "");
  auto made = create_storage_buffer(96, GL_DYNAMIC_COPY, "活动队列分配失败: ");
  ASSERT_TRUE(made.ok()) << made.error();
  GLint bound = -1;
  // Creation leaves the binding point at 0, so the buffer is bound again below to ask for its
  // size.
  glGetIntegerv(GL_SHADER_STORAGE_BUFFER_BINDING, &bound);
  EXPECT_EQ(bound, 0);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, *made);
  GLint64 size = 0;
  glGetBufferParameteri64v(GL_SHADER_STORAGE_BUFFER, GL_BUFFER_SIZE, &size);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  EXPECT_EQ(size, 96);
  glDeleteBuffers(1, &*made);

  // A size GL cannot take (negative as GLsizeiptr) is GL_INVALID_VALUE.
  auto refused = create_storage_buffer(std::uint64_t{1} << 63, GL_DYNAMIC_COPY, "活动队列分配失败: ");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "活动队列分配失败: GL 0x501");
}

TEST(GlRendererTest, ConstructionFailsWithTheCompileMessage) {
  ASSERT_EQ(testing::ensure_gl_context(), "");
  const int before = live_programs_and_shaders();
  RendererHooks hooks = default_renderer_hooks();
  // Text that cannot compile makes creation fail, which must leave no program or shader behind,
  // whatever it had built by then.
  hooks.stretch_shader = []() -> Result<std::string> { return std::string("#version 330 compatibility\nbad"); };
  auto r = create_gl_renderer(hooks);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("GLSL 编译失败: ", 0), 0u);
  EXPECT_EQ(live_programs_and_shaders(), before);
}

TEST(GlRendererTest, CompileMarksCrashStagesInOrderWhileDiagnosing) {
  ASSERT_EQ(testing::ensure_gl_context(), "");
  const auto path = crash_stage_log_path();
  std::filesystem::remove(path);
  unsetenv("BRELMANTO_DIAGNOSTIC_MODE");
  // With the variable unset the call must not even create the file.
  crash_stage("ignored");
  EXPECT_FALSE(std::filesystem::exists(path));

  // Set to an empty value: its presence switches the log on, not its content.
  setenv("BRELMANTO_DIAGNOSTIC_MODE", "", 1);
  const std::string fragment = "#version 330 compatibility\n#define PRIM_BICUBIC\nvoid main(){gl_FragColor=vec4(1.0);}";
  auto program = compile_program(kFullscreenVertexShader, fragment);
  // Cleared before the next assertion, so a failure does not leave logging on for later tests.
  unsetenv("BRELMANTO_DIAGNOSTIC_MODE");
  ASSERT_TRUE(program.ok()) << program.error();
  glDeleteProgram(*program);

  std::ifstream in(path);
  std::vector<std::string> stages;
  for (std::string line; std::getline(in, line);) {
    auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos);
    // Milliseconds since 1970: a value in seconds would be a thousand times too small and fail.
    EXPECT_GT(std::stoll(line.substr(0, space)), 1700000000000LL);
    stages.push_back(line.substr(space + 1));
  }
  const std::string d = "bytes=" + std::to_string(fragment.size()) + " resident=false bicubic=true";
  // 35633 is GL_VERTEX_SHADER and 35632 GL_FRAGMENT_SHADER, so the vertex shader is compiled
  // first. Each line carries the fragment source's length, even those about the vertex shader.
  EXPECT_EQ(stages, (std::vector<std::string>{
                        "program_begin " + d, "compile_begin kind=35633 " + d, "compile_submitted kind=35633 " + d,
                        "compile_ok kind=35633 " + d, "compile_begin kind=35632 " + d,
                        "compile_submitted kind=35632 " + d, "compile_ok kind=35632 " + d, "link_begin " + d,
                        "link_submitted " + d, "link_status=1 " + d}));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove(path);
  // Times before 1970 clamp to 0 and do not wrap or turn negative.
  EXPECT_EQ(crash_stage_millis(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0);
}

TEST(GlRendererTest, TargetsFollowBitDepthStretchAndSurfacePass) {
  auto r = make_probe_renderer(std::make_shared<ProbeState>());
  ASSERT_TRUE(r);
  auto size_of = [](GLuint texture) {
    GLint w = 0, h = 0, format = 0;
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    return std::array<GLint, 3>{w, h, format};
  };
  const GlTextures& t = r->textures;
  EXPECT_EQ(size_of(t.accumulation), (std::array<GLint, 3>{64, 36, GL_RGBA32F}));
  EXPECT_EQ(size_of(t.display), (std::array<GLint, 3>{64, 36, GL_RGBA8}));
  // Without stretch or a surface pass these two targets are held at one pixel.
  EXPECT_EQ(size_of(t.stretched), (std::array<GLint, 3>{1, 1, GL_RGBA8}));
  EXPECT_EQ(size_of(t.surface_info), (std::array<GLint, 3>{1, 1, GL_RGBA32F}));
  EXPECT_EQ(size_of(t.stretch_table), (std::array<GLint, 3>{256, 1, GL_RGB8}));

  RenderParams p = r->params;
  p.outputBitDepth = 16;
  p.stretchType = "minmax";
  ASSERT_TRUE(update_params(*r, p).ok());
  EXPECT_EQ(size_of(t.display), (std::array<GLint, 3>{64, 36, GL_RGBA16}));
  EXPECT_EQ(size_of(t.stretched), (std::array<GLint, 3>{64, 36, GL_RGBA16}));
  EXPECT_EQ(size_of(t.stretch_sample), (std::array<GLint, 3>{256, 256, GL_RGBA16}));
  EXPECT_EQ(size_of(t.surface_info), (std::array<GLint, 3>{64, 36, GL_RGBA32F}));
  // At 16 bits the table needs 65536 entries, so it is laid out as 256 rows of 256: code 40000
  // sits in column 64 of row 156.
  EXPECT_EQ(size_of(t.stretch_table), (std::array<GLint, 3>{256, 256, GL_RGB16}));
  std::vector<std::uint16_t> table(65536 * 3);
  glBindTexture(GL_TEXTURE_2D, t.stretch_table);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_SHORT, table.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // Before a stretch is computed the table is the identity: entry i holds i.
  for (std::size_t i : {0u, 1u, 255u, 256u, 40000u, 65535u}) {
    EXPECT_EQ(table[3 * i], i);
    EXPECT_EQ(table[3 * i + 2], i);
  }

  p.stretchType = "none";
  ASSERT_TRUE(update_params(*r, p).ok());
  // The stretch target shrinks again but keeps 16 bits, since the output depth did not change.
  EXPECT_EQ(size_of(t.stretched), (std::array<GLint, 3>{1, 1, GL_RGBA16}));
  EXPECT_EQ(size_of(t.surface_info), (std::array<GLint, 3>{1, 1, GL_RGBA32F}));
}

}  // namespace
}  // namespace brelmanto
