/*
 * Turns the viewport's main fragment program, as text, into a replay program that can stop at an
 * unfinished query and go on in a later pass. The main function is renamed, its mipmap reads and
 * ray queries are routed to the memo and walk code, and a new entry point is appended around it.
 * That entry restores the layers, calls the renamed main, and marks the pixel done with status 4
 * only if no query yielded. Each edit relies on exact source strings, and a missing required one
 * ends in an error.
 */
#include "integrator/paged_shader.h"

#include <cstdlib>

#include "core/switches.h"
#include "integrator/raystate_shader.h"
#include "viewport/main_shader.h"

namespace brelmanto {
namespace {

// The replay entry: restore the seven layers, run the main program when the pixel can advance, and
// write one bank of layers (all seven with PG_WIDE_MRT).
constexpr std::string_view kReplayMain = R"(
layout(location=0) out vec4 pg_out0;
layout(location=1) out vec4 pg_out1;
layout(location=2) out vec4 pg_out2;
layout(location=3) out vec4 pg_out3;
#ifdef PG_WIDE_MRT
layout(location=4) out vec4 pg_out4;
layout(location=5) out vec4 pg_out5;
layout(location=6) out vec4 pg_out6;
#endif
vec4 pg_layer(int k){return k>=0&&k<7?pg_s[k]:vec4(0.);}
void main(){
  ivec2 coord=ivec2(gl_FragCoord.xy);
  for(int k=0;k<7;++k) pg_s[k]=pg_resume!=0?texelFetch(pg_state_tex,ivec3(coord,k),0):vec4(0.);
  bool done=pg_s[5].y>3.5;
  // A new query starts with a fresh walk.
  if(pg_reset_query!=0&&!done){pg_s[2].w=0.;pg_s[4].w=0.;pg_s[5]=vec4(-1.,0.,0.,0.);}
  bool waiting=pg_s[5].y>.5&&pg_s[5].y<1.5;
  bool current_done=pg_s[4].w>.5;
  if(!done&&!current_done&&(!waiting||pg_page_slot(int(pg_s[5].x))>=0.)){
    pg_s[5]=vec4(-1.,0.,0.,0.);
    pg_original_main();
    if(!pg_yield){pg_s[5]=vec4(-1.,4.,0.,0.);pg_s[6]=pg_radiance;}
  }
#ifdef PG_WIDE_MRT
  pg_out0=pg_s[0];pg_out1=pg_s[1];pg_out2=pg_s[2];pg_out3=pg_s[3];
  pg_out4=pg_s[4];pg_out5=pg_s[5];pg_out6=pg_s[6];
#else
  int first=pg_bank*4;
  pg_out0=pg_layer(first);pg_out1=pg_layer(first+1);pg_out2=pg_layer(first+2);pg_out3=pg_layer(first+3);
#endif
}
)";

}  // namespace

// One bounce gives 4 layers and 100 bounces give 202; 0 and 101 are refused.
Result<std::uint32_t> paged_bounce_layers(std::uint32_t bounces) {
  if (bounces < 1 || bounces > 100) return fail("分页反弹次数无效");
  return 2 * bounces + 2;
}

// Everything from the prefix to the closing brace is dropped, so the prefix must first occur at
// the definition itself, not at a prototype or call. Braces are counted as plain characters, those
// in comments included.
Result<std::string> find_function_body(std::string_view text, std::string_view signature_prefix,
                                       std::string_view replacement) {
  const std::size_t start = text.find(signature_prefix);
  if (start == std::string_view::npos) return fail("分页着色器缺少函数 " + std::string(signature_prefix));
  const std::size_t open = text.find('{', start);
  if (open == std::string_view::npos) return fail("分页函数定义缺少起始括号");
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}' && --depth == 0) {
      std::string out;
      out.reserve(text.size() + replacement.size() + 2);
      out.append(text.substr(0, start)).append("\n").append(replacement).append("\n").append(text.substr(i + 1));
      return out;
    }
  }
  return fail("分页函数定义括号不完整");
}

Result<std::string> build_paged_shader(std::string_view main_text, bool wide) {
  return assemble_paged_shader(main_text, wide, raystate_memo_block(), raystate_walk_piece());
}

Result<std::string> assemble_paged_shader(std::string_view main_text, bool wide, std::string_view memo_block,
                                          std::string_view walk_piece) {
  std::string text(main_text);
  enable_leaf_gather(text);
  // The caller's text is tested, not the edited copy; the word "raw" keeps the define out.
  if (main_text.find("#define PRIM_BICUBIC") != std::string_view::npos &&
      read_word_switch("BICUBIC_BOUNDS") != "raw") {
    add_version_define(text, "BC_PRECOMPUTED_BOUNDS");
  }
  // Without this define two banks are needed: bank 0 writes layers 0 to 3, bank 1 writes 4 to 6
  // and a zero vector.
  if (wide) add_version_define(text, "PG_WIDE_MRT");

  std::size_t sampler = text.find("float geo_height(");
  if (sampler == std::string::npos) sampler = text.find("float heightLod(");
  if (sampler == std::string::npos) return fail("分页着色器缺少高程采样入口");
  // GLSL needs a function declared before its use, so the block goes ahead of the first height
  // sampler.
  text.insert(sampler, std::string(memo_block) + logical_offset_function(main_text));

  replace_all(text, "texture2DLod(mipmap,", "pg_texture_mipmap(");

  // The walk piece ends with the memoised queries pg_world and pg_shadow.
  std::string walk(walk_piece);
  // The wrapper keeps the old signature, so callers in the main text stay as they are.
  walk += "\nvec2 ray_vs_world(vec3 o,vec3 dir,inout float d,inout vec3 n){return pg_world(o,dir,d,n);}";
  auto replaced = find_function_body(text, "vec2 ray_vs_world(", walk);
  if (!replaced) return replaced;
  // This calls pg_shadow, which came in with the walk, so ray_vs_world must stand before shadow in
  // the text.
  replaced = find_function_body(*replaced, "float shadow(", "float shadow(vec3 o,vec3 dir,float d){return pg_shadow(o,dir,d);}");
  if (!replaced) return replaced;
  text = std::move(*replaced);

  // Without the extra condition the path would go on bouncing on the result of an unfinished
  // query.
  if (replace_all(text, "while(ref>BRDF_EMIT)", "while(ref>BRDF_EMIT&&!pg_yield)") == 0) {
    return fail("分页着色器缺少路径循环入口");
  }
  if (replace_all(text, "void main(void)", "void pg_original_main(void)") == 0) {
    return fail("分页着色器缺少主函数入口");
  }
  // The colour goes to a variable, which the replay entry copies to layer 6 only for a finished
  // pixel.
  replace_all(text, "gl_FragColor", "pg_radiance");
  text += kReplayMain;
  return text;
}

}  // namespace brelmanto
