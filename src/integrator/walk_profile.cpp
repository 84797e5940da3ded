/*
 * Manages one GPU buffer of sampled walk statistics and turns its contents into a JSON report.
 * Switches decide at creation whether the buffer also holds captured walk records and integration
 * counters, and the returned profile remembers those choices. Readback sizes and decodes the
 * buffer from that profile, not from the switches, so the layout cannot drift between the two
 * steps. The memory starts with the 64-bit counters, followed by the capture area when enabled,
 * with the integration counters last. The buffer stays on storage binding 7 from creation until it
 * is dropped.
 */
#include "integrator/walk_profile.h"

#include <epoxy/gl.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/switches.h"
#include "integrator/raystate_shader.h"
#include "paging/compact_feedback.h"

std::string_view brelmanto_shader_source(std::string_view file_name);

namespace brelmanto {
namespace {

using nlohmann::json;

constexpr std::uint64_t kCounterBytes = 4 * kWalkCounterWords;              // 160
// This size includes the basic counters at the front, so it replaces kCounterBytes in the layout
// instead of being added to it.
constexpr std::uint64_t kCaptureBytes = 4 * std::uint64_t{kWalkCaptureWords};  // 426176
constexpr std::uint64_t kIntegrationWorkBytes = 8 * kIntegrationWorkCounters;  // 88

// Strips trailing newlines and then puts exactly one on each side, so the block cannot share a
// line with the text around it; a preprocessor directive would break if it did.
std::string piece(std::string_view name) {
  std::string text(brelmanto_shader_source(name));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return "\n" + text + "\n";
}

// Reads a 64-bit counter, low byte first; index 12 starts at byte 96. An index beyond the span
// yields 0 instead of reading past it.
std::uint64_t counter(std::span<const std::uint8_t> bytes, std::size_t index) {
  std::uint64_t v = 0;
  if (8 * index + 8 > bytes.size()) return 0;
  for (int b = 7; b >= 0; --b) v = (v << 8) | bytes[8 * index + static_cast<std::size_t>(b)];
  return v;
}

// Joins two neighbouring words, low word first: {5, 1} gives 4294967301. It returns 0 if the high
// word would lie outside the span.
std::uint64_t word64(std::span<const std::uint32_t> words, std::size_t word) {
  if (word + 1 >= words.size()) return 0;
  return std::uint64_t{words[word]} | (std::uint64_t{words[word + 1]} << 32);
}

// JSON has no form for infinities or NaN, so they become null. Capture records carry the raw bits
// of their inputs, outputs and cursors beside the decoded values, so nothing is lost there.
json float_json(std::uint32_t bits) {
  const float f = std::bit_cast<float>(bits);
  if (!std::isfinite(f)) return nullptr;
  return static_cast<double>(f);
}

// Reads six counters from b on: world uses 0 to 5 and shadow 6 to 11. The invocation total is
// derived here as new queries plus continuations and is not stored on the GPU.
json walk_object(std::span<const std::uint8_t> bytes, std::size_t b) {
  return json{{"budget_yields", counter(bytes, b + 5)},
              {"continuations", counter(bytes, b + 1)},
              {"leaf_tests", counter(bytes, b + 3)},
              {"new_queries", counter(bytes, b)},
              {"page_fault_yields", counter(bytes, b + 4)},
              {"selected_pixel_query_invocations", counter(bytes, b) + counter(bytes, b + 1)},
              {"visited_nodes", counter(bytes, b + 2)}};
}

// Each category owns a pair of counters after the twelve walk counters: ticks, then invocations.
// Category 0 reads 12 and 13, category 3 reads 18 and 19, which ends the 160-byte block.
json clock_group(std::span<const std::uint8_t> bytes, std::size_t category) {
  const std::uint64_t ticks = counter(bytes, 12 + 2 * category);
  const std::uint64_t invocations = counter(bytes, 13 + 2 * category);
  // Stays null when nothing was measured, which keeps a missing mean apart from a mean of zero and
  // avoids dividing by zero.
  json mean = nullptr;
  if (invocations != 0) mean = static_cast<double>(ticks) / static_cast<double>(invocations);
  return json{{"latency_ticks", ticks}, {"mean_latency_ticks", mean}, {"measured_invocations", invocations}};
}

json clock_object(std::span<const std::uint8_t> bytes, bool enabled) {
  json c{{"empty_pair_is_diagnostic_not_subtracted", true},
         {"enabled", enabled},
         {"frequency_is_not_guaranteed_constant", true},
         {"parallel_intervals_are_not_additive", true},
         {"sampling_probability", 0.000244140625},
         {"sampling_scope",
          "independent stable global pixel hash; all samples and continuation invocations of selected pixels"},
         {"units", "shader-local latency ticks, not GPU seconds"}};
  // The groups are left out when the clock is off, so a reader does not mistake unused zero
  // counters for measurements.
  if (enabled) {
    c["gen_light"] = clock_group(bytes, 0);
    c["world"] = clock_group(bytes, 1);
    c["shadow"] = clock_group(bytes, 2);
    c["empty_pair"] = clock_group(bytes, 3);
  }
  return c;
}

// base is the byte offset where the eleven integration counters begin, and it must be a multiple
// of 8 because it is divided into a counter index below.
json integration_work_object(std::span<const std::uint8_t> bytes, std::size_t base) {
  // The size is compared with base first; otherwise the unsigned subtraction would wrap. Exactly
  // 88 bytes must remain, so a buffer read with another layout is reported as invalid.
  if (bytes.size() < base || bytes.size() - base != kIntegrationWorkBytes) return json{{"enabled", true}, {"valid", false}};
  static constexpr const char* kNames[kIntegrationWorkCounters] = {
      "initializations",      "world_phase_entries", "surface_phase_entries", "shadow_phase_entries",
      "scatter_phase_entries", "matte_sun_entries",  "matte_sky_entries",     "primary_memo_hits",
      "fused_committed_samples", "fragment_invocations", "rs_run_calls"};
  json o{{"additional_buffer_bytes", kIntegrationWorkBytes},
         {"enabled", true},
         {"sampling_probability", 0.00390625},
         {"scope",
          "async image Fragment invocations after preserved sample zero; stable global pixel hash, raw sampled "
          "totals, not extrapolated; phase entries include retries/yields; commit counter covers fused path only"},
         {"valid", true}};
  // The order of kNames fixes which counter each name gets. With base 160 the first name reads
  // counter 20 and the last reads counter 30.
  for (std::size_t i = 0; i < kIntegrationWorkCounters; ++i) o[kNames[i]] = counter(bytes, base / 8 + i);
  return o;
}

// Does no range check; the caller must make sure offset + count stays within the span.
json unsigned_array(std::span<const std::uint32_t> words, std::size_t offset, std::size_t count) {
  json a = json::array();
  for (std::size_t i = 0; i < count; ++i) a.push_back(words[offset + i]);
  return a;
}

}  // namespace

bool walk_profile_enabled() { return read_on_switch("WALK_PROFILE"); }
// Capture and integration work both hang on the main switch: setting theirs alone has no effect.
bool walk_capture_enabled() { return walk_profile_enabled() && read_on_switch("WALK_CAPTURE"); }
bool integration_work_enabled() { return walk_profile_enabled() && read_on_switch("INTEGRATION_WORK"); }

// The four possible sizes are 160 bytes plain, 248 with integration work, 426176 with capture and
// 426264 with both. Allocation and readback both use this function, so a layout change belongs
// here and in the offsets of the report.
std::uint64_t walk_profile_buffer_size(bool capture, bool integration_work) {
  return (capture ? kCaptureBytes : kCounterBytes) + (integration_work ? kIntegrationWorkBytes : 0);
}

// Uses the switches as they stand now. For an existing buffer, pass the flags stored in its
// WalkProfile instead.
std::uint64_t walk_profile_buffer_size() {
  return walk_profile_buffer_size(walk_capture_enabled(), integration_work_enabled());
}

// A fixed mix of the pixel position in wrapping 32-bit arithmetic: equal coordinates give an equal
// hash, whatever the sample or the call. Pixel (0, 0) hashes to 0.
std::uint32_t pixel_selection_hash(std::uint32_t x, std::uint32_t y) {
  std::uint32_t h = x * 0x9e3779b9u + y * 0x85ebca6bu;
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  return h;
}

// Adds v to a 64-bit counter kept as a low and a high word; word + 1 must be inside the span.
void add_counter64(std::span<std::uint32_t> words, std::size_t word, std::uint32_t v) {
  const std::uint32_t old = words[word];
  words[word] = old + v;
  // Detects the carry from the old value. With old = 0xffffffff and v = 1 the low word becomes 0,
  // and since old exceeds 0xfffffffe the high word goes up by one.
  if (old > 0xffffffffu - v) words[word + 1] += 1;
}

Result<WalkProfile> create_walk_profile_buffer(GlRenderer&) {
  GLint bindings = 0;
  glGetIntegerv(GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS, &bindings);
  // Binding points are numbered from 0, so using number 7 needs at least eight of them.
  if (bindings <= 7) return fail("遍历诊断需要SSBO binding7");
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  if (buffer == 0) return fail("Unable to create Buffer object");
  // Read once, then used both for the size and for the returned profile, so the two agree even if
  // a switch changes later.
  const bool capture = walk_capture_enabled();
  const bool work = integration_work_enabled();
  // The counters are accumulated, so they must start from zero; glBufferData without data would
  // leave the contents undefined.
  const std::vector<std::uint8_t> zeros(walk_profile_buffer_size(capture, work), 0);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(zeros.size()), zeros.data(), GL_DYNAMIC_READ);
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    glDeleteBuffers(1, &buffer);
    return fail("遍历诊断分配失败: GL " + gl_error_hex(error));
  }
  // Done after the error check, so a failed allocation never reaches the binding the shaders write
  // to.
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 7, buffer);
  return WalkProfile{buffer, read_on_switch("WALK_CLOCK"), capture, work};
}

// Clears binding point 7 before deleting; a zero name clears the binding and deletes nothing.
void drop_walk_profile_buffer(std::uint32_t buffer) {
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 7, 0);
  const GLuint name = buffer;
  if (name != 0) glDeleteBuffers(1, &name);
}

void add_walk_profile_blocks(ImageDiagnosticBlocks& blocks) {
  blocks.walk_profile = piece("walk_profile.glsl");
  blocks.walk_clock = piece("walk_clock.glsl");
  // Unlike the other blocks, this text gets no surrounding newlines; whoever inserts it must
  // supply any separation it needs.
  std::string lights(brelmanto_shader_source("walk_clock_lights.glsl"));
  while (!lights.empty() && lights.back() == '\n') lights.pop_back();
  blocks.walk_clock_light_setup = lights;
  blocks.walk_capture = piece("walk_capture.glsl");
  blocks.integration_work = piece("integration_work.glsl");
}

// Decodes count words as floats, with null for each non-finite one. The range must lie within the
// span, as it is not checked here.
json walk_window_json(std::span<const std::uint32_t> words, std::size_t offset, std::size_t count) {
  json a = json::array();
  for (std::size_t i = 0; i < count; ++i) a.push_back(float_json(words[offset + i]));
  return a;
}

// Decodes the capture area into JSON records. Missing header words read as zero, so a short or
// empty span gives an empty record list instead of an out-of-range access.
json write_walk_profile_report(std::span<const std::uint32_t> all_words) {
  // Cuts off whatever follows the capture area, such as the integration counters, so it cannot be
  // taken for record data.
  const std::span<const std::uint32_t> words = all_words.first(std::min<std::size_t>(all_words.size(), kWalkCaptureWords));
  const std::uint32_t accepted = words.size() > kWalkCaptureCountWord ? words[kWalkCaptureCountWord] : 0;
  json records = json::array();
  // The accepted count can exceed the capacity, so it is clamped for the loop. The unclamped value
  // still decides the valid field at the end.
  const std::uint32_t count = std::min(accepted, kWalkCaptureCapacity);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t r = kWalkCaptureRecordWord + std::size_t{i} * kWalkCaptureRecordWords;
    // Stops at the first record that does not fit entirely, since the fixed offsets below are read
    // without further checks.
    if (r + kWalkCaptureRecordWords > words.size()) break;
    const auto flag = [&](std::size_t k) { return words[r + k] != 0; };
    // Words 12 to 18 are the same ones shown decoded as distance, normal, id and att; words 0 to 7
    // likewise back origin, direction and interval. Keeping the raw bits allows an exact replay
    // even where the decoded value is null.
    json output_bits = unsigned_array(words, r + 12, 7);
    json input_bits = unsigned_array(words, r, 8);
    // The offsets here must match what the capture shader writes. The highest word read is r + 48,
    // the last of the twelve end-cursor words, so a record may not be shorter than 49 words.
    records.push_back(json{{"att", float_json(words[r + 18])},
                           {"completed", flag(10)},
                           {"direction", walk_window_json(words, r + 3, 3)},
                           {"distance", float_json(words[r + 12])},
                           {"end_cursor_float_bits", unsigned_array(words, r + 37, 12)},
                           {"end_page", float_json(words[r + 21])},
                           {"end_status", float_json(words[r + 22])},
                           {"id", walk_window_json(words, r + 16, 2)},
                           {"input_float_bits", std::move(input_bits)},
                           {"interval", walk_window_json(words, r + 6, 2)},
                           {"leaf_tests", words[r + 20]},
                           {"normal", walk_window_json(words, r + 13, 3)},
                           {"origin", walk_window_json(words, r, 3)},
                           {"output_float_bits", std::move(output_bits)},
                           {"output_pixel", json::array({words[r + 23], words[r + 24]})},
                           {"start_cursor_float_bits", unsigned_array(words, r + 25, 12)},
                           {"start_resume", flag(9)},
                           {"visibility", flag(8)},
                           {"visited_nodes", words[r + 19]},
                           {"yielded", flag(11)}});
  }
  const std::optional<std::string> pixel = read_word_switch("WALK_CAPTURE_PIXEL");
  // The additional size leaves out the basic counters, because the buffer holds those with or
  // without capture.
  return json{{"additional_buffer_bytes", kCaptureBytes - kCounterBytes},
              {"attempted_invocations", word64(words, kWalkCaptureAttemptWord)},
              {"capacity", kWalkCaptureCapacity},
              {"enabled", true},
              {"nonfinite_float_json", "null; exact input/cursor bit arrays preserve replay data"},
              {"overflow", word64(words, kWalkCaptureOverflowWord)},
              {"record_bytes", 4 * kWalkCaptureRecordWords},
              {"records", std::move(records)},
              {"scope", "one pg_walk invocation; resumed calls are separate records, not full queries; only wp_sampled pixels"},
              {"selection_bias",
               "first 2048 accepted selected invocations in GPU atomic order; truncated and not representative of full "
               "export"},
              {"test_pixel_override", pixel ? json(*pixel) : json(nullptr)},
              {"valid", accepted <= kWalkCaptureCapacity}};
}

// Builds the report from bytes alone, with no GL call. The profile's flags choose the sections, so
// they must be the ones the buffer was created with; a null profile gives just the disabled
// marker.
json walk_profile_report_object(const WalkProfile* profile, std::span<const std::uint8_t> bytes) {
  if (profile == nullptr) return json{{"enabled", false}};
  json o{{"clock", clock_object(bytes, profile->clock)},
         {"counter_scope", "sampled raw counts, not extrapolated totals"},
         {"diagnostic_only", true},
         {"enabled", true},
         {"leaf_tests_scope", "actual primitive calls after height gate"},
         {"readback_bytes", bytes.size()},
         {"sampling_probability", 0.00390625},
         {"sampling_scope", "stable hash of global output pixel; all samples and continuations of selected pixels"},
         {"shadow", walk_object(bytes, 6)},
         {"visited_nodes_scope", "page-ready evaluated nodes after iteration-budget check"},
         {"world", walk_object(bytes, 0)}};
  if (profile->capture) {
    // Copied instead of cast, because a byte span need not be aligned for 32-bit words. Trailing
    // bytes short of a whole word are dropped.
    std::vector<std::uint32_t> words(bytes.size() / 4);
    if (!words.empty()) std::memcpy(words.data(), bytes.data(), 4 * words.size());
    o["capture"] = write_walk_profile_report(words);
  }
  // The integration counters sit behind whichever area comes first, so their offset is 426176 with
  // capture and 160 without.
  if (profile->integration_work) o["integration_work"] = integration_work_object(bytes, profile->capture ? kCaptureBytes : kCounterBytes);
  return o;
}

json read_walk_profile_report(const WalkProfile* profile) {
  if (profile == nullptr) return walk_profile_report_object(nullptr, {});
  // Must precede the copy: without it, storage writes from earlier draws might not yet be visible
  // to glGetBufferSubData.
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
  std::vector<std::uint8_t> bytes(walk_profile_buffer_size(profile->capture, profile->integration_work), 0);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, profile->buffer);
  glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(bytes.size()), bytes.data());
  // Clears the general storage-buffer target, not the indexed binding 7, so shaders can go on
  // counting into the buffer after a report.
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  return walk_profile_report_object(profile, bytes);
}

}  // namespace brelmanto
