#pragma once
// The viewport's OpenGL renderer: every GL object of the viewport (programs, textures, framebuffers,
// the vertex array, the strip fence), the current parameters, the resident height grid, the terrain
// metadata, the random stream and the small state of the sampler, the display pass and the output
// tiles. Only the render thread touches it, with its context current.
#include <algorithm>
#include <epoxy/gl.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/render_params.h"
#include "core/texture_image.h"
#include "import/raster.h"
#include "platform/result.h"
#include "viewport/walk_textures.h"

namespace brelmanto {

struct GlRenderer;

// The full-screen triangle every program is linked with; it needs no vertex buffer.
inline constexpr std::string_view kFullscreenVertexShader =
    "#version 330 compatibility\nout vec2 st; uniform vec2 aspect; uniform vec2 pixel_jitter; void main(){vec2 "
    "p=vec2((gl_VertexID<<1)&2,gl_VertexID&2); gl_Position=vec4(p*2.-1.,0.,1.);st=(p*2.-1.)*aspect+pixel_jitter;}";

// Where the renderer gets its program texts and the passes that other modules own. The defaults
// (default_renderer_hooks) are small stand-ins until the real builders are wired in; tests put probe
// programs here.
struct RendererHooks {
  // The path-tracing program for the parameters and the output-tile mode.
  std::function<Result<std::string>(const RenderParams&, std::uint32_t tile_mode)> main_shader;
  // Display variant 0 (material) or 1 (relief).
  std::function<Result<std::string>(int variant)> display_shader;
  // Wraps a display text with the export-only output adjustments.
  std::function<Result<std::string>(const std::string& display_text)> export_adjust_shader;
  // Display variant 0 (given) with the elevation colour blend.
  std::function<Result<std::string>(const std::string& display_variant0)> albedo_shader;
  std::function<Result<std::string>()> present_shader;
  std::function<Result<std::string>()> stretch_shader;
  // Prepares GL state and every uniform of trace_program for a sample (draws its random values).
  std::function<Status(GlRenderer&)> frame_uniforms;
  // The display pass after a completed viewport sample or a display-only change; empty: none.
  std::function<Status(GlRenderer&, bool export_pass)> display_pass;
};

RendererHooks default_renderer_hooks();

struct CameraTile {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;  // tile rectangle, rows from the top
  std::uint32_t full_width = 0, full_height = 0;      // the whole output image
};

struct SourceWindow {
  double x = 0, y = 0, width = 0, height = 0;  // in source pixels
};

struct GlPrograms {
  GLuint trace = 0;
  std::array<GLuint, 2> display{};
  std::array<GLuint, 2> export_display{};
  GLuint albedo = 0;
  GLuint albedo_export = 0;
  GLuint present = 0;
  GLuint stretch = 0;
  GLuint geo_atlas = 0;    // builds the geo atlas; made on first use
  GLuint walk_levels = 0;  // builds the walk levels; made on first use
};

struct GlTextures {
  GLuint accumulation = 0;
  GLuint display = 0;
  GLuint surface_info = 0;
  GLuint stretched = 0;
  GLuint stretch_sample = 0;
  GLuint stretch_table = 0;
  GLuint height = 0;
  GLuint contour_source = 0;
  GLuint random = 0;
  GLuint overlay = 0;
  GLuint sky = 0;
  GLuint geo_atlas = 0;    // made on first use
  GLuint walk_levels = 0;
  GLuint region_group = 0;  // region groups (viewport/region_group.h), made on first use
  GLuint region_st = 0;
};

struct GlFramebuffers {
  GLuint accumulation = 0;
  GLuint display = 0;
  GLuint surface_info = 0;
  GLuint stretched = 0;
  GLuint stretch_sample = 0;
  GLuint walk_build = 0;  // builds the walk textures; made on first use
  GLuint region_group = 0;  // region groups, made on first use
  GLuint region_st = 0;
};

struct GlRenderer {
  GlRenderer() = default;
  GlRenderer(const GlRenderer&) = delete;
  GlRenderer& operator=(const GlRenderer&) = delete;
  // Releases every GL object; the context must still be current.
  ~GlRenderer();

  RendererHooks hooks;

  // Context facts.
  std::string gl_renderer;
  std::string gl_version;

  // Terrain metadata (height upload; a paged export session may overwrite it).
  std::optional<std::pair<double, double>> elevation;  // base elevation, relief
  std::uint32_t source_width = 0, source_height = 0;
  std::uint32_t grid_width = 0, grid_height = 0;
  float height_unit = 0.0f;
  std::uint32_t height_texture_size = 1;  // N, a power of two
  std::uint32_t height_top_level = 0;     // log2 N
  bool paged_height = false;

  // The resident grid is the imported source's own, shared and never written: its heights through
  // its value window (resident_height) are the normalised heights (0 no data, else 1e-6..1) before
  // the height curve. Level 0 of the height texture is the N x N square made from them
  // (square_grid_rows), texture row 0 from the grid's last row.
  std::shared_ptr<const ElevationSource> height_source;
  // Counts the height texture's contents; the walk textures were built from contents of these
  // generations (0: not built).
  std::uint64_t height_generation = 0;
  std::uint64_t geo_atlas_generation = 0;
  std::uint64_t walk_levels_generation = 0;
  std::uint32_t walk_levels_leaf = 0;  // the leaf level the walk levels start at
  GeoAtlasLayout geo_atlas_layout;

  RenderParams params = render_params_default();

  // Output tiles: 0 for the viewport; non-zero is geo mode (no pixel jitter).
  std::uint32_t output_tile_mode = 0;
  std::optional<SourceWindow> ortho_window;
  std::optional<SourceWindow> geo_window;
  std::optional<CameraTile> camera_tile;

  // Progressive sampler.
  GLsync strip_fence = nullptr;
  std::uint32_t row = 0;
  std::optional<std::uint32_t> pending_end;
  bool discard_pending = false;
  std::uint32_t sample_count = 0;

  // Display pass and stretch.
  bool capture_needed = false;
  bool surface_pass_done = false;
  std::optional<std::vector<std::uint16_t>> stretch_table_cache;
  std::uint32_t stretch_table_samples = 0;
  std::uint32_t stretch_table_kind = 0;
  bool stretch_table_frozen = false;
  bool contour_source_valid = false;
  std::uint32_t contour_width = 1, contour_height = 1;  // size of the contour-source image

  // Set when a target allocation failed: the next parameter update allocates again.
  bool targets_stale = false;

  // Sky map cache.
  std::optional<float> sky_altitude;
  std::array<float, 3> sky_mean_color{1.0f, 1.0f, 1.0f};

  std::uint32_t overlay_width = 1, overlay_height = 1;

  // xorshift128 state.
  std::array<std::uint32_t, 4> rng{123456789u, 362436069u, 521288629u, 88675123u};

  // Belongs to a paged export; its session takes the contents at its start.
  std::shared_ptr<void> paged_source;

  GlPrograms programs;
  GlTextures textures;
  GlFramebuffers framebuffers;
  GLuint vertex_array = 0;
};

inline constexpr std::array<std::uint32_t, 4> kRandomSeeds{123456789u, 362436069u, 521288629u, 88675123u};

// Builds the renderer on the current context with the default parameters; any failure deletes what
// was made and returns that step's message.
Result<std::unique_ptr<GlRenderer>> create_gl_renderer(RendererHooks hooks = default_renderer_hooks());

// Compiles and links a vertex + fragment program. On success the shaders are already detached and
// deleted; on failure nothing stays allocated.
Result<GLuint> compile_program(std::string_view vertex_source, std::string_view fragment_source);
Result<GLuint> compile_raystate_compute(std::string_view compute_source);

// One step of the renderer's xorshift128 stream, and a float in [0, 1) from it.
std::uint32_t next_random_word(std::array<std::uint32_t, 4>& state);
float next_random_float(std::array<std::uint32_t, 4>& state);
std::vector<float> fill_random_floats(GlRenderer& r, std::size_t first, std::size_t end);

struct SampleRandomValues {
  std::array<float, 2> pixel_jitter{};
  std::vector<float> dices;  // count x 4
  std::vector<float> lobes;  // count x 2
  std::array<float, 2> sun_r{};
  float env_r = 0.0f;
};
SampleRandomValues next_random_floats(GlRenderer& r, bool no_jitter, float pixel_scale, std::uint32_t count);

// On the bound 2D texture: minifying filter, the matching magnifying filter, both wraps.
void set_texture_filters(GLenum filter, GLenum wrap);

// (Re)creates the output-sized images for the current parameters and restarts the accumulation.
Status allocate_targets(GlRenderer& r);

// Deletes every GL object of the renderer (idempotent).
void release_gl_objects(GlRenderer& r);

// The trace program's text as the renderer compiles it: a sample's non-finite components become 0, so
// that one bad path cannot poison the running mean.
std::string guard_sample_output(std::string fragment_source);

// ---- Parameter updates ----

// The only way a parameter record becomes current: checks it, then applies it by its change class.
Status update_params(GlRenderer& r, const RenderParams& next);
// Applies only the display fields of `next` to the current parameters.
Status params_display_update(GlRenderer& r, const RenderParams& next);
bool differs_only_in_display(const RenderParams& current, const RenderParams& next);
bool needs_surface_pass(const RenderParams& p);
float height_curve_exponent(const RenderParams& p);
Status check_grading_params(const RenderParams& p);
// Whether a change of these fields needs a new trace program.
bool program_shape_differs(const RenderParams& a, const RenderParams& b);
// Whether a change of these fields needs the render targets reallocated.
bool targets_differ(const RenderParams& a, const RenderParams& b);
// Rebuilds the height texture (a conservative maximum pyramid) from the resident grid with the curve.
void update_height_curve(GlRenderer& r, float exponent);
// The level-0 data of update_height_curve and the next level of the maximum pyramid (exposed for tests).
std::vector<float> apply_height_curve(const std::vector<float>& grid, float exponent);
std::vector<float> max_pyramid_level(const std::vector<float>& level, std::uint32_t size);

// ---- Uploads ----

// Shows `source`: the renderer keeps it (and reads its grid) until another one replaces it.
Status upload_heightmap(GlRenderer& r, std::shared_ptr<const ElevationSource> source);
// The same for a source the caller does not share: it is moved (or copied) into the renderer.
Status upload_heightmap(GlRenderer& r, ElevationSource&& source);
Status upload_heightmap(GlRenderer& r, const ElevationSource& source);

// A resident sample normalised through the value window (lo, hi): 0 (no data) stays 0, the rest
// maps to 1e-6 .. 1.
inline float normalised_height(float v, float lo, float hi) {
  return v == 0.0f ? v : lo < hi ? std::clamp((v - lo) / (hi - lo), 0.0f, 1.0f) * 0.999999f + 1e-6f : 1e-6f;
}
// The normalised heights of texture row `row` (grid row grid_height - 1 - row) of the renderer's
// resident grid, grid_width values from `out` on.
void resident_row(const GlRenderer& r, std::uint32_t row, float* out);
std::vector<float> square_height_grid(const ElevationSource& source, std::uint32_t n);

// Rows first .. end - 1 of the N x N square made from a w x h grid, written from `out` on (N values a
// row). With `flip` texture row i holds grid row h - 1 - i, else grid row i; beyond the grid its last
// texture row and its last column repeat. Every sample goes through `map`.
template <typename F>
void square_grid_rows(const float* grid, std::uint32_t w, std::uint32_t h, bool flip, std::uint32_t n, std::uint32_t first,
                      std::uint32_t end, float* out, const F& map) {
  for (std::uint32_t i = first; i < end; ++i) {
    const std::uint32_t row = std::min(i, h - 1);
    const float* src = grid + std::size_t{flip ? h - 1 - row : row} * w;
    float* dst = out + std::size_t{i - first} * n;
    const std::uint32_t copied = std::min(w, n);
    for (std::uint32_t j = 0; j < copied; ++j) dst[j] = map(src[j]);
    const float last = map(src[w - 1]);
    for (std::uint32_t j = w; j < n; ++j) dst[j] = last;
  }
}
// RGBA pixels, rows top first, straight alpha; a 1 x 1 transparent image removes the texture.
Status upload_texture(GlRenderer& r, std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);
Status upload_texture(GlRenderer& r, const TextureImage& image);

}  // namespace brelmanto
