/*
 * Turns a page source and a set of switches into a ready export session on the current GL context.
 * The build picks an integrator form, refuses switch combinations it cannot serve, compiles the
 * programs, uploads the coarse levels, sizes the page slots from free video memory and then adds
 * optional queues and probes. Until the final copy into the session, texture, program and
 * framebuffer ids are recorded only in `context.names`, so an early failure leaves them listed
 * there. Queues and probe buffers made later belong to the session and are dropped by `abandon`
 * when a following step fails.
 */
#include "integrator/paged_gpu.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integrator/bicubic_profile.h"
#include "diagnostics/crash_stage.h"
#include "diagnostics/gpu_stage_timers.h"
#include "diagnostics/progress_log.h"
#include "integrator/async_active_queue.h"
#include "integrator/async_shader.h"
#include "integrator/session_progress.h"
#include "integrator/visibility_probe.h"
#include "integrator/walk_profile.h"
#include "integrator/active_queue.h"
#include "integrator/batch_control.h"
#include "integrator/bicubic_rows.h"
#include "integrator/page_budget.h"
#include "integrator/paged_programs.h"
#include "integrator/paged_shader.h"
#include "integrator/paged_switches.h"
#include "integrator/phase_queue.h"
#include "integrator/phase_shader.h"
#include "integrator/raystate_compute.h"
#include "integrator/raystate_shader.h"
#include "integrator/session_prepasses.h"
#include "paging/bicubic_bounds.h"
#include "paging/compact_feedback.h"
#include "paging/page_atlas.h"
#include "paging/source_worker.h"
#include "viewport/gl_renderer.h"
#include "viewport/main_shader.h"
#include "viewport/sample_job.h"

namespace brelmanto {

namespace {

using Clock = std::chrono::steady_clock;

// An unset switch compares unequal to every word, so the result is false both for "not set" and
// for "set to something else".
bool switch_is(std::string_view word, std::string_view value) { return read_word_switch(word) == value; }

// The tight maxima of every slot at node levels 1 to 4: R32F 320 .. 40.
Status allocate_page_mip_array(GlRenderer&, std::uint32_t texture, std::uint32_t slots) {
  glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // Four levels are allocated (320, 160, 80, 40). Without this limit the mipmapped minification
  // filter would expect a chain down to 1 x 1, and the texture would be incomplete and not sample
  // properly.
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, 3);
  for (GLint level = 0; level < 4; ++level) {
    const GLsizei side = 320 >> level;
    glTexImage3D(GL_TEXTURE_2D_ARRAY, level, GL_R32F, side, side, static_cast<GLsizei>(slots), 0, GL_RED, GL_FLOAT,
                 nullptr);
    // Checked after each level so that running out of memory stops at the first level that fails.
    // The error flag is sticky: an error left behind by an earlier GL call would be reported here
    // as an allocation failure.
    if (glGetError() != GL_NO_ERROR) return fail("源分页显存分配失败");
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// GL helpers.

GLint gl_int(GLenum name) {
  // Starts at zero because a refused query leaves the variable untouched; the limit then reads as
  // "none" instead of as garbage.
  GLint value = 0;
  glGetIntegerv(name, &value);
  return value;
}

// epoxy reports the version as 10 x major + minor, so 43 is OpenGL 4.3. The desktop test comes
// first because OpenGL ES versions are numbered on a different scale.
bool gl_43() { return epoxy_is_desktop_gl() && epoxy_gl_version() >= 43; }

// Compute and image-unit limits exist from OpenGL 4.3; asking an older context would leave an
// error behind for the next GL check, so it counts as none.
GLint gl_int_43(GLenum name) { return gl_43() ? gl_int(name) : 0; }

// Reserves a texture name and records it at once, so it stays listed whatever fails afterwards.
// Storage comes later, from the upload or allocation that first binds the name.
std::uint32_t new_texture(PagedGlNames& names) {
  GLuint t = 0;
  glGenTextures(1, &t);
  names.textures.push_back(t);
  return t;
}

// Passes a compile error through unchanged and records a good program in `names` before handing
// out its id, so callers only have to store it.
Result<std::uint32_t> compiled(PagedGlNames& names, Result<GLuint> program) {
  if (!program.ok()) return fail(program.error());
  names.programs.push_back(*program);
  return static_cast<std::uint32_t>(*program);
}

// Takes the text as a result so that a failed shader builder can be passed straight in: its
// message comes back and nothing is compiled.
Result<std::uint32_t> compile_fragment(PagedGlNames& names, std::string_view vertex, const Result<std::string>& text) {
  if (!text.ok()) return fail(text.error());
  return compiled(names, compile_program(vertex, *text));
}

Result<std::uint32_t> compile_compute(PagedGlNames& names, const Result<std::string>& text) {
  if (!text.ok()) return fail(text.error());
  return compiled(names, compile_raystate_compute(*text));
}

// ---------------------------------------------------------------------------------------------
// Refusals of switch combinations that the form or the GPU cannot serve.

Status check_form_refusals(IntegratorForm form, const PagedSwitches& sw, const RenderParams& params) {
  // Runs before the first shader is compiled, so a refusal costs no GL objects. The checks go from
  // top to bottom and the first one that matches supplies the message.
  const bool image = form == IntegratorForm::kImage;
  const bool phase_compute = read_on_switch("PHASE_COMPUTE");
  if (sw.async_active_queue_on && !image) return fail("AsyncActiveQueue需要image积分器");
  if (sw.sample_wavefront4) {
    // These five switches are read directly from the environment, not from `sw`; a single one of
    // them being on is enough to refuse the four-way sample path.
    const bool others =
        any_switch_on({"ASYNC_SAMPLES", "PHASE_QUEUE", "PHASE_COMPUTE", "VISIBILITY_PROBE", "WALK_PROFILE"});
    if (!(image && sw.geo_export && params.surface == "bilinear" && !others)) {
      return fail("4路样本阶段候选仅支持地理Bilinear image路径，且须关闭其他队列/遍历诊断候选");
    }
  }
  if (sw.visibility_probe_on && (!image || phase_compute)) {
    return fail("可见性分类探针仅支持image raystate且禁用PhaseCompute");
  }
  const bool walk_profile = read_on_switch("WALK_PROFILE");
  if (walk_profile && (!image || phase_compute)) {
    return fail("遍历诊断仅支持image raystate（包括async/fused），不支持Compute或replay");
  }
  // Capture and the shader clock both build on the walk profile, so each is refused when the
  // profile is off instead of being silently ignored.
  if (read_on_switch("WALK_CAPTURE") && !read_on_switch("WALK_PROFILE")) {
    return fail("射线捕获需要WalkProfile=on");
  }
  if (read_on_switch("WALK_CLOCK")) {
    if (!read_on_switch("WALK_PROFILE")) return fail("shader clock需要WalkProfile=on");
    if (!image || read_on_switch("PHASE_COMPUTE")) return fail("shader clock仅支持image raystate且禁用PhaseCompute");
    if (!epoxy_has_gl_extension("GL_ARB_shader_clock")) return fail("当前GPU不支持GL_ARB_shader_clock");
  }
  if (sw.ancestor_seed_on && (!image || read_on_switch("PHASE_COMPUTE"))) {
    return fail("祖先播种仅支持image raystate或测试Compute且禁用PhaseCompute");
  }
  if (sw.geo_merged_on && (!image || read_on_switch("PHASE_COMPUTE"))) {
    return fail("Geo合并候选仅支持image raystate且禁用PhaseCompute");
  }
  if (sw.bicubic_patch_gather_on && (!image || read_on_switch("PHASE_COMPUTE"))) {
    return fail("BicubicPatchGather仅支持image raystate且禁用PhaseCompute");
  }
  if (sw.bicubic_row_cache_on && (!image || read_on_switch("PHASE_COMPUTE"))) {
    return fail("Bicubic行缓存仅支持image raystate且禁用PhaseCompute");
  }
  if (read_on_switch("BILINEAR_LEAF_GATHER") &&
      (!image || params.surface != "bilinear" || read_on_switch("PHASE_COMPUTE"))) {
    return fail("LeafGather仅支持Bilinear image且禁用PhaseCompute");
  }
  if (sw.bicubic_leaf_bounds_on && !image) return fail("Bicubic叶界候选仅支持image raystate积分器");
  if (sw.directional_skip_on) {
    if (!(sw.raystate_integrator && image)) return fail("DCSF requires image RayState");
    // The compute and image limits read as 0 below OpenGL 4.3, so an older context is refused by
    // the same comparison and needs no version test of its own.
    if (gl_int(GL_MAX_TEXTURE_IMAGE_UNITS) < 12 || gl_int(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS) < 12 ||
        gl_int_43(GL_MAX_COMPUTE_TEXTURE_IMAGE_UNITS) < 6 || gl_int_43(GL_MAX_IMAGE_UNITS) < 2) {
      return fail("DCSF requires 12 fragment samplers and compute/image1");
    }
  }
  return {};
}

// Compares the GPU's limits with what the chosen features bind. The compute sampler limit matters
// for tight bounds only in the compute form: a GPU with 16 fragment, 32 combined and 8 compute
// units passes in the image form and is refused in the compute form.
Status check_resource_refusals(IntegratorForm form, const PagedSwitches& sw) {
  const GLint fragment_units = gl_int(GL_MAX_TEXTURE_IMAGE_UNITS);
  const GLint combined_units = gl_int(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS);
  const GLint compute_units = gl_int_43(GL_MAX_COMPUTE_TEXTURE_IMAGE_UNITS);
  const GLint image_units = gl_int_43(GL_MAX_IMAGE_UNITS);
  if (sw.tight_bounds_on && (fragment_units < 12 || combined_units < 12 ||
                             (form == IntegratorForm::kCompute && compute_units < 12))) {
    return fail("紧界候选需要至少12个纹理采样单元");
  }
  if ((sw.ancestor_seed_on || sw.geo_merged_on) &&
      (fragment_units < 12 || combined_units < 12 || compute_units < 6 || image_units < 2)) {
    return fail("Geo合并/祖先播种需要12个片元纹理单元及Compute/image1支持");
  }
  if (sw.bicubic_row_cache_on && (fragment_units < 12 || combined_units < 12)) {
    return fail("Bicubic行缓存需要12个纹理采样单元");
  }
  if (sw.bicubic_leaf_bounds_on && (!gl_43() || fragment_units < 11 || compute_units < 5 || image_units < 2)) {
    return fail("Bicubic叶界需要OpenGL4.3及纹理/图像单元支持");
  }
  return {};
}

// Clearing the lowest set bit leaves zero only for a power of two: 4096 & 4095 is 0, while 6144 &
// 6143 is 4096. Zero is excluded by hand, since it would pass the bit test.
bool power_of_two(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }


}  // namespace

// From OpenGL 4.3 on, an unset RAYSTATE means the image form, and a word other than "image" or
// "compute" selects the fragment form. Below 4.3 the switch has no effect and the fragment form is
// the one left. Without the raystate integrator the answer is replay, whatever the GPU.
IntegratorForm paged_integrator_form(bool raystate_integrator) {
  if (!raystate_integrator) return IntegratorForm::kReplay;
  const auto raystate = read_word_switch("RAYSTATE");
  if (gl_43()) {
    if (!raystate || *raystate == "image") return IntegratorForm::kImage;
    if (*raystate == "compute") return IntegratorForm::kCompute;
  }
  return IntegratorForm::kFragment;
}

// An unset or unreadable switch gives 4. A number that parses is clamped and not refused: 0
// becomes 1 and 20 becomes 8.
std::uint32_t compute_steps_switch() {
  const auto text = read_word_switch("COMPUTE_STEPS");
  const auto steps = text ? parse_env_u32(*text) : std::nullopt;
  if (!steps) return 4;
  return std::clamp<std::uint32_t>(*steps, 1, 8);
}

// Needs a current GL context. `source` is moved into the session halfway through and the timers in
// `context` are exchanged, so the order of the steps matters: code above those moves reads the
// arguments, code below them reads the session.
Result<std::unique_ptr<PagedExportSession>> build_paged_gpu_source(PagedSource source, const PagedSwitches& switches,
                                                                    PagedGpuContext& context) {
  GlRenderer& gl = context.gl;
  const RenderParams& params = context.params;
  PagedGlNames& names = context.names;

  // Wide targets: seven colour outputs per draw.
  bool wide = false;
  // Both limits must reach seven, because each of the seven outputs needs a draw buffer and an
  // attachment. The answer is compiled into the replay and fragment programs and kept as
  // `wide_mrt`, so program and targets must agree on it.
  if (gl_int(GL_MAX_DRAW_BUFFERS) >= 7) wide = gl_int(GL_MAX_COLOR_ATTACHMENTS) >= 7;

  const IntegratorForm form = paged_integrator_form(switches.raystate_integrator);
  const bool image = form == IntegratorForm::kImage;
  const bool compute = form == IntegratorForm::kCompute;
  if (auto refused = check_form_refusals(form, switches, params); !refused.ok()) return fail(refused.error());

  auto session = std::make_unique<PagedExportSession>();
  PagedExportSession& s = *session;
  s.form = form;
  s.image_form = image;
  s.compute_form = compute;
  s.raystate = switches.raystate_integrator;
  s.wide_mrt = wide;
  s.async_active_queue_on = switches.async_active_queue_on;
  s.level_factor = context.level_factor;
  s.page_count = context.page_count;
  s.state_layers = context.state_layers;
  s.replay_layers = context.replay_layers;
  s.session_start = context.session_start;
  s.progress_log.started_at = context.session_start;
  s.source_path = context.source_path;

  // The integrator program.
  const bool active_queue_off = switch_is("ACTIVE_QUEUE", "off");
  const std::string main_text = build_main_shader(params, switches.geo_export);
  // The GPU diagnostics' texts; the image form and its phase programs insert those switched on.
  ImageDiagnosticBlocks diagnostics;
  add_visibility_probe_blocks(diagnostics);
  add_walk_profile_blocks(diagnostics);
  diagnostics.bicubic_profile = bicubic_profile_glsl_block();
  // Begins as a failure so that a form without a case below would end the build instead of leaving
  // a program id of zero in the session.
  Result<std::uint32_t> integrator = fail("");
  switch (form) {
    case IntegratorForm::kReplay:
      integrator = compile_fragment(names, kFullscreenVertexShader, build_paged_shader(main_text, wide));
      break;
    case IntegratorForm::kCompute:
      integrator = compile_compute(names, build_raystate_compute(main_text));
      break;
    case IntegratorForm::kImage: {
      auto text = build_image_raystate_program(main_text, diagnostics);
      // The patch works on finished program text, so it is skipped when the builder failed; either
      // error then travels through `compile_fragment` to the common check after the switch.
      if (text.ok() && switches.directional_skip_on) text = patch_directional_skip(*text);
      // With the active queue off, the pass is drawn with the fullscreen vertex shader. Otherwise
      // it needs the queue's own vertex program. The same flag decides further down whether a
      // queue is built, so the two must stay in step.
      if (active_queue_off) {
        integrator = compile_fragment(names, kFullscreenVertexShader, text);
      } else {
        integrator = compile_fragment(names, active_queue_vertex_program(), text);
      }
      break;
    }
    case IntegratorForm::kFragment:
      integrator = compile_fragment(names, kFullscreenVertexShader, build_raystate_program(main_text, wide));
      break;
  }
  if (!integrator.ok()) return fail(integrator.error());
  s.integrator_program = *integrator;

  // Stored even when no phase queue is asked for; here it only chooses whether phases 1 to 4
  // become compute or fragment programs.
  s.phase_compute = read_on_switch("PHASE_COMPUTE");

  // Independent samples and their program pairs.
  if (read_on_switch("ASYNC_SAMPLES")) {
    if (switch_is("SAMPLE_BATCH", "off")) return fail("独立像素采样需要启用采样批次");
    if (!(image && switches.geo_export) || read_on_switch("PHASE_QUEUE")) {
      return fail("独立像素采样需要地理图像积分器，且不能同时启用阶段队列");
    }
    const std::string async_main = build_main_shader(params, switches.geo_export);
    Result<std::string> text = fail("");
    // The packed variant needs both switches. ASYNC_PACKED_QUEUE alone falls through to the plain
    // asynchronous program without a message.
    if (read_on_switch("ASYNC_ACTIVE_QUEUE") && read_on_switch("ASYNC_PACKED_QUEUE")) {
      text = build_async_packed_queue_text(async_main);
    } else if (read_on_switch("ASYNC_ACTIVE_QUEUE")) {
      text = build_async_point_queue_text(async_main);
    } else {
      text = build_async_program(async_main);
    }
    auto program = compile_fragment(names, active_queue_vertex_program(), text);
    if (!program.ok()) return fail(program.error());
    s.async_program = *program;
  }
  // The pair and the fresh split each yield two texts that are only useful together, so a failure
  // in either half ends the build. The half compiled first is already in `names` by then.
  if (switches.async_phase_pair_on) {
    if (!image) return fail("AsyncPhasePair需要image积分器");
    auto pair = build_async_pair_programs(build_main_shader(params, switches.geo_export));
    if (!pair.ok()) return fail(pair.error());
    auto world = compile_fragment(names, active_queue_vertex_program(), pair->first);
    if (!world.ok()) return fail(world.error());
    s.pair_world_program = *world;
    auto other = compile_fragment(names, active_queue_vertex_program(), pair->second);
    if (!other.ok()) return fail(other.error());
    s.pair_other_program = *other;
  }
  if (switches.async_fresh_split_on) {
    if (!image) return fail("FreshSplit需要image积分器");
    auto split = build_fresh_split_programs(build_main_shader(params, switches.geo_export));
    if (!split.ok()) return fail(split.error());
    auto fresh = compile_fragment(names, active_queue_vertex_program(), split->first);
    if (!fresh.ok()) return fail(fresh.error());
    s.fresh_program = *fresh;
    auto resume = compile_fragment(names, active_queue_vertex_program(), split->second);
    if (!resume.ok()) return fail(resume.error());
    s.resume_program = *resume;
  }

  // Phase programs: index 0 starts samples, 1..4 advance one phase each.
  if (image && read_on_switch("PHASE_QUEUE")) {
    // The program that starts samples is a fragment program even when PHASE_COMPUTE is on, and it
    // draws with the active queue's vertex program, not with that of the phase queue.
    auto fresh = compile_fragment(names, active_queue_vertex_program(), build_phase_program(main_text, 0, diagnostics));
    if (!fresh.ok()) return fail(fresh.error());
    s.phase_programs[0] = *fresh;
    for (std::uint32_t index = 1; index < 5; ++index) {
      Result<std::uint32_t> program = fail("");
      if (s.phase_compute) {
        program = compile_compute(names, build_compute_phase_program(main_text, index, diagnostics));
      } else {
        program = compile_fragment(names, phase_queue_vertex_program(),
                                   build_phase_program(main_text, index, diagnostics));
      }
      if (!program.ok()) return fail(program.error());
      s.phase_programs[index] = *program;
    }
  }

  // Copy programs.
  if (compute) {
    // The compute form needs one copy program more than the others, and its commit program comes
    // from a different builder, so `commit_program` is not interchangeable between forms.
    auto rs_st = compile_fragment(names, kFullscreenVertexShader, rs_st_program());
    if (!rs_st.ok()) return fail(rs_st.error());
    s.rs_st_program = *rs_st;
    auto copy = compile_fragment(names, kFullscreenVertexShader, sample_copy_program());
    if (!copy.ok()) return fail(copy.error());
    s.commit_program = *copy;
  } else {
    auto copy = compile_fragment(names, kFullscreenVertexShader, batch_commit_copy_program());
    if (!copy.ok()) return fail(copy.error());
    s.commit_program = *copy;
  }

  // Only names are made here. They must exist before the upload and allocation steps below, which
  // are handed these session fields.
  s.coarse_texture = new_texture(names);
  s.atlas_texture = new_texture(names);
  s.state_array_0 = new_texture(names);
  s.state_array_1 = new_texture(names);
  s.memo_array_a = new_texture(names);
  s.memo_array_b = new_texture(names);
  s.page_table_texture = new_texture(names);

  // ----- Resources -----
  if (auto refused = check_resource_refusals(form, switches); !refused.ok()) return fail(refused.error());
  if (switches.bicubic_row_cache_on) {
    s.row_cache_texture = new_texture(names);
    const auto t0 = Clock::now();
    auto program = compiled(names, build_bicubic_row_variant(gl, params.heightStep > 0.0f));
    // Added before the result is checked and accumulated with `+=`, because the row array's
    // allocation later adds its own time to the same counter.
    s.row_cache_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!program.ok()) return fail(program.error());
    s.row_cache_program = *program;
  }
  if (switches.bicubic_leaf_bounds_on) {
    s.leaf_bounds_texture = new_texture(names);
    auto program = compiled(names, build_leaf_bounds_program(gl));
    if (!program.ok()) return fail(program.error());
    s.leaf_bounds_program = *program;
  }

  if (switches.tight_bounds_on) {
    s.tight_mip_texture = new_texture(names);
    s.tight_coarse_texture = new_texture(names);
    // A missing tight cache is tolerated here and just leaves the byte count at zero; the upload
    // step below refuses it with a proper message.
    if (context.tight != nullptr) {
      for (const PageLevel& level : *context.tight) s.tight_coarse_bytes += std::uint64_t{level.samples.size()} * 4;
    }
  }

  // Copied out because the budget and bounds checks use it several times before `source` is moved
  // into the session.
  const std::uint32_t padded = source.padded_size;
  s.reserved_bytes = switches.sample_wavefront4 ? kWavefrontReserveBytes : 0;
  // Collects the memory that does not grow with the number of page slots. `page_slot_count`
  // receives it beside the cost per page, so a new optional resource of fixed size has to be added
  // here as well, or the atlas is sized as if it did not exist.
  std::uint64_t extras = 0;
  if (switches.directional_skip_on) {
    const auto words = pyramid_word_count(padded);
    if (!words) return fail("DCSF budget invalid");
    extras += *words;
  }
  if (switches.geo_merged_on) {
    // Checked before `coarse_level_bytes` is asked for the size: the side must be a power of two
    // and at least 32.
    if (padded < 32 || !power_of_two(padded)) return fail("Geo合并粗层预算无效");
    extras += coarse_level_bytes(padded, 4);
  }
  if (switches.tight_bounds_on) extras += s.tight_coarse_bytes;
  if (switches.visibility_probe_on && context.visibility != nullptr) {
    std::uint64_t samples = 0;
    for (const VisibilityLevel& level : *context.visibility) samples += level.samples.size();
    extras += 240 + 8 * samples;
  }
  extras += s.reserved_bytes;
  if (switches.async_active_queue_on) extras += kAsyncActiveQueueBytes;
  if (walk_profile_enabled()) extras += walk_profile_buffer_size();

  // Coarse uploads.
  if (switches.tight_bounds_on) {
    if (context.tight == nullptr || context.tight->empty()) return fail("紧界粗层缓存缺失");
    // Only the first level's side is compared with the texture limit, so the list must begin with
    // its largest level. An oversized level is refused here before GL can reject the upload.
    const auto top = static_cast<GLint>(context.tight->front().side);
    if (top > gl_int(GL_MAX_TEXTURE_SIZE)) return fail("紧界粗层超过纹理尺寸限制");
    upload_coarse_levels(gl, s.tight_coarse_texture, *context.tight, CoarseUploadOptions{}, context.timers);
    if (auto error = check_gl_error("上传紧界粗层"); !error.ok()) return fail(error.error());
  }
  // Precomputed bounds need at least two spare texels in both directions. With a padded size of
  // 4096, a level 4094 wide qualifies and one 4095 wide does not, since 4097 exceeds 4096. The
  // 64-bit sums keep the + 2 from wrapping around. The flag also selects the bicubic variant of
  // the coarse upload.
  s.bicubic_precomputed_bounds = bicubic_bounds_enabled(params.surface) &&
                                 std::uint64_t{padded} >= std::uint64_t{source.level_width} + 2 &&
                                 std::uint64_t{padded} >= std::uint64_t{source.level_height} + 2;
  const CoarseUploadOptions coarse_options{.bicubic = s.bicubic_precomputed_bounds,
                                           .level_width = source.level_width,
                                           .level_height = source.level_height,
                                           .geo = source.geo};
  s.bicubic_bounds_seconds = upload_coarse_levels(gl, s.coarse_texture, context.bounds, coarse_options, context.timers);
  if (auto error = check_gl_error("上传源高程层级"); !error.ok()) return fail(error.error());

  // Budget and atlas.
  const std::uint64_t free_bytes = free_video_memory(gl);
  const GLint layer_limit = gl_int(GL_MAX_ARRAY_TEXTURE_LAYERS);
  s.available_gpu_bytes_at_preparation = free_bytes;
  // A limit that is zero or negative is stored as 0, because a negative value cast to unsigned
  // would look like a huge one.
  s.gpu_array_layer_limit = layer_limit >= 1 ? static_cast<std::uint32_t>(layer_limit) : 0;
  s.requested_mode = read_word_switch("DIAGNOSTIC_MODE").value_or("auto");
  const auto cache_mib_text = read_word_switch("PAGE_CACHE_MIB");
  // An unset switch and one that does not parse both arrive at `page_slot_count` as "no size
  // given".
  const auto cache_mib = cache_mib_text ? parse_env_u64(*cache_mib_text) : std::nullopt;
  const std::uint64_t per_page = page_slot_bytes(page_slot_features(switches));
  const std::uint64_t slots =
      page_slot_count(free_bytes, cache_mib, extras, per_page, context.page_count, s.gpu_array_layer_limit);
  // Every array in this list is allocated with the same slot count, so one slot index names the
  // matching layer in the atlas and in each optional array. The entries point at fields of the
  // session, which lives on the heap and does not move while they are in use.
  std::vector<PageSlotArray> arrays{page_atlas_array(s.atlas_texture)};
  if (switches.tight_bounds_on) arrays.push_back(PageSlotArray{&s.tight_mip_texture, allocate_page_mip_array});
  if (switches.bicubic_leaf_bounds_on) {
    arrays.push_back(PageSlotArray{&s.leaf_bounds_texture, [](GlRenderer& r, std::uint32_t texture, std::uint32_t n) {
                                     if (allocate_leaf_bound_array(r, n, texture)) return Status{};
                                     return Status{fail("源分页显存分配失败")};
                                   }});
  }
  if (switches.bicubic_row_cache_on) {
    arrays.push_back(
        PageSlotArray{&s.row_cache_texture, [&s](GlRenderer& r, std::uint32_t texture, std::uint32_t n) {
                        if (allocate_bicubic_row_array(r, n, texture, s.row_cache_seconds)) return Status{};
                        return Status{fail("源分页显存分配失败")};
                      }});
  }
  auto allocation = allocate_page_slots(gl, slots, arrays, names);
  if (!allocation.ok()) return fail(allocation.error());
  s.residency_reason = allocation->residency_reason;

  // From here on `source` is moved from; everything below must read `s.source`. The residency
  // reset that follows depends on this, since it takes its page grid from the session.
  s.source = std::move(source);
  // Uses the slot count the allocation reports, not the `slots` that was asked for, so that
  // residency never describes layers that were not allocated.
  reset_page_residency(s, static_cast<std::uint32_t>(allocation->slots));
  // Pages evicted from the atlas come back from the brick cache instead of being built again; it may
  // hold as much as the bound scan may decode into the level grid, and never less than its least
  // budget.
  s.brick_cache.budget_bytes = std::max(kBrickCacheBudget, s.source.level_grid_budget);
  // Per-page passes after each upload: leaf bounds, then rows.
  if (s.leaf_bounds_program != 0) s.pre_passes.leaf_bounds = compute_leaf_bounds_page;
  // The hook is set only when its program exists; an empty hook is how the page service knows that
  // the pass is off. The page id is counted row by row: with 10 pages across, page (3, 2) is 2 x
  // 10 + 3 = 23.
  if (s.row_cache_program != 0) {
    s.pre_passes.bicubic_rows = [](PagedExportSession& session, GlRenderer& renderer, const PageSlotPass& pass) {
      const std::uint32_t page = pass.page_y * pages_across(session.source.level_width) + pass.page_x;
      return compute_bicubic_rows_page(session, renderer, page, pass.slot);
    };
  }

  // Page table (all pages absent) and the framebuffer.
  create_r32f_texture(gl, s.page_table_texture, pages_across(s.source.level_width), pages_down(s.source.level_height),
                      s.page_table_mirror);
  GLuint framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  names.framebuffers.push_back(framebuffer);
  s.framebuffer = framebuffer;
  if (auto error = check_gl_error("创建源分页导出"); !error.ok()) return fail(error.error());

  s.page_feedback = new_page_feedback();
  // The worker has three outcomes: an error ends the build, an empty result leaves the session
  // without a worker, and a value is moved in. The spawn reads its range, curve and level grid
  // from `s.source`, so it has to follow the move above.
  if (!switch_is("PREFETCH", "off")) {
    auto worker = spawn_source_worker(s.source_path, {s.source.range_min, s.source.range_max}, s.level_factor,
                                      s.source.height_curve, s.source.geo, s.source.level_grid);
    if (!worker.ok()) return fail(worker.error());
    if (worker->has_value()) s.source_worker.emplace(std::move(**worker));
  }
  start_paging_progress_log(s.progress_log, Clock::now(), std::chrono::system_clock::now());

  s.compute_steps_per_feedback = compute_steps_switch();
  // The session takes over the timers that measured the coarse uploads, and the context gets a
  // fresh set in exchange. The order of the two lines matters: initialising first would hand the
  // session empty timers and lose the earlier ones.
  s.stage_timers = std::move(context.timers);
  context.timers = init_gpu_timers(gl);
  s.parameters = nlohmann::json::object();
  s.parameters["surface"] = params.surface;
  s.parameters["samples"] = params.samples;
  s.parameters["max_bounces"] = params.maxBounces;
  s.parameters["factor"] = s.level_factor;
  s.parameters["geo"] = switches.geo_export;
  s.sample_batch_candidates = 2;
  s.sample_batch_steps = 1;
  s.batch_initialized = false;

  // ----- Optional parts: a failure from here on also deletes what was made after assembly -----
  // The session's teardown drops these parts by their records; until then a failure drops them here.
  const auto abandon = [&](std::string message) -> Error {
    // Each drop deletes GL objects through a record the session still holds, so the drops come
    // before the resets. A new optional part with a drop function of its own needs a line in both
    // groups.
    if (s.phase_queue) drop_phase_queue(s.phase_queue->program, s.phase_queue->buffer, gl);
    if (s.active_queue) drop_active_queue(*s.active_queue, gl);
    if (s.batch_control) drop_batch_control(gl, *s.batch_control);
    if (s.compact_feedback) drop_compact_feedback(*s.compact_feedback, gl);
    if (s.page_use) drop_page_use_pass(*s.page_use, gl);
    if (s.walk_profile) drop_walk_profile_buffer(s.walk_profile->buffer);
    if (s.visibility_diagnostics) {
      drop_visibility_diagnostics(s.visibility_diagnostics->texture, s.visibility_diagnostics->buffer);
    }
    s.walk_profile.reset();
    s.visibility_diagnostics.reset();
    s.phase_queue.reset();
    s.active_queue.reset();
    s.batch_control.reset();
    s.compact_feedback.reset();
    s.page_use.reset();
    // The timers live in the session, so their outstanding queries are drained before the session
    // is destroyed. After the reset `s` dangles and must not be touched; the message is taken by
    // value, so it outlives the session.
    drain_gpu_queries(s.stage_timers, gl);
    session.reset();
    return fail(std::move(message));
  };

  // Only the image and compute forms use the queue. An error abandons the build, while a
  // successful but empty result lets the export go on without a queue.
  if ((image || compute) && !active_queue_off) {
    auto queue = build_active_queue(gl);
    if (!queue.ok()) return abandon(queue.error());
    if (queue->has_value()) s.active_queue = std::make_shared<ActiveQueue>(**queue);
  }

  // A failure here is not fatal: the reason is noted and `compact_feedback` stays empty. That has
  // a consequence further down, because without it no batch control is made, and a requested phase
  // queue is then refused.
  if (!switch_is("FEEDBACK", "legacy")) {
    auto feedback = create_compact_feedback(gl, s.page_count);
    if (feedback.ok()) {
      s.compact_feedback = std::move(*feedback);
    } else {
      crash_stage("compact_feedback_fallback " + feedback.error());
    }
  }
  // The page service keeps the pages that pending work starts from; without the pass it keeps the
  // pages it uploaded last.
  if (s.raystate) {
    auto use = create_page_use_pass(gl, s.page_count);
    if (!use.ok()) {
      crash_stage("page_use_fallback " + use.error());
    } else if (use->has_value()) {
      s.page_use = std::move(**use);
    }
  }
  // Taken before the batch control, profiles, probes and pre-passes are built, so their time is
  // not part of `preparation_seconds`.
  s.preparation_seconds = std::chrono::duration<double>(Clock::now() - s.session_start).count();

  // Batch control is optional as well: an error is only noted and an empty result is accepted. The
  // phase queue below is the one part that insists on it.
  if (image && s.compact_feedback && !switch_is("SAMPLE_BATCH", "off")) {
    auto control = create_batch_control(gl);
    if (!control.ok()) {
      crash_stage("sample_batch_fallback " + control.error());
    } else if (control->has_value()) {
      s.batch_control = std::make_shared<BatchControl>(**control);
    }
  }

  if (params.surface == "bicubic" && bicubic_profile_enabled()) {
    auto buffer = allocate_bicubic_profile_buffer(gl);
    if (!buffer.ok()) return abandon(buffer.error());
    s.bicubic_profile = hold_bicubic_profile(*buffer);
  }

  // Unlike the active queue, an empty result is an error here: the phase queue was asked for by a
  // switch, so the export stops instead of quietly running without it.
  if (image && read_on_switch("PHASE_QUEUE")) {
    if (!s.batch_control) return abandon("阶段队列需要GPU批次控制");
    auto queue = build_phase_queue(gl);
    if (!queue.ok()) return abandon(queue.error());
    if (!queue->has_value()) return abandon("阶段队列硬件或容量不支持");
    s.phase_queue = std::make_shared<PhaseQueue>(**queue);
  }

  if (walk_profile_enabled()) {
    auto profile = create_walk_profile_buffer(gl);
    if (!profile.ok()) return abandon(profile.error());
    s.walk_profile = std::make_shared<WalkProfile>(*profile);
  }
  if (switches.visibility_probe_on) {
    // The budget step above skips a missing visibility cache without complaint, so this is where
    // its absence is reported.
    if (context.visibility == nullptr) return abandon("可见性诊断粗层缓存缺失");
    auto probe = create_visibility_diagnostics(gl, *context.visibility);
    if (!probe.ok()) return abandon(probe.error());
    s.visibility_diagnostics = std::make_shared<VisibilityDiagnostics>(*probe);
  }
  // Comes after the optional parts so that a failure can still go through `abandon` and drop all
  // of those it covers.
  if (auto prepasses = build_session_prepasses(s, gl, switches); !prepasses.ok()) return abandon(prepasses.error());

  // Copied once nothing can fail any more. `context.names` still lists the same ids afterwards, so
  // only one of the two lists may be used to delete them.
  s.gl_names = names;
  write_progress_snapshot(s, gl, "prepared", true);
  return session;
}

}  // namespace brelmanto
