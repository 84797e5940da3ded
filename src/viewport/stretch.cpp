/*
 * Remaps the display image through a lookup table derived from its own histogram. stretch_stage
 * asks stretch_needs_rebuild whether the cached table still serves, and if not build_table samples
 * the display and surface_info images and passes the codes to build_stretch_table. That starts
 * from the identity and lets stretch_channel overwrite one channel at a time, so each early return
 * leaves a channel unchanged. The table is then uploaded and applied in one draw. The cache, its
 * sample count and its kind live in the renderer, where reset_accumulation also clears them.
 */
#include "viewport/stretch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "viewport/main_shader.h"
#include "viewport/output_tiles.h"

std::string_view brelmanto_shader_source(std::string_view file_name);

namespace brelmanto {
namespace {

bool power_of_two(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

std::size_t table_entries(bool high_precision) { return high_precision ? 65536 : 256; }

// Saturating f64 -> u64 for the percentile ranks.
std::uint64_t to_rank(double v) {
  // Written as a negated comparison so that NaN also gives 0.
  if (!(v > 0.0)) return 0;
  // The literal rounds to 2^64 as a double, so everything below it fits; casting a larger value
  // would be undefined.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Maps lo to 0 and hi to top, clamping outside. With lo 50, hi 200 and top 255, entry 125 is
// halfway and becomes 128. An empty or non-finite range leaves the channel as it was, which also
// avoids dividing by zero.
void linear_fill(std::vector<std::uint16_t>& table, int channel, double lo, double hi, double top) {
  if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi)) return;
  const std::size_t n = table.size() / 3;
  for (std::size_t k = 0; k < n; ++k) {
    const double t = std::clamp((static_cast<double>(k) - lo) / (hi - lo), 0.0, 1.0);
    table[3 * k + static_cast<std::size_t>(channel)] =
        static_cast<std::uint16_t>(std::clamp(std::round(t * top), 0.0, top));
  }
}

// Percent clip: the first bin whose cumulative count exceeds `rank`; top when none does.
std::size_t rank_bin(const std::vector<std::uint64_t>& hist, std::uint64_t rank) {
  // Ranks count from 0: with counts 2, 0, 3, rank 1 falls in bin 0 and rank 2 in bin 2.
  std::uint64_t cumulative = 0;
  for (std::size_t k = 0; k < hist.size(); ++k) {
    cumulative += hist[k];
    if (cumulative > rank) return k;
  }
  return hist.size() - 1;
}

// hist must sum to n. Past the early return at least two bins are occupied, so n is at least 2 and
// the divisions and n - 1 below hold.
void stretch_channel(const RenderParams& p, const std::vector<std::uint64_t>& hist, std::uint64_t n,
                     std::vector<std::uint16_t>& table, int channel) {
  const double top = static_cast<double>(hist.size() - 1);
  std::size_t first = hist.size(), last = 0;
  for (std::size_t k = 0; k < hist.size(); ++k) {
    if (hist[k] == 0) continue;
    if (first == hist.size()) first = k;
    last = k;
  }
  if (first == hist.size() || first == last) return;  // a single value keeps the identity

  double lo = 0.0, hi = 0.0;
  if (p.stretchType == "minmax") {
    lo = static_cast<double>(first);
    hi = static_cast<double>(last);
  } else if (p.stretchType == "stddev") {
    const double count = static_cast<double>(n);
    double sum = 0.0;
    for (std::size_t k = first; k <= last; ++k) sum += static_cast<double>(k) * static_cast<double>(hist[k]);
    const double mean = sum / count;
    double var = 0.0;
    for (std::size_t k = first; k <= last; ++k) {
      const double d = static_cast<double>(k) - mean;
      var += static_cast<double>(hist[k]) * d * d;
    }
    var /= count;
    // A zero, negative or non-finite setting falls back to 2 deviations. Mean 120 with a deviation
    // of 30 then gives the range 60 to 180.
    const double d = std::isfinite(p.stretchDeviations) && p.stretchDeviations > 0.0f ? p.stretchDeviations : 2.0;
    const double sigma = std::sqrt(var) * d;
    lo = std::max(mean - sigma, 0.0);
    hi = std::min(mean + sigma, top);
  } else if (p.stretchType == "percentclip") {
    const auto fraction = [](float v) { return std::isfinite(v) ? std::clamp(static_cast<double>(v), 0.0, 100.0) / 100.0 : 0.0; };
    const double pl = fraction(p.stretchLow), ph = fraction(p.stretchHigh);
    // The clipped shares would meet or cross, leaving no range to spread, so the identity stays.
    if (pl + ph >= 1.0) return;
    // Ranks run from 0 to n - 1. For 1001 pixels with 25 percent cut at each end, they are 250 and
    // 750.
    const double span = static_cast<double>(n - 1);
    const std::uint64_t rl = to_rank(std::floor(pl * span));
    const std::uint64_t rh = to_rank(std::floor(std::clamp(1.0 - ph, 0.0, 1.0) * span));
    lo = static_cast<double>(rank_bin(hist, rl));
    hi = static_cast<double>(rank_bin(hist, rh));
  } else if (p.stretchType == "equalize") {
    const double f = static_cast<double>(hist[first]);
    // Leaving out the lowest occupied bin makes it map to 0 while the highest reaches top. Counts
    // 2, 3 and 5 at codes 10, 20 and 30 give 0, 96 and 255 in 8 bits. The denominator is positive
    // because a second bin is occupied.
    const double denom = static_cast<double>(n) - f;
    std::uint64_t cumulative = 0;
    for (std::size_t k = 0; k < hist.size(); ++k) {
      cumulative += hist[k];
      const double v = std::max(static_cast<double>(cumulative) - f, 0.0) / denom * top;
      table[3 * k + static_cast<std::size_t>(channel)] = static_cast<std::uint16_t>(std::clamp(std::round(v), 0.0, top));
    }
    // The entries are already written; linear_fill would overwrite them.
    return;
  } else {
    return;
  }
  linear_fill(table, channel, lo, hi, top);
}

// The 65536 entries fill a 256 x 256 texture, entry k at column k % 256 and row k / 256; the 256
// entries of 8-bit output take a single row. The table must match the precision given, as its size
// is not checked here.
void upload_table(GlRenderer& r, const std::vector<std::uint16_t>& table, bool high_precision) {
  glBindTexture(GL_TEXTURE_2D, r.textures.stretch_table);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (high_precision) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 256, 256, GL_RGB, GL_UNSIGNED_SHORT, table.data());
  } else {
    std::vector<std::uint8_t> bytes(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) bytes[i] = static_cast<std::uint8_t>(table[i]);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 256, 1, GL_RGB, GL_UNSIGNED_BYTE, bytes.data());
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

// Both reads use the same nearest-neighbour mapping, so sample i of the image and sample i of the
// mask come from the same place. The sample count and kind stored at the end are what
// stretch_needs_rebuild compares later.
void build_table(GlRenderer& r, bool export_pass, bool high_precision) {
  const std::vector<std::uint8_t> image = read_stretch_sample(r, r.framebuffers.display, high_precision);
  const std::vector<std::uint8_t> info = read_stretch_sample(r, r.framebuffers.surface_info, false);
  const std::size_t pixels = std::size_t{kStretchSampleSide} * kStretchSampleSide;
  std::vector<std::uint16_t> codes(pixels * 4);
  if (high_precision) {
    // The bytes already hold u16 values in native order, so they are copied raw; the 8-bit branch
    // widens each byte instead.
    std::memcpy(codes.data(), image.data(), codes.size() * sizeof(std::uint16_t));
  } else {
    std::copy(image.begin(), image.end(), codes.begin());
  }
  std::vector<std::uint8_t> mask(pixels);
  // The mask is the second component of surface_info.
  for (std::size_t i = 0; i < pixels; ++i) mask[i] = info[4 * i + 1];
  r.stretch_table_cache = build_stretch_table(r.params, codes, mask, high_precision);
  r.stretch_table_samples = r.sample_count;
  r.stretch_table_kind = export_pass ? 1 : 0;
}

}  // namespace

std::vector<std::uint16_t> identity_stretch_table(bool high_precision) {
  const std::size_t n = table_entries(high_precision);
  std::vector<std::uint16_t> table(n * 3);
  for (std::size_t k = 0; k < n; ++k) {
    table[3 * k] = table[3 * k + 1] = table[3 * k + 2] = static_cast<std::uint16_t>(k);
  }
  return table;
}

// Pixels with zero alpha or a zero mask count for no channel, so the three histograms share one
// total n. If none remain, the identity is returned.
std::vector<std::uint16_t> build_stretch_table(const RenderParams& p, std::span<const std::uint16_t> pixels,
                                               std::span<const std::uint8_t> mask, bool high_precision) {
  std::vector<std::uint16_t> table = identity_stretch_table(high_precision);
  const std::size_t bins = table_entries(high_precision);
  std::vector<std::uint64_t> hist[3] = {std::vector<std::uint64_t>(bins), std::vector<std::uint64_t>(bins),
                                        std::vector<std::uint64_t>(bins)};
  std::uint64_t n = 0;
  // The shorter input sets the limit, so neither span is read past its end.
  const std::size_t count = std::min(pixels.size() / 4, mask.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (pixels[4 * i + 3] == 0 || mask[i] == 0) continue;
    // Codes above the last bin are counted in it, keeping the index in range.
    for (int c = 0; c < 3; ++c) hist[c][std::min<std::size_t>(pixels[4 * i + static_cast<std::size_t>(c)], bins - 1)] += 1;
    ++n;
  }
  if (n == 0) return table;
  for (int c = 0; c < 3; ++c) stretch_channel(p, hist[c], n, table, c);
  return table;
}

bool stretch_needs_rebuild(const GlRenderer& r, bool export_pass) {
  const bool high_precision = r.params.outputBitDepth == 16;
  // A table of the other bit depth cannot serve this output.
  if (!r.stretch_table_cache || r.stretch_table_cache->size() != table_entries(high_precision) * 3) return true;
  // Comes after the size check: freezing keeps a usable table but does not stand in for one that
  // is absent or of the wrong depth.
  if (r.stretch_table_frozen) return false;
  if ((export_pass ? 1u : 0u) != r.stretch_table_kind) return true;
  const std::uint32_t n = r.sample_count;
  // Rebuilds grow rarer as the mean settles: with 100 samples they fall at 1, 2, 4, 8, 16, 32, 64
  // and 100. The first comparison stops a second rebuild at the same count.
  return n != r.stretch_table_samples && (power_of_two(n) || n == r.params.samples);
}

std::vector<std::uint8_t> read_stretch_sample(GlRenderer& r, GLuint framebuffer, bool high_precision) {
  const RenderParams& p = r.params;
  const GLint side = static_cast<GLint>(kStretchSampleSide);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, r.framebuffers.stretch_sample);
  // Nearest filtering keeps real codes; averaging would put tones into the histogram that no pixel
  // has.
  glBlitFramebuffer(0, 0, static_cast<GLint>(p.width), static_cast<GLint>(p.height), 0, 0, side, side,
                    GL_COLOR_BUFFER_BIT, GL_NEAREST);
  // Binds the sample for reading too, since glReadPixels takes the read framebuffer. It stays
  // bound on return, so callers must bind their own target.
  glBindFramebuffer(GL_FRAMEBUFFER, r.framebuffers.stretch_sample);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  std::vector<std::uint8_t> out(std::size_t{kStretchSampleSide} * kStretchSampleSide * 4 * (high_precision ? 2 : 1));
  glReadPixels(0, 0, side, side, GL_RGBA, high_precision ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE, out.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  return out;
}

void stretch_stage(GlRenderer& r, bool export_pass) {
  const RenderParams& p = r.params;
  const bool high_precision = p.outputBitDepth == 16;
  // Must precede the framebuffer binding below, because a rebuild binds others. Afterwards the
  // cache is filled, which makes the dereference on the next line valid.
  if (stretch_needs_rebuild(r, export_pass)) build_table(r, export_pass, high_precision);
  upload_table(r, *r.stretch_table_cache, high_precision);

  glBindFramebuffer(GL_FRAMEBUFFER, r.framebuffers.stretched);
  glViewport(0, 0, static_cast<GLsizei>(p.width), static_cast<GLsizei>(p.height));
  const GLuint prog = r.programs.stretch;
  glUseProgram(prog);
  const GLuint textures[3] = {r.textures.display, r.textures.surface_info, r.textures.stretch_table};
  const char* names[3] = {"image", "surface_info", "stretch_lut"};
  for (int unit = 0; unit < 3; ++unit) {
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, textures[unit]);
    if (GLint at = glGetUniformLocation(prog, names[unit]); at >= 0) glUniform1i(at, unit);
  }
  glActiveTexture(GL_TEXTURE0);
  const auto i1 = [prog](const char* n, int v) {
    if (GLint at = glGetUniformLocation(prog, n); at >= 0) glUniform1i(at, v);
  };
  const auto f1 = [prog](const char* n, float v) {
    if (GLint at = glGetUniformLocation(prog, n); at >= 0) glUniform1f(at, v);
  };
  i1("stretch_high_precision", high_precision ? 1 : 0);
  if (GLint at = glGetUniformLocation(prog, "image_size"); at >= 0) {
    glUniform2f(at, static_cast<float>(p.width), static_cast<float>(p.height));
  }
  i1("output_filter_enabled", export_pass ? 1 : 0);
  // Set only in tiled output with exportShadow on; the shader then keeps pure black pixels black.
  i1("export_shadow_matte", r.output_tile_mode != 0 && p.exportShadow ? 1 : 0);
  f1("output_exposure", p.exposure);
  f1("output_gamma", p.gamma);
  f1("output_contrast", p.outputContrast / 100.0f);
  f1("output_saturation", p.outputSaturation / 100.0f);
  f1("output_temperature", p.outputTemperature / 100.0f);
  f1("output_shadows", p.outputShadows / 100.0f);
  f1("output_highlights", p.outputHighlights / 100.0f);
  // With blending off, the stretched colour replaces the target's old content.
  glDisable(GL_BLEND);
  glDisable(GL_SCISSOR_TEST);
  glBindVertexArray(r.vertex_array);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  r.capture_needed = false;
}

std::string build_stretch_shader() {
  std::string text(brelmanto_shader_source("stretch_base.glsl"));
  CHECK(!text.empty());
  // Each CHECK demands exactly one match, so an edit to the base shader that drops or repeats an
  // anchor stops here instead of yielding a program without the adjustments.
  CHECK_EQ(replace_all(text, "void main(){", export_adjust_text()), std::size_t{1});
  // The colour is saved before output_filter runs, so a pixel that came in as exactly zero can be
  // put back to zero when the matte is on, whatever the filter made of it.
  CHECK_EQ(replace_all(text, "gl_FragColor=color;",
                       "if(output_filter_enabled!=0){vec3 incoming=color.rgb;color.rgb=output_filter(color.rgb);"
                       "if(export_shadow_matte!=0&&all(equal(incoming,vec3(0.))))color.rgb=vec3(0.);}"
                       "gl_FragColor=color;"),
           std::size_t{1});
  return text;
}

}  // namespace brelmanto
