// The bicubic root-solver profile: its counter block run on the GPU (buckets, groups, the 64-bit
// carry of the flush) and the report objects built from the counters.
#include "integrator/bicubic_profile.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

using nlohmann::json;

TEST(BicubicProfileBuckets, SplitCountsFallInTheirBins) {
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {{0, 0},  {1, 1},  {2, 2},   {3, 2},   {4, 3},  {7, 3},
                                                           {8, 4},  {15, 4}, {16, 5},  {23, 5},  {24, 6}, {25, 7},
                                                           {31, 7}, {32, 8}, {127, 9}, {255, 10}, {256, 11}, {300, 11}};
  for (const auto& [splits, bin] : cases) EXPECT_EQ(bicubic_profile_split_bucket(splits), bin) << splits;
}

TEST(BicubicProfileReport, GroupObjectFractionsHistogramAndAccounting) {
  BicubicProfileCounters c{};
  // World: 10 tasks, 6 solver calls (3 monotone, 2 isolator, 1 precheck negative), 4 shadow-style
  // shortcuts; a consistent histogram of 10 tasks.
  const std::uint64_t world[24] = {10, 6, 2, 3, 1, 1, 2, 2, 1, 40, 24, 5,
                                   5, 1, 1, 0, 0, 0, 2, 1, 0, 0, 0, 0};
  for (int i = 0; i < 24; ++i) c[16 + static_cast<std::size_t>(i)] = world[i];
  const json w = write_bicubic_profile_report(c, kBicubicProfileWorldBase);
  EXPECT_EQ(w["metrics"]["polynomial_tasks"], 10);
  EXPECT_EQ(w["metrics"]["maximum_logical_splits"], 24);
  EXPECT_EQ(w["metrics"]["reconstruction_splits"], 5);
  EXPECT_EQ(w["isolator_fraction_of_solver_calls"].get<double>(), 2.0 / 6.0);
  EXPECT_EQ(w["top_monotone_fraction_of_solver_calls"].get<double>(), 0.5);
  EXPECT_EQ(w["root_v2_fraction_of_solver_calls"].get<double>(), 1.0 / 6.0);
  EXPECT_EQ(w["top_negative_fraction_of_polynomial_tasks"].get<double>(), (1.0 + 1.0 + 2.0) / 10.0);
  EXPECT_EQ(w["accounting_valid"], true);
  ASSERT_EQ(w["logical_split_histogram"].size(), 12u);
  EXPECT_EQ(w["logical_split_histogram"][6], (json{{"max_inclusive", 24}, {"min", 24}, {"tasks", 2}}));
  EXPECT_EQ(w["logical_split_histogram"][7], (json{{"max_inclusive", 31}, {"min", 25}, {"tasks", 1}}));
  EXPECT_EQ(w["logical_split_histogram"][11], (json{{"max_inclusive", nullptr}, {"min", 256}, {"tasks", 0}}));
  // Members in byte order of their names.
  std::string previous;
  for (const auto& item : w.items()) {
    EXPECT_LT(previous, item.key());
    previous = item.key();
  }

  // Shadow group without solver calls: null solver fractions; one fast-path task in bin 0.
  c[40] = 1;
  c[40 + 6] = 1;
  c[52] = 1;
  const json s = write_bicubic_profile_report(c, kBicubicProfileShadowBase);
  EXPECT_TRUE(s["isolator_fraction_of_solver_calls"].is_null());
  EXPECT_TRUE(s["top_monotone_fraction_of_solver_calls"].is_null());
  EXPECT_TRUE(s["root_v2_fraction_of_solver_calls"].is_null());
  EXPECT_EQ(s["top_negative_fraction_of_polynomial_tasks"].get<double>(), 0.0);
  EXPECT_EQ(s["accounting_valid"], true);

  // Each broken equation of the accounting is caught.
  const std::pair<std::size_t, std::uint64_t> breaks[] = {{16, 11}, {17, 7}, {21, 3}, {24, 3}, {28, 6}};
  for (const auto& [index, value] : breaks) {
    BicubicProfileCounters broken = c;
    broken[index] = value;
    EXPECT_EQ(write_bicubic_profile_report(broken, kBicubicProfileWorldBase)["accounting_valid"], false) << index;
  }
  // An empty group is consistent, with nulls for every fraction.
  const json empty = write_bicubic_profile_report(BicubicProfileCounters{}, kBicubicProfileWorldBase);
  EXPECT_EQ(empty["accounting_valid"], true);
  EXPECT_TRUE(empty["top_negative_fraction_of_polynomial_tasks"].is_null());
}

TEST(BicubicProfileReport, ObjectNamesTheLegacyCountersAndDecodesCarryWords) {
  std::array<std::uint32_t, 128> words{};
  words[2 * 14] = 0x00000005;  // integrator invocations: low word
  words[2 * 14 + 1] = 2;       // carry word
  words[2 * 2] = 9;
  const BicubicProfileCounters c = decode_bicubic_profile(words);
  EXPECT_EQ(c[14], (std::uint64_t{2} << 32) + 5);
  const json o = bicubic_profile_object(c);
  EXPECT_EQ(o["enabled"], true);
  EXPECT_EQ(o["diagnostic_only"], true);
  EXPECT_EQ(o["readback_bytes"], 512);
  ASSERT_EQ(o["counters"].size(), 16u);
  EXPECT_EQ(o["counters"]["integrator_invocations"], (std::uint64_t{2} << 32) + 5);
  EXPECT_EQ(o["counters"]["patches"], 9);
  EXPECT_EQ(o["root_difficulty"]["schema_version"], 1);
  EXPECT_TRUE(o["root_difficulty"]["world"].is_object());
  EXPECT_TRUE(o["root_difficulty"]["shadow"].is_object());
}

TEST(BicubicProfileSwitch, OnlyTheExactWordOn) {
  for (const auto& [value, on] : {std::pair{"on", true}, {"ON", false}, {"on ", false}, {"", false}}) {
    setenv("BRELMANTO_BICUBIC_PROFILE", value, 1);
    EXPECT_EQ(bicubic_profile_enabled(), on) << value;
  }
  unsetenv("BRELMANTO_BICUBIC_PROFILE");
  EXPECT_FALSE(bicubic_profile_enabled());
}

// A compute program that drives the counter block as the surface code does: per invocation one
// world task with a root search of 24, 25 or 300 splits (the top loop adding 2 of them), one shadow
// fast-path task, then the flush.
constexpr const char* kDriver = R"(
layout(local_size_x=64) in;
void main(){
  uint id=gl_GlobalInvocationID.x;
  bc_profile_task(false);
  uint before=bc_profile_root_begin(false);
  uint splits=id%3u==0u?24u:(id%3u==1u?25u:300u);
  bc_profile_local[15]+=splits-2u;
  bc_profile_top_splits+=2u;
  bc_profile_replay_splits+=1u;
  bc_profile_root_note(3);
  bc_profile_root_end(before);
  bc_profile_task(true);
  bc_profile_shadow_fast(6);
  bc_profile_local[7]=max(bc_profile_local[7],id);
  bc_profile_flush();
}
)";

TEST(BicubicProfileGpu, FlushAddsWithCarryAndKeepsMaxima) {
  ASSERT_EQ(testing::ensure_gl_context(), "");
  GlRenderer gl;
  auto buffer = allocate_bicubic_profile_buffer(gl);
  ASSERT_TRUE(buffer.ok()) << buffer.error();
  GLint bound = 0;
  glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, kBicubicProfileBinding, &bound);
  EXPECT_EQ(static_cast<std::uint32_t>(bound), *buffer);

  // The low word of the world task counter sits just below the wrap: the flushes carry once.
  std::array<std::uint32_t, 128> preset{};
  preset[2 * 16] = 0xffffffffu - 10;
  preset[2 * 16 + 1] = 4;
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, *buffer);
  glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, 512, preset.data());

  const std::string text = "#version 430 core\n" + bicubic_profile_glsl_block() + kDriver;
  const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
  const char* src = text.c_str();
  glShaderSource(shader, 1, &src, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  ASSERT_EQ(ok, 1) << text;
  const GLuint program = glCreateProgram();
  glAttachShader(program, shader);
  glLinkProgram(program);
  glDeleteShader(shader);
  glUseProgram(program);
  constexpr std::uint32_t kInvocations = 192;
  glDispatchCompute(kInvocations / 64, 1, 1);
  glUseProgram(0);
  glDeleteProgram(program);

  std::array<std::uint32_t, 128> words{};
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, *buffer);
  glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, 512, words.data());
  const BicubicProfileCounters c = decode_bicubic_profile(words);

  EXPECT_EQ(c[16], (std::uint64_t{4} << 32) + 0xffffffffu - 10 + kInvocations);  // carried into word 33
  EXPECT_EQ(words[2 * 16 + 1], 5u);
  EXPECT_EQ(c[14], kInvocations);  // one flush per invocation
  EXPECT_EQ(c[7], kInvocations - 1);  // a maximum, not a sum
  EXPECT_EQ(c[16 + 1], kInvocations);
  EXPECT_EQ(c[16 + 3], kInvocations);
  EXPECT_EQ(c[16 + 9], (24 + 25 + 300) * (kInvocations / 3));
  EXPECT_EQ(c[16 + 10], 300u);  // maximum splits
  EXPECT_EQ(c[16 + 11], kInvocations);
  EXPECT_EQ(c[28 + 6], kInvocations / 3);   // 24 splits
  EXPECT_EQ(c[28 + 7], kInvocations / 3);   // 25
  EXPECT_EQ(c[28 + 11], kInvocations / 3);  // 300
  EXPECT_EQ(c[40], kInvocations);
  EXPECT_EQ(c[40 + 6], kInvocations);
  EXPECT_EQ(c[52], kInvocations);  // shadow bin 0

  const json shadow = bicubic_profile_object(c)["root_difficulty"]["shadow"];
  EXPECT_EQ(shadow["metrics"]["shadow_endpoint_tasks"], kInvocations);
  EXPECT_EQ(shadow["logical_split_histogram"][0]["tasks"], kInvocations);

  drop_bicubic_profile_buffer(*buffer);
  glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, kBicubicProfileBinding, &bound);
  EXPECT_EQ(bound, 0);
  EXPECT_FALSE(glIsBuffer(*buffer));
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
}  // namespace brelmanto
