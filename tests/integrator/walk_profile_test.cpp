// The walk profile and visibility probe on the CPU side: pixel selection, 64-bit counter carries,
// buffer sizes, and the report objects built from hand-filled readbacks.
#include "integrator/walk_profile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "integrator/visibility_probe.h"

namespace brelmanto {
namespace {

using nlohmann::json;

// Unsets the listed variables on construction and again on destruction, so a test starts from a
// known state and leaves none of them set for the next one. Earlier values are not put back. A
// variable passed to set() has to be in the list too, or it outlives the guard.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<const char*> names) : names_(std::move(names)) { clear(); }
  ~EnvGuard() { clear(); }
  void set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  void clear() {
    for (const char* n : names_) ::unsetenv(n);
  }
  std::vector<const char*> names_;
};

// A readback of `bytes` bytes with 64-bit counters set by index.
struct Readback {
  explicit Readback(std::size_t bytes) : data(bytes, 0) {}
  // Writes v low byte first whatever the host's byte order, so the low 32 bits fall in word 2 x
  // index and the high 32 bits in the word after it. Counter 20 thus starts at byte 160, which is
  // word 40. The index is not checked against the size of data.
  void counter(std::size_t index, std::uint64_t v) {
    for (int b = 0; b < 8; ++b) data[8 * index + b] = static_cast<std::uint8_t>(v >> (8 * b));
  }
  void word(std::size_t index, std::uint32_t v) { std::memcpy(&data[4 * index], &v, 4); }
  std::vector<std::uint8_t> data;
};

TEST(PixelSelection, OriginIsAlwaysSampledAndRatesFollowTheMasks) {
  // Both products are zero at the origin, and xors, shifts and multiplications keep zero at zero,
  // so pixel (0, 0) passes every mask.
  EXPECT_EQ(pixel_selection_hash(0, 0), 0u);
  // Independent evaluation of the mixing steps for one pixel.
  std::uint32_t h = 3u * 0x9e3779b9u + 5u * 0x85ebca6bu;
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  EXPECT_EQ(pixel_selection_hash(3, 5), h);
  // The coordinates have different multipliers; with equal ones, mirrored pixels would share a
  // hash and the selection would be symmetric about the diagonal.
  EXPECT_NE(pixel_selection_hash(3, 5), pixel_selection_hash(5, 3));

  // Over 2^20 pixels the ideal counts are 4096 for the 8-bit mask and 256 for the 12-bit mask. The
  // low 12 bits include the low 8, so a clock pixel must also be a profile pixel and the third
  // count has to stay at zero.
  std::uint64_t profile = 0, clock = 0, clock_outside_profile = 0;
  for (std::uint32_t y = 0; y < 1024; ++y) {
    for (std::uint32_t x = 0; x < 1024; ++x) {
      const std::uint32_t v = pixel_selection_hash(x, y);
      profile += (v & 255u) == 0;
      clock += (v & 4095u) == 0;
      clock_outside_profile += (v & 4095u) == 0 && (v & 255u) != 0;
    }
  }
  // 1 in 256 and 1 in 4096 of 2^20 pixels, within a generous band.
  EXPECT_GT(profile, 3500u);
  EXPECT_LT(profile, 4700u);
  EXPECT_GT(clock, 180u);
  EXPECT_LT(clock, 340u);
  EXPECT_EQ(clock_outside_profile, 0u);
}

// The first case gives 0xfffffff0 + 0x20 = 0x100000010, so 0x10 stays in the low word and 1 goes
// to the carry. Adding 0 to a full low word must not carry, and a sum of exactly 0xffffffff has
// not wrapped yet.
TEST(Counter64, CarryGoesToTheSecondWordOnlyOnWrap) {
  const struct {
    std::uint32_t low, carry, add, want_low, want_carry;
  } cases[] = {
      {0xfffffff0u, 0, 0x20, 0x10, 1},  {0xffffffffu, 0, 1, 0, 1},       {0xffffffffu, 7, 0, 0xffffffffu, 7},
      {5, 0, 7, 12, 0},                 {0x7fffffffu, 2, 0x80000000u, 0xffffffffu, 2},
      {0x80000000u, 0, 0x80000000u, 0, 1},
  };
  for (const auto& c : cases) {
    // The third word is a sentinel that shows a write past the pair.
    std::uint32_t words[3] = {c.low, c.carry, 99};
    add_counter64(words, 0, c.add);
    EXPECT_EQ(words[0], c.want_low) << c.low << "+" << c.add;
    EXPECT_EQ(words[1], c.want_carry) << c.low << "+" << c.add;
    EXPECT_EQ(words[2], 99u);
  }
}

TEST(WalkProfileSwitches, SizesAndGates) {
  // The base is 20 counters of 8 bytes, and integration work adds eleven more, or 88 bytes.
  EXPECT_EQ(walk_profile_buffer_size(false, false), 160u);
  EXPECT_EQ(walk_profile_buffer_size(false, true), 248u);
  // Capture adds 426016 bytes to the base 160: eight header words (32 bytes) and 2048 records of
  // 208 bytes.
  EXPECT_EQ(walk_profile_buffer_size(true, false), 426176u);
  EXPECT_EQ(walk_profile_buffer_size(true, true), 426264u);

  EnvGuard env({"BRELMANTO_WALK_PROFILE", "BRELMANTO_WALK_CAPTURE", "BRELMANTO_INTEGRATION_WORK"});
  env.set("BRELMANTO_WALK_CAPTURE", "on");
  env.set("BRELMANTO_INTEGRATION_WORK", "on");
  EXPECT_FALSE(walk_profile_enabled());
  EXPECT_FALSE(walk_capture_enabled());  // capture and work only count with the profile
  EXPECT_FALSE(integration_work_enabled());
  // The switch is compared exactly, so upper case does not turn it on.
  env.set("BRELMANTO_WALK_PROFILE", "ON");
  EXPECT_FALSE(walk_profile_enabled());
  env.set("BRELMANTO_WALK_PROFILE", "on");
  EXPECT_TRUE(walk_capture_enabled());
  EXPECT_TRUE(integration_work_enabled());
  // Without arguments the size follows the environment, where all three switches are now on.
  EXPECT_EQ(walk_profile_buffer_size(), 426264u);
}

TEST(WalkProfileReport, CountersAndClockGroups) {
  EXPECT_EQ(walk_profile_report_object(nullptr, {}), json({{"enabled", false}}));

  Readback r(160);
  // Counters 0 to 5 belong to the world walks and 6 to 11 to the shadow walks. Each value is 100
  // plus its index, so a field that reads the wrong counter shows which one it took.
  for (std::size_t k = 0; k < 12; ++k) r.counter(k, 100 + k);
  r.counter(0, 0x1'0000'0003ull);  // a world counter past 32 bits
  // From counter 12 on come pairs of ticks and invocations, one pair per clock group. Counters 16
  // and 17 stay zero, which leaves the shadow group empty.
  r.counter(12, 1000);             // light set-up: 1000 ticks over 4 invocations
  r.counter(13, 4);
  r.counter(14, 50);  // world walks: ticks but no invocations
  r.counter(18, 9);   // empty pair
  r.counter(19, 3);

  WalkProfile profile{.buffer = 1, .clock = false};
  const json off = walk_profile_report_object(&profile, r.data);
  EXPECT_EQ(off["readback_bytes"], 160);
  EXPECT_EQ(off["world"]["new_queries"], 0x1'0000'0003ull);
  EXPECT_EQ(off["world"]["continuations"], 101);
  // The total is new queries plus continuations and must be summed in 64 bits: 4294967299 + 101 =
  // 4294967400.
  EXPECT_EQ(off["world"]["selected_pixel_query_invocations"], 0x1'0000'0003ull + 101);
  EXPECT_EQ(off["world"]["visited_nodes"], 102);
  EXPECT_EQ(off["world"]["leaf_tests"], 103);
  EXPECT_EQ(off["world"]["page_fault_yields"], 104);
  EXPECT_EQ(off["world"]["budget_yields"], 105);
  EXPECT_EQ(off["shadow"]["new_queries"], 106);
  EXPECT_EQ(off["shadow"]["budget_yields"], 111);
  EXPECT_EQ(off["clock"]["enabled"], false);
  EXPECT_EQ(off["clock"].size(), 7u);  // probability, scope, units, three flags and "enabled"
  EXPECT_FALSE(off.contains("capture"));
  EXPECT_FALSE(off.contains("integration_work"));

  profile.clock = true;
  const json on = walk_profile_report_object(&profile, r.data)["clock"];
  EXPECT_EQ(on["gen_light"]["latency_ticks"], 1000);
  EXPECT_EQ(on["gen_light"]["measured_invocations"], 4);
  EXPECT_DOUBLE_EQ(on["gen_light"]["mean_latency_ticks"].get<double>(), 250.0);
  // With no invocations there is nothing to divide by, so the mean is null while the raw ticks are
  // still reported.
  EXPECT_TRUE(on["world"]["mean_latency_ticks"].is_null());
  EXPECT_EQ(on["world"]["latency_ticks"], 50);
  EXPECT_TRUE(on["shadow"]["mean_latency_ticks"].is_null());
  EXPECT_DOUBLE_EQ(on["empty_pair"]["mean_latency_ticks"].get<double>(), 3.0);
}

TEST(WalkProfileReport, IntegrationWorkFollowsTheCountersOrTheCapture) {
  WalkProfile profile{.buffer = 1, .integration_work = true};
  Readback plain(248);
  // Counters 20 to 30 take the values 10 to 20, so the first field reads 10, the tenth 19 and the
  // last 20.
  for (std::size_t i = 0; i < 11; ++i) plain.counter(20 + i, 10 + i);  // word 40 = counter 20
  const json work = walk_profile_report_object(&profile, plain.data)["integration_work"];
  EXPECT_EQ(work["valid"], true);
  EXPECT_EQ(work["initializations"], 10);
  EXPECT_EQ(work["fragment_invocations"], 19);
  EXPECT_EQ(work["rs_run_calls"], 20);
  EXPECT_EQ(work["additional_buffer_bytes"], 88);

  // A readback whose tail does not hold exactly the eleven counters.
  Readback short_read(240);
  // 240 bytes leave 80 after the base counters, room for ten counters and not eleven. No partial
  // values are reported, only the invalid flag.
  EXPECT_EQ(walk_profile_report_object(&profile, short_read.data)["integration_work"],
            json({{"enabled", true}, {"valid", false}}));

  profile.capture = true;
  Readback both(426264);
  // With capture on, the work counters move behind the records, so their first index is 426176 / 8
  // = 53272 instead of 20.
  both.counter(426176 / 8, 77);
  both.counter(426176 / 8 + 10, 78);
  const json o = walk_profile_report_object(&profile, both.data);
  EXPECT_EQ(o["readback_bytes"], 426264);
  EXPECT_EQ(o["integration_work"]["initializations"], 77);
  EXPECT_EQ(o["integration_work"]["rs_run_calls"], 78);
  // The capture header was left at zero, so no record counts as taken although the buffer has room
  // for 2048.
  EXPECT_EQ(o["capture"]["records"].size(), 0u);
}

TEST(WalkProfileReport, CaptureRecordsAndOverflow) {
  EnvGuard env({"BRELMANTO_WALK_CAPTURE_PIXEL"});
  std::vector<std::uint32_t> words(kWalkCaptureWords, 0);
  // 3000 selected invocations: 2048 taken, 952 refused.
  words[40] = 2048;
  words[42] = 3000;
  words[44] = 952;
  words[45] = 1;  // refused count past 32 bits
  // Records start at word 48 and take 52 words each, so record 5 starts at word 308. Filling a
  // record other than the first also checks the stride.
  const std::size_t r = 48 + 52 * 5;
  const float origin[3] = {1.5f, -2.0f, 3.25f};
  for (int k = 0; k < 3; ++k) words[r + k] = std::bit_cast<std::uint32_t>(origin[k]);
  words[r + 3] = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN());
  words[r + 7] = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::infinity());
  words[r + 8] = 1;
  words[r + 10] = 1;
  words[r + 12] = std::bit_cast<std::uint32_t>(42.0f);
  words[r + 19] = 17;
  words[r + 20] = 4;
  words[r + 22] = std::bit_cast<std::uint32_t>(2.0f);
  words[r + 23] = 256;
  words[r + 24] = 7;
  words[r + 25] = 0xdeadbeef;
  // The last of the twelve end cursor words. It is a NaN with a payload, which survives only if
  // the word is passed on as bits.
  words[r + 48] = 0x7fc00001;

  json capture = write_walk_profile_report(words);
  EXPECT_EQ(capture["valid"], true);
  EXPECT_EQ(capture["records"].size(), 2048u);
  EXPECT_EQ(capture["attempted_invocations"], 3000);
  // The high half adds 2^32 to the 952, giving 4294968248.
  EXPECT_EQ(capture["overflow"], 952 + (1ull << 32));
  EXPECT_EQ(capture["record_bytes"], 208);
  EXPECT_EQ(capture["additional_buffer_bytes"], 426016);
  EXPECT_TRUE(capture["test_pixel_override"].is_null());
  const json& rec = capture["records"][5];
  EXPECT_EQ(rec["origin"], json({1.5, -2.0, 3.25}));
  // JSON numbers cannot hold NaN or infinity, so such floats become null, and the bit arrays below
  // are the way to tell them apart.
  EXPECT_TRUE(rec["direction"][0].is_null());
  EXPECT_TRUE(rec["interval"][1].is_null());
  EXPECT_EQ(rec["input_float_bits"][3], 0x7fc00000u);  // the bits keep what the numbers cannot
  EXPECT_EQ(rec["input_float_bits"][7], 0x7f800000u);
  EXPECT_EQ(rec["visibility"], true);
  EXPECT_EQ(rec["start_resume"], false);
  EXPECT_EQ(rec["completed"], true);
  EXPECT_EQ(rec["yielded"], false);
  EXPECT_EQ(rec["distance"], 42.0);
  EXPECT_EQ(rec["visited_nodes"], 17);
  EXPECT_EQ(rec["leaf_tests"], 4);
  EXPECT_EQ(rec["end_status"], 2.0);
  EXPECT_EQ(rec["output_pixel"], json({256, 7}));
  EXPECT_EQ(rec["start_cursor_float_bits"][0], 0xdeadbeefu);
  EXPECT_EQ(rec["end_cursor_float_bits"][11], 0x7fc00001u);
  EXPECT_EQ(rec["output_float_bits"].size(), 7u);

  // A count word past the capacity is reported invalid, and never reads past the records.
  words[40] = 5000;
  env.set("BRELMANTO_WALK_CAPTURE_PIXEL", "12,34");
  capture = write_walk_profile_report(words);
  EXPECT_EQ(capture["valid"], false);
  EXPECT_EQ(capture["records"].size(), 2048u);
  EXPECT_EQ(capture["test_pixel_override"], "12,34");
  // These bytes cannot occur in UTF-8, and nlohmann::json throws by default when it serialises
  // such a string.
  env.set("BRELMANTO_WALK_CAPTURE_PIXEL", "\xff\xfe");  // not Unicode: unset
  EXPECT_TRUE(write_walk_profile_report(words)["test_pixel_override"].is_null());
}

TEST(VisibilityProbeReport, ScopesAndReadbackError) {
  EXPECT_EQ(visibility_probe_report_object(nullptr, {}, 0, false), json({{"enabled", false}}));
  Readback r(240);
  // Counters 0 to 14 describe the world scope and 15 to 29 the shadow scope in the same order, so
  // each shadow value is its world counterpart plus 15.
  for (std::size_t k = 0; k < 30; ++k) r.counter(k, 1000 + k);
  VisibilityDiagnostics probe{.gpu_bytes = 240 + 8 * 5, .texture = 1, .buffer = 2};
  const json o = visibility_probe_report_object(&probe, r.data, 0, true);
  EXPECT_EQ(o["gpu_memory_bytes"], 280);
  EXPECT_EQ(o["readback_bytes"], 240);
  EXPECT_EQ(o["valid_readback"], true);
  EXPECT_EQ(o["shader_clock_includes_probe_cost"], true);
  EXPECT_EQ(o["world"]["classification"], json({{"clear", 1000}, {"occluded", 1001}, {"unknown", 1002}}));
  EXPECT_EQ(o["world"]["nodes"], 1003);
  EXPECT_EQ(o["world"]["original_result_matrix"], json({{1004, 1005}, {1006, 1007}, {1008, 1009}}));
  EXPECT_EQ(o["world"]["interrupted"], json({{"clear", 1010}, {"occluded", 1011}, {"unknown", 1012}}));
  EXPECT_EQ(o["world"]["original_visited_nodes"], 1013);
  EXPECT_EQ(o["world"]["original_leaf_tests"], 1014);
  EXPECT_EQ(o["shadow"]["classification"]["clear"], 1015);
  EXPECT_EQ(o["shadow"]["original_leaf_tests"], 1029);

  // A GL error makes the readback invalid even though the bytes passed in are the same as before.
  const json failed = visibility_probe_report_object(&probe, r.data, 0x502, false);
  EXPECT_EQ(failed["readback_gl_error"], 0x502);
  EXPECT_EQ(failed["valid_readback"], false);
}

TEST(VisibilityProbeSetUp, RefusesAnIncompletePyramid) {
  // Number and side are given separately, so a case can break one rule of the layout and keep the
  // sample count right for its side.
  auto level = [](std::uint32_t number, std::uint32_t side) {
    return VisibilityLevel{std::vector<std::pair<float, float>>(std::size_t{side} * side, {0.0f, 1.0f}), number, side};
  };
  EXPECT_EQ(check_visibility_pyramid({}).error(), "可见性诊断缺少coarse层");
  const std::vector<std::vector<VisibilityLevel>> invalid = {
      {level(6, 2), level(7, 1)},               // first level is not 5
      {level(5, 3), level(6, 1)},               // side not a power of two
      {level(5, 4), level(6, 2)},               // stops before side 1
      {level(5, 2), level(7, 1)},               // level numbers skip
      {level(5, 2), level(6, 1), level(7, 1)},  // one level too many
  };
  for (const auto& levels : invalid) {
    EXPECT_EQ(check_visibility_pyramid(levels).error(), "可见性诊断coarse布局无效");
  }
  // The level numbers and sides are valid here; only the sample count is wrong, three instead of
  // the four that side 2 needs.
  auto short_level = level(5, 2);
  short_level.samples.pop_back();
  EXPECT_EQ(check_visibility_pyramid({short_level, level(6, 1)}).error(), "可见性诊断coarse布局无效");
}

}  // namespace
}  // namespace brelmanto
