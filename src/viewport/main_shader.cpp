/*
 * Builds GLSL program texts by joining shader pieces and then editing them through exact string
 * replacement. build_main_shader writes the version line, the defines and the preamble, then
 * patches and appends the blocks one by one. build_viewport_shader takes that finished text and
 * patches in region slots and fast-path defines. The search strings must match the GLSL byte for
 * byte, spaces included. Where a count is checked, a changed piece fails the CHECK; elsewhere an
 * unmatched replacement leaves the text as it was.
 */
#include "viewport/main_shader.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/switches.h"
#include "platform/check.h"
#include "viewport/bicubic_static.h"

std::string_view brelmanto_shader_source(std::string_view file_name);

namespace brelmanto {
namespace {

// An empty piece counts as missing and fails here. The result is an owned copy, so callers may
// edit it.
std::string glsl_file(std::string_view name) {
  std::string_view text = brelmanto_shader_source(name);
  CHECK(!text.empty());
  return std::string(text);
}

// r brackets the root: 15 halvings narrow it to 1/32768 of its first width. This string is a
// search key, so it has to stay identical to the GLSL it replaces.
constexpr std::string_view kBisection =
    "for(int i=0;i<15;i++){float m=0.5*(r.x+r.y);if(bl_above(o,dir,cell,h,scale,m)>=0.0)r.x=m;else r.y=m;}";
// Same halving, but it stops once a round leaves r unchanged. From the same r, each later round
// would repeat that result, so nothing is lost by leaving early.
constexpr std::string_view kStableBisection =
    "for(int i=0;i<15;i++){vec2 rp=r;float m=0.5*(r.x+r.y);if(bl_above(o,dir,cell,h,scale,m)>=0.0)r.x=m;"
    "else r.y=m;if(r==rp)break;}";

// The four corner heights of the leaf test; the bicubic surface uses its one bound of the cell, which
// the walk step has read already (heightLod is that bound there).
constexpr std::string_view kLeafCorners =
    "vec4 H=vec4(heightLod(i_pos,lod),heightLod(i_pos+vec2(s,0.0),lod),heightLod(i_pos+vec2(0.0,s),lod),"
    "heightLod(i_pos+vec2(s,s),lod));";
constexpr std::string_view kLeafBound = "vec4 H=vec4(h);";
// Closing text of heightLod, used to find the point just behind that function.
constexpr std::string_view kHeightLodEnd = "return h+mipmap_size.w;}";

// The bicubic B-spline text that follows heightLod, with its block switches; from "void bc_patch(" on
// it is loop-unrolled when asked for.
std::string bicubic_text() {
  std::string text;
  if (read_on_switch("BICUBIC_ROOT_PRECHECK")) text += "#define BC_ROOT_NEGATIVE_PRECHECK\n";
  if (read_word_switch("BICUBIC_STACK") == "left") text += "#define BC_ROOT_STACK_LEFT_CONTINUE\n";
  if (read_on_switch("BICUBIC_SHADOW_ANY_ROOT")) text += "#define BC_ANY_ROOT_EARLY\n";
  std::string surface = glsl_file("bicubic_surface.glsl");
  // Either switch asks for unrolling. The text ahead of the marker is kept as it is, and a missing
  // marker fails the CHECK.
  if (read_on_switch("BICUBIC_STATIC_ROOT") || read_on_switch("BICUBIC_LEAF_BOUNDS")) {
    const std::size_t head = surface.find("void bc_patch(");
    CHECK(head != std::string::npos);
    surface = surface.substr(0, head) + unroll_static_loops(std::string_view(surface).substr(head));
  }
  text += surface;
  if (text.back() != '\n') text += '\n';
  // This has to come last: the heightLod definition and the bicubic text above it keep the real
  // name, while each later use in the program becomes bc_bound. The newline added before it
  // matters because a directive must start its own line.
  text += "#define heightLod bc_bound\n";
  return text;
}

}  // namespace

std::size_t replace_all(std::string& text, std::string_view from, std::string_view to, std::size_t start) {
  // An empty search string matches at every position, so the loop below would never end.
  if (from.empty()) return 0;
  std::size_t count = 0;
  std::size_t pos = start;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Resumes behind the inserted text. Replacements here often contain their own search string,
    // as with "eye=proj_orth(st);", and would otherwise match again forever.
    pos += to.size();
    ++count;
  }
  return count;
}

std::size_t count_of(std::string_view text, std::string_view what) {
  if (what.empty()) return 0;
  std::size_t n = 0;
  // Steps by the full length of the match, so "aa" in "aaa" counts once.
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

MainShaderKey main_shader_key(const RenderParams& p, bool geo) {
  MainShaderKey k;
  k.surface = p.surface;
  k.projection = p.projection;
  k.grid = p.grid;
  // Only the sign test reaches the program text, so steps of 0.5 and 2.0 share a key. In geo mode
  // projection and grid stay in the key although the text ignores them, so different keys can
  // still give equal text.
  k.level = p.heightStep > 0.0f;
  k.experimental_bounces = p.experimentalBounces;
  k.export_shadow = geo && p.exportShadow;
  k.geo = geo;
  return k;
}

std::string build_main_shader(const RenderParams& p, bool geo) {
  const bool bicubic = p.surface == "bicubic";
  const bool shadow_matte = geo && p.exportShadow;
  std::string out;
  out.reserve(48 * 1024);
  auto line = [&](std::string_view l) {
    out += l;
    out += '\n';
  };

  // GLSL wants the version ahead of all other code, and build_viewport_shader checks for exactly
  // this first line.
  line("#version 330 compatibility");
  line("#define OPT_SUN");
  line("#define OPT_SUN_DISK");
  if (bicubic) {
    if (read_on_switch("BICUBIC_ROOT_REBUILD")) line("#define BC_ROOT_REBUILD_KEYS");
    if (read_on_switch("BICUBIC_ROOT_STACKLESS")) line("#define BC_ROOT_STACKLESS_KEYS");
    if (read_on_switch("BICUBIC_ROOT_RIGHT_CACHE")) line("#define BC_ROOT_RIGHT_CACHE");
    if (read_on_switch("BICUBIC_ROOT_KEYS")) {
      // An extension directive must precede ordinary GLSL code, so these lines go out before the
      // preamble.
      line("#extension GL_ARB_gpu_shader5 : require");
      line("#define BC_ROOT_DYADIC_KEYS");
    }
  }
  out += glsl_file("main_preamble.glsl");
  if (out.back() != '\n') out += '\n';

  if (p.surface == "cube") {
    line("#define PRIM_CUBE");
  } else if (p.surface == "poly") {
    line("#define PRIM_POLY");
  } else if (bicubic) {
    line("#define PRIM_BICUBIC");
  } else {
    // The fallback: "bilinear" lands here, and so does a name that none of the tests above knows.
    line("#define PRIM_SURF");
  }
  // Geo mode is orthographic whatever the projection says, and the branch below leaves grid and
  // ground out of it.
  line(p.projection == "perspective" && !geo ? "#define OPT_PERS" : "#define OPT_ORTH");
  if (geo) {
    line("uniform vec2 geo_pixel_step;uniform int geo_shadow_catcher;");
  } else if (p.grid) {
    line("#define OPT_GRID");
    line("#define OPT_GROUND");
  }
  if (p.heightStep > 0.0f) line("#define OPT_LEVEL");

  // GLSL needs declarations before use, so the order counts. The sixth block joins six files
  // without separators because its patches must see them together: the bicubic step looks for
  // heightLod and both leaf tests in one block.
  const std::string blocks[10] = {
      glsl_file("main_constants.glsl"),
      glsl_file("main_random.glsl"),
      glsl_file("main_sampling.glsl"),
      glsl_file("main_shading.glsl"),
      glsl_file("main_path.glsl"),
      glsl_file("main_geometry.glsl") + glsl_file("main_appearance.glsl") + glsl_file("main_surface_color.glsl") +
          glsl_file("main_height.glsl") + glsl_file("main_prims.glsl") + glsl_file("main_traversal.glsl"),
      glsl_file("main_light.glsl"),
      glsl_file("main_material.glsl"),
      glsl_file("main_camera.glsl"),
      glsl_file("main_trace.glsl"),
  };
  const bool stable_root = p.surface == "bilinear" && read_on_switch("BILINEAR_STABLE_ROOT");
  // Taken by value, since the patches below edit the block before it is appended.
  for (std::string block : blocks) {
    // Both limits move together, so segments stay one above bounces: 16 and 15 become 101 and 100.
    if (p.experimentalBounces) {
      replace_all(block, "#define MAX_SEGMENTS 16", "#define MAX_SEGMENTS 101");
      replace_all(block, "const int max_bounce=15;", "const int max_bounce=100;");
    }
    if (geo) replace_all(block, "eye=proj_orth(st);", "eye=proj_orth(st);eye.xy*=geo_pixel_step;");
    if (shadow_matte && block.find("vec4 pt(") != std::string::npos) {
      // The replacement ends with the text it replaced, so build_viewport_shader can still find
      // the start of main.
      replace_all(block, "varying vec2 st;void main(void)",
                  glsl_file("main_catch_shadow.glsl") + "varying vec2 st;void main(void)");
      replace_all(block, "gl_FragColor=max(pt(o,dir,A),0.0);",
                  glsl_file("main_catch_shadow_call.glsl") + "gl_FragColor=max(pt(o,dir,A),0.0);");
    }
    if (geo && block.find("float heightLod(") != std::string::npos) {
      // The sampler text goes right behind the uniform declaration, ahead of the fetch that the
      // next step turns into a geo_height call.
      replace_all(block, "uniform vec2 mipmap_tex_inv_size;\n",
                  "uniform vec2 mipmap_tex_inv_size;\n" + glsl_file("main_geo_height.glsl"));
      replace_all(block, "texture2DLod(mipmap,(i_pos+0.5)*mipmap_tex_inv_size,level).x", "geo_height(i_pos,level)");
    }
    if (bicubic && block.find("float heightLod(") != std::string::npos) {
      const std::size_t end = block.find(kHeightLodEnd);
      CHECK(end != std::string::npos);
      // The leading newline puts the first directive of the bicubic text on a line of its own.
      // Exactly two leaf tests must then switch from four corner heights to the single bound h.
      block.insert(end + kHeightLodEnd.size(), "\n" + bicubic_text());
      CHECK_EQ(replace_all(block, kLeafCorners, kLeafBound), std::size_t{2});
    }
    if (stable_root) replace_all(block, kBisection, kStableBisection);
    out += block;
    out += '\n';
  }
  // Works on the joined text, adding the surface pass directly after the camera ray is set up.
  replace_all(out, "sample_ray(output_st(st),o,dir,A);",
              "sample_ray(output_st(st),o,dir,A);" + glsl_file("main_surface_pass.glsl"));
  return out;
}

std::string build_viewport_shader(const RenderParams& p, bool geo) {
  std::string text = build_main_shader(p, geo);
  // Region slots: the program may draw an output region into a slot of a larger target. Its pixels
  // then lie at region_offset from the slot's own, and in geo mode the screen coordinate each pixel
  // had in a target of the region's size comes from region_st_image, captured there by the capture
  // switch (interpolated values depend on where the target's origin is).
  CHECK_EQ(replace_all(text, "vec2 output_pixel(){",
                       "uniform vec2 region_offset;uniform int region_st;uniform int region_st_capture;"
                       "uniform sampler2D region_st_image;\nvec2 output_pixel(){"),
           std::size_t{1});
  // Shifts the pixel position back to the region's own origin, so a pixel at x 700 in a slot
  // offset by 512 counts as 188.
  CHECK_EQ(replace_all(text, "vec2 p=gl_FragCoord.xy;", "vec2 p=gl_FragCoord.xy-region_offset;"), std::size_t{1});
  CHECK_EQ(replace_all(text, "if(output_tiled==0) return s;",
                       "if(output_tiled==0) return region_st!=0?texelFetch(region_st_image,ivec2(output_pixel()),0).xy:s;"),
           std::size_t{1});
  // In capture mode main writes the raw st and returns before tracing. Later draws with region_st
  // set fetch that value back by output_pixel.
  CHECK_EQ(replace_all(text, "varying vec2 st;void main(void){",
                       "varying vec2 st;void main(void){if(region_st_capture!=0){gl_FragColor=vec4(st,0.0,1.0);return;}"),
           std::size_t{1});
  const bool bicubic = p.surface == "bicubic";
  // The bicubic surface reads its own bounds and leaves the two walks apart; cube leaves have no
  // corners to bound.
  std::string defines;
  if (!bicubic) {
    defines = geo ? "#define GEO_ATLAS\n" : "#define HEIGHT_FETCH\n";
    if (p.surface != "cube") defines += "#define WALK_BOUNDS\n";
    defines += "#define LAST_SEGMENT_VISIBILITY\n";
  }
  constexpr std::string_view kVersion = "#version 330 compatibility\n";
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The defines then follow the version line and precede the code that tests them.
  CHECK_EQ(text.rfind(kVersion, 0), std::size_t{0});
  text.insert(kVersion.size(), defines);
  return text;
}

std::string geo_sampler_text() {
  // The two uniforms come first because geo_height, defined after them, needs them declared.
  return "uniform sampler2D mipmap;\nuniform vec2 mipmap_tex_inv_size;\n" + glsl_file("main_geo_height.glsl");
}

std::string build_surface_albedo_shader(std::string display) {
  std::string appearance = glsl_file("main_appearance.glsl");
  std::string text = appearance + glsl_file("albedo_blend.glsl");
  const std::size_t main_at = display.find("void main(){");
  CHECK(main_at != std::string::npos);
  // Inserted ahead of main so that main can call the blend function.
  display.insert(main_at, text);
  // The blend runs on the clamped colour. Counting happens after the insertion, so the inserted
  // text must not hold the clamp line either.
  const std::size_t n = replace_all(display, "dst=clamp(dst,0.0,1.0);",
                                    "dst=clamp(dst,0.0,1.0);dst.xyz=elevation_display_blend(dst.xyz,uv);");
  CHECK_EQ(n, std::size_t{1});
  return display;
}

}  // namespace brelmanto
