/*
 * Creates, feeds and reads back the GPU objects behind the visibility diagnostics. Creation checks
 * the bound pyramid, uploads it as the mip chain of one two-channel float texture and pairs that
 * with a zeroed counter buffer; the returned struct carries both names and their total size.
 * Shaders fill the counters, and the report side copies them out and turns them into JSON. The
 * JSON building is separate from the GL readback, so it also works on plain bytes. Everything that
 * touches GL needs a current context, and the caller owns the two objects until it drops them.
 */
#include "integrator/visibility_probe.h"

#include <epoxy/gl.h>

#include <array>
#include <string>
#include <string_view>

#include "integrator/raystate_shader.h"
#include "paging/compact_feedback.h"

std::string_view brelmanto_shader_source(std::string_view file_name);

namespace brelmanto {
namespace {

using nlohmann::json;

// A zero-based index, so the context must offer at least 13 units; the limit test in
// create_visibility_diagnostics depends on this value.
constexpr GLuint kBoundsUnit = 12;

// Returns the named shader text without its trailing newlines, so the block ends on its last
// visible character.
std::string piece(std::string_view name) {
  std::string text(brelmanto_shader_source(name));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// n & (n - 1) clears the lowest set bit, so the result is zero when a single bit was set: 8 & 7 =
// 0, but 6 & 5 = 4. Zero has no set bit and is excluded first.
bool power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// A complete pyramid: level numbers 5, 6, ... with sides b, b/2, ..., 1 (b a power of two).
bool complete_pyramid(const std::vector<VisibilityLevel>& levels) {
  // front() requires a non-empty list; check_visibility_pyramid rejects an empty one before
  // calling.
  const std::uint64_t b = levels.front().side;
  if (levels.front().level != 5 || !power_of_two(b)) return false;
  std::size_t count = 1;
  // One level per halving plus the base. For b = 8 the loop runs at 8, 4 and 2, giving count 4 for
  // the sides 8, 4, 2, 1.
  for (std::uint64_t s = b; s > 1; s >>= 1) ++count;
  if (levels.size() != count) return false;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::uint64_t side = b >> i;
    // The product is taken in 64 bits. A sample count that matched less than side x side would let
    // the upload read past the end of the vector.
    if (levels[i].level != 5 + i || levels[i].side != side || levels[i].samples.size() != side * side) return false;
  }
  return levels.back().side == 1;
}

// Decodes the 64-bit counter at the given index, low byte first, by walking from byte 7 down and
// shifting. Index 2 covers bytes 16 to 23. A span too short for the whole counter yields 0, so a
// report over an empty readback shows zeros.
std::uint64_t counter(std::span<const std::uint8_t> bytes, std::size_t index) {
  std::uint64_t v = 0;
  if (8 * index + 8 > bytes.size()) return 0;
  for (int b = 7; b >= 0; --b) v = (v << 8) | bytes[8 * index + static_cast<std::size_t>(b)];
  return v;
}

// Formats one scope of 15 consecutive counters starting at counter b: world uses b = 0 and shadow
// b = 15, which together fill the 240 bytes. The matrix takes counters 4 to 9 in row order, clear,
// occluded, unknown, each as a miss and hit pair.
json scope_object(std::span<const std::uint8_t> bytes, std::size_t b) {
  const auto c = [&](std::size_t k) { return counter(bytes, b + k); };
  return json{
      {"classification", json{{"clear", c(0)}, {"occluded", c(1)}, {"unknown", c(2)}}},
      {"interrupted", json{{"clear", c(10)}, {"occluded", c(11)}, {"unknown", c(12)}}},
      {"nodes", c(3)},
      {"original_leaf_tests", c(14)},
      {"original_result_matrix", json::array({json::array({c(4), c(5)}), json::array({c(6), c(7)}),
                                              json::array({c(8), c(9)})})},
      {"original_visited_nodes", c(13)}};
}

}  // namespace

Status check_visibility_pyramid(const std::vector<VisibilityLevel>& levels) {
  if (levels.empty()) return fail("可见性诊断缺少coarse层");
  if (!complete_pyramid(levels)) return fail("可见性诊断coarse布局无效");
  return {};
}

// Expects a pyramid that has passed check_visibility_pyramid, and leaves the texture bound on the
// active unit; the caller restores the binding.
Status upload_visibility_coarse(std::uint32_t texture, const std::vector<VisibilityLevel>& levels) {
  glBindTexture(GL_TEXTURE_2D, texture);
  // Nearest filtering in both directions keeps every fetched value one stored bound pair; blending
  // neighbours would give numbers that bound neither.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // Level number 5 becomes mip 0, so four levels use mips 0 to 3 and the highest mip is size - 1.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(levels.size()) - 1);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  for (const VisibilityLevel& level : levels) {
    // The sample vector is handed to GL as raw memory, so a pair must be exactly two packed floats
    // with no padding.
    static_assert(sizeof(std::pair<float, float>) == 2 * sizeof(float));
    glTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(level.level) - 5, GL_RG32F, static_cast<GLsizei>(level.side),
                 static_cast<GLsizei>(level.side), 0, GL_RG, GL_FLOAT, level.samples.data());
  }
  if (glGetError() != GL_NO_ERROR) return fail("可见性诊断coarse上传失败");
  return {};
}

Result<VisibilityDiagnostics> create_visibility_diagnostics(GlRenderer&, const std::vector<VisibilityLevel>& levels) {
  if (Status valid = check_visibility_pyramid(levels); !valid) return fail(valid.error());
  GLint units = 0, max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &units);
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  // The base side is compared too, since mip 0 is the largest image the texture needs.
  if (!epoxy_is_desktop_gl() || epoxy_gl_version() < 43 || units <= 12 ||
      static_cast<std::uint64_t>(max_size) < levels.front().side) {
    return fail("可见性诊断需要GL4.3及13个片元纹理单元");
  }
  std::uint64_t texels = 0;
  for (const VisibilityLevel& level : levels) texels += level.samples.size();

  // An error left by an earlier step must not be taken for the upload's own.
  for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
  }
  // Both values are saved because the upload binds on unit 12, which other code may be using. The
  // 2D binding belongs to the unit, so it is queried after switching.
  GLint active = 0, bound = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  glActiveTexture(GL_TEXTURE0 + kBoundsUnit);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  const Status uploaded = upload_visibility_coarse(texture, levels);
  // Restored before the result is examined, so success and failure leave the same state. The
  // binding goes back while unit 12 is still active, and the active unit follows.
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
  glActiveTexture(static_cast<GLenum>(active));
  if (!uploaded) {
    glDeleteTextures(1, &texture);
    return fail(uploaded.error());
  }

  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  GLint saved = 0;
  glGetIntegerv(GL_SHADER_STORAGE_BUFFER_BINDING, &saved);
  const std::array<std::uint8_t, kVisibilityProbeBytes> zeros{};
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  glBufferData(GL_SHADER_STORAGE_BUFFER, kVisibilityProbeBytes, zeros.data(), GL_DYNAMIC_COPY);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, static_cast<GLuint>(saved));
  // A zero buffer name counts as failure even without a GL error. The texture already exists here,
  // so it is deleted as well and a failed creation leaves neither object behind.
  if (const GLenum error = glGetError(); error != GL_NO_ERROR || buffer == 0) {
    if (buffer != 0) glDeleteBuffers(1, &buffer);
    glDeleteTextures(1, &texture);
    return fail("可见性诊断计数分配失败 GL " + gl_error_hex(error));
  }
  // Each texel holds two 32-bit floats, 8 bytes. A base side of 4 has 16 + 4 + 1 = 21 texels, so
  // the total is 240 + 168 = 408 bytes.
  return VisibilityDiagnostics{kVisibilityProbeBytes + 8 * texels, texture, buffer};
}

// Clears binding point 6 before deleting. Either name may be 0, in which case that object is
// skipped.
void drop_visibility_diagnostics(std::uint32_t texture, std::uint32_t buffer) {
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 6, 0);
  const GLuint b = buffer, t = texture;
  if (b != 0) glDeleteBuffers(1, &b);
  if (t != 0) glDeleteTextures(1, &t);
}

void add_visibility_probe_blocks(ImageDiagnosticBlocks& blocks) {
  blocks.visibility_classifier = piece("visibility_classifier.glsl");
  blocks.visibility_probe = piece("visibility_probe.glsl");
}

// Builds the report without any GL call. World counters start at 0 and shadow counters at 15; a
// non-zero readback error keeps the counters in the object but sets valid_readback to false.
json visibility_probe_report_object(const VisibilityDiagnostics* probe, std::span<const std::uint8_t> bytes,
                                    std::uint32_t readback_gl_error, bool shader_clock) {
  if (probe == nullptr) return json{{"enabled", false}};
  return json{
      {"classification_scope", "experimental margin classifier, not original bi_interval float-equivalence certificate"},
      {"counter_width_bits", 64},
      {"enabled", true},
      {"gpu_memory_bytes", probe->gpu_bytes},
      {"interrupted_scope", "excluded from original-result matrix; resumes do not rerun classifier"},
      {"matrix_columns", json::array({"original_miss", "original_hit"})},
      {"matrix_rows", json::array({"clear", "occluded", "unknown"})},
      {"mode", "diagnostic_only_no_short_circuit"},
      {"original_work_scope",
       "all sampled pg_walk invocations including continuations; classifier matrix only new queries that finish "
       "without yielding"},
      {"readback_bytes", kVisibilityProbeBytes},
      {"readback_gl_error", readback_gl_error},
      {"sampling_probability", 0.000244140625},
      {"sampling_scope", "stable global output pixel hash; sampled invocation counts, not extrapolated queries"},
      {"shader_clock_includes_probe_cost", shader_clock},
      {"shadow", scope_object(bytes, 15)},
      {"valid_readback", readback_gl_error == 0},
      {"world", scope_object(bytes, 0)}};
}

json read_visibility_probe_report(const VisibilityDiagnostics* probe, bool shader_clock) {
  if (probe == nullptr) return visibility_probe_report_object(nullptr, {}, 0, shader_clock);
  // Shader writes to a storage buffer are not ordered against a later buffer read on their own;
  // the barrier must come first or the copy could miss counts.
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
  GLint saved = 0;
  glGetIntegerv(GL_SHADER_STORAGE_BUFFER_BINDING, &saved);
  // Zero-filled, so a readback that fails and writes nothing reports zeros rather than stray
  // memory.
  std::array<std::uint8_t, kVisibilityProbeBytes> bytes{};
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, probe->buffer);
  glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, kVisibilityProbeBytes, bytes.data());
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, static_cast<GLuint>(saved));
  const GLenum error = glGetError();
  return visibility_probe_report_object(probe, bytes, error, shader_clock);
}

}  // namespace brelmanto
