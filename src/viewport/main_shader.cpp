#include "viewport/main_shader.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/check.h"

std::string_view brelmanto_shader_source(std::string_view file_name);

namespace brelmanto {
namespace {

std::string piece(std::string_view name) {
  std::string_view text = brelmanto_shader_source(name);
  CHECK(!text.empty());
  return std::string(text);
}

// An environment switch acts only on its exact value; a value that is not valid UTF-8 counts as
// unset.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

bool env_is(const char* name, std::string_view word) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string_view s(v);
  return valid_utf8(s) && s == word;
}

constexpr std::string_view kBisection =
    "for(int i=0;i<15;i++){float m=0.5*(r.x+r.y);if(bl_above(o,dir,cell,h,scale,m)>=0.0)r.x=m;else r.y=m;}";
constexpr std::string_view kStableBisection =
    "for(int i=0;i<15;i++){vec2 rp=r;float m=0.5*(r.x+r.y);if(bl_above(o,dir,cell,h,scale,m)>=0.0)r.x=m;"
    "else r.y=m;if(r==rp)break;}";

}  // namespace

std::size_t replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return 0;
  std::size_t count = 0;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
    ++count;
  }
  return count;
}

MainShaderKey main_shader_key(const RenderParams& p, bool geo) {
  MainShaderKey k;
  k.surface = p.surface;
  k.projection = p.projection;
  k.grid = p.grid;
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

  line("#version 330 compatibility");
  line("#define OPT_SUN");
  line("#define OPT_SUN_DISK");
  if (bicubic) {
    if (env_is("BRELMANTO_BICUBIC_ROOT_REBUILD", "on")) line("#define BC_ROOT_REBUILD_KEYS");
    if (env_is("BRELMANTO_BICUBIC_ROOT_STACKLESS", "on")) line("#define BC_ROOT_STACKLESS_KEYS");
    if (env_is("BRELMANTO_BICUBIC_ROOT_RIGHT_CACHE", "on")) line("#define BC_ROOT_RIGHT_CACHE");
    if (env_is("BRELMANTO_BICUBIC_ROOT_KEYS", "on")) {
      line("#extension GL_ARB_gpu_shader5 : require");
      line("#define BC_ROOT_DYADIC_KEYS");
    }
  }
  out += piece("main_preamble.glsl");
  if (out.back() != '\n') out += '\n';

  if (p.surface == "cube") {
    line("#define PRIM_CUBE");
  } else if (p.surface == "poly") {
    line("#define PRIM_POLY");
  } else if (bicubic) {
    line("#define PRIM_BICUBIC");
  } else {
    line("#define PRIM_SURF");
  }
  line(p.projection == "perspective" && !geo ? "#define OPT_PERS" : "#define OPT_ORTH");
  if (geo) {
    line("uniform vec2 geo_pixel_step;uniform int geo_shadow_catcher;");
  } else if (p.grid) {
    line("#define OPT_GRID");
    line("#define OPT_GROUND");
  }
  if (p.heightStep > 0.0f) line("#define OPT_LEVEL");

  const std::string blocks[10] = {
      piece("main_constants.glsl"),
      piece("main_random.glsl"),
      piece("main_sampling.glsl"),
      piece("main_shading.glsl"),
      piece("main_path.glsl"),
      piece("main_geometry.glsl") + piece("main_appearance.glsl") + piece("main_surface_color.glsl") +
          piece("main_height.glsl") + piece("main_prims.glsl") + piece("main_traversal.glsl"),
      piece("main_light.glsl"),
      piece("main_material.glsl"),
      piece("main_camera.glsl"),
      piece("main_trace.glsl"),
  };
  const bool stable_root = p.surface == "bilinear" && env_is("BRELMANTO_BILINEAR_STABLE_ROOT", "on");
  for (std::string block : blocks) {
    if (p.experimentalBounces) {
      replace_all(block, "#define MAX_SEGMENTS 16", "#define MAX_SEGMENTS 101");
      replace_all(block, "const int max_bounce=15;", "const int max_bounce=100;");
    }
    if (geo) replace_all(block, "eye=proj_orth(st);", "eye=proj_orth(st);eye.xy*=geo_pixel_step;");
    if (shadow_matte && block.find("vec4 pt(") != std::string::npos) {
      replace_all(block, "varying vec2 st;void main(void)",
                  piece("main_catch_shadow.glsl") + "varying vec2 st;void main(void)");
      replace_all(block, "gl_FragColor=max(pt(o,dir,A),0.0);",
                  piece("main_catch_shadow_call.glsl") + "gl_FragColor=max(pt(o,dir,A),0.0);");
    }
    if (geo && block.find("float heightLod(") != std::string::npos) {
      replace_all(block, "uniform vec2 mipmap_tex_inv_size;\n",
                  "uniform vec2 mipmap_tex_inv_size;\n" + piece("main_geo_height.glsl"));
      replace_all(block, "texture2DLod(mipmap,(i_pos+0.5)*mipmap_tex_inv_size,level).x", "geo_height(i_pos,level)");
    }
    if (stable_root) replace_all(block, kBisection, kStableBisection);
    out += block;
    out += '\n';
  }
  replace_all(out, "sample_ray(output_st(st),o,dir,A);",
              "sample_ray(output_st(st),o,dir,A);" + piece("main_surface_pass.glsl"));
  return out;
}

std::string build_surface_albedo_shader(std::string display) {
  std::string appearance = piece("main_appearance.glsl");
  std::string text = appearance + piece("albedo_blend.glsl");
  const std::size_t main_at = display.find("void main(){");
  CHECK(main_at != std::string::npos);
  display.insert(main_at, text);
  const std::size_t n = replace_all(display, "dst=clamp(dst,0.0,1.0);",
                                    "dst=clamp(dst,0.0,1.0);dst.xyz=elevation_display_blend(dst.xyz,uv);");
  CHECK_EQ(n, std::size_t{1});
  return display;
}

}  // namespace brelmanto
