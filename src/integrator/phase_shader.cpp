/*
 * Cuts the image-based state program into smaller programs that each do one step of a path. Type 0
 * only starts samples; types 1 to 4 run one transition of the world, surface, shadow (with matte)
 * or scatter phase. The cutting is done on text: blocks are found by their opening strings, rs_run
 * is rebuilt from the pieces, and the layer loops in main become explicit loads and stores of the
 * layers listed for the phase. A second step can turn such a fragment program into a compute
 * program fed by the phase queue.
 */
#include "integrator/phase_shader.h"
#include "viewport/main_shader.h"

#include <array>
#include <vector>

namespace brelmanto {
namespace {

// These strings must match the generated program character for character; a change of spacing
// there makes the expansion fail.
constexpr std::string_view kLayerLoop = "for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)";
constexpr std::string_view kLoadBody = "pg_s[layer]=resume?imageLoad(";
constexpr std::string_view kStoreBody = "imageStore(rs_state_image,";

// Indexed by phase type. Entry 0 is empty because type 0 is built on a separate path and never
// looks it up.
constexpr std::array<std::string_view, 5> kPhaseAnchors = {
    "", "if(phase==RS_WORLD){", "if(phase==RS_SURFACE){", "if(phase==RS_SHADOW){", "if(phase==RS_SCATTER){"};

// A layer missing from load is not restored before the phase runs, and a change to one missing
// from store is lost. Both lists must follow the phase code when it starts to use another layer.
struct LayerLists {
  std::vector<int> load, store;
};

// Layer 5 is stored by every phase but loaded by none, so a phase body must not count on the
// values the last pass left in it.
LayerLists layer_lists(unsigned type, bool terminal_visibility) {
  switch (type) {
    case 1: {
      LayerLists l{{0, 1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 14}, {0, 1, 2, 3, 4, 5, 7, 10}};
      // The terminal branch finishes the path and sets the path alpha.
      if (terminal_visibility) {
        // Appending leaves the lists unsorted, which does not matter because each generated line
        // addresses its own layer.
        l.load.push_back(6);
        l.store.push_back(6);
        l.store.push_back(9);
      }
      return l;
    }
    case 2:
      return {{3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14}, {5, 6, 7, 9, 10, 11, 12, 13}};
    case 3:
      return {{0, 1, 2, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {0, 1, 2, 5, 6, 7, 10, 15}};
    default:
      return {{7, 8, 9, 10, 11, 12, 14}, {5, 7, 8, 9, 10, 14}};
  }
}

// Layer 7 with load set gives pg_s[7]=imageLoad(rs_state_image,ivec3(coord,7)); and so on for each
// entry. Of the lists above, only the shadow phase reaches past 14.
std::string layer_lines(const std::vector<int>& layers, bool load) {
  std::string out;
  for (int k : layers) {
    const std::string n = std::to_string(k);
    std::string line = load ? "pg_s[" + n + "]=imageLoad(rs_state_image,ivec3(coord," + n + "));\n"
                            : "imageStore(rs_state_image,ivec3(coord," + n + "),pg_s[" + n + "]);\n";
    // The matte layers exist only with the shadow-catcher matte.
    if (k > 14) line = "\n#ifdef RS_MATTE\n" + line + "#endif\n";
    out += line;
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Replaces the next state-layer loop at or after `from` (whose body must begin with `body`) by one
// line per layer; returns the position after the replacement.
Result<std::size_t> expand_loop(std::string& text, std::size_t from, std::string_view body, const std::string& lines) {
  const std::size_t loop = text.find(kLayerLoop, from);
  if (loop == std::string::npos) return fail("RayState 阶段缺少状态层循环");
  const std::size_t body_start = loop + kLayerLoop.size();
  // The loop body is a single statement without braces, so the first semicolon after the loop
  // header ends it.
  const std::size_t end = text.find(';', body_start);
  if (end == std::string::npos) return fail("RayState 阶段状态语句不完整");
  std::size_t b = body_start;
  while (b < end && is_space(text[b])) ++b;
  // Checking the body keeps a load loop from being replaced by store lines, or the reverse, if the
  // order in the program changes.
  if (std::string_view(text).substr(b, end - b).substr(0, body.size()) != body) {
    return fail("RayState 阶段状态循环结构改变");
  }
  text.replace(loop, end + 1 - loop, lines);
  // The next search starts behind the inserted lines.
  return loop + lines.size();
}

Status expand_state_layer_loops(std::string& text, const LayerLists& lists) {
  // Searching from main leaves layer loops in earlier functions alone. Within main the load loop
  // must come first and the store loop second.
  const std::size_t main_at = text.find("void main(){");
  if (main_at == std::string::npos) return fail("RayState 阶段缺少状态层循环");
  auto after = expand_loop(text, main_at, kLoadBody, layer_lines(lists.load, true));
  if (!after) return fail(after.error());
  auto done = expand_loop(text, *after, kStoreBody, layer_lines(lists.store, false));
  if (!done) return fail(done.error());
  return {};
}

// A text without the string stays as it is, and the caller is not told.
void replace_first(std::string& text, std::string_view from, std::string_view to) {
  if (const std::size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

void remove_line(std::string& text, std::string_view line) {
  // After an erase the rest of the text moves up to the same position, so the search goes on from
  // there. The line break, LF or CRLF, is removed as well.
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at)) {
    std::size_t end = at + line.size();
    if (end < text.size() && text[end] == '\r') ++end;
    if (end < text.size() && text[end] == '\n') ++end;
    text.erase(at, end - at);
  }
}

// The pixel of a compute phase invocation comes from the phase queue's list of its phase.
constexpr std::string_view kComputeHeader = R"(layout(local_size_x=64,local_size_y=1,local_size_z=1) in;
layout(std430,binding=1) readonly buffer PhaseComputeQueue{uint pq_words[];};
uniform ivec2 pq_extent;
uniform uint pq_index_base,pq_phase;
vec2 rs_fragcoord;
)";

// Word 4q holds the pixel count of queue q. Dispatches come in groups of 64, so 100 pixels start
// 128 invocations and ordinals 100 to 127 must return early. Pixel 1925 at width 1920 becomes
// (5.5, 1.5), the pixel centre that gl_FragCoord would give. The text takes the place of main's
// opening, and the original body follows it.
constexpr std::string_view kComputeEntry = R"(void main(){
    uint pq_ordinal=gl_GlobalInvocationID.x+gl_GlobalInvocationID.y*gl_NumWorkGroups.x*64u;
    if(pq_phase>=4u||pq_extent.x<=0||pq_extent.y<=0)return;
    if(pq_ordinal>=pq_words[pq_phase*4u])return;
    uint pq_pixel=pq_words[pq_index_base+pq_ordinal];
    uint pq_width=uint(pq_extent.x);
    if(pq_pixel>=pq_width*uint(pq_extent.y))return;
    rs_fragcoord=vec2(float(pq_pixel%pq_width),float(pq_pixel/pq_width))+.5;
    st=vec2(0.);)";

}  // namespace

// The result is a half-open range from the anchor to just past the closing brace, counted from the
// start of the text passed in. Callers that search inside a slice get offsets within that slice.
Result<std::pair<std::size_t, std::size_t>> find_phase_block(std::string_view text, std::string_view anchor) {
  const std::size_t start = text.find(anchor);
  if (start == std::string_view::npos) return fail("RayState 阶段缺少入口 " + std::string(anchor));
  const std::size_t open = text.find('{', start);
  if (open == std::string_view::npos) return fail("RayState 阶段缺少起始括号");
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    // Comments are skipped so that a brace inside one cannot upset the depth count.
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const std::size_t eol = text.find('\n', i + 2);
      if (eol == std::string_view::npos) break;
      // Set to the last character of the comment, because the loop's own increment then steps past
      // it; the block comment case does the same.
      i = eol;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t close = text.find("*/", i + 2);
      if (close == std::string_view::npos) return fail("RayState 阶段注释不完整");
      i = close + 1;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return std::pair<std::size_t, std::size_t>{start, i + 1};
    }
  }
  return fail("RayState 阶段括号不完整");
}

std::optional<std::size_t> find_open_brace(std::string_view text) {
  const std::size_t at = text.find('{');
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::optional<std::size_t> find_world_phase(std::string_view text) {
  const std::size_t at = text.find("if(phase==RS_WORLD){");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// For "#version 430 core", "#define A" and then a declaration, the result is 18 + 10 = 28, the
// start of the declaration. A blank line or a comment ends the prefix too.
std::size_t directive_prefix_len(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view rest = text.substr(at);
    // Every leading directive line, not only #version and #extension: defines placed between them
    // push later extension lines down, and an extension line may not follow a declaration.
    if (!rest.starts_with("#")) break;
    const std::size_t eol = rest.find('\n');
    // Past the whole line, its "\r" included; a last line without a break ends the text.
    at = eol == std::string_view::npos ? text.size() : at + eol + 1;
  }
  return at;
}

Result<std::string> build_phase_program(std::string_view main_text, unsigned type,
                                        const ImageDiagnosticBlocks& diagnostics) {
  // The type is tested before the costly image program is built, and again in
  // phase_program_from_image, which can be called directly.
  if (type > 4) return fail("RayState 阶段编号无效 " + std::to_string(type));
  auto image = build_image_raystate_program(main_text, diagnostics);
  if (!image) return image;
  return phase_program_from_image(*image, type);
}

Result<std::string> build_compute_phase_program(std::string_view main_text, unsigned type,
                                                const ImageDiagnosticBlocks& diagnostics) {
  auto phase = build_phase_program(main_text, type, diagnostics);
  if (!phase) return phase;
  return compute_phase_from_phase_program(*phase);
}

Result<std::string> phase_program_from_image(std::string_view image_text, unsigned type) {
  if (type > 4) return fail("RayState 阶段编号无效 " + std::to_string(type));
  std::string text(image_text);

  auto run = find_phase_block(text, "void rs_run(){");
  if (!run) return fail(run.error());
  const auto [run_start, run_end] = *run;
  // rs_run and loop_text are views into text, so text must not change until new_run has been put
  // together.
  const std::string_view rs_run = std::string_view(text).substr(run_start, run_end - run_start);
  auto fresh = find_phase_block(rs_run, "if(!rs_batch_resume()){");
  if (!fresh) return fail(fresh.error());
  const std::size_t loop = rs_run.find("for(int transitions=0;");
  if (loop == std::string_view::npos) return fail("RayState 阶段缺少循环");
  const std::size_t loop_open = rs_run.find('{', loop);
  if (loop_open == std::string_view::npos) return fail("RayState 阶段循环缺少起始括号");
  auto loop_block = find_phase_block(rs_run, "for(int transitions=0;");
  if (!loop_block) return fail(loop_block.error());
  const std::size_t loop_end = loop_block->second;
  const std::string_view loop_text = rs_run.substr(loop, loop_end - loop);
  // Located for every type, because the statements between the loop's brace and this block are
  // shared by all phases and are copied below.
  auto world = find_phase_block(loop_text, "if(phase==RS_WORLD){");
  if (!world) return fail(world.error());

  std::string new_run;
  if (type == 0) {
    // Keeps rs_run up to the end of the fresh block, then returns, so no transition runs.
    new_run = std::string(rs_run.substr(0, fresh->second)) + "\n\nreturn;\n}";
  } else {
    auto phase = find_phase_block(loop_text, kPhaseAnchors[type]);
    if (!phase) return fail(phase.error());
    std::string matte;
    // The queue for this type also holds the pixels of both matte phases, so their block has to
    // travel with the shadow block.
    if (type == 3) {
      auto block = find_phase_block(loop_text, "if(phase==RS_MATTE_SUN||phase==RS_MATTE_SKY){");
      if (!block) return fail(block.error());
      matte = "\n#ifdef RS_MATTE\n" + std::string(loop_text.substr(block->first, block->second - block->first)) +
              "\n#endif\n";
    }
    // The fresh block is cut out here, since these types only continue samples that type 0 has
    // started.
    new_run = std::string(rs_run.substr(0, fresh->first));
    new_run += rs_run.substr(fresh->second, loop - fresh->second);
    // The loop is kept with a single turn, so any break or continue in the copied code still has a
    // loop to act on.
    new_run += "for(int transitions=0;transitions<1;++transitions){";
    // Offsets in loop_text count from the for keyword, so loop_open - loop is the brace and one
    // more is the first statement.
    new_run += loop_text.substr(loop_open - loop + 1, world->first - (loop_open - loop + 1));
    new_run += loop_text.substr(phase->first, phase->second - phase->first);
    new_run += matte;
    new_run += "\n}";
    new_run += rs_run.substr(loop_end);
  }
  text.replace(run_start, run_end - run_start, new_run);

  if (type == 0) {
    // A resumed pixel is left alone: the fresh program only starts samples.
    replace_first(text, "if(!rs_batch_enabled())return;", "if(!rs_batch_enabled())return;\n    if(rs_batch_resume())return;");
  } else {
    // The resume test would be needless here: pixels of these types are resumed ones, so main must
    // load their state.
    replace_first(text, "bool resume=rs_batch_resume();", "bool resume=true;");
  }
  // One transition may end with status 0; it is stored as resumable.
  replace_all(text, "rs_run();", "rs_run();if(pg_s[5].y==0.)pg_s[5].y=2.;");

  // Type 0 keeps its layer loops, as there is no layer list for it.
  if (type > 0) {
    // The lists are chosen in C++ before the GLSL preprocessor runs, so the defines are looked for
    // as text.
    const bool terminal = text.find("#define RS_TERMINAL_VISIBILITY") != std::string::npos ||
                          text.find("#define RS_LAST_SEGMENT_SKIP") != std::string::npos;
    if (Status s = expand_state_layer_loops(text, layer_lists(type, terminal)); !s) return fail(s.error());
  }
  return text;
}

Result<std::string> compute_phase_from_phase_program(std::string_view phase_text) {
  std::string text(phase_text);
  replace_first(text, "#version 330 compatibility", "#version 430 core");
  // Image access, storage buffers and binding layouts are core in GLSL 4.30, so the extension
  // lines are not needed.
  remove_line(text, "#extension GL_ARB_shader_image_load_store : require");
  remove_line(text, "#extension GL_ARB_shader_storage_buffer_object : require");
  remove_line(text, "#extension GL_ARB_shading_language_420pack : require");
  const std::size_t eol = text.find('\n');
  if (eol == std::string::npos) return fail("Compute阶段缺少版本行");
  // After every leading directive line: the gather defines' extension lines, which later defines
  // push below the version line, may not follow a declaration.
  text.insert(directive_prefix_len(text), kComputeHeader);
  replace_all(text, "varying vec2 st;", "vec2 st;");
  // Only the .xy form is rewritten. A use of another component stays in the text and is caught by
  // the check at the end.
  replace_all(text, "gl_FragCoord.xy", "rs_fragcoord");
  // The core profile has no texture2D or texture2DLod; the overloaded names replace them.
  replace_all(text, "texture2DLod(", "textureLod(");
  replace_all(text, "texture2D(", "texture(");
  replace_first(text, "void main(){", kComputeEntry);
  // Whatever fragment-only text survived the replacements is refused here with a clear message
  // rather than left to fail in the GLSL compiler.
  for (std::string_view fragment_only : {"gl_FragCoord", "varying ", "gl_FragColor", "layout(location=", "out vec4 pg_out"}) {
    if (text.find(fragment_only) != std::string::npos) return fail("Compute阶段残留片元专用输入输出");
  }
  return text;
}

}  // namespace brelmanto
