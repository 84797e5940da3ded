/*
 * Assembles GLSL program texts by exact text substitution on the main program text.
 * build_raystate_program makes the fragment form: it adds the switched-on defines, inserts the
 * memo block, swaps the old ray and shadow functions for the walk text and stubs, and appends the
 * phase machine. build_image_raystate_program starts from the narrow fragment form, cuts off its
 * entry point and puts image storage, batch gating and another main in place.
 * patch_directional_skip works separately on an assembled text. Some missing anchors return a
 * failure and others leave the text as it was, so a change to the GLSL wording must be checked
 * against the anchors here.
 */
#include "integrator/raystate_shader.h"

#include <string>
#include <string_view>

#include "integrator/async_shader.h"
#include "core/switches.h"
#include "platform/check.h"
#include "viewport/main_shader.h"

// Declared at global scope on purpose: inside the namespace it would name a different function and
// fail to link.
std::string_view brelmanto_shader_source(std::string_view file_name);

namespace brelmanto {
namespace {

constexpr std::string_view kVersionLine = "#version 330 compatibility";

// An unknown or empty source trips CHECK instead of becoming a Result failure, so callers need not
// test for it.
std::string glsl_file(std::string_view name) {
  std::string_view text = brelmanto_shader_source(name);
  CHECK(!text.empty());
  return std::string(text);
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// Returns false and leaves the text alone when `from` is absent. Callers that ignore the result
// treat the edit as optional.
bool replace_first(std::string& text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

// The anchor stays behind the inserted block, so repeated inserts at one anchor end up in call
// order, as long as no block contains the anchor itself. An empty block still reports whether the
// anchor exists.
bool insert_before_first(std::string& text, std::string_view anchor, std::string_view block) {
  const std::size_t at = text.find(anchor);
  if (at == std::string::npos) return false;
  text.insert(at, block);
  return true;
}

// Length of one Unicode white-space character at the start of s (UTF-8), 0 when there is none.
std::size_t unicode_space_at(std::string_view s) {
  if (s.empty()) return 0;
  // Reads past the end yield 0, which matches none of the continuation bytes below, so a sequence
  // cut short counts as no white space.
  const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
  // Covers U+2000 to U+200A, the line and paragraph separators U+2028 and U+2029, and U+202F.
  if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
    return 3;
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

std::string_view trim_leading(std::string_view s) {
  for (std::size_t n = unicode_space_at(s); n != 0; n = unicode_space_at(s)) s.remove_prefix(n);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_leading(s);
  // Trailing white space: strip characters from the end while the tail is white space.
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      std::string_view tail = s.substr(s.size() - len);
      // Equality means that the whole tail is one white-space character. A two-byte tail of a
      // space and a letter returns 1, not 2, and so is kept.
      if (unicode_space_at(tail) == len) {
        s.remove_suffix(len);
        again = true;
        break;
      }
    }
  }
  return s;
}

template <typename F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  // The bound is inclusive, so an empty text yields one empty line and "a\n" yields "a" and then
  // an empty line. After the last line, start becomes size + 1 and ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    start = end + 1;
  }
}

bool has_trimmed_line(std::string_view text, std::string_view wanted) {
  bool found = false;
  for_each_line(text, [&](std::string_view line) { found = found || trim(line) == wanted; });
  return found;
}

// A line "#define NAME" (the name ending at the line end or at white space), after leading space.
bool defines_name(std::string_view text, std::string_view name) {
  bool found = false;
  for_each_line(text, [&](std::string_view line) {
    line = trim_leading(line);
    constexpr std::string_view kDefine = "#define ";
    if (line.substr(0, kDefine.size()) != kDefine) return;
    std::string_view rest = line.substr(kDefine.size());
    if (rest.substr(0, name.size()) != name) return;
    rest.remove_prefix(name.size());
    // Checking the character after the name keeps longer names apart: "#define OPT_FOG 1" counts
    // for OPT_FOG, "#define OPT_FOG2" does not.
    if (rest.empty() || unicode_space_at(rest) != 0) found = true;
  });
  return found;
}

// A main text that defines one of these is turned down before any edit is made.
constexpr std::string_view kRefusedFeatures[] = {"OPT_FOG", "OPT_AREA", "OPT_IBL", "OPT_BG_A", "OPT_BG_C",
                                                 "OPT_HOR", "OPT_LE",   "OPT_DOF", "OPT_SPIN"};

constexpr std::string_view kOutputDeclarations[] = {
    "layout(location=0) out vec4 pg_out0;", "layout(location=1) out vec4 pg_out1;",
    "layout(location=2) out vec4 pg_out2;", "layout(location=3) out vec4 pg_out3;",
    "layout(location=4) out vec4 pg_out4;", "layout(location=5) out vec4 pg_out5;",
    "layout(location=6) out vec4 pg_out6;"};

// At bounce 0 layers 3 and 4 are copied to 17 and 18. The image form writes them straight to the
// image, because 17 and 18 are not below either value it gives RS_MUTABLE_LAYERS.
constexpr std::string_view kPrimaryCopy = "if(bounce==0){pg_s[17]=pg_s[3];pg_s[18]=pg_s[4];}";
constexpr std::string_view kPrimaryImageStore =
    "if(bounce==0){imageStore(rs_state_image,ivec3(ivec2(gl_FragCoord.xy),17),pg_s[3]);"
    "imageStore(rs_state_image,ivec3(ivec2(gl_FragCoord.xy),18),pg_s[4]);}";

constexpr std::string_view kWalkSignature = "bool pg_walk(vec3 o,vec3 dir,vec2 interval,bool visibility,";
constexpr std::string_view kWalkInverseLine = "    vec3 inv=1./dir, i_next=step(0.,inv),i_sign=i_next*2.-1.;";
// Matched with its line breaks and indentation, so the text must have plain "\n" endings before
// the search.
constexpr std::string_view kNodeHeightBlock =
    "#else\n            float h=heightLod(i_pos,lod);\n#endif\n            if(h>0.){";
// When dcsf_empty returns true, h becomes 0 without a call to heightLod, and the "if(h>0.)" branch
// is passed over. The preprocessor branch before this #else is left as it is.
constexpr std::string_view kSkipNodeHeightBlock =
    "#else\n            float h=dcsf_empty(visibility,lod,i_cell,dir.xy,z0,z1)?0.:heightLod(i_pos,lod);\n#endif\n"
    "            if(h>0.){";

// Position after the leading lines that begin with "#" (version, extensions, defines).
std::size_t leading_directives_end(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && text[at] == '#') {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return text.size();
    at = end + 1;
  }
  return at;
}

}  // namespace

// The first occurrence of the signature must be the definition itself, not a prototype or a call,
// because the cut starts there. Braces are counted as plain characters, so those inside comments
// must balance too.
Result<std::string> replace_function_definition(std::string_view text, std::string_view signature,
                                                std::string_view replacement) {
  const std::size_t at = text.find(signature);
  if (at == std::string_view::npos) return fail("RayState 缺少函数 " + std::string(signature));
  const std::size_t open = text.find('{', at);
  if (open == std::string_view::npos) return fail("RayState 函数缺少起始括号");
  long depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    // Depth drops only on a closing brace. For "{a{b}c}" it runs 1, 2, 1, 0, and the last brace
    // ends the definition.
    if (text[i] == '}' && --depth == 0) {
      std::string out;
      out.reserve(text.size() + replacement.size() + 2);
      out.append(text.substr(0, at));
      // The line breaks on both sides let the replacement begin or end with a preprocessor
      // directive, which needs a line of its own.
      out += '\n';
      out.append(replacement);
      out += '\n';
      out.append(text.substr(i + 1));
      return out;
    }
  }
  return fail("RayState 函数括号不完整");
}

// Each call inserts directly under the version line, so defines added later stand above earlier
// ones. The rest of the version line supplies the closing line break.
void add_version_define(std::string& text, std::string_view name) {
  replace_first(text, kVersionLine, std::string(kVersionLine) + "\n#define " + std::string(name));
}

// With "require" the shader fails to compile on a driver that lacks either extension, unlike the
// "enable" used for the leaf gather.
void add_gather_define(std::string& text, std::string_view name) {
  replace_first(text, kVersionLine,
                std::string(kVersionLine) +
                    "\n#extension GL_ARB_texture_gather : require\n#extension GL_ARB_gpu_shader5 : require\n#define " +
                    std::string(name));
}

void enable_leaf_gather(std::string& text) {
  // After the leading directive lines, so that the defines keep standing directly under the version.
  text.insert(leading_directives_end(text),
              "#extension GL_ARB_texture_gather : enable\n#ifdef GL_ARB_texture_gather\n#define PG_LEAF_GATHER\n#endif\n");
}

// With rs_batch_mode 0 neither function consults the buffer: drawing is enabled and resuming
// depends on pg_resume alone.
std::string_view raystate_batch_block() {
  // A draw only acts when the batch cursor is at the expected sample; a sample starts fresh unless the
  // batch control says it was initialised.
  return "\nlayout(std430,binding=2) buffer RayBatchControl { uint rs_batch_words[]; };\n"
         "uniform int rs_expected_sample;\n"
         "uniform int rs_batch_mode;\n"
         "bool rs_batch_enabled(){return rs_batch_mode==0||rs_batch_words[0]==uint(rs_expected_sample);}\n"
         "bool rs_batch_resume(){return pg_resume!=0||(rs_batch_mode!=0&&rs_batch_words[2]!=0u);}\n";
}

std::string raystate_memo_block() { return glsl_file("raystate_memo.glsl"); }

std::string raystate_walk_piece() { return glsl_file("raystate_walk.glsl"); }

std::string logical_offset_function(std::string_view main_text) {
  return std::string("\nvec2 pg_logical_offset(){return ") +
         (contains(main_text, "uniform vec2 geo_source_size;") ? "vec2(1.)" : "vec2(0.)") + ";}\n";
}

// Feature tests read main_text while the edits go to a copy, so inserted defines and blocks cannot
// change the outcome of a later test.
Result<std::string> build_raystate_program(std::string_view main_text, bool wide) {
  for (std::string_view name : kRefusedFeatures)
    if (defines_name(main_text, name)) return fail("RayState 尚未覆盖已启用宏 " + std::string(name));

  // Surface tests look at the text as received.
  const bool bicubic = contains(main_text, "#define PRIM_BICUBIC");
  // The two tests differ at the line end: "#define PRIM_SURF\r\n" satisfies surf_line, which
  // trims, but not surf, which wants "\n" right after the name.
  const bool surf_line = has_trimmed_line(main_text, "#define PRIM_SURF");
  const bool surf = contains(main_text, "#define PRIM_SURF\n");

  std::string text(main_text);
  enable_leaf_gather(text);
  if (read_on_switch("BICUBIC_PATCH_GATHER")) {
    // The two gather switches fail on an unsuitable surface, whereas the cache and bounds switches
    // below are simply ignored there.
    if (!bicubic) return fail("BicubicPatchGather仅支持Bicubic");
    add_gather_define(text, "BC_PATCH_GATHER");
  }
  if (read_on_switch("BILINEAR_LEAF_GATHER")) {
    if (!surf_line) return fail("LeafGather仅支持Bilinear");
    add_gather_define(text, "PG_BILINEAR_LEAF_GATHER");
  }
  if (read_on_switch("ANCESTOR_SEED")) add_version_define(text, "PG_ANCESTOR_SEED");
  if (read_on_switch("GEO_MERGED")) add_version_define(text, "PG_GEO_MERGED");
  if (read_on_switch("BICUBIC_ROW_CACHE") && bicubic) add_version_define(text, "BC_ROW_CACHE");
  if (read_on_switch("BICUBIC_LEAF_BOUNDS") && bicubic) add_version_define(text, "BC_LEAF_BOUND_TEX");
  if (read_on_switch("TIGHT_BOUNDS") && surf_line) add_version_define(text, "PG_TIGHT_BOUNDS");
  if (read_on_switch("TERMINAL_VISIBILITY") && (bicubic || surf))
    add_version_define(text, "RS_TERMINAL_VISIBILITY");
  if (bicubic && read_word_switch("BICUBIC_BOUNDS") != "raw") add_version_define(text, "BC_PRECOMPUTED_BOUNDS");
  if (wide) add_version_define(text, "PG_WIDE_MRT");

  // GLSL needs declarations ahead of their use, so the memo goes before the height sampler;
  // geo_height is preferred and heightLod is the fallback.
  std::size_t sampler = text.find("float geo_height(");
  if (sampler == std::string::npos) sampler = text.find("float heightLod(");
  if (sampler == std::string::npos) return fail("RayState 缺少高程采样入口");
  std::string memo = raystate_memo_block();
  // The replacement runs inside CHECK, so CHECK must evaluate its argument in every build. Size 19
  // gives indices 0 to 18, enough for the copies in 17 and 18.
  CHECK(replace_first(memo, "vec4 pg_s[7];", "vec4 pg_s[19];"));
  text.insert(sampler, memo + logical_offset_function(main_text));

  // Runs after the memo is in place and before the walk is added, so this spelling is renamed in
  // the memo as well but not in the walk text.
  replace_all(text, "texture2DLod(mipmap,", "pg_texture_mipmap(");

  std::string walk = raystate_walk_piece();
  // Everything from pg_world on is dropped; the stub added below keeps ray_vs_world callable for
  // the code that remains.
  const std::size_t world = walk.find("vec2 pg_world(");
  CHECK(world != std::string::npos);
  walk.resize(world);
  walk += "\nvec2 ray_vs_world(vec3 o,vec3 dir,inout float d,inout vec3 n){return vec2(ID_AIR);}";
  Result<std::string> replaced = replace_function_definition(text, "vec2 ray_vs_world(", walk);
  if (!replaced.ok()) return replaced;
  // The call builds a complete new string from the old one before the assignment replaces it, so
  // the view passed in stays valid throughout.
  replaced =
      replace_function_definition(*replaced, "float shadow(", "float shadow(vec3 o,vec3 dir,float d){return 1.;}");
  if (!replaced.ok()) return replaced;
  text = std::move(replaced).value();

  // Frees the name main for the appended block. GLSL also forbids writing gl_FragColor in a shader
  // that writes its own outputs, hence the second rename. Both run before the block is appended
  // and leave its text alone.
  replace_all(text, "void main(void)", "void rs_unused_original_main(void)");
  replace_all(text, "gl_FragColor", "pg_radiance");

  // The preprocessor reads downwards, so these defines must precede the block that tests them.
  if (contains(main_text, "vec4 catch_shadow(")) text += "\n#define RS_MATTE\n";
  // The WORLD phase may finish a path (as terminal visibility does): the phase forms store its layers.
  text += "\n#define RS_LAST_SEGMENT_SKIP\n";
  text += glsl_file("raystate_block.glsl");
  return text;
}

Result<std::string> build_image_raystate_program(std::string_view main_text, const ImageDiagnosticBlocks& blocks) {
  Result<std::string> fragment = build_raystate_program(main_text, false);
  if (!fragment.ok()) return fragment;
  std::string text = std::move(fragment).value();

  if (read_on_switch("VISIBILITY_PROBE")) {
    if (!insert_before_first(text, "bool pg_walk(", blocks.visibility_classifier + "\n" + blocks.visibility_probe))
      return fail("可见性诊断缺少遍历入口");
  }

  // The last main is the one to discard, and everything after it goes too; the image main appended
  // at the end takes its place.
  const std::size_t entry = text.rfind("void main(){");
  if (entry == std::string::npos) return fail("RayState 缺少图像片元入口");
  text.resize(entry);
  // The image_load_store line added here is also the anchor for the storage buffer extension
  // further down.
  replace_first(text, kVersionLine,
                std::string(kVersionLine) +
                    "\n#extension GL_ARB_shader_image_load_store : require"
                    "\n#extension GL_ARB_shading_language_420pack : require");
  // The declaration follows the leading directive lines: the compiler refuses an #extension line (of
  // the gather defines, say) after the first declaration.
  text.insert(leading_directives_end(text), "layout(rgba32f,binding=0) uniform image2DArray rs_state_image;\n");

  // The clock, capture and integration switches are read only inside this branch, so they have no
  // effect while WALK_PROFILE is off.
  if (read_on_switch("WALK_PROFILE")) {
    constexpr std::string_view kAnchor = "#ifdef WP_PROFILE";
    if (!insert_before_first(text, kAnchor, blocks.walk_profile)) return fail("遍历诊断缺少遍历入口");
    if (read_on_switch("WALK_CLOCK")) {
      // The extension is required only when there is clock text to use it.
      if (!blocks.walk_clock.empty())
        replace_first(text, kVersionLine, std::string(kVersionLine) + "\n#extension GL_ARB_shader_clock : require");
      if (!insert_before_first(text, kAnchor, blocks.walk_clock)) return fail("shader clock缺少遍历入口");
      const std::size_t run = text.find("void rs_run(){");
      if (run == std::string::npos) return fail("shader clock缺少rs_run入口");
      constexpr std::string_view kLights = "init_rand();gen_light_samples();";
      // The search starts at rs_run, so the same statement in an earlier function is not taken by
      // mistake.
      const std::size_t lights = text.find(kLights, run);
      if (lights == std::string::npos) return fail("shader clock缺少rs_run光源初始化入口");
      if (!blocks.walk_clock_light_setup.empty()) text.replace(lights, kLights.size(), blocks.walk_clock_light_setup);
    }
    const bool capture = read_on_switch("WALK_CAPTURE");
    if (capture && !insert_before_first(text, kAnchor, blocks.walk_capture)) return fail("查询捕获缺少遍历入口");
    if (read_on_switch("INTEGRATION_WORK")) {
      std::string work = blocks.integration_work;
      // Replaced in a copy, since the blocks are const. The counters start at word 106544 with
      // capture on and at word 40 without it.
      replace_all(work, "IW_BASE", capture ? "106544" : "40");
      if (!insert_before_first(text, kAnchor, work)) return fail("积分计数缺少遍历入口");
    }
  }

  for (std::string_view declaration : kOutputDeclarations) replace_all(text, declaration, "");
  replace_all(text, kPrimaryCopy, kPrimaryImageStore);
  // Any value other than "full" selects the minimal store.
  if (read_word_switch("DONE_STATE_STORE") != "full") text += "\n#define RS_DONE_MINIMAL_STORE\n";
  text += contains(main_text, "vec4 catch_shadow(") ? "\n#define RS_MUTABLE_LAYERS 17\n"
                                                    : "\n#define RS_MUTABLE_LAYERS 15\n";
  replace_first(text, "#extension GL_ARB_shader_image_load_store : require",
                "#extension GL_ARB_shader_storage_buffer_object : require\n"
                "#extension GL_ARB_shader_image_load_store : require");
  // Placed ahead of rs_run because the edit below makes the fresh-start test call rs_batch_resume,
  // which must be declared first.
  replace_all(text, "void rs_run(){", std::string(raystate_batch_block()) + "\nvoid rs_run(){");
  replace_all(text, "if(pg_resume==0){", "if(!rs_batch_resume()){");
  // Raises the transition limit from 8 to 32 for this surface. The image main is appended later
  // and is not affected.
  if (contains(main_text, "#define PRIM_SURF\n")) replace_all(text, "transitions<8", "transitions<32");

  std::string image_main = glsl_file("raystate_image_main.glsl");
  if (read_on_switch("BICUBIC_PROFILE") && contains(main_text, "#define PRIM_BICUBIC")) {
    // The anchor is a comment in the shader source, so rewording that comment makes this step
    // fail.
    if (!insert_before_first(text, "// Brelmanto uniform cubic B-spline surface.", blocks.bicubic_profile))
      return fail("Bicubic 诊断缺少曲面入口");
    // The flush function comes from the profile block, so the call is added only when that block
    // has text.
    if (!blocks.bicubic_profile.empty()) replace_all(image_main, "rs_run();", "rs_run();bc_profile_flush();");
  }
  text += image_main;
  // Unrolling comes last so that it also sees the image main.
  if (read_on_switch("IMAGE_STATIC_STATE")) return unroll_state_layers(text);
  return text;
}

// Returns the text with "\n" line endings. All anchors are tested before the first insertion, so a
// refused text yields a failure and no partial patch.
Result<std::string> patch_directional_skip(std::string_view input) {
  std::string text(input);
  replace_all(text, "\r\n", "\n");
  if (!contains(text, "#define PRIM_SURF") || !contains(text, "uniform vec2 geo_source_size;") ||
      contains(text, "#define PRIM_BICUBIC") || contains(text, "#define PG_GEO_MERGED") ||
      contains(text, "#define PG_TIGHT_BOUNDS"))
    return fail("DCSF requires original Geo Bilinear without merged/tight/lazy");
  // The per-walk cache reset goes before the walk's first line; without it a later walk in another
  // direction would reuse a stale bound.
  if (count_of(text, kWalkSignature) != 1 || !contains(text, kWalkInverseLine))
    return fail("DCSF walker insertion boundary changed");
  if (count_of(text, kNodeHeightBlock) != 1) return fail("DCSF original node sampling boundary changed");
  // The block must stand before the walk, which will use dcsf_cached and dcsf_empty.
  CHECK(insert_before_first(text, kWalkSignature, glsl_file("raystate_dcsf.glsl")));
  CHECK(insert_before_first(text, kWalkInverseLine, "    dcsf_cached=false;\n"));
  CHECK(replace_first(text, kNodeHeightBlock, kSkipNodeHeightBlock));
  return text;
}

}  // namespace brelmanto
