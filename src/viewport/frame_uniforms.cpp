/*
 * Fills the trace program with what a sample needs: textures, output size, random values, terrain
 * volume, appearance, sky, sun and camera. The main function works through these groups in order
 * and reuses earlier results, such as the grid size and the top of the volume, in later ones,
 * while small pure helpers compute the camera, the tile mapping and the sun's frame. Tile output
 * looks straight down on the map; otherwise a camera orbits the terrain. An unparsable colour
 * returns an error at once and leaves the uniforms set so far in place.
 */
#include "viewport/frame_uniforms.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/validation.h"
#include "viewport/atmosphere.h"
#include "gl/gl_program.h"
#include "viewport/sample_job.h"

namespace brelmanto {
namespace {

constexpr float kDegree = 0.017453292f;

}  // namespace

void set_view_fov(GLuint program, float fov) { set_uniform_float(program, "view_fov", fov); }
void set_geo_pixel_step(GLuint program, float x, float y) { set_uniform_vec2(program, "geo_pixel_step", x, y); }
void set_view_origin(GLuint program, const std::array<float, 3>& o) { UniformSetter{program}.f3("view_origin", o); }
void set_view_rot(GLuint program, const std::array<float, 9>& m) { set_uniform_mat3(program, "view_rot", m); }

// The two windows are laid out differently: win is width, height, x, y, while tile is x, y, width,
// height. Both sides of win and of the output size b must be non-zero.
TileMapping tile_mapping(std::array<double, 2> a, std::array<double, 4> win, std::array<double, 4> tile,
                         std::array<double, 2> b, float z) {
  const double sx = a[0] / win[0], sy = a[1] / win[1];
  TileMapping m;
  // With a source and window of 100 x 80, a tile of 50 x 40 at the origin and 500 x 400 output
  // pixels, the centre is 25.5, 60.5 and one pixel covers 0.1 units. The added 0.5 matches the
  // volume in tile mode, which starts at 0.5.
  m.centre_x = static_cast<float>((tile[0] - win[2] + tile[2] / 2.0) * sx + 0.5);
  // Window rows count downwards while world y grows upwards, so the offset is subtracted from the
  // top edge.
  m.centre_y = static_cast<float>((a[1] + 0.5) - (tile[1] - win[3] + tile[3] / 2.0) * sy);
  m.z = z;
  m.scale_x = static_cast<float>(tile[2] * sx / b[0]);
  m.scale_y = static_cast<float>(tile[3] * sy / b[1]);
  return m;
}

// Orbits a target at the grid's centre, shifted by the pan. Distance and pan scale with the longer
// side, so a view keeps its framing on grids of different size: distance 10 on a side of 1000 puts
// the camera 1400 units away.
ViewCamera view_camera(const RenderParams& p, float w, float h) {
  const float m = std::max(w, h);
  // The isometric angle is the arctangent of 1/sqrt(2), about 35.26 degrees, and cameraPitch is
  // ignored there. Other projections clamp the pitch between level and straight down.
  const float pitch =
      p.projection == "isometric" ? 0.6154797f : std::clamp(p.cameraPitch, 0.0f, 90.0f) * kDegree;
  const float yaw = p.cameraYaw * kDegree;
  const float dist = 1.4f * m * p.cameraDistance / 10.0f;
  const float tx = w / 2 + p.cameraPan[0] * m, ty = h / 2 + p.cameraPan[1] * m, tz = 0.06f * m + p.cameraPan[2] * m;
  const float cp = std::cos(pitch), sp = std::sin(pitch), cy = std::cos(yaw), sy = std::sin(yaw);
  const std::array<float, 3> back{cp * cy, cp * sy, sp};
  ViewCamera c;
  c.origin = {tx + dist * back[0], ty + dist * back[1], tz + dist * back[2]};
  // The three rows are right, up and backward. Right is taken from the yaw alone, so the frame
  // stays defined when the camera looks straight down.
  c.rot = {-sy, cy, 0.0f, -sp * cy, -sp * sy, cp, back[0], back[1], back[2]};
  const float half = std::tan(p.fieldOfView * kDegree / 2.0f);
  // A perspective view passes the tangent of the half angle. The others pass the half extent at
  // the target's distance, so the target keeps its size when the projection changes: 1400 units at
  // 40 degrees give about 510.
  c.fov = p.projection == "perspective" ? half : dist * half;
  return c;
}

std::array<float, 9> sun_rotation(float altitude_degrees, float azimuth_degrees) {
  const float a = altitude_degrees * kDegree, z = azimuth_degrees * kDegree;
  const float d[3] = {std::cos(a) * std::cos(z), std::cos(a) * std::sin(z), std::sin(a)};
  // (-d.y, d.x, 0) normalised is (-sin z, cos z, 0) for every sun above the horizon; taking it from
  // the azimuth keeps the frame orthonormal at the zenith too, where (-d.y, d.x) vanishes.
  const float t[3] = {-std::sin(z), std::cos(z), 0.0f};
  // The cross product of the sun direction and the first tangent completes the frame, whose last
  // row is the sun direction. With the sun at the zenith and azimuth 0 the rows are (0,1,0),
  // (-1,0,0) and (0,0,1).
  const float u[3] = {d[1] * t[2] - d[2] * t[1], d[2] * t[0] - d[0] * t[2], d[0] * t[1] - d[1] * t[0]};
  return {t[0], t[1], t[2], u[0], u[1], u[2], d[0], d[1], d[2]};
}

// Needs an elevation pair, so heights must be loaded before the first sample. Besides uniforms it
// leaves the accumulation framebuffer, the viewport and the texture units bound for the draw that
// follows.
Status set_frame_uniforms(GlRenderer& r) {
  CHECK(r.elevation.has_value());
  const RenderParams p = r.params;
  const GLuint prog = r.programs.trace;
  const UniformSetter u{prog};
  const bool geo = r.output_tile_mode != 0;
  const bool shadow_option = geo && p.exportShadow;
  // Tile mode surrounds the source with one border cell on each side; g shifts offsets by that
  // cell and widens the height map's size by two.
  const float g = geo ? 1.0f : 0.0f;
  const float W = static_cast<float>(r.grid_width), H = static_cast<float>(r.grid_height);
  const float M = std::max(W, H);

  // 1, 2: program, targets and textures, with the walk's precomputed levels where the program reads them.
  if (auto s = prepare_walk_textures(r, prog); !s) return s;
  // The program is made current after the walk textures are prepared, so it does not matter which
  // one that step leaves bound.
  glUseProgram(prog);
  u.i1("surface_pass", 0);
  u.i1("appearance_color_blend", p.appearanceMode == "elevation" && p.elevationBlend == "color" ? 1 : 0);
  u.i1("appearance_discrete", p.rampInterpolation == "discrete" ? 1 : 0);
  glBindVertexArray(r.vertex_array);
  glBindFramebuffer(GL_FRAMEBUFFER, r.framebuffers.accumulation);
  glViewport(0, 0, static_cast<GLsizei>(p.width), static_cast<GLsizei>(p.height));
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  // With sRGB encoding on, writes to an sRGB target would be converted, but accumulated radiance
  // has to stay linear.
  glDisable(GL_FRAMEBUFFER_SRGB);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, r.textures.height);
  u.i1("mipmap", 0);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, r.textures.random);
  u.i1("tex_rand", 1);
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, r.textures.overlay);
  glActiveTexture(GL_TEXTURE3);
  glBindTexture(GL_TEXTURE_2D, r.textures.sky);
  u.i1("tex_sky_model", 3);
  glActiveTexture(GL_TEXTURE0);

  // 3: output size and tile.
  float full_w = static_cast<float>(p.width), full_h = static_cast<float>(p.height);
  if (r.camera_tile) {
    const CameraTile& t = *r.camera_tile;
    full_w = static_cast<float>(t.full_width);
    full_h = static_cast<float>(t.full_height);
    u.f2("output_full_size", full_w, full_h);
    // Tiles count rows from the top while GL counts from the bottom: in a full height of 1000, a
    // tile at y = 0 with height 250 starts at 750.
    u.f2("output_tile_origin", static_cast<float>(t.x),
         static_cast<float>(static_cast<double>(t.full_height) - (static_cast<double>(t.y) + t.height)));
    u.i1("output_tiled", 1);
  } else {
    u.f2("output_full_size", full_w, full_h);
    u.f2("output_tile_origin", 0.0f, 0.0f);
    u.i1("output_tiled", 0);
  }
  const float short_side = std::max(std::min(full_w, full_h), 1.0f);
  // The shorter side becomes 1, so 1920 x 1080 gives about 1.778 and 1. The full size is used so
  // that the tiles of one picture share the same framing.
  u.f2("aspect", full_w / short_side, full_h / short_side);

  // 4, 5: random values.
  set_sample_randoms(r, prog, p);
  u.f2("tex_rand_inv_size", 1.0f / 256.0f, 1.0f / 256.0f);
  u.f4("jitter_mult", 0.7548777f, 0.5698403f, 0.4382891f, 0.328173f);

  // 6, 7, 8: terrain.
  u.f2("geo_source_size", W, H);
  u.i1("geo_shadow_catcher", shadow_option ? 1 : 0);
  u.f2("bc_source_size", W, H);
  u.f2("bc_source_offset", g, g);
  // Heights scale with the longer side: 1000 cells at scale 1 give a range R of 200, and an offset
  // of -5 gives F = -50.
  const float R = 0.2f * M * p.heightScale;
  const float F = p.heightOffset * M * 0.01f;
  const float S = p.heightStep * p.heightScale;
  // The margins of 0.01 keep the volume at least 0.02 thick, even for flat terrain, and keep the
  // surface off its boundary planes.
  const float top = std::max(S + R + F + 0.01f, 0.01f);
  const float bottom = std::min(F, 0.0f) - 0.01f;
  // In geo mode source texel k lies at world k + 1, so the source's own area is 0.5 .. W + 0.5. The
  // clamped border cells beyond it only feed the edge patches: drawn, they would put terrain up to
  // half a cell before and one and a half cells after the source, where the written georeference
  // says there is none.
  const float b = geo ? 0.5f : 0.0f;
  u.f3("vol_bound[0]", b, b, bottom);
  if (geo) {
    u.f3("vol_bound[1]", W + 0.5f, H + 0.5f, top);
  } else {
    u.f3("vol_bound[1]", W, H, top);
  }
  const float T = static_cast<float>(r.height_texture_size);
  const float L = static_cast<float>(r.height_top_level);
  u.f2("mipmap_tex_inv_size", 1.0f / T, 1.0f / T);
  u.f4("mipmap_size", W + 2 * g, H + 2 * g, R, F);
  const float leaf = static_cast<float>(walk_leaf_level(r));
  u.f2("mipmap_lod", leaf, L);
  // The lower limit keeps the step above zero when heightStep or heightScale is 0.
  u.f1("mipmap_step", std::max(S, 0.0001f));

  // 9..12: appearance.
  auto material = parse_hex_color(p.materialColor);
  if (!material) return fail(material.error());
  std::array<float, 3> kd = *material;
  if (p.appearanceMode != "elevation") {
    const float a = std::clamp(p.materialOpacity / 100.0f, 0.0f, 1.0f);
    if (a < 1.0f) {
      const std::array<float, 3> def{0xd5 / 255.0f, 0xd2 / 255.0f, 0xc9 / 255.0f};
      // Below full opacity the material fades towards a default light grey: at 40 percent, a
      // channel of 1.0 becomes 0.4 + 0.835 * 0.6 = 0.90. The texture mode is treated the same way;
      // elevation is left out.
      for (int c = 0; c < 3; ++c) kd[c] = kd[c] * a + def[c] * (1.0f - a);
    }
  }
  u.f4("K_diffuse", kd[0], kd[1], kd[2], 1.0f);
  u.f4("K_ground", 0.18f, 0.18f, 0.18f, 1.0f);
  const int mode = p.appearanceMode == "elevation" ? 2 : p.appearanceMode == "texture" ? 1 : 0;
  u.i1("appearance_mode", mode);
  u.i1("appearance_ramp", p.colorRamp == "custom"      ? 3
                          : p.colorRamp == "spectral"  ? 2
                          : p.colorRamp == "grayscale" ? 1
                                                       : 0);
  const float opacity = mode == 2 ? p.elevationOpacity : mode == 1 ? p.textureOpacity : p.materialOpacity;
  u.f1("appearance_opacity", std::clamp(opacity / 100.0f, 0.0f, 1.0f));
  for (int i = 0; i < 5; ++i) {
    // Ramp colours are parsed in every appearance mode, so a bad one fails the sample even when no
    // ramp is shown. The display pass is more lenient and uses black.
    auto c = parse_hex_color(p.rampColors[i]);
    if (!c) return fail(c.error());
    const std::string name = "appearance_colors[" + std::to_string(i) + "]";
    u.f3(name.c_str(), *c);
  }
  u.f2("appearance_extent", W, H);
  u.f2("appearance_height", F, R);
  u.f1("height_curve", height_curve_exponent(p));
  u.f1("appearance_origin", g);

  // 13: sky map.
  if (p.skyModel == "atmosphere" && (!r.sky_altitude || *r.sky_altitude != p.sunAltitude)) {
    const SkyMap map = precompute_sky_map(p.sunAltitude);
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(GL_TEXTURE_2D, r.textures.sky);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB32F, kSkyMapWidth, kSkyMapHeight, 0, GL_RGB, GL_FLOAT, map.rgb.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // The map joins up with itself sideways, so filtering may wrap there; vertically it must stop
    // at the edge.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    r.sky_altitude = p.sunAltitude;
    // The mean colour is stored along with the altitude because later samples skip this block and
    // still need it for sky_mean_radiance.
    r.sky_mean_color = map.mean_color;
  }
  const bool atmosphere = p.skyModel == "atmosphere";
  u.i1("sky_model", atmosphere ? 1 : 0);
  u.f1("sky_azimuth", p.sunAzimuth * kDegree);

  // 14: path limits.
  u.i1("max_num_diffuse", static_cast<int>(std::min<std::uint32_t>(p.maxBounces, 1u << 30)));
  u.f1("clamp_L", 10.0f);
  u.f2("light_mask_sun", 1.0f, 1.0f);
  u.f2("light_mask_sky", 0.0f, 1.0f);
  u.f4("surf_mask_diffuse", 1.0f, 1.0f, 0.0f, 0.0f);

  // 15: sky radiance.
  auto sky = parse_hex_color(p.skyColor);
  if (!sky) return fail(sky.error());
  std::array<float, 3> le;
  // Intensity is a percentage: 100 scales the colour by 0.1.
  for (int c = 0; c < 3; ++c) le[c] = (*sky)[c] * p.skyIntensity / 100.0f * 0.1f;
  u.f3("Le", le);
  std::array<float, 3> sky_mean = le;
  if (atmosphere)
    for (int c = 0; c < 3; ++c) sky_mean[c] = le[c] * r.sky_mean_color[c];
  u.f3("sky_mean_radiance", sky_mean);

  // 16, 17: sun.
  auto sun_color = parse_hex_color(p.sunColor);
  if (!sun_color) return fail(sun_color.error());
  // Without the atmosphere model nothing dims or tints the sunlight, so the factors are 1.
  const std::array<float, 3> trans = atmosphere ? sun_transmittance(p.sunAltitude) : std::array<float, 3>{1, 1, 1};
  std::array<float, 3> sun_i;
  for (int c = 0; c < 3; ++c) sun_i[c] = (*sun_color)[c] * trans[c] * p.sunIntensity / 100.0f * 0.4f;
  u.f3("sun_I", sun_i);
  const float theta = sun_angular_radius(p.sunSize);
  const float m = sun_disk_mean_sine(p.sunAltitude * kDegree, theta);
  u.f3("sun_mean_radiance", sun_i[0] * m / static_cast<float>(M_PI), sun_i[1] * m / static_cast<float>(M_PI),
       sun_i[2] * m / static_cast<float>(M_PI));
  u.m3("sun_rot", sun_rotation(p.sunAltitude, p.sunAzimuth));
  // A larger disk gives a smaller cosine, which can be compared directly with the dot product of a
  // ray and the sun direction.
  u.f1("sun_cmax", std::cos(theta));

  // 18: grid.
  u.f4("parm_grid", M / 10.0f * 0.006f, M / 10.0f, 0.0f, 1.0f);
  u.f4("ground", 0.0f, 0.0f, 0.0f, 0.0f);
  u.f3("K_grid", 0.08f, 0.08f, 0.08f);

  // 19, 20: camera.
  if (geo) {
    // Without an ortho window the whole source is mapped. The size comes first here and the
    // position first in tile below, as tile_mapping expects.
    std::array<double, 4> win{W, H, 0.0, 0.0};
    if (r.ortho_window) win = {r.ortho_window->width, r.ortho_window->height, r.ortho_window->x, r.ortho_window->y};
    std::array<double, 4> tile{0.0, 0.0, static_cast<double>(p.width), static_cast<double>(p.height)};
    if (r.geo_window) tile = {r.geo_window->x, r.geo_window->y, r.geo_window->width, r.geo_window->height};
    // The viewpoint lies one unit above the top of the volume, so rays start outside the terrain.
    const TileMapping t = tile_mapping({W, H}, win, tile, {static_cast<double>(p.width), static_cast<double>(p.height)},
                                       top + 1.0f);
    set_view_origin(prog, {t.centre_x, t.centre_y, t.z});
    set_geo_pixel_step(prog, t.scale_x, t.scale_y);
    // The identity matrix uses the row order of view_camera: right is x, up is y and backward is
    // z, which makes the view look straight down.
    set_view_rot(prog, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    // Half the shorter side in pixels, so that its product with the aspect uniform is half the
    // full output: 540 * 1.778 = 960 for a width of 1920.
    set_view_fov(prog, std::min(full_w, full_h) / 2.0f);
  } else {
    const ViewCamera c = view_camera(p, W, H);
    set_view_origin(prog, c.origin);
    set_view_rot(prog, c.rot);
    set_view_fov(prog, c.fov);
  }
  return {};
}

}  // namespace brelmanto
