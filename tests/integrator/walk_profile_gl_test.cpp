// The walk profile's GLSL helpers on the GPU: the pixel hash agrees with the CPU's, 64-bit counters
// carry, and the capture slots go to exactly the first 2048 invocations.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "integrator/walk_profile.h"
#include "integrator/raystate_shader.h"
#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

class WalkProfileGl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::ensure_gl_context(), "");
    ImageDiagnosticBlocks blocks;
    add_walk_profile_blocks(blocks);
    // Stand-ins for what the integrator program gives the blocks: the pixel (a 64-wide grid over the
    // invocations) and the ray state.
    const std::string text =
        "#version 430\nlayout(local_size_x=64) in;\n"
        "vec4 pg_s[7];\n"
        "vec2 output_pixel(){uint i=gl_GlobalInvocationID.x;return vec2(float(i%64u)+0.5,float(i/64u)+0.5);}\n" +
        blocks.walk_profile + blocks.walk_clock + blocks.walk_capture +
        "uniform int t_mode;\n"
        "layout(std430,binding=1) buffer TestOut { uint t_out[]; };\n"
        "void main(){\n"
        "  uint i=gl_GlobalInvocationID.x;\n"
        "  if(t_mode==0){t_out[i]=wp_pixel_hash();t_out[4096u+i]=(wp_sampled()?1u:0u)+(wpc_sampled()?2u:0u);}\n"
        "  else if(t_mode==1){if(i==0u){wp_add64(0u,0x20u);wpc_add64(2u,uvec2(0x20u,5u));"
        "uvec2 d=wpc_delta(uvec2(5u,3u),uvec2(10u,1u));t_out[0]=d.x;t_out[1]=d.y;}}\n"
        "  else if(i<3000u){pg_s[2]=vec4(0.);int r=wpcap_begin(vec3(float(i)),vec3(1.),vec2(0.,1.),false);"
        "wpcap_end(r,true,1.,vec3(0.),vec2(0.),1.,i,0u);}\n"
        "}\n";
    auto program = compile_raystate_compute(text);
    ASSERT_TRUE(program.ok()) << program.error();
    program_ = *program;
    glGenBuffers(2, buffers_);
  }
  void TearDown() override {
    glDeleteProgram(program_);
    glDeleteBuffers(2, buffers_);
  }

  // Runs `groups` x 64 invocations in `mode` over the profile words given; returns {profile, out}.
  std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> run(int mode, GLuint groups,
                                                                        std::vector<std::uint32_t> words) {
    std::vector<std::uint32_t> out(8192, 0);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers_[0]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(4 * words.size()), words.data(), GL_DYNAMIC_READ);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 7, buffers_[0]);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers_[1]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(4 * out.size()), out.data(), GL_DYNAMIC_READ);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffers_[1]);
    glUseProgram(program_);
    glUniform1i(glGetUniformLocation(program_, "t_mode"), mode);
    glDispatchCompute(groups, 1, 1);
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers_[0]);
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(4 * words.size()), words.data());
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers_[1]);
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(4 * out.size()), out.data());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    return {words, out};
  }

  GLuint program_ = 0;
  GLuint buffers_[2] = {};
};

TEST_F(WalkProfileGl, HashMatchesTheCpuAndSelectsNestedSubsets) {
  const auto [words, out] = run(0, 64, std::vector<std::uint32_t>(40, 0));
  for (std::uint32_t i = 0; i < 4096; ++i) {
    const std::uint32_t h = pixel_selection_hash(i % 64, i / 64);
    ASSERT_EQ(out[i], h) << "pixel " << i % 64 << "," << i / 64;
    ASSERT_EQ(out[4096 + i], ((h & 255u) == 0 ? 1u : 0u) + ((h & 4095u) == 0 ? 2u : 0u)) << i;
  }
  EXPECT_EQ(out[4096], 3u);  // pixel (0, 0): profile and clock
}

TEST_F(WalkProfileGl, CountersCarryIntoTheirSecondWord) {
  std::vector<std::uint32_t> words(40, 0);
  words[0] = 0xfffffff0u;
  words[2] = 0xfffffff0u;
  const auto [after, out] = run(1, 1, words);
  EXPECT_EQ(after[0], 0x10u);
  EXPECT_EQ(after[1], 1u);
  EXPECT_EQ(after[2], 0x10u);  // clock ticks: low word wraps, high word gains 5 and the carry
  EXPECT_EQ(after[3], 6u);
  EXPECT_EQ(out[0], 0xfffffffbu);  // 64-bit clock difference across a low-word wrap
  EXPECT_EQ(out[1], 1u);
}

TEST_F(WalkProfileGl, CaptureTakesTheFirst2048Invocations) {
  const auto [words, out] = run(2, 47, std::vector<std::uint32_t>(kWalkCaptureWords, 0));
  EXPECT_EQ(words[kWalkCaptureCountWord], 2048u);
  EXPECT_EQ(words[kWalkCaptureAttemptWord], 3000u);
  EXPECT_EQ(words[kWalkCaptureOverflowWord], 952u);
  std::set<std::uint32_t> owners;
  for (std::uint32_t r = 0; r < 2048; ++r) {
    const std::size_t base = kWalkCaptureRecordWord + std::size_t{r} * kWalkCaptureRecordWords;
    EXPECT_EQ(words[base + 10], 1u);  // completed
    owners.insert(words[base + 19]);  // the invocation's index
  }
  EXPECT_EQ(owners.size(), 2048u);  // no slot shared
  const nlohmann::json report = write_walk_profile_report(words);
  EXPECT_EQ(report["valid"], true);
  EXPECT_EQ(report["records"].size(), 2048u);
  EXPECT_EQ(report["overflow"], 952);
}

}  // namespace
}  // namespace brelmanto
