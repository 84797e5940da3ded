/*
 * Renders the second and later samples of a block by keeping up to four samples, called lanes, in
 * flight at once as stacked rows of one layered state texture. For each group of lanes a start
 * program writes the initial state, then rounds of GPU classification and indirect point draws
 * advance it, and a read-back reports finished paths and missing pages. Pages are served between
 * read-backs, and a group is committed to the accumulation target once all of its paths are done.
 * Programs, sample table, lane texture and queue live in the session's wavefront runtime, so later
 * calls reuse them. The text functions prepare the lane shaders by anchored edits that fail when
 * the expected source text is not found.
 */
#include "integrator/source_wavefront.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

#include "diagnostics/gpu_stage_timers.h"
#include "integrator/session_progress.h"
#include "integrator/integrator_pass.h"
#include "integrator/paged_session.h"
#include "integrator/phase_shader.h"
#include "integrator/raystate_shader.h"
#include "integrator/sample_wavefront.h"
#include "integrator/sample_wavefront_shader.h"
#include "integrator/wavefront_queue.h"
#include "integrator/wavefront_runtime.h"
#include "integrator/work_block.h"
#include "paging/page_feedback.h"
#include "integrator/page_service.h"
#include "viewport/gl_renderer.h"
#include "viewport/main_shader.h"
#include "viewport/sample_job.h"

namespace brelmanto {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCancelled = "已取消导出";
constexpr std::uint32_t kLanes = 4;
// State layers per lane pixel, each one RGBA32F texel. With four lanes that is 16 * 19 * 4 = 1216
// bytes per block pixel, or 76 MiB at the 65536-pixel limit.
constexpr std::uint32_t kLayers = 19;
// This and the next two strings are compared with the shader source character by character, so a
// change of spacing in that source must be made here too.
constexpr std::string_view kLoadStatement = "pg_s[layer]=resume?imageLoad(rs_state_image,ivec3(coord,layer)):vec4(0.);";
constexpr std::string_view kStoreStatement = "imageStore(rs_state_image,ivec3(coord,layer),pg_s[layer]);";
constexpr std::string_view kLayerLoop = "for(int layer=0;layer<RS_MUTABLE_LAYERS;++layer)";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // "+17" gives 17, while "", "+", "-1" and "17u" give none. Only one sign is removed, so "++1" is
  // refused as well.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps n within 32 bits before the next multiplication, so the
    // 64-bit value cannot wrap however long the text is.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// Works on its own copy, so one statement template can be expanded again for each layer.
std::string replace_word(std::string text, std::string_view word, std::string_view with) {
  replace_all(text, word, with);
  return text;
}

// The layer loop over `statement` becomes one statement per layer 0 .. n - 1.
Status unroll_state_copy(std::string& text, std::string_view statement, std::uint32_t n, const char* what) {
  // Holds the start and end of the loop to replace. The same loop header may stand before other
  // statements; only one followed by `statement` counts, and a second such match is an error
  // because the edit would be ambiguous.
  std::optional<std::pair<std::size_t, std::size_t>> found;
  for (std::size_t at = text.find(kLayerLoop); at != std::string::npos; at = text.find(kLayerLoop, at + 1)) {
    std::size_t body = at + kLayerLoop.size();
    while (body < text.size() && is_space(text[body])) ++body;
    if (text.compare(body, statement.size(), statement) != 0) continue;
    if (found) return fail("OTHER状态复制锚点重复");
    found = std::pair{at, body + statement.size()};
  }
  std::string lines;
  for (std::uint32_t layer = 0; layer < n; ++layer) {
    lines += replace_word(std::string(statement), "layer", std::to_string(layer)) + "\n";
  }
  // The braces keep the expanded lines a single statement, as the loop was, so a condition in
  // front of it would still govern all of them.
  if (found) {
    text.replace(found->first, found->second - found->first, "{\n" + lines + "}");
    return {};
  }
  // Without a loop the text is accepted only if it already contains the expanded statement for
  // each layer 0 to n - 1; one missing layer would leave part of the state uncopied.
  for (std::uint32_t layer = 0; layer < n; ++layer) {
    if (text.find(replace_word(std::string(statement), "layer", std::to_string(layer))) == std::string::npos) {
      return fail(std::string("OTHER") + what + "状态复制缺失");
    }
  }
  return {};
}

// `program` must be the current program, because glUniform1ui writes to that one. A name the
// linked program does not use has location -1 and is skipped.
void set_uint(GLuint program, const char* name, std::uint32_t v) {
  if (const GLint loc = glGetUniformLocation(program, name); loc >= 0) glUniform1ui(loc, v);
}

// Zeroes each handle after deleting it, so a partly filled array can be passed and a second call
// does nothing.
void delete_programs(std::array<std::uint32_t, 5>& programs) {
  for (std::uint32_t& p : programs) {
    if (p != 0) glDeleteProgram(p);
    p = 0;
  }
}

// The five lane programs for the pair mode, compiled.
Result<std::array<std::uint32_t, 5>> build_lane_programs(const RenderParams& params, bool fused, bool pair) {
  // Program 0 starts the lanes and program q + 1 draws queue slot q. In fused mode programs 1 to 4
  // share the fused text; otherwise each comes from its phase, except that pair mode builds
  // program 2 from the image program with its world phase cut out. A failure at any stage deletes
  // the programs already compiled.
  const std::string main_text = build_main_shader(params, true);
  std::array<std::uint32_t, 5> programs{};
  for (std::uint32_t i = 0; i < 5; ++i) {
    // A placeholder error, since the result needs a value before the branches below replace it.
    Result<std::string> text = fail("");
    unsigned kind = i;
    if (fused && i > 0) {
      auto image = build_image_raystate_program(main_text);
      text = image ? wavefront_fused_text(std::move(*image)) : fail(image.error());
      kind = kLaneFusedKind;
    } else if (!fused && pair && i == 2) {
      auto image = build_image_raystate_program(main_text);
      text = image ? wavefront_other_text(std::move(*image)) : fail(image.error());
      kind = 2;
    } else {
      text = build_phase_program(main_text, i);
    }
    if (!text) {
      delete_programs(programs);
      return fail(text.error());
    }
    auto lane = build_wavefront_lane_program(std::move(*text), kind);
    if (!lane) {
      delete_programs(programs);
      return fail(lane.error());
    }
    auto program = compile_program(lane->vertex, lane->fragment);
    if (!program) {
      delete_programs(programs);
      return fail(program.error());
    }
    programs[i] = *program;
  }
  if (std::any_of(programs.begin(), programs.end(), [](std::uint32_t p) { return p == 0; })) {
    delete_programs(programs);
    return fail("wavefront program count invalid");
  }
  return programs;
}

// The caller owns the returned program. Failure paths delete it, which also frees a shader
// attached to it earlier.
Result<GLuint> compile_commit_program() {
  const GLuint program = glCreateProgram();
  if (program == 0) return fail("Unable to create Program object");
  const std::string texts[] = {wavefront_commit_vertex_program(), wavefront_commit_fragment_program()};
  const GLenum kinds[] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
  for (int k = 0; k < 2; ++k) {
    const GLuint shader = glCreateShader(kinds[k]);
    if (shader == 0) {
      glDeleteProgram(program);
      return fail("Unable to create Shader object");
    }
    const char* source = texts[k].c_str();
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok == 0) {
      GLint length = 0;
      glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
      // At least one byte is allocated even when the driver reports no log, and passing c_str() on
      // then drops the padding after the terminator.
      std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
      glGetShaderInfoLog(shader, length, nullptr, log.data());
      glDeleteShader(shader);
      glDeleteProgram(program);
      return fail(log.c_str());
    }
    glAttachShader(program, shader);
    // An attached shader is only marked for deletion here; it stays usable for linking and goes
    // away with the program.
    glDeleteShader(shader);
  }
  glLinkProgram(program);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok == 0) {
    GLint length = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
    glGetProgramInfoLog(program, length, nullptr, log.data());
    glDeleteProgram(program);
    return fail(log.c_str());
  }
  return program;
}

// The lane state, commit program and queue for a block extent; reused while the extent stays.
Status ensure_lane_state(WavefrontRuntime& rt, std::uint32_t w, std::uint32_t h) {
  // Computed in 64 bits so that a large width and height cannot wrap below the limit. A 256 by 256
  // block has 65536 pixels and passes; 256 by 257 does not.
  const std::uint64_t pixels = std::uint64_t{w} * h;
  if (pixels < 1 || pixels > 65536 || std::uint64_t{h} * kLanes > std::numeric_limits<std::uint32_t>::max()) {
    return fail("并发样本布局无效或溢出");
  }
  // An error in the layout is not returned at once: it merely rules out reuse, and is reported
  // further down after the device checks and the allocation.
  auto wanted = wavefront_layout(w, h, kLanes, kLayers);
  if (wanted && rt.lane_state != 0 && rt.layout == *wanted && rt.queue && rt.queue->layout == *wanted) return {};

  // The old objects are released before new ones are made, so both sets never take up memory
  // together. Clearing the handles also means that a failure below leaves the runtime empty, and
  // the next call builds it again instead of reusing deleted names.
  if (rt.queue) drop_wavefront_queue(*rt.queue);
  rt.queue.reset();
  if (rt.lane_state != 0) glDeleteTextures(1, &rt.lane_state);
  if (rt.commit_program != 0) glDeleteProgram(rt.commit_program);
  rt.lane_state = 0;
  rt.commit_program = 0;
  rt.layout.reset();

  if (!(epoxy_is_desktop_gl() && epoxy_gl_version() >= 43)) return fail("并发样本需要OpenGL4.3");
  GLint max_size = 0, max_layers = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &max_layers);
  // The lanes are stacked vertically, so the height limit applies to four times the block height:
  // a block 256 high needs 1024 rows.
  if (std::uint64_t(std::max(max_size, 0)) < w || std::uint64_t(std::max(max_size, 0)) < std::uint64_t{h} * kLanes ||
      max_layers < static_cast<GLint>(kLayers)) {
    return fail("并发样本状态超过设备纹理限制");
  }
  auto commit = compile_commit_program();
  if (!commit) return fail(commit.error());
  GLuint texture = 0;
  glGenTextures(1, &texture);
  if (texture == 0) {
    glDeleteProgram(*commit);
    return fail("Unable to create Texture object");
  }
  // Clears errors left by earlier calls, so that the check after the allocation reports only what
  // happened in between.
  while (glGetError() != GL_NO_ERROR) {
  }
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D_ARRAY, &previous);
  glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
  glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA32F, static_cast<GLsizei>(w), static_cast<GLsizei>(h * kLanes),
                 static_cast<GLsizei>(kLayers));
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glBindTexture(GL_TEXTURE_2D_ARRAY, static_cast<GLuint>(previous));
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    glDeleteTextures(1, &texture);
    glDeleteProgram(*commit);
    return fail("并发样本状态分配失败GL" + gl_error_hex(error));
  }
  const auto abandon = [&](std::string message) -> Status {
    glDeleteTextures(1, &texture);
    glDeleteProgram(*commit);
    return fail(std::move(message));
  };
  if (!wanted) return abandon(wanted.error());
  const WavefrontLayout& l = *wanted;
  // The shaders and the queue rely on this stacking, so the computed layout is compared with the
  // texture just allocated before anything uses it.
  if (l.width != w || l.height != h || l.state_width != w || l.state_height != h * kLanes || l.pixels != pixels ||
      l.lanes != kLanes || l.layers != kLayers || l.total != pixels * kLanes) {
    return abandon("wavefront layout inconsistent");
  }
  auto queue = create_wavefront_queue(l);
  if (!queue) return abandon(queue.error());
  // The runtime takes ownership only now that every part exists; until this point `abandon` frees
  // the texture and program.
  rt.lane_state = texture;
  rt.commit_program = *commit;
  rt.layout = l;
  rt.queue = *queue;
  return {};
}

// The integrator pass for each lane program, so that it carries the session's uniforms and textures.
Status rebind_lane_programs(const WavefrontArguments& a, WavefrontRuntime& rt) {
  // Each lane program stands in for the session's integrator while one pass runs. The original
  // program and the random state are put back before the status is checked, so neither success nor
  // failure leaves the session with a lane program or an advanced generator.
  for (std::uint32_t program : rt.lane_programs) {
    a.session.integrator_program = program;
    Status s = run_paged_pass(a.gl, a.session, 0);
    a.session.integrator_program = a.integrator_program;
    a.gl.rng = a.random_state_after;
    if (!s) return s;
  }
  return {};
}

// Lane draws produce no colour output: their results go through image unit 0, bound with all
// layers for reading and writing. The accumulated image therefore stays untouched until the commit
// selects a colour buffer again.
void bind_lane_target(GlRenderer& gl, const WavefrontRuntime& rt) {
  glBindFramebuffer(GL_FRAMEBUFFER, gl.framebuffers.accumulation);
  const GLenum none = GL_NONE;
  glDrawBuffers(1, &none);
  glDisable(GL_BLEND);
  glBindImageTexture(0, rt.lane_state, 0, GL_TRUE, 0, GL_READ_WRITE, GL_RGBA32F);
}

}  // namespace

Result<std::uint32_t> wavefront_remaining_samples(std::uint32_t target, std::uint32_t done, std::string_view surface,
                                                  bool image_form) {
  if (target < 2 || done != 1 || surface != "bilinear" || !image_form) {
    return fail("四路样本候选要求Bilinear地理image积分器且首样本已完成");
  }
  // A target of 256 leaves 255 samples and passes; 257 leaves 256 and is refused. The first sample
  // is already done and does not count.
  if (target - 1 > 255) return fail("wavefront samples exceed 256");
  return target - 1;
}

Status check_export_cancelled(const std::atomic<bool>& cancel) {
  if (cancel.load()) return fail(kCancelled);
  return {};
}

// Removes the branch that initialises a fresh path and fixes `resume` to true, so the program can
// only continue stored state. The start program must therefore have written that state before it
// is drawn.
Result<std::string> wavefront_fused_text(std::string t) {
  constexpr std::string_view kFresh = "if(!rs_batch_resume()){";
  if (count_of(t, kFresh) != 1) return fail("FUSED初始化锚点数量变化");
  const std::size_t at = t.find(kFresh);
  auto end = find_other_block_end(t, at);
  if (!end) return fail(end.error());
  t.erase(at, *end - at);
  if (Status s = replace_anchor_once(t, "bool resume=rs_batch_resume();", "bool resume=true;"); !s) return fail(s.error());
  return t;
}

// Turns the world phase into a plain break, so this program leaves such paths for another one, and
// unrolls the loops that load and store the state layers.
Result<std::string> wavefront_other_text(std::string t) {
  constexpr std::string_view kWorld = "if(phase==RS_WORLD){";
  if (count_of(t, kWorld) != 1) return fail("OTHER WORLD锚点数量改变");
  const std::size_t at = t.find(kWorld);
  auto end = find_other_block_end(t, at);
  if (!end) return fail(end.error());
  t.replace(at, *end - at, "if(phase==RS_WORLD)break;");
  // Only a value of exactly zero is changed after the run; anything else the run left in that
  // component is kept.
  if (Status s = replace_anchor_once(t, "rs_run();", "rs_run();if(pg_s[5].y==0.)pg_s[5].y=2.;"); !s) {
    return fail(s.error());
  }
  std::optional<std::uint32_t> n;
  for (std::size_t start = 0; start < t.size();) {
    std::size_t eol = t.find('\n', start);
    if (eol == std::string::npos) eol = t.size();
    const std::string line = trim(std::string_view(t).substr(start, eol - start));
    constexpr std::string_view kDefine = "#define RS_MUTABLE_LAYERS ";
    // A define whose value is not a plain number is passed over.
    if (line.compare(0, kDefine.size(), kDefine) == 0) {
      // The first define with a numeric value decides the layer count, and both the load and the
      // store are unrolled with it. For 17, the copies cover pg_s[0] to pg_s[16].
      n = parse_u32(std::string_view(line).substr(kDefine.size()));
      if (n) break;
    }
    start = eol + 1;
  }
  if (!n || (*n != 15 && *n != 17)) return fail("OTHER状态层声明无效");
  if (Status s = unroll_state_copy(t, kLoadStatement, *n, "load"); !s) return fail(s.error());
  if (Status s = unroll_state_copy(t, kStoreStatement, *n, "store"); !s) return fail(s.error());
  return t;
}

// Expects sample 0 in the accumulation target and `table` to hold `count` rows of `stride` floats.
// Groups are committed one by one, so after a cancellation or error the earlier groups remain in
// the target and gl.sample_count, set after each commit, tells how many samples it holds.
Result<std::uint32_t> run_source_wavefront(const WavefrontArguments& a) {
  if (Status s = check_export_cancelled(a.cancel); !s) return fail(s.error());
  PagedExportSession& session = a.session;
  GlRenderer& gl = a.gl;
  PagedCounters& counters = session.counters;
  const std::uint32_t w = a.width, h = a.height, count = a.count, stride = a.stride;

  // The lane programs and the sample table.
  const std::uint64_t table_floats = std::uint64_t{stride} * count;
  if (session.wavefront_runtime) {
    WavefrontRuntime& rt = *session.wavefront_runtime;
    // The buffer was sized for the first table, so a later call may replace its contents but not
    // its shape.
    if (a.table.size() != table_floats || rt.stride != stride || rt.target != count) {
      return fail("wavefront sample table changed shape");
    }
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, rt.table_buffer);
    glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(table_floats * 4), a.table.data());
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
  } else {
    RenderParams params = a.params;
    params.exportOrthographic = true;
    auto programs = build_lane_programs(params, a.fused, a.pair);
    if (!programs) return fail(programs.error());
    GLint units = 0;
    glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &units);
    // Texture unit 13 is used and units count from zero, so at least 14 are required.
    if (units < 14) {
      delete_programs(*programs);
      return fail("wavefront requires texture unit13");
    }
    // A row has 8 floats plus one or more groups of 6: strides 14 and 20 pass, 18 does not.
    if (count < 2 || count > 256 || stride < 14 || (stride - 8) % 6 != 0 || a.table.size() != table_floats) {
      delete_programs(*programs);
      return fail("wavefront sample table invalid");
    }
    while (glGetError() != GL_NO_ERROR) {
    }
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(table_floats * 4), a.table.data(), GL_DYNAMIC_DRAW);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    if (const GLenum error = glGetError(); error != GL_NO_ERROR || buffer == 0) {
      if (buffer != 0) glDeleteBuffers(1, &buffer);
      delete_programs(*programs);
      return fail("wavefront table GL" + gl_error_hex(error));
    }
    auto rt = std::make_shared<WavefrontRuntime>();
    rt->lane_programs = *programs;
    rt->table_buffer = buffer;
    rt->table_bytes = table_floats * 4;
    rt->stride = stride;
    rt->target = count;
    // Stored only after every check has passed; a failed first call leaves the session without a
    // runtime, so the next one starts afresh.
    session.wavefront_runtime = std::move(rt);
  }
  WavefrontRuntime& rt = *session.wavefront_runtime;

  // Lane state and queue.
  if (Status s = ensure_lane_state(rt, w, h); !s) return fail(s.error());
  const WavefrontQueue& queue = *rt.queue;
  const std::uint32_t pixels = rt.layout->pixels;
  // 16 bytes per RGBA32F texel. Lane texture, table and queue must fit the session's reservation
  // together, not each on its own.
  const std::uint64_t lane_bytes = 16ull * kLayers * kLanes * pixels;
  if (lane_bytes + rt.table_bytes + wavefront_queue_bytes(queue.capacity) > session.reserved_bytes) {
    return fail("wavefront allocation exceeds joint reservation");
  }

  std::vector<float> alpha(count, 0.0f);
  // Takes the third float from the end of each row. With a stride of 14, sample 2 reads index 2 *
  // 14 + 14 - 3 = 39, the twelfth float of its row.
  for (std::uint32_t k = 0; k < count; ++k) alpha[k] = a.table[std::size_t{k} * stride + stride - 3];

  const std::uint32_t pair_mode = a.fused ? kWavefrontFused : a.pair ? kWavefrontPair : kWavefrontStandard;
  // Fused wins when both flags are set. The slot count must agree with the mode given to the
  // classifier, since only these slots are drawn below.
  const std::uint32_t slots = a.fused ? 1 : a.pair ? 2 : 4;
  // One indirect draw per 65536 queue entries, rounded up: a capacity of 65536 gives 1 segment,
  // 65537 gives 2.
  const std::uint32_t segments = std::max<std::uint32_t>(1, (queue.capacity + 65535) / 65536);
  const GLuint primary_state = session.state_array_0;
  // Sample 0 is already accumulated, so lanes start at 1. The number of rounds per read-back
  // carries over from one group to the next, keeping what the timing has taught.
  std::uint32_t base = 1, rounds_per_read = 1;
  bool rebind = true;

  while (base < count) {
    // The last group may be smaller: for a count of 7, the groups are samples 1 to 4 and then 5 to
    // 6.
    const std::uint32_t lanes = std::min(kLanes, count - base);
    if (Status s = check_export_cancelled(a.cancel); !s) return fail(s.error());
    if (rebind) {
      if (Status s = rebind_lane_programs(a, rt); !s) return fail(s.error());
    }

    // Start the lanes.
    bind_lane_target(gl, rt);
    {
      GpuStageScope stage(session.stage_timers, gl, kStageBatchIntegration);
      const GLuint start = rt.lane_programs[0];
      set_wavefront_uniforms(rt, gl, start, base, lanes, primary_state);
      const GLint lane_loc = glGetUniformLocation(start, "sw_draw_lane");
      for (std::uint32_t lane = 0; lane < lanes; ++lane) {
        if (Status s = check_export_cancelled(a.cancel); !s) return fail(s.error());
        if (lane_loc >= 0) glUniform1ui(lane_loc, lane);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        counters.state_draws += 1;
      }
    }
    // The start draws write through images, and the classifier reads that state next; without the
    // barrier it could see old values.
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT);
    if (Status s = check_export_cancelled(a.cancel); !s) return fail(s.error());
    rebind = false;

    // Rounds until every path of the lanes is done.
    for (;;) {
      if (rebind) {
        if (Status s = rebind_lane_programs(a, rt); !s) return fail(s.error());
      }
      const auto t0 = Clock::now();
      // This interval is closed by hand, so each early return before the read-back has to end it
      // with the same token.
      const std::uint32_t batch_token = begin_gpu_stage(session.stage_timers, gl, kStageSampleBatch);
      for (std::uint32_t r = 0; r < rounds_per_read; ++r) {
        if (Status s = check_export_cancelled(a.cancel); !s) {
          end_gpu_stage(session.stage_timers, gl, kStageSampleBatch, batch_token);
          return fail(s.error());
        }
        bind_lane_target(gl, rt);
        Status classified = [&]() -> Status {
          GpuStageScope stage(session.stage_timers, gl, kStageBatchQueue);
          return dispatch_wavefront_classify(queue, gl, rt.lane_state, session.page_table_texture,
                                             session.source.level_width, base, lanes, pair_mode);
        }();
        // Begins as the classifier's status, so a failure there skips the draws and leaves through
        // the same exit as a failed draw.
        Status drawn = classified;
        if (classified) {
          GpuStageScope stage(session.stage_timers, gl, kStageBatchIntegration);
          drawn = [&]() -> Status {
            glBindImageTexture(0, rt.lane_state, 0, GL_TRUE, 0, GL_READ_WRITE, GL_RGBA32F);
            for (std::uint32_t q = 0; q < slots; ++q) {
              const GLuint program = rt.lane_programs[q + 1];
              set_wavefront_uniforms(rt, gl, program, base, lanes, primary_state);
              for (std::uint32_t s = 0; s < segments; ++s) {
                if (Status c = check_export_cancelled(a.cancel); !c) return c;
                // Segments 0 to 15 are allowed, which caps a slot at 16 * 65536 = 1048576 entries.
                if (s == 16) return fail("wavefront segment invalid");
                glUseProgram(program);
                if (const GLint loc = glGetUniformLocation(program, "pq_extent"); loc >= 0) {
                  glUniform2i(loc, static_cast<GLint>(w), static_cast<GLint>(h));
                }
                if (const GLint loc = glGetUniformLocation(program, "sw_extent"); loc >= 0) {
                  glUniform2i(loc, static_cast<GLint>(w), static_cast<GLint>(h));
                }
                // Slots lie one capacity apart after an offset of 16: for a capacity of 1000, slot
                // 2 starts at 2016.
                set_uint(program, "pq_index_base", q * queue.capacity + 16);
                glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, queue.buffer);
                glBindBuffer(GL_DRAW_INDIRECT_BUFFER, queue.buffer);
                // Desktop OpenGL ignores a point size written by the shader unless this is
                // enabled. The previous setting is restored after the draw.
                const GLboolean point_size = glIsEnabled(GL_PROGRAM_POINT_SIZE);
                glEnable(GL_PROGRAM_POINT_SIZE);
                const std::uint64_t offset = wavefront_segment_offset(queue.capacity, q, s);
                // The number of points comes from the queue buffer on the GPU, so several rounds
                // can be issued without the CPU knowing how many paths each slot holds.
                glDrawArraysIndirect(GL_POINTS, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(offset)));
                if (!point_size) glDisable(GL_PROGRAM_POINT_SIZE);
                glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
                if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
                  return fail("wavefront draw GL" + gl_error_hex(error));
                }
                counters.state_draws += 1;
              }
            }
            return {};
          }();
        }
        if (!drawn) {
          end_gpu_stage(session.stage_timers, gl, kStageSampleBatch, batch_token);
          return fail(drawn.error());
        }
        counters.phase_queue_rounds += 1;
        // Makes this round's state visible to the next classification, or to the reduction after
        // the last round.
        glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT |
                        GL_TEXTURE_FETCH_BARRIER_BIT);
      }
      counters.draw_submission_cpu_seconds += seconds_since(t0);
      Status dispatched = [&]() -> Status {
        GpuStageScope stage(session.stage_timers, gl, kStageBatchStateReduction);
        if (!session.compact_feedback) return fail("wavefront requires compact feedback");
        // Only the rows of lanes in use are inspected: two lanes of a block 256 high give 512
        // rows, not the full 1024.
        return dispatch_compact_feedback(*session.compact_feedback, gl, rt.lane_state, static_cast<std::int32_t>(w),
                                         static_cast<std::int32_t>(h * lanes));
      }();
      end_gpu_stage(session.stage_timers, gl, kStageSampleBatch, batch_token);
      if (!dispatched) return fail(dispatched.error());

      const auto t1 = Clock::now();
      auto read = read_wavefront_feedback(*session.compact_feedback, gl, queue.buffer, queue.capacity);
      if (!read) return fail(read.error());
      counters.feedback_reads += 1;
      counters.sample_batch_syncs += 1;
      counters.feedback_bytes += read->bytes;
      const double wait = seconds_since(t1);
      counters.feedback_wait_seconds += wait;
      const CompactFeedback& fb = read->feedback;
      // The inspected count must equal lanes times pixels exactly; otherwise some path was missed
      // and the done count could not be relied on to end the loop.
      if (fb.invalid != 0 || read->diagnostics[kWaveInvalid] != 0 || read->diagnostics[kWaveBadPage] != 0 ||
          read->diagnostics[kWaveDropped] != 0 || std::uint64_t{fb.inspected} != std::uint64_t{lanes} * pixels) {
        return fail("wavefront state or queue invalid");
      }
      // Covers submission and the wait for the read-back, but not the page loading below, so slow
      // loading does not reduce the rounds.
      const double wall = seconds_since(t0);
      counters.max_batch_cpu_wall_seconds = std::max(counters.max_batch_cpu_wall_seconds, wall);

      if (!fb.entries.empty()) {
        counters.page_fault_rounds += 1;
        counters.page_fault_requests += fb.entries.size();
        const std::vector<std::int32_t> ordered =
            register_page_requests(session.page_feedback, fb.entries, resident_pages(session));
        if (Status s = service_page_requests(session, gl, ordered); !s) return fail(s.error());
        // After a page fault the next read-back follows a single round, so further missing pages
        // show up early. The lane programs also pass through the integrator again to pick up the
        // session's current bindings.
        rounds_per_read = 1;
        rebind = true;
      } else {
        rebind = false;
        const double target = round_time_target();
        // With a target of 0.10 s and 4 rounds, 0.12 s halves them to 2, 0.04 s doubles them to 8
        // and 0.07 s keeps them. The gap between the two thresholds prevents constant switching,
        // and the result stays within 1 to 32.
        if (wall > target) {
          rounds_per_read = std::max<std::uint32_t>(1, rounds_per_read / 2);
        } else if (0.5 * target > wall) {
          rounds_per_read = std::min<std::uint32_t>(2 * rounds_per_read, 32);
        }
      }
      collect_gpu_queries(session.stage_timers, gl, false);
      write_progress_snapshot(session, gl, "sample_wavefront", false);
      // Checked after page service, so if the last read-back also named pages, `rebind` stays true
      // and the next group rebinds before its start draws.
      if (std::uint64_t{fb.done} == std::uint64_t{lanes} * pixels) break;
      if (Status s = check_export_cancelled(a.cancel); !s) return fail(s.error());
    }

    // Commit the lanes in sample order.
    if (Status s = check_export_cancelled(a.cancel); !s) return fail(s.error());
    glBindFramebuffer(GL_FRAMEBUFFER, gl.framebuffers.accumulation);
    const GLenum buffer = GL_COLOR_ATTACHMENT0;
    // The lane draws switched colour output off, so it has to be selected again or the commit
    // would write nothing.
    glDrawBuffers(1, &buffer);
    glViewport(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
    Status committed = [&]() -> Status {
      GpuStageScope stage(session.stage_timers, gl, kStageBatchCommit);
      return commit_wavefront_lanes(rt, gl, base, lanes, alpha);
    }();
    if (!committed) return fail(committed.error());
    counters.completed_pixel_samples += std::uint64_t{lanes} * pixels;
    counters.sample_batch_completed += lanes;
    rt.blocks += 1;
    rt.committed_samples += lanes;
    // With a count of 7 this becomes 5 after the first group and 7 after the second. It changes
    // only after a successful commit.
    gl.sample_count = base + lanes;
    gl.capture_needed = true;
    base += lanes;
  }

  if (Status s = check_gl_error("四路样本wavefront"); !s) return fail(s.error());
  return a.remaining;
}

}  // namespace brelmanto
