/*
 * Edits the text of a fragment program so that it runs as one lane of the wavefront, and supplies
 * the vertex programs that place those lanes on the screen. build_wavefront_lane_program drops the
 * per-sample uniforms, turns their array reads into calls, shifts the state coordinate to the
 * lane's rows and then inserts a header that defines the dropped names again on top of the sample
 * table. The edits match literal source text and count the matches first, so a generator whose
 * wording has changed gives an error and not a half-converted program.
 */
#include "integrator/sample_wavefront_shader.h"

#include "integrator/phase_shader.h"
#include "integrator/raystate_shader.h"
#include "viewport/main_shader.h"

namespace brelmanto {
namespace {

// Matched as literal text, so it has to equal the generated code byte for byte, joins between the
// string pieces included. The layers written here, 17 and 18, are the ones the shared reads below
// fetch.
constexpr std::string_view kPrimaryProducer =
    "if(bounce==0){imageStore(rs_state_image,ivec3(ivec2(gl_FragCoord.xy),17),pg_s[3]);"
    "imageStore(rs_state_image,ivec3(ivec2(gl_FragCoord.xy),18),pg_s[4]);}";
constexpr std::string_view kPrimaryReadA = "pg_memo(pg_memo_a,0)";
constexpr std::string_view kPrimaryReadB = "pg_memo(pg_memo_b,0)";
// The coordinate carries no lane offset on purpose: the queue vertex program puts the paths of all
// lanes at the pixel's own position, so they all fetch the same texel.
constexpr std::string_view kSharedReadA = "texelFetch(sw_primary_state,ivec3(ivec2(gl_FragCoord.xy),17),0)";
constexpr std::string_view kSharedReadB = "texelFetch(sw_primary_state,ivec3(ivec2(gl_FragCoord.xy),18),0)";

// "name[" + index + "]" becomes "call(" + index + ")" everywhere, scanning left to right.
Status rewrite_array_reads(std::string& text, std::string_view name, std::string_view call) {
  const std::string open = std::string(name) + "[";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, from)) {
    const std::size_t index_start = at + open.size();
    const std::size_t close = text.find(']', index_start);
    if (close == std::string::npos) return fail("并发样本索引不完整");
    const std::string_view index = std::string_view(text).substr(index_start, close - index_start);
    // The search stops at the first closing bracket, so "dices[idx[i]]" would give the index
    // "idx[i". The bracket left inside reveals the nesting, and the text stays unedited because
    // the result is collected in a separate string.
    if (index.find('[') != std::string_view::npos) return fail("并发样本不支持嵌套采样数组索引");
    out.append(text, from, at - from);
    out += call;
    out += '(';
    out += index;
    out += ')';
    from = close + 1;
  }
  // Copies the tail after the last match; without a match this is the whole text.
  out.append(text, from, std::string::npos);
  text = std::move(out);
  return {};
}

// A table row holds jitter, then four values per segment, two per segment, two for sun_r and one
// for env_r. With a stride of 14 there is (14-8)/6 = 1 segment: dices sit at 2..5, lobes at 6..7,
// sun_r at 8..9 and env_r at 10. The macros let the body keep using the bare uniform names.
std::string lane_header(unsigned kind) {
  std::string h =
      "\nflat in uint sw_lane;\n"
      "uniform ivec2 sw_extent;\n"
      "uniform uint sw_base,sw_count,sw_stride,sw_target;\n"
      "uniform sampler2DArray sw_primary_state;\n"
      "layout(std430,binding=5) readonly buffer WaveSampleTable{float sw_values[];};\n"
      "uint sw_sample(){return sw_base+sw_lane;}\n"
      "float sw_value(uint offset){return sw_values[sw_sample()*sw_stride+offset];}\n"
      "uint sw_segments(){return (sw_stride-8u)/6u;}\n"
      "vec4 sw_dices(int i){uint o=2u+4u*uint(i);return vec4(sw_value(o),sw_value(o+1u),sw_value(o+2u),sw_value(o+3u));}\n"
      "vec2 sw_lobes(int i){uint o=2u+4u*sw_segments()+2u*uint(i);return vec2(sw_value(o),sw_value(o+1u));}\n"
      "vec2 sw_jitter(){return vec2(sw_value(0u),sw_value(1u));}\n"
      "vec2 sw_sun(){uint o=2u+6u*sw_segments();return vec2(sw_value(o),sw_value(o+1u));}\n"
      "#define pixel_jitter sw_jitter()\n"
      "#define sun_r sw_sun()\n"
      "#define env_r sw_value(4u+6u*sw_segments())\n"
      "bool rs_batch_enabled(){return sw_base>0u&&sw_count<=16u&&sw_lane<sw_count&&sw_target<=256u&&"
      "sw_sample()<sw_target;}\n";
  h += kind == kLaneStartKind ? "bool rs_batch_resume(){return false;}\n" : "bool rs_batch_resume(){return true;}\n";
  return h;
}

}  // namespace

Status replace_anchor_once(std::string& text, std::string_view anchor, std::string_view replacement) {
  if (anchor.empty() || count_of(text, anchor) != 1) {
    return fail("并发样本生成锚点数量变化: " + std::string(anchor));
  }
  text.replace(text.find(anchor), anchor.size(), replacement);
  return {};
}

Result<std::size_t> find_other_block_end(std::string_view text, std::size_t position) {
  const std::size_t open = position <= text.size() ? text.find('{', position) : std::string_view::npos;
  if (open == std::string_view::npos) return fail("OTHER块缺少括号");
  std::size_t depth = 0;
  // The scan begins on the opening brace itself, so depth is 1 before a closing brace can be met
  // and the unsigned counter cannot wrap.
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text.compare(i, 2, "//") == 0) {
      const std::size_t eol = text.find('\n', i + 2);
      if (eol == std::string_view::npos) break;
      i = eol;
      continue;
    }
    if (text.compare(i, 2, "/*") == 0) {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      // Stops on the final slash of the comment; the loop's increment then steps past it.
      i = end + 1;
      continue;
    }
    if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return fail("OTHER块括号不完整");
}

// A queue word packs lane and pixel as lane * total + pixel. For an extent of 4x2, path 13 gives
// lane 13/8 = 1 and pixel 5, which is column 1, row 1, and the point lands on centre (1.5, 1.5).
std::string wavefront_queue_vertex_program() {
  return "#version 330 compatibility\n"
         "#extension GL_ARB_shader_storage_buffer_object : require\n"
         "layout(std430,binding=1) readonly buffer WavePhaseQueue{uint pq_words[];};\n"
         "uniform ivec2 sw_extent;\n"
         "uniform uint pq_index_base;\n"
         "flat out uint sw_lane;\n"
         "out vec2 st;\n"
         "void main(){\n"
         "    uint path=pq_words[pq_index_base+uint(gl_VertexID)];\n"
         "    uint width=uint(sw_extent.x);\n"
         "    uint total=width*uint(sw_extent.y);\n"
         "    sw_lane=path/total;\n"
         "    uint pixel=path%total;\n"
         "    vec2 centre=vec2(float(pixel%width),float(pixel/width))+0.5;\n"
         "    gl_Position=vec4(centre/vec2(sw_extent)*2.-1.,0.,1.);\n"
         "    gl_PointSize=1.;\n"
         "    st=vec2(0.);\n"
         "}\n";
}

// Vertex ids 0, 1 and 2 give the corners (-1,-1), (3,-1) and (-1,3), one triangle that covers the
// whole viewport. The lane comes from a uniform, so each lane needs its own draw.
std::string wavefront_start_vertex_program() {
  return "#version 330 compatibility\n"
         "#extension GL_ARB_shader_storage_buffer_object : require\n"
         "layout(std430,binding=5) readonly buffer WaveSampleTable{float sw_values[];};\n"
         "uniform uint sw_draw_lane,sw_base,sw_stride;\n"
         "uniform vec2 aspect;\n"
         "flat out uint sw_lane;\n"
         "out vec2 st;\n"
         "void main(){\n"
         "    uint lane=sw_draw_lane;\n"
         "    uint offset=(sw_base+lane)*sw_stride;\n"
         "    vec2 jitter=vec2(sw_values[offset],sw_values[offset+1u]);\n"
         "    vec2 p=vec2(float((gl_VertexID<<1)&2),float(gl_VertexID&2));\n"
         "    gl_Position=vec4(p*2.-1.,0.,1.);\n"
         "    st=(p*2.-1.)*aspect+jitter;\n"
         "    sw_lane=lane;\n"
         "}\n";
}

Result<LaneProgramText> build_wavefront_lane_program(std::string text, unsigned kind) {
  // 1. Batch gating and the per-sample uniforms go; the lane header stands in for them.
  for (std::string_view anchor : {raystate_batch_block(), std::string_view("uniform vec4 dices[MAX_SEGMENTS];"),
                                  std::string_view("uniform vec2 lobes[MAX_SEGMENTS];"),
                                  std::string_view("uniform vec2 sun_r;"), std::string_view("uniform float env_r;"),
                                  std::string_view("uniform vec2 pixel_jitter;")}) {
    // The declarations must go before the array reads are rewritten, because "dices[MAX_SEGMENTS]"
    // in a declaration would match as a read too.
    if (Status s = replace_anchor_once(text, anchor, ""); !s) return fail(s.error());
  }
  // 2. Array reads of the random numbers.
  if (Status s = rewrite_array_reads(text, "dices", "sw_dices"); !s) return fail(s.error());
  if (Status s = rewrite_array_reads(text, "lobes", "sw_lobes"); !s) return fail(s.error());
  // 3. The lane's rows of the state image.
  if (Status s = replace_anchor_once(text, "ivec2 coord=ivec2(gl_FragCoord.xy);",
                                     "ivec2 coord=ivec2(gl_FragCoord.xy)+ivec2(0,int(sw_lane)*sw_extent.y);");
      !s) {
    return fail(s.error());
  }
  // 4, 5. The primary hit is shared by all lanes of a pixel: nobody writes it, the consumers read it
  // at the pixel's own coordinate.
  const std::size_t producers = (kind == 1 || kind == kLaneFusedKind) ? 1 : 0;
  // Checked for the other kinds as well: a producer in a kind that expects none is an error, not
  // something to remove quietly.
  if (count_of(text, kPrimaryProducer) != producers) return fail("并发样本primary producer数量变化");
  replace_all(text, kPrimaryProducer, "");
  if (count_of(text, kPrimaryReadA) != producers || count_of(text, kPrimaryReadB) != producers) {
    return fail("并发样本primary consumer数量变化");
  }
  replace_all(text, kPrimaryReadA, kSharedReadA);
  replace_all(text, kPrimaryReadB, kSharedReadB);
  // 6.
  if (text.find("imageStore(rs_state_image,ivec3(ivec2(gl_FragCoord.xy),17)") != std::string::npos ||
      text.find("pg_memo(pg_memo_") != std::string::npos) {
    // The test uses shorter prefixes than the replacements did, so a write or memo read in a
    // slightly different form is caught here.
    return fail("并发样本残留共享primary读写");
  }
  // 7.
  text.insert(directive_prefix_len(text), lane_header(kind));
  // 8.
  return LaneProgramText{kind == kLaneStartKind ? wavefront_start_vertex_program() : wavefront_queue_vertex_program(),
                         std::move(text)};
}

}  // namespace brelmanto
