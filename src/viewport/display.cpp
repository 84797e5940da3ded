/*
 * Draws the display image from the accumulated samples and assembles the fragment text of the
 * display programs from shader pieces. A display pass first brings its inputs up to date, namely
 * the contour source and the surface information, then picks a program, binds its textures, sets
 * the uniforms and draws, and finally hands over to the stretch stage if a stretch is selected.
 * The flags contour_source_valid and surface_pass_done in the renderer carry state between passes:
 * this code sets them and does not clear them, so whatever replaces the grid or restarts the
 * samples has to reset them.
 */
#include "viewport/display.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "core/validation.h"
#include "gl/gl_program.h"
#include "viewport/main_shader.h"
#include "viewport/stretch.h"

std::string_view brelmanto_shader_source(std::string_view file_name);

namespace brelmanto {
namespace {

std::string shader_file(std::string_view name) {
  const std::string_view text = brelmanto_shader_source(name);
  // Empty text is refused here, before it can be spliced in and leave a program without part of
  // its code.
  CHECK(!text.empty());
  return std::string(text);
}

// These anchors must match the shader text character for character, blanks included. Editing the
// GLSL around them means editing them too, or replace_once stops the build of the shader.
constexpr std::string_view kMainEntry = "void main(){";
constexpr std::string_view kDisplayCurve = "dst.xyz=pow(post(dst.xyz),vec3(gamma));";
constexpr std::string_view kFinalMix = "gl_FragColor=mix(src,dst,weight);";
// The calls nest from the inside out: the texture overlay is applied first, contour lines are
// drawn over it, and scene_filter then grades both together.
constexpr std::string_view kWorkflowLine =
    "gl_FragColor.rgb=scene_filter(contour_display(texture_display_overlay(gl_FragColor.rgb,uv),uv));";

void replace_once(std::string& text, std::string_view from, std::string_view to) {
  // Exactly one match is demanded: none would silently drop a stage from the shader, and two would
  // insert it twice.
  CHECK_EQ(replace_all(text, from, to), std::size_t{1});
}

// An unparsable colour gives black.
void set_colour(const UniformSetter& u, const char* n, const std::string& text) {
  auto c = parse_hex_color(text);
  const std::array<float, 3> v = c ? *c : std::array<float, 3>{0.0f, 0.0f, 0.0f};
  u.f3(n, v);
}

// The grid's rows must lie inside the resident grid and the resident grid must be the one the
// height texture was built from; a paged source replaces the texture but not the resident grid, and
// its export session uploads the contour source of its own heights.
bool contour_source_buildable(const GlRenderer& r) {
  if (!r.elevation || r.paged_height) return false;
  const std::uint64_t n = r.height_texture_size;
  if (r.grid_width == 0 || r.grid_height == 0 || r.grid_width > n || r.grid_height > n) return false;
  const ElevationSource* grid = r.height_source.get();
  // The cell count is multiplied in 64 bits, so a large grid cannot wrap around to a size that
  // happens to match.
  return grid != nullptr && grid->grid_width == r.grid_width && grid->grid_height == r.grid_height &&
         grid->heights.size() == std::uint64_t{r.grid_width} * r.grid_height;
}


// Runs the trace program once, without pixel jitter, into the surface_info target. It sets just a
// few uniforms itself and relies on the terrain and camera values that set_frame_uniforms left in
// the same program, which is why display_pass asks for at least one sample first.
void surface_pass(GlRenderer& r) {
  const RenderParams& p = r.params;
  const GLuint prog = r.programs.trace;
  // A failed atlas build leaves a GL error for the sample's check.
  (void)prepare_walk_textures(r, prog);
  glBindFramebuffer(GL_FRAMEBUFFER, r.framebuffers.surface_info);
  glViewport(0, 0, static_cast<GLsizei>(p.width), static_cast<GLsizei>(p.height));
  glUseProgram(prog);
  const std::pair<GLuint, const char*> units[] = {
      {r.textures.height, "mipmap"}, {r.textures.random, "tex_rand"}, {r.textures.overlay, "tex_color"}};
  const UniformSetter u{prog};
  for (int unit = 0; unit < 3; ++unit) {
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, units[unit].first);
    u.i1(units[unit].second, unit);
  }
  glActiveTexture(GL_TEXTURE0);
  u.i1("surface_pass", 1);
  u.f2("pixel_jitter", 0.0f, 0.0f);
  // Blending has to be off so that the drawn values replace the target's contents instead of
  // mixing with them.
  glDisable(GL_BLEND);
  glDisable(GL_SCISSOR_TEST);
  glBindVertexArray(r.vertex_array);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  // The program is shared with the samples and keeps its uniforms, so the switch goes back to 0
  // before the next sample uses it.
  u.i1("surface_pass", 0);
  r.surface_pass_done = true;
}

// Elevation with colour blending has its own albedo programs. Otherwise elevation takes variant 1
// and the other modes take variant 0, the same numbers build_display_shader accepts.
GLuint choose_program(const GlRenderer& r, bool export_pass) {
  const RenderParams& p = r.params;
  if (p.appearanceMode == "elevation" && p.elevationBlend == "color") {
    return export_pass ? r.programs.albedo_export : r.programs.albedo;
  }
  const int variant = p.appearanceMode == "elevation" ? 1 : 0;
  return export_pass ? r.programs.export_display[variant] : r.programs.display[variant];
}

void set_display_uniforms(const GlRenderer& r, GLuint prog, bool export_pass) {
  const RenderParams& p = r.params;
  const UniformSetter u{prog};
  const float w = static_cast<float>(p.width), h = static_cast<float>(p.height);
  // The unit numbers 0 to 6 must follow the order of the texture array in display_pass.
  u.i1("tex_accum", 0);
  u.i1("tex_last", 1);
  u.i1("tex_bloom", 2);
  u.i1("surface_info", 3);
  u.i1("workflow_surface", 4);
  u.i1("workflow_texture", 5);
  u.i1("contour_source", 6);
  u.f2("tex_size", w, h);
  u.f2("image_size", w, h);
  u.f2("frag_origin", 0.0f, 0.0f);
  // With weight 1 the shader's mix(src,dst,weight) yields dst alone, so the image is replaced
  // rather than blended with an earlier one.
  u.f1("weight", 1.0f);
  u.f1("gamma", kDisplayGamma);
  u.f1("expo", 5.0f);
  u.f1("vig", 0.0f);
  u.f1("aces", 0.0f);
  u.f1("bloom", 0.0f);

  const bool elevation = p.appearanceMode == "elevation";
  const float opacity = elevation                          ? p.elevationOpacity
                        : p.appearanceMode == "texture" ? p.textureOpacity
                                                        : p.materialOpacity;
  // Opacities are percentages: 35 becomes 0.35, and values outside 0 to 100 are clamped.
  const float mix = std::clamp(opacity / 100.0f, 0.0f, 1.0f);
  u.f1("display_mix", mix);
  u.f1("elevation_blend_opacity", mix);
  u.i1("elevation_blend_enabled", elevation && p.elevationBlend == "color" ? 1 : 0);
  // set_frame_uniforms gives the trace program the same ramp numbers; a new ramp has to be added
  // in both places. Unknown names fall back to 0.
  u.i1("appearance_ramp", p.colorRamp == "custom"      ? 3
                          : p.colorRamp == "spectral"  ? 2
                          : p.colorRamp == "grayscale" ? 1
                                                       : 0);
  u.i1("appearance_discrete", p.rampInterpolation == "discrete" ? 1 : 0);
  for (int i = 0; i < 5; ++i) {
    const std::string name = "appearance_colors[" + std::to_string(i) + "]";
    set_colour(u, name.c_str(), p.rampColors[static_cast<std::size_t>(i)]);
  }
  // Without an overlay the size is given as 1 x 1, so the shader does not receive a zero size.
  u.f2("workflow_texture_size", static_cast<float>(std::max(r.overlay_width, 1u)),
       static_cast<float>(std::max(r.overlay_height, 1u)));
  u.i1("texture_overlay_enabled", p.appearanceMode == "texture" ? 1 : 0);
  u.f1("texture_opacity", p.textureOpacity / 100.0f);

  if (r.elevation) {
    u.f2("contour_source_size", static_cast<float>(r.contour_width), static_cast<float>(r.contour_height));
    // The step comes from the size of the source, not from that of the contour image, which may
    // differ.
    const auto step = contour_source_step(r.source_width, r.source_height);
    u.f2("contour_source_step", step[0], step[1]);
  } else {
    u.f2("contour_source_size", 1.0f, 1.0f);
    u.f2("contour_source_step", 1.0f, 1.0f);
  }
  // Without a contour source of the current grid no line is drawn: a stale image of another grid
  // would put them in the wrong places.
  u.i1("contour_enabled", p.contourEnabled && r.contour_source_valid ? 1 : 0);
  // Without an elevation pair both values are 0, and contour_elevation then returns 0 for both
  // levels.
  const auto [base, relief] = r.elevation.value_or(std::pair<double, double>{0.0, 0.0});
  const auto levels = contour_elevation(base, relief, p.contourInterval, p.contourMajorEvery);
  u.f2("contour_elevation", levels[0], levels[1]);
  u.f1("contour_interval", p.contourInterval);
  u.f1("contour_width", p.contourWidth);
  u.f1("contour_smoothing", p.contourSmoothing);
  u.f1("contour_major_width", p.contourMajorWidth);
  u.f1("contour_opacity", p.contourOpacity / 100.0f);
  u.f1("contour_major_every", static_cast<float>(p.contourMajorEvery));
  set_colour(u, "contour_color", p.contourColor);

  u.f1("scene_exposure", p.sceneExposure);
  u.f1("scene_gamma", p.sceneGamma);
  u.f1("scene_brightness", p.sceneBrightness / 100.0f);
  u.f1("scene_contrast", p.sceneContrast / 100.0f);
  u.f1("scene_saturation", p.sceneSaturation / 100.0f);
  u.f1("scene_temperature", p.sceneTemperature / 100.0f);
  u.f1("scene_shadows", p.sceneShadows / 100.0f);
  u.f1("scene_highlights", p.sceneHighlights / 100.0f);
  u.f1("texture_exposure", p.textureExposure);
  u.f1("texture_contrast", p.textureContrast / 100.0f);
  u.f1("texture_saturation", p.textureSaturation / 100.0f);
  u.f1("texture_shadows", p.textureShadows / 100.0f);
  u.f1("texture_highlights", p.textureHighlights / 100.0f);

  if (export_pass) {
    // The flag is 1 only when no stretch follows; otherwise stretch_stage still has to work on
    // this image.
    u.i1("output_filter_enabled", p.stretchType == "none" ? 1 : 0);
    u.f1("output_exposure", p.exposure);
    u.f1("output_gamma", p.gamma);
    // The matte needs both tile output and the shadow option, the same condition as
    // geo_shadow_catcher in set_frame_uniforms.
    u.i1("export_shadow_matte", r.output_tile_mode != 0 && p.exportShadow ? 1 : 0);
    u.f1("output_contrast", p.outputContrast / 100.0f);
    u.f1("output_saturation", p.outputSaturation / 100.0f);
    u.f1("output_temperature", p.outputTemperature / 100.0f);
    u.f1("output_shadows", p.outputShadows / 100.0f);
    u.f1("output_highlights", p.outputHighlights / 100.0f);
  }
}

}  // namespace

// Each inserted file takes the place of the opening of main and so has to supply that opening
// again itself. In variant 1 the relief text goes in first, and the workflow replacement then
// finds the single main entry inside it.
std::string build_display_shader(int variant) {
  CHECK(variant == 0 || variant == 1);
  std::string text = shader_file("display_base.glsl");
  if (variant == 1) {
    replace_once(text, kMainEntry, shader_file("display_relief.glsl"));
    // The relief variant replaces the gamma curve with its own display function instead of adding
    // to it.
    replace_once(text, kDisplayCurve, "dst.xyz=relief_display(dst.xyz);");
  }
  replace_once(text, kMainEntry, shader_file("display_workflow.glsl"));
  // The anchor is kept and the workflow line appended after it, so the workflow functions work on
  // the final mixed colour.
  replace_once(text, kFinalMix, std::string(kFinalMix) + std::string(kWorkflowLine));
  // GLSL wants the version directive ahead of all other code, so it is put in front after the
  // splicing.
  return "#version 330 compatibility\n" + text;
}

namespace {

// The contour-source texels of one row of normalised heights.
void contour_row(const float* row, std::uint32_t width, float* dst) {
  for (std::uint32_t i = 0; i < width; ++i) {
    const float h = row[i];
    if (h > 0.0f) {
      // Valid heights span 1e-6 to 1, since 0 is taken by no data. This maps them back to 0 to 1:
      // 1e-6 gives 0 and 1 gives 1.
      dst[2 * i] = std::clamp((h - 1e-6f) / 0.999999f, 0.0f, 1.0f);
      dst[2 * i + 1] = 1.0f;
    } else {
      dst[2 * i] = 0.0f;
      dst[2 * i + 1] = 0.0f;
    }
  }
}

// Binds on whichever texture unit is active, so it has to run before display_pass binds its own
// seven textures. Image, size and valid flag change together, because set_display_uniforms reads
// the size and the flag.
void upload_contour_image(GlRenderer& r, const std::vector<float>& image, std::uint32_t width, std::uint32_t height) {
  glBindTexture(GL_TEXTURE_2D, r.textures.contour_source);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RG32F, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RG,
               GL_FLOAT, image.data());
  set_texture_filters(GL_LINEAR, GL_CLAMP_TO_EDGE);
  r.contour_width = width;
  r.contour_height = height;
  r.contour_source_valid = true;
}

// The contour source of the renderer's resident grid, row by row from the shared source.
void upload_resident_contour_source(GlRenderer& r) {
  const std::uint32_t width = r.grid_width, height = r.grid_height;
  std::vector<float> image(std::size_t{width} * height * 2);
  std::vector<float> row(width);
  for (std::uint32_t j = 0; j < height; ++j) {
    resident_row(r, j, row.data());
    contour_row(row.data(), width, image.data() + std::size_t{j} * width * 2);
  }
  upload_contour_image(r, image, width, height);
}

}  // namespace

std::vector<float> contour_source_image(const std::vector<float>& grid, std::uint32_t stride, std::uint32_t width,
                                        std::uint32_t height) {
  std::vector<float> out;
  // Zero sizes are tested first because height - 1 would wrap. The last row need not be padded to
  // the stride: stride 10, width 8 and height 3 need 10 * 2 + 8 = 28 cells.
  if (width == 0 || height == 0 || width > stride ||
      grid.size() < std::uint64_t{stride} * (height - 1) + width) {
    return out;
  }
  out.resize(std::size_t{width} * height * 2);
  for (std::uint32_t j = 0; j < height; ++j) {
    // Rows are read at stride intervals but written tightly packed, so padding at the row ends is
    // dropped.
    contour_row(grid.data() + std::size_t{j} * stride, width, out.data() + std::size_t{j} * width * 2);
  }
  return out;
}

void upload_contour_source(GlRenderer& r, const std::vector<float>& heights, std::uint32_t stride,
                           std::uint32_t width, std::uint32_t height) {
  const std::vector<float> image = contour_source_image(heights, stride, width, height);
  if (image.empty()) return;
  upload_contour_image(r, image, width, height);
}

std::array<float, 2> contour_source_step(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t m = std::max(a, b);
  // Up to 2048 pixels on the longer side the factor is 1, so 1001 x 501 gives steps of 1/1000 and
  // 1/500. Beyond that it grows with the size and holds the longer side's step at 1/2047: 4095
  // pixels give 2/4094. Sides of 0 or 1 divide by 1.
  const double s = std::max((m == 0 ? 0.0 : static_cast<double>(m) - 1.0) / 2047.0, 1.0);
  return {static_cast<float>(s / std::max(static_cast<double>(a) - 1.0, 1.0)),
          static_cast<float>(s / std::max(static_cast<double>(b) - 1.0, 1.0))};
}

// Reducing the base by whole major periods keeps it small, so the conversion to float retains its
// fraction while the pattern of major lines stays the same. Base 1270 with interval 50 and every
// fifth line major is 25.4, which reduces to 0.4. Interval and major_every must be above zero.
std::array<float, 2> contour_elevation(double base, double relief, double interval, double major_every) {
  double x = std::fmod(base / interval, major_every);
  // fmod keeps the sign of the base: -130 / 50 = -2.6 becomes 2.4 with a period of 5.
  if (x < 0.0) x += major_every;
  return {static_cast<float>(x), static_cast<float>(relief / interval)};
}

void display_pass(GlRenderer& r, bool export_pass) {
  const RenderParams& p = r.params;
  // The upload waits until contours are wanted and no valid image exists. It must precede
  // set_display_uniforms, which enables the lines only if the flag is set.
  if (p.contourEnabled && !r.contour_source_valid && contour_source_buildable(r)) {
    upload_resident_contour_source(r);
  }

  // This pass changes framebuffer, program, viewport and texture units, so it has to finish before
  // the display state is set up below.
  if (needs_surface_pass(p) && !r.surface_pass_done && r.sample_count > 0) surface_pass(r);

  glViewport(0, 0, static_cast<GLsizei>(p.width), static_cast<GLsizei>(p.height));
  const GLuint prog = choose_program(r, export_pass);
  glBindFramebuffer(GL_FRAMEBUFFER, r.framebuffers.display);
  glUseProgram(prog);
  // One texture may serve several samplers: the accumulation also fills the tex_last and tex_bloom
  // units, and surface_info is read under two names.
  const GLuint textures[7] = {r.textures.accumulation, r.textures.accumulation, r.textures.accumulation,
                              r.textures.surface_info, r.textures.surface_info, r.textures.overlay,
                              r.textures.contour_source};
  for (int unit = 0; unit < 7; ++unit) {
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, textures[unit]);
  }
  glActiveTexture(GL_TEXTURE0);
  set_display_uniforms(r, prog, export_pass);
  glDisable(GL_BLEND);
  glDisable(GL_SCISSOR_TEST);
  glBindVertexArray(r.vertex_array);
  glDrawArrays(GL_TRIANGLES, 0, 3);

  // Without a stretch the image is complete here and capture_needed is cleared; with one, the flag
  // is left for the stretch stage to deal with.
  if (p.stretchType == "none") {
    r.capture_needed = false;
    return;
  }
  stretch_stage(r, export_pass);
}

}  // namespace brelmanto
