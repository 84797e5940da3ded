// The visibility classifier run on the GPU against a hand-made bound pyramid: clear, occluded and
// unknown verdicts, and the node count it reports.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "integrator/visibility_probe.h"
#include "integrator/raystate_shader.h"
#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

struct Verdict {
  std::uint32_t cls = 99, nodes = 99;
};

class VisibilityClassifier : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::ensure_gl_context(), "");
    ImageDiagnosticBlocks blocks;
    add_visibility_probe_blocks(blocks);
    const std::string text =
        "#version 430\nlayout(local_size_x=1) in;\n" + blocks.visibility_classifier +
        "\nuniform vec3 t_o;\nuniform vec3 t_dir;\nuniform vec2 t_interval;\n"
        "layout(std430,binding=0) buffer TestOut { uint t_out[]; };\n"
        "void main(){uint nodes;int c=vp_classify(t_o,t_dir,t_interval,nodes);t_out[0]=uint(c);t_out[1]=nodes;}\n";
    auto program = compile_raystate_compute(text);
    ASSERT_TRUE(program.ok()) << program.error();
    program_ = *program;

    // Levels 5 (2 x 2) and 6 (1 x 1) over a 60 x 60 source: heights 10..20 everywhere.
    const std::vector<VisibilityLevel> levels = {
        {std::vector<std::pair<float, float>>(4, {10.0f, 20.0f}), 5, 2},
        {std::vector<std::pair<float, float>>(1, {10.0f, 20.0f}), 6, 1}};
    glGenTextures(1, &texture_);
    ASSERT_TRUE(upload_visibility_coarse(texture_, levels).ok());
    glGenBuffers(1, &buffer_);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer_);
    glBufferData(GL_SHADER_STORAGE_BUFFER, 8, nullptr, GL_DYNAMIC_READ);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer_);
  }
  void TearDown() override {
    glDeleteProgram(program_);
    glDeleteTextures(1, &texture_);
    glDeleteBuffers(1, &buffer_);
  }

  Verdict classify(std::array<float, 3> o, std::array<float, 3> dir, std::array<float, 2> interval,
                   GLuint budget = 512) {
    glUseProgram(program_);
    glActiveTexture(GL_TEXTURE0 + 12);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glUniform1i(glGetUniformLocation(program_, "vp_bounds"), 12);
    glUniform2i(glGetUniformLocation(program_, "vp_size"), 60, 60);
    glUniform1i(glGetUniformLocation(program_, "vp_top"), 6);
    glUniform1i(glGetUniformLocation(program_, "vp_padded"), 64);
    glUniform1i(glGetUniformLocation(program_, "vp_geo_offset"), 0);
    glUniform1ui(glGetUniformLocation(program_, "vp_budget"), budget);
    glUniform3f(glGetUniformLocation(program_, "vp_height"), 1.0f, 0.0f, 0.0f);
    glUniform3f(glGetUniformLocation(program_, "vp_volume_min"), 0.0f, 0.0f, 0.0f);
    glUniform3f(glGetUniformLocation(program_, "vp_volume_max"), 60.0f, 60.0f, 100.0f);
    glUniform3f(glGetUniformLocation(program_, "t_o"), o[0], o[1], o[2]);
    glUniform3f(glGetUniformLocation(program_, "t_dir"), dir[0], dir[1], dir[2]);
    glUniform2f(glGetUniformLocation(program_, "t_interval"), interval[0], interval[1]);
    glDispatchCompute(1, 1, 1);
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    std::uint32_t out[2] = {99, 99};
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer_);
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, sizeof out, out);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    return {out[0], out[1]};
  }

  GLuint program_ = 0, texture_ = 0, buffer_ = 0;
};

constexpr std::uint32_t kClear = 0, kOccluded = 1, kUnknown = 2;

TEST_F(VisibilityClassifier, VerdictsAndNodeCounts) {
  // A zero direction component is never judged.
  Verdict v = classify({1, 1, 50}, {0.7f, 0.7f, 0.0f}, {0, 50});
  EXPECT_EQ(v.cls, kUnknown);
  EXPECT_EQ(v.nodes, 0u);
  v = classify({1, 1, 50}, {0.0f, 0.7f, 0.1f}, {0, 50});
  EXPECT_EQ(v.cls, kUnknown);

  // Entirely above the top node's upper bound: clear after one node.
  v = classify({1, 1, 50}, {0.7f, 0.7f, 0.01f}, {0, 50});
  EXPECT_EQ(v.cls, kClear);
  EXPECT_EQ(v.nodes, 1u);

  // Entirely below the top node's lower bound: occluded at once.
  v = classify({1, 1, 5}, {0.7f, 0.7f, 0.01f}, {0, 50});
  EXPECT_EQ(v.cls, kOccluded);
  EXPECT_EQ(v.nodes, 1u);

  // Outside the volume: clear without visiting a node.
  v = classify({-5, -5, 50}, {-0.7f, -0.7f, 0.01f}, {0, 50});
  EXPECT_EQ(v.cls, kClear);
  EXPECT_EQ(v.nodes, 0u);

  // Descending through the bound range needs the children: one node of budget is not enough, and
  // the finest level cannot decide either.
  v = classify({1, 1, 50}, {0.6f, 0.6f, -0.5f}, {0, 70}, 1);
  EXPECT_EQ(v.cls, kUnknown);
  EXPECT_EQ(v.nodes, 1u);
  v = classify({1, 1, 50}, {0.6f, 0.6f, -0.5f}, {0, 70});
  EXPECT_EQ(v.cls, kUnknown);
  EXPECT_GT(v.nodes, 1u);

  // A negative far end stands for an unbounded ray.
  v = classify({1, 1, 50}, {0.7f, 0.7f, 0.01f}, {0, -1});
  EXPECT_EQ(v.cls, kClear);
  EXPECT_EQ(v.nodes, 1u);
}

}  // namespace
}  // namespace brelmanto
