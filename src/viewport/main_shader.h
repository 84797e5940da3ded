#pragma once
// Assembly of the path-tracing fragment program from the GLSL files under shaders/, and the
// elevation colour-blend display program.
#include <string>
#include <string_view>

#include "core/render_params.h"

namespace brelmanto {

// The only inputs the main program text depends on (besides the bicubic and bilinear solver
// switches of the environment, which are read at every assembly). Two parameter sets with equal
// keys build the same text.
struct MainShaderKey {
  std::string surface;
  std::string projection;
  bool grid = false;
  bool level = false;  // heightStep > 0
  bool experimental_bounces = false;
  bool export_shadow = false;  // only in geo mode
  bool geo = false;
  bool operator==(const MainShaderKey&) const = default;
};

MainShaderKey main_shader_key(const RenderParams& params, bool geo);

// The path-tracing fragment program. `geo` is true for an orthographic window over the source in
// source-cell units (orthographic export, paged source programs). Cannot fail.
std::string build_main_shader(const RenderParams& params, bool geo);

// The program the viewport's renderer runs on its resident height texture: the main program with the
// resident fast paths switched on for the non-bicubic surfaces: heights read by texelFetch (in geo mode
// from the geo atlas), one texel per walk step from the walk textures (viewport/walk_textures.h), and
// the last segment of a path walked as a visibility test, or not at all where no light can be
// reached.
// Each gives the same values as the main program's general path; the paged programs derive from
// build_main_shader's text, which leaves them off.
std::string build_viewport_shader(const RenderParams& params, bool geo);

// The display program used when the elevation ramp is blended into the shaded image by colour:
// display variant 0 with the ramp's hue and saturation over the image's luminance. Takes the text of
// display variant 0, which must hold "void main(){" and "dst=clamp(dst,0.0,1.0);" once each.
std::string build_surface_albedo_shader(std::string display_variant0);

// The geo-mode height sampler on its own, for programs that read the resident height texture the way
// the geo programs do: declares mipmap, mipmap_tex_inv_size and geo_source_size and defines geo_height.
std::string geo_sampler_text();

// Replaces every occurrence of `from` at or after `start` by `to`; returns the number of replacements.
std::size_t replace_all(std::string& text, std::string_view from, std::string_view to, std::size_t start = 0);

// Non-overlapping occurrences of `what` in `text`.
std::size_t count_of(std::string_view text, std::string_view what);

}  // namespace brelmanto
