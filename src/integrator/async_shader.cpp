/*
 * Builds the GLSL for independent sampling, where a pixel advances through its own sample index
 * held in a storage buffer, by editing the main program's text. build_async_sample_program makes
 * the base: it takes the image-state form, turns the per-draw random uniforms into table reads and
 * supplies or extends main. The other builders start from that base and apply optional store
 * savings, or split the work into two complementary programs. Edits hang on exact strings, and
 * where an anchor is counted, a missing or repeated one returns an error instead of a half-edited
 * program. The order matters, because an edit may search for text an earlier step wrote.
 */
#include "integrator/async_shader.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "integrator/walk_profile.h"
#include "integrator/paged_switches.h"
#include "integrator/phase_shader.h"
#include "integrator/raystate_shader.h"
#include "viewport/main_shader.h"

namespace brelmanto {
namespace {

// Splits a program in two: declarations and helpers before it, main's body after it. Edits meant
// for main search from this position so that equal text in a helper stays untouched.
constexpr std::string_view kEntry = "void main(){";
// This header and the two statements below are matched character by character, here in kFusedEntry
// as well as in the image form. A changed space in the shader text makes unroll_state_layers or
// the pair builder fail.
constexpr std::string_view kLoopHeader = "for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)";
constexpr std::string_view kLoadStatement = "pg_s[layer]=resume?imageLoad(rs_state_image,ivec3(coord,layer)):vec4(0.);";
constexpr std::string_view kStoreStatement = "imageStore(rs_state_image,ivec3(coord,layer),pg_s[layer]);";
constexpr std::string_view kCountPrefix = "#define RS_MUTABLE_LAYERS ";
// Stands in kFusedEntry and, spelled the same, in the text inserted for the separate commit. The
// split programs replace it to decide which pixels they accept, so both spellings must change
// together.
constexpr std::string_view kInitGate = "as_was_initialized=as_initialized();as_begin_initialized();";
// Equals the last function of kTableHeader; the fresh program swaps it for a constant false.
constexpr std::string_view kResumeFunction = "bool rs_batch_resume(){return as_was_initialized;}";
// Only a status of about 1 counts as waiting for a page. The pair builder puts its phase test in
// front of this line, so pixels of the other program leave before the page lookup.
constexpr std::string_view kWaiting = "bool waiting=status.y>.5&&status.y<1.5;";
// Writes layers 17 and 18, which lie beyond the mutable layers. The WORLD program must contain
// this text exactly once and has it removed.
constexpr std::string_view kPrimaryProducer =
    "if(bounce==0){imageStore(rs_state_image,ivec3(ivec2(gl_FragCoord.xy),17),pg_s[3]);"
    "imageStore(rs_state_image,ivec3(ivec2(gl_FragCoord.xy),18),pg_s[4]);}";
constexpr std::string_view kRunCall = "rs_run();";
// A shortened run can return with status.y still 0. Turning it into 2 marks the pixel as started
// but neither waiting (.5 to 1.5) nor done (above 3.5), the same value as_emit_sample writes
// between samples.
constexpr std::string_view kRunCallFixed = "rs_run();if(pg_s[5].y==0.)pg_s[5].y=2.;";

// Four header words, then two words per pixel: the sample cursor and the initialized flag. With
// as_extent.x = 512, pixel (3,2) has index 2*512+3 = 1027, so its cursor is word 4+2054 = 2058 and
// its flag word 2059.
constexpr std::string_view kDeclarations = R"(layout(std430,binding=4) buffer AsyncSamples { uint as_words[]; };
uniform ivec2 as_extent;
uniform uint as_target,as_stride,as_alpha_offset;
uint as_pixel_index(){return uint(gl_FragCoord.y)*uint(as_extent.x)+uint(gl_FragCoord.x);}
uint as_cursor(){return as_words[4u+2u*as_pixel_index()];}
bool as_initialized(){return as_words[5u+2u*as_pixel_index()]!=0u;}
void as_begin_initialized(){as_words[5u+2u*as_pixel_index()]=1u;}
)";

// One table record holds as_stride floats: 2 for jitter, 4 per segment for dices, 2 per segment
// for lobes, 2 for the sun, 1 for env_r, and 3 more. A stride of 32 gives (32-8)/6 = 4 segments:
// dices at 2 to 17, lobes at 18 to 25, the sun at 26 and 27, env_r at 28. The macros keep the old
// uniform names working, and rs_sample_index must be set before any of them is read.
constexpr std::string_view kTableHeader = R"(
layout(std430,binding=5) readonly buffer AsyncSampleTable{float as_values[];};
uint rs_sample_index;bool as_was_initialized;
uint as_segments(){return (as_stride-8u)/6u;}
float as_value(uint offset){return as_values[rs_sample_index*as_stride+offset];}
vec4 as_dices(int i){uint o=2u+4u*uint(i);return vec4(as_value(o),as_value(o+1u),as_value(o+2u),as_value(o+3u));}
vec2 as_lobes(int i){uint o=2u+4u*as_segments()+2u*uint(i);return vec2(as_value(o),as_value(o+1u));}
vec2 as_jitter(){return vec2(as_value(0u),as_value(1u));}
vec2 as_sun(){uint o=2u+6u*as_segments();return vec2(as_value(o),as_value(o+1u));}
#define pixel_jitter as_jitter()
#define sun_r as_sun()
#define env_r as_value(4u+6u*as_segments())
bool rs_batch_enabled(){return rs_sample_index<as_target;}
bool rs_batch_resume(){return as_was_initialized;}
)";

// The fused entry: a finished sample is blended into the accumulation by the draw itself.
constexpr std::string_view kFusedEntry = R"(layout(location=0,index=0) out vec4 as_color;
layout(location=0,index=1) out vec4 as_factor;
void as_emit_sample(vec4 value){
    as_color=value;
    as_factor=vec4(0.,0.,0.,as_value(as_alpha_offset));
    uint as_next=rs_sample_index+1u;
    uint as_p=as_pixel_index();
    as_words[4u+2u*as_p]=as_next;
    as_words[5u+2u*as_p]=0u;
    if(as_next<as_target)imageStore(rs_state_image,ivec3(ivec2(gl_FragCoord.xy),5),vec4(-1.,2.,0.,0.));
}
void main(){
    rs_sample_index=as_cursor();
    if(rs_sample_index>=as_target)discard;
    as_was_initialized=as_initialized();as_begin_initialized();
    ivec2 coord=ivec2(gl_FragCoord.xy);
    bool resume=rs_batch_resume();
    if(resume){
        vec4 status=imageLoad(rs_state_image,ivec3(coord,5));
        if(status.y>3.5){as_emit_sample(imageLoad(rs_state_image,ivec3(coord,6)));return;}
        bool waiting=status.y>.5&&status.y<1.5;
        if(waiting&&pg_page_slot(int(status.x))<0.)discard;
    }
    for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)
        pg_s[layer]=resume?imageLoad(rs_state_image,ivec3(coord,layer)):vec4(0.);
    pg_s[5]=vec4(-1.,0.,0.,0.);
    rs_run();
#ifdef BC_PROFILE_COUNTERS
    bc_profile_flush();
#endif
#ifdef RS_DONE_MINIMAL_STORE
    if(pg_s[5].y>3.5){
        imageStore(rs_state_image,ivec3(coord,5),pg_s[5]);
        imageStore(rs_state_image,ivec3(coord,6),pg_s[6]);
    }else
#endif
    for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)
        imageStore(rs_state_image,ivec3(coord,layer),pg_s[layer]);
    if(pg_s[5].y>3.5){as_emit_sample(pg_s[6]);return;}
    discard;
}
)";

// Must equal the branch in kFusedEntry including its indentation. It ends in else, so the full
// copy loop that follows remains the alternative for unfinished samples.
constexpr std::string_view kMinimalDoneBranch =
    "    if(pg_s[5].y>3.5){\n"
    "        imageStore(rs_state_image,ivec3(coord,5),pg_s[5]);\n"
    "        imageStore(rs_state_image,ivec3(coord,6),pg_s[6]);\n"
    "    }else";
// With as_target = 8, samples 0 to 6 skip both stores here and sample 7 performs them. For the
// earlier ones as_emit_sample still writes layer 5 itself.
constexpr std::string_view kFinalOnlyDoneBranch =
    "    // Non-final radiance is consumed locally by as_emit_sample and the next sample initializes all\n"
    "    // mutable state; only the final sample's state remains observable.\n"
    "    if(pg_s[5].y>3.5){\n"
    "        if(rs_sample_index+1u>=as_target){\n"
    "        imageStore(rs_state_image,ivec3(coord,5),pg_s[5]);\n"
    "        imageStore(rs_state_image,ivec3(coord,6),pg_s[6]);\n"
    "        }\n"
    "    }else";

// Presence is enough: a variable set to 0 also counts as set.
bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// For layer 3, "pg_s[layer]" becomes "pg_s[3]" and "ivec3(coord,layer)" becomes "ivec3(coord,3)".
std::string with_layer(std::string_view statement, unsigned layer) {
  // Every standalone word "layer" becomes the decimal layer number.
  std::string out;
  const std::string number = std::to_string(layer);
  auto word_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
  for (std::size_t i = 0; i < statement.size();) {
    // Both neighbours are checked so that a longer identifier containing the word survives. Near
    // the end of the text compare sees fewer than five characters and simply reports a difference.
    if (statement.compare(i, 5, "layer") == 0 && (i == 0 || !word_char(statement[i - 1])) &&
        (i + 5 >= statement.size() || !word_char(statement[i + 5]))) {
      out += number;
      i += 5;
    } else {
      out += statement[i++];
    }
  }
  return out;
}

// Both "{}" of a load or store pattern receive the same number, which keeps the array index and
// the image layer in step.
std::string fill(std::string_view pattern, unsigned layer) {
  std::string out(pattern);
  replace_all(out, "{}", std::to_string(layer));
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result points into the caller's text and must not outlive it; a blank input gives an empty
// view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// N from the first count line whose number parses.
std::optional<unsigned> mutable_layer_count(std::string_view text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(at, eol - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    // A trimmed line without a value is shorter than the prefix with its trailing space, so it is
    // passed over and the search goes on.
    if (line.size() > kCountPrefix.size() && line.starts_with(kCountPrefix)) {
      if (auto n = parse_env_u64(std::string(line.substr(kCountPrefix.size())))) {
        // The first count that parses decides. Only 15 and 17 are supported; 17 adds layers 15 and
        // 16. Any other number ends the search with no result.
        if (*n == 15 || *n == 17) return static_cast<unsigned>(*n);
        return std::nullopt;
      }
    }
    at = eol + 1;
  }
  return std::nullopt;
}

// Scanning left to right, name + "[" + index + "]" becomes accessor + "(" + index + ")".
Status rewrite_array_reads(std::string& text, std::string_view name, std::string_view accessor) {
  const std::string open = std::string(name) + "[";
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t found = text.find(open, at);
    if (found == std::string::npos) break;
    // The first closing bracket ends the index, so an index expression must not contain brackets
    // of its own. "dices[i]" becomes "as_dices(i)".
    const std::size_t close = text.find(']', found + open.size());
    if (close == std::string::npos) return fail("独立采样数组索引缺少结束括号");
    out.append(text, at, found - at);
    out += accessor;
    out += '(';
    out.append(text, found + open.size(), close - found - open.size());
    out += ')';
    at = close + 1;
  }
  out.append(text, at);
  // The text is replaced only here, so a failure above leaves the caller's string as it was.
  text = std::move(out);
  return {};
}

// The braces keep the copies one statement. In the fused entry the store loop follows an else, and
// without them only layer 0 would belong to that else.
std::string unrolled_block(std::string_view statement, unsigned layers) {
  std::string block = "{\n";
  for (unsigned l = 0; l < layers; ++l) block += with_layer(statement, l) + "\n";
  block += "}";
  return block;
}

}  // namespace

std::string_view async_samples_declarations() { return kDeclarations; }

// Replaces the load loop and the store loop of main by one statement per layer. Text that is
// already unrolled comes back unchanged, so callers may apply this twice.
Result<std::string> unroll_state_layers(std::string_view text) {
  const std::optional<unsigned> layers = mutable_layer_count(text);
  if (!layers) return fail("独立采样状态层定义无效");
  const unsigned n = *layers;
  // With no loop left, the load and store of every layer from 0 to n-1 must be present; otherwise
  // the text is in neither known form and is refused.
  if (text.find(kLoopHeader) == std::string_view::npos) {
    for (unsigned l = 0; l < n; ++l) {
      if (text.find(with_layer(kLoadStatement, l)) == std::string_view::npos ||
          text.find(with_layer(kStoreStatement, l)) == std::string_view::npos) {
        return fail("图像状态复制循环及展开内容缺失");
      }
    }
    return std::string(text);
  }
  // Copying starts at main, so a loop in an earlier helper is kept as written.
  const std::size_t entry = text.find(kEntry);
  if (entry == std::string_view::npos) return fail("独立采样缺少片元入口");
  std::string out(text.substr(0, entry));
  std::size_t at = entry, loads = 0, stores = 0;
  for (std::size_t header = text.find(kLoopHeader, at); header != std::string_view::npos;
       header = text.find(kLoopHeader, at)) {
    out.append(text.substr(at, header - at));
    std::size_t body = header + kLoopHeader.size();
    while (body < text.size() && is_blank(text[body])) ++body;
    const std::string_view rest = text.substr(body);
    std::string_view statement;
    if (rest.starts_with(kLoadStatement)) {
      statement = kLoadStatement;
      ++loads;
    } else if (rest.starts_with(kStoreStatement)) {
      statement = kStoreStatement;
      ++stores;
    } else {
      // A loop over the state layers with another body means the shader changed, and unrolling it
      // blindly could drop work.
      return fail("独立采样状态循环内容改变");
    }
    out += unrolled_block(statement, n);
    at = body + statement.size();
  }
  out.append(text.substr(at));
  if (loads != 1 || stores != 1) return fail("独立采样状态载入或写回循环缺失");
  return out;
}

// Adds the work counters to an async program. The flush has to come before each return or discard,
// because nothing after them runs in that invocation.
Status insert_integration_work(std::string& text) {
  // Searches the whole text, since as_emit_sample stands before main.
  replace_all(text, "    as_color=value;", "    IW_COUNT(8);as_color=value;");
  const std::size_t entry = text.find(kEntry);
  if (entry == std::string::npos) return fail("积分计数缺少async入口");
  // The replacement still begins with "void main(){", so later searches for the entry keep
  // working.
  replace_all(text, kEntry, "void main(){IW_BEGIN();", entry);
  replace_all(text, "rs_run();", "IW_COUNT(10);rs_run();", entry);
  // The braces keep flush and exit together when they are the body of an if without braces.
  replace_all(text, "return;", "{IW_FLUSH();return;}", entry);
  replace_all(text, "discard;", "{IW_FLUSH();discard;}", entry);
  return {};
}

// With fused set, main is replaced by an entry that commits a finished sample through blending;
// otherwise the image form's main is kept and gets a cursor check in front. static_state asks for
// unrolled layer copies.
Result<std::string> build_async_sample_program(std::string_view main_text, bool fused, bool static_state) {
  // The walk profile's counters ride along as in the image form.
  ImageDiagnosticBlocks diagnostics;
  add_walk_profile_blocks(diagnostics);
  auto image = build_image_raystate_program(main_text, diagnostics);
  if (!image) return image;
  std::string text = std::move(*image);
  const std::string_view batch_block = raystate_batch_block();
  if (text.find(batch_block) == std::string::npos) return fail("独立采样缺少批控制入口");
  // The table header brings its own rs_batch_enabled and rs_batch_resume, driven by the pixel's
  // cursor and flag, in place of this block.
  replace_all(text, batch_block, "");
  for (std::string_view declaration : {"uniform vec4 dices[MAX_SEGMENTS];", "uniform vec2 lobes[MAX_SEGMENTS];",
                                       "uniform vec2 sun_r;", "uniform float env_r;", "uniform vec2 pixel_jitter;"}) {
    // The declarations have to go before the array rewrite, which would turn "dices[MAX_SEGMENTS]"
    // into a call, and before the header's macros, which would expand inside the leftover uniform
    // lines.
    replace_all(text, declaration, "");
  }
  if (Status s = rewrite_array_reads(text, "dices", "as_dices"); !s) return fail(s.error());
  if (Status s = rewrite_array_reads(text, "lobes", "as_lobes"); !s) return fail(s.error());
  // Goes behind the leading directives, as GLSL requires #version to come first. kDeclarations
  // precedes the table header because the latter uses as_stride and as_target.
  text.insert(directive_prefix_len(text), "\n" + std::string(kDeclarations) + std::string(kTableHeader));
  const std::size_t entry = text.find(kEntry);
  if (entry == std::string::npos) return fail("独立采样缺少片元入口");
  if (fused) {
    // Everything from the old main to the end of the text is dropped, so a helper defined after
    // main would be lost.
    text.resize(entry);
    text += kFusedEntry;
  } else {
    // The cursor is read first, since each table access depends on rs_sample_index. A pixel that
    // has reached its target returns before its initialized flag is touched.
    text.insert(entry + kEntry.size(),
                "\nrs_sample_index=as_cursor();if(rs_sample_index>=as_target)return;"
                "as_was_initialized=as_initialized();as_begin_initialized();\n");
  }
  if (read_on_switch("WALK_PROFILE") && read_on_switch("INTEGRATION_WORK")) {
    if (Status s = insert_integration_work(text); !s) return fail(s.error());
  }
  // Comes after the entry is final: the fused entry brings its own load and store loops, and those
  // are the ones to unroll.
  if (static_state || read_on_switch("IMAGE_STATIC_STATE")) return unroll_state_layers(text);
  return text;
}

Result<std::string> build_async_program(std::string_view main_text) {
  const bool fused = read_on_switch("ASYNC_FUSED_COMMIT");
  const bool static_state = read_on_switch("ASYNC_STATIC_STATE");
  auto built = build_async_sample_program(main_text, fused, static_state);
  if (!built) return built;
  std::string text = std::move(*built);

  if (read_on_switch("ASYNC_MATTE_STATE_ELISION")) {
    // The elision leaves layers 15 and 16 stale in the image outside the matte phases, so it is
    // refused together with the diagnostic switches tested here.
    if (!fused || env_set("BRELMANTO_STATE_DUMP") || env_set("BRELMANTO_TRACE_INITIAL_RAY") ||
        env_set("BRELMANTO_TRACE_CAMERA_INPUT")) {
      return fail("接影状态省略要求融合独立采样且不能启用完整状态转储");
    }
    // The gate applies to single layers, which needs the unrolled form; text unrolled earlier
    // passes through.
    auto unrolled = unroll_state_layers(text);
    if (!unrolled) return unrolled;
    text = std::move(*unrolled);
    if (text.find("#define RS_MUTABLE_LAYERS 17") != std::string::npos) {
      const std::size_t entry = text.find(kEntry);
      if (entry == std::string::npos) return fail("接影状态省略缺少入口");
      std::string head = text.substr(0, entry), body = text.substr(entry);
      // pg_s[7].w is the phase. Layers load in ascending order, so layer 7 is already in place
      // when the loads of 15 and 16 test it.
      constexpr std::string_view kMatte = "pg_s[7].w>=float(RS_MATTE_SUN)&&pg_s[7].w<=float(RS_MATTE_SKY)";
      for (unsigned l : {15u, 16u}) {
        const std::string load = fill("pg_s[{}]=resume?imageLoad(rs_state_image,ivec3(coord,{})):vec4(0.);", l);
        const std::string store = fill("imageStore(rs_state_image,ivec3(coord,{}),pg_s[{}]);", l);
        if (count_of(body, load) != 1 || count_of(body, store) != 1) return fail("接影状态省略复制锚点变化");
        const std::string gated_load =
            fill("pg_s[{}]=(resume&&" + std::string(kMatte) + ")?imageLoad(rs_state_image,ivec3(coord,{})):vec4(0.);", l);
        body.replace(body.find(load), load.size(), gated_load);
        // The store tests the phase after the run, and that same phase is what the next resume
        // loads. A gated load therefore reads a layer only when the matching store wrote it;
        // otherwise it gets zero.
        body.replace(body.find(store), store.size(), "if(" + std::string(kMatte) + "){" + store + "}");
      }
      text = head + body;
    }
  }

  if (read_on_switch("ASYNC_ELIDE_COMPLETED_STORE")) {
    if (!fused || read_on_switch("ASYNC_PHASE_PAIR")) {
      return fail("完成样本写回消除仅支持融合独立采样，不能与阶段对同时启用");
    }
    bool minimal = false;
    std::size_t at = 0;
    while (at <= text.size() && !minimal) {
      std::size_t eol = text.find('\n', at);
      if (eol == std::string::npos) eol = text.size();
      // The whole trimmed line must match, so a define with anything behind it does not count.
      minimal = trim(std::string_view(text).substr(at, eol - at)) == "#define RS_DONE_MINIMAL_STORE";
      at = eol + 1;
    }
    if (!minimal) return fail("完成样本写回消除要求最小 DONE 写回；完整状态诊断不能启用");
    if (count_of(text, kMinimalDoneBranch) != 1) return fail("完成样本写回消除缺少唯一 DONE 分支");
    text.replace(text.find(kMinimalDoneBranch), kMinimalDoneBranch.size(), kFinalOnlyDoneBranch);
    constexpr std::string_view kUnrolledLoad = "pg_s[5]=resume?imageLoad(rs_state_image,ivec3(coord,5)):vec4(0.);";
    // Layer 5 need not be loaded, because the fused entry overwrites pg_s[5] straight after the
    // copies. The loop form and the unrolled form need different edits. The first one alters the
    // load statement, so any unrolling must already have happened.
    if (count_of(text, kLoadStatement) == 1) {
      text.replace(text.find(kLoadStatement), kLoadStatement.size(),
                   "pg_s[layer]=layer==5?vec4(0.):(resume?imageLoad(rs_state_image,ivec3(coord,layer)):vec4(0.));");
    } else if (count_of(text, kUnrolledLoad) == 1) {
      text.replace(text.find(kUnrolledLoad), kUnrolledLoad.size(), "pg_s[5]=vec4(0.);");
    } else {
      return fail("完成样本写回消除缺少唯一状态载入");
    }
  }
  return text;
}

// Returns the fresh program first and the resume program second. Below the target, a pixel with
// flag 0 is accepted by the first and one with flag 1 by the second, so one draw of each reaches
// both kinds.
Result<std::pair<std::string, std::string>> build_fresh_split_programs(std::string_view main_text) {
  if (!read_on_switch("ASYNC_FUSED_COMMIT") || read_on_switch("ASYNC_PHASE_PAIR") ||
      read_on_switch("ASYNC_ACTIVE_QUEUE") || read_on_switch("PHASE_QUEUE") || read_on_switch("PHASE_COMPUTE") ||
      sample_wavefront4()) {
    return fail("FreshSplit要求融合独立采样且不能与阶段对、队列或多lane组合");
  }
  auto base = build_async_program(main_text);
  if (!base) return fail(base.error());
  const std::string& b = *base;
  const std::size_t entry = b.find(kEntry);
  if (entry == std::string::npos) return fail("FreshSplit缺少main");
  if (count_of(std::string_view(b).substr(entry), kInitGate) != 1) return fail("FreshSplit缺少唯一初始化门控");

  std::string fresh = b;
  if (count_of(fresh, kResumeFunction) != 1) return fail("FreshSplit缺少唯一resume函数");
  fresh.replace(fresh.find(kResumeFunction), kResumeFunction.size(), "bool rs_batch_resume(){return false;}");
  // Searched again, because the shorter resume function before main has moved the entry.
  const std::size_t fresh_entry = fresh.find(kEntry);
  // The discard precedes as_begin_initialized, so a rejected pixel keeps its flag. IW_FLUSH is
  // written out because the counter pass has already run over this text.
  replace_all(fresh, kInitGate,
              "as_was_initialized=as_initialized();if(as_was_initialized){IW_FLUSH();discard;}as_begin_initialized();");
  std::string head = fresh.substr(0, fresh_entry), body = fresh.substr(fresh_entry);
  const std::size_t branch = body.find("if(resume){");
  if (branch == std::string::npos) return fail("FreshSplit缺少resume状态分支");
  int depth = 0;
  std::size_t end = std::string::npos;
  // Starts on the opening brace itself, so depth goes to 1 at once and returns to 0 at the
  // matching close, past any nested blocks.
  for (std::size_t i = branch + std::string_view("if(resume)").size(); i < body.size(); ++i) {
    if (body[i] == '{') ++depth;
    if (body[i] == '}' && --depth == 0) {
      end = i + 1;
      break;
    }
  }
  if (end == std::string::npos) return fail("FreshSplit状态分支未闭合");
  body.erase(branch, end - branch);
  // A fresh sample starts from zero state. The loop form is handled here and the numbered form
  // below, up to layer 16, the highest of the 17-layer layout.
  replace_all(body, "resume?imageLoad(rs_state_image,ivec3(coord,layer)):vec4(0.)", "vec4(0.)");
  for (unsigned l = 0; l <= 16; ++l) {
    replace_all(body, fill("resume?imageLoad(rs_state_image,ivec3(coord,{})):vec4(0.)", l), "vec4(0.)");
  }
  // Any load still present would read state left by an earlier sample, so an unrecognised shape
  // fails the build.
  if (body.find("imageLoad(") != std::string::npos) return fail("FreshSplit存在未识别的fresh状态载入");
  fresh = head + body;

  std::string resume = b;
  replace_all(resume, kInitGate,
              "as_was_initialized=as_initialized();if(!as_was_initialized){IW_FLUSH();discard;}as_begin_initialized();");
  return std::pair{std::move(fresh), std::move(resume)};
}

namespace {

// Loads (or stores) of the layers the RS_WORLD phase touches when resuming; all layers when starting.
std::string world_resume_split(bool load, unsigned layers, bool terminal_visibility) {
  std::string out = "if(resume){\n";
  if (load) {
    // Layers 5, 6 and 13 are left out, with 6 added for terminal visibility. If the WORLD phase
    // starts to read another layer, it must be listed here.
    for (unsigned l : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 9u, 10u, 11u, 12u, 14u})
      out += fill("pg_s[{}]=imageLoad(rs_state_image,ivec3(coord,{}));", l) + "\n";
    if (terminal_visibility) out += "pg_s[6]=imageLoad(rs_state_image,ivec3(coord,6));\n";
  } else {
    // Layers that are loaded but not listed, such as 8, 11 and 12, keep their value in the image.
    // A change the phase makes to an unlisted layer is lost when the draw ends.
    for (unsigned l : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 10u})
      out += fill("imageStore(rs_state_image,ivec3(coord,{}),pg_s[{}]);", l) + "\n";
    if (terminal_visibility)
      out += "imageStore(rs_state_image,ivec3(coord,6),pg_s[6]);imageStore(rs_state_image,ivec3(coord,9),pg_s[9]);\n";
  }
  out += "}else{\n";
  // A starting pixel zeroes and later stores the full set, 0 to 14 for 15 layers, so the next
  // resume finds nothing of the previous sample.
  for (unsigned l = 0; l < layers; ++l) {
    out += (load ? fill("pg_s[{}]=vec4(0.);", l) : fill("imageStore(rs_state_image,ivec3(coord,{}),pg_s[{}]);", l)) + "\n";
  }
  out += "}";
  return out;
}

}  // namespace

// Returns the WORLD program, which starts samples and runs the RS_WORLD phase, then the OTHER
// program for the remaining phases. The phase stored in layer 7 decides which of them takes a
// resumed pixel.
Result<std::pair<std::string, std::string>> build_async_pair_programs(std::string_view main_text) {
  if (read_on_switch("ASYNC_ELIDE_COMPLETED_STORE")) return fail("阶段对不能启用完成样本写回消除");

  // WORLD: one RS_WORLD transition per draw.
  auto world_built = build_async_sample_program(main_text, false, false);
  if (!world_built) return fail(world_built.error());
  std::string w = std::move(*world_built);
  {
    auto run = find_phase_block(w, "void rs_run(){");
    if (!run) return fail(run.error());
    const std::string run_text = w.substr(run->first, run->second - run->first);
    const std::size_t loop_at = run_text.find("for(int transitions=0;");
    if (loop_at == std::string::npos) return fail("AsyncPair缺少阶段循环");
    auto loop = find_phase_block(std::string_view(run_text).substr(loop_at), "for(int transitions=0;");
    if (!loop) return fail(loop.error());
    const std::string loop_text = run_text.substr(loop_at, loop->second);
    auto branch = find_phase_block(loop_text, "if(phase==RS_WORLD){");
    if (!branch) return fail(branch.error());
    const std::size_t open = loop_text.find('{');
    if (open == std::string::npos) return fail("AsyncPair阶段括号缺失");
    // The rebuilt loop makes a single pass: the text ahead of the RS_WORLD branch, then the
    // branch. Whatever followed it inside the loop, other phases included, is cut.
    std::string replaced = run_text.substr(0, loop_at) + "for(int transitions=0;transitions<1;++transitions){" +
                           loop_text.substr(open + 1, branch->first - open - 1) +
                           loop_text.substr(branch->first, branch->second - branch->first) + "\n}" +
                           run_text.substr(loop_at + loop->second);
    w.replace(run->first, run->second - run->first, replaced);
  }
  if (count_of(w, kPrimaryProducer) != 1) return fail("AsyncPair primary producer锚点变化");
  w.erase(w.find(kPrimaryProducer), kPrimaryProducer.size());
  std::size_t entry = w.find(kEntry);
  if (entry == std::string::npos) return fail("AsyncPair WORLD缺少main");
  {
    std::string head = w.substr(0, entry), body = w.substr(entry);
    if (count_of(body, kWaiting) != 1) return fail("AsyncPair WORLD gate锚点变化");
    // Pixels paused in another phase return here, before the waiting test; OTHER carries the
    // opposite comparison.
    body.replace(body.find(kWaiting), kWaiting.size(),
                 "if(imageLoad(rs_state_image,ivec3(coord,7)).w!=float(RS_WORLD)){IW_FLUSH();return;}\n        " +
                     std::string(kWaiting));
    const unsigned m = w.find("#define RS_MUTABLE_LAYERS 17") != std::string::npos ? 17 : 15;
    // An image form built with static state arrives unrolled. Its blocks are folded back into
    // loops so that the split below has one shape to look for.
    if (body.find(kLoopHeader) == std::string::npos) {
      for (std::string_view statement : {kLoadStatement, kStoreStatement}) {
        const std::string block = unrolled_block(statement, m);
        if (count_of(body, block) != 1) return fail("AsyncPair已展开复制锚点变化");
        body.replace(body.find(block), block.size(), std::string(kLoopHeader) + "\n" + std::string(statement));
      }
    }
    const bool terminal = w.find("#define RS_TERMINAL_VISIBILITY") != std::string::npos ||
                          w.find("#define RS_LAST_SEGMENT_SKIP") != std::string::npos;
    for (std::string_view statement : {kLoadStatement, kStoreStatement}) {
      std::size_t chosen = std::string::npos, chosen_end = 0;
      // The scan does not stop at the first hit, so the last matching loop is the one replaced.
      for (std::size_t h = body.find(kLoopHeader); h != std::string::npos; h = body.find(kLoopHeader, h + 1)) {
        std::size_t s = h + kLoopHeader.size();
        while (s < body.size() && is_blank(body[s])) ++s;
        if (std::string_view(body).substr(s).starts_with(statement)) {
          chosen = h;
          chosen_end = s + statement.size();
        }
      }
      if (chosen == std::string::npos) return fail("AsyncPair WORLD需要未展开状态复制入口");
      // The result is a single if/else statement, so it can stand wherever the loop stood.
      body.replace(chosen, chosen_end - chosen, world_resume_split(statement == kLoadStatement, m, terminal));
    }
    replace_all(body, kRunCall, kRunCallFixed);
    w = head + body;
  }

  // OTHER: every other phase, committing through the fused blend.
  auto other_built = build_async_sample_program(main_text, true, false);
  if (!other_built) return fail(other_built.error());
  std::string o = std::move(*other_built);
  {
    auto run = find_phase_block(o, "void rs_run(){");
    if (!run) return fail(run.error());
    const std::string run_text = o.substr(run->first, run->second - run->first);
    if (run_text.find("if(phase==RS_WORLD){") == std::string::npos) return fail("AsyncPair OTHER WORLD锚点缺失");
    auto branch = find_phase_block(run_text, "if(phase==RS_WORLD){");
    if (!branch) return fail(branch.error());
    // Reaching RS_WORLD leaves the loop with the phase unchanged; the state is then stored and the
    // WORLD program picks the pixel up.
    o.replace(run->first + branch->first, branch->second - branch->first, "if(phase==RS_WORLD)break;");
  }
  entry = o.find(kEntry);
  if (entry == std::string::npos) return fail("AsyncPair OTHER缺少main");
  {
    std::string head = o.substr(0, entry), body = o.substr(entry);
    if (count_of(body, kInitGate) != 1) return fail("AsyncPair OTHER初始化锚点变化");
    // OTHER never starts a sample. The flag is already set for the pixels it accepts, so
    // as_begin_initialized is not needed.
    body.replace(body.find(kInitGate), kInitGate.size(),
                 "as_was_initialized=as_initialized();if(!as_was_initialized){IW_FLUSH();discard;}");
    if (count_of(body, kWaiting) != 1) return fail("AsyncPair OTHER gate锚点变化");
    body.replace(body.find(kWaiting), kWaiting.size(),
                 "if(imageLoad(rs_state_image,ivec3(coord,7)).w==float(RS_WORLD)){IW_FLUSH();discard;}\n        " +
                     std::string(kWaiting));
    replace_all(body, kRunCall, kRunCallFixed);
    o = head + body;
  }
  // Only OTHER is unrolled, after its edits; WORLD already has its layers written out one by one.
  if (read_on_switch("ASYNC_STATIC_STATE")) {
    auto unrolled = unroll_state_layers(o);
    if (!unrolled) return fail(unrolled.error());
    o = std::move(*unrolled);
  }
  return std::pair{std::move(w), std::move(o)};
}

}  // namespace brelmanto
