#include "integrator/paged_gpu.h"

#include <epoxy/gl.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "diagnostics/crash_stage.h"
#include "diagnostics/gpu_stage_timers.h"
#include "diagnostics/progress_log.h"
#include "integrator/paged_programs.h"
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

// ---------------------------------------------------------------------------------------------
// Switches: every read goes to the environment again.

std::optional<std::string> word_switch(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}
bool switch_on(const char* name) { return word_switch(name) == "on"; }
bool switch_is(const char* name, std::string_view word) { return word_switch(name) == word; }

// An optional "+" and decimal digits only; anything else, or an overflow, is unset.
std::optional<std::uint64_t> numeric_switch(const char* name, std::uint64_t max) {
  const auto value = word_switch(name);
  if (!value) return std::nullopt;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (max - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

Error unavailable(std::string_view switch_name) {
  return fail(std::string(switch_name) + " 在此版本中不可用");
}

// ---------------------------------------------------------------------------------------------
// Builders of other modules, reached through these until each is available.

Error not_connected(std::string_view what) { return fail(std::string(what) + "尚未接入，无法按源精度导出"); }

Result<std::string> fragment_form_text(const std::string& main, bool wide) { return build_raystate_program(main, wide); }
Result<std::string> image_form_text(const std::string& main) { return build_image_raystate_program(main); }
Result<std::string> directional_skip_text(const std::string& text) { return patch_directional_skip(text); }
Result<std::string> compute_form_text(const std::string&) { return not_connected("RayState compute 积分程序"); }
Result<std::string> replay_form_text(const std::string&, bool) { return not_connected("回放积分程序"); }
Result<std::string> phase_program_text(const std::string&, std::uint32_t) { return not_connected("阶段程序"); }
Result<std::string> compute_phase_program_text(const std::string&, std::uint32_t) {
  return not_connected("Compute 阶段程序");
}

// Optional parts: absent until their builders are available, as on a context without them.
struct ActiveQueueHandle {
  std::uint32_t program = 0, buffer = 0;
};
Result<std::optional<ActiveQueueHandle>> build_active_queue_part(GlRenderer&) { return std::optional<ActiveQueueHandle>{}; }
void drop_active_queue_part(ActiveQueueHandle&, GlRenderer&) {}
struct BatchControlHandle {
  std::uint32_t program = 0, buffer = 0;
};
Result<std::optional<BatchControlHandle>> create_batch_control_part(GlRenderer&) {
  return std::optional<BatchControlHandle>{};
}
void drop_batch_control_part(const BatchControlHandle&, GlRenderer&) {}
struct PhaseQueueHandle {
  std::uint32_t program = 0, buffer = 0;
};
Result<std::optional<PhaseQueueHandle>> build_phase_queue_part(GlRenderer&) { return not_connected("阶段队列"); }
void drop_phase_queue_part(const PhaseQueueHandle&, GlRenderer&) {}

// Page budget.
struct SlotAllocation {
  std::uint64_t slots = 0;
  std::string residency_reason;
};
std::uint64_t slot_count(std::uint64_t, std::optional<std::uint64_t>, std::uint64_t, std::uint64_t, std::uint64_t,
                         std::uint64_t) {
  return 1;
}
Result<SlotAllocation> allocate_slots(GlRenderer&, std::uint64_t, PagedExportSession&, PagedGlNames&) {
  return not_connected("分页显存预算");
}

// The session's "prepared" progress line.
void prepared_snapshot(PagedExportSession&, GlRenderer&) {}

// ---------------------------------------------------------------------------------------------
// GL helpers.

GLint gl_int(GLenum name) {
  GLint value = 0;
  glGetIntegerv(name, &value);
  return value;
}

bool gl_43() { return epoxy_is_desktop_gl() && epoxy_gl_version() >= 43; }

std::uint32_t new_texture(PagedGlNames& names) {
  GLuint t = 0;
  glGenTextures(1, &t);
  names.textures.push_back(t);
  return t;
}

Result<std::uint32_t> compiled(PagedGlNames& names, Result<GLuint> program) {
  if (!program.ok()) return fail(program.error());
  names.programs.push_back(*program);
  return static_cast<std::uint32_t>(*program);
}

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
  const bool image = form == IntegratorForm::kImage;
  const bool phase_compute = switch_on("BRELMANTO_PHASE_COMPUTE");
  if (sw.async_active_queue_on && !image) return fail("AsyncActiveQueue需要image积分器");
  if (sw.sample_wavefront4) {
    const bool others = switch_on("BRELMANTO_ASYNC_SAMPLES") || switch_on("BRELMANTO_PHASE_QUEUE") ||
                        switch_on("BRELMANTO_PHASE_COMPUTE") || switch_on("BRELMANTO_VISIBILITY_PROBE") ||
                        switch_on("BRELMANTO_WALK_PROFILE");
    if (!(image && sw.geo_export && params.surface == "bilinear" && !others)) {
      return fail("4路样本阶段候选仅支持地理Bilinear image路径，且须关闭其他队列/遍历诊断候选");
    }
  }
  if (sw.visibility_probe_on && (!image || phase_compute)) {
    return fail("可见性分类探针仅支持image raystate且禁用PhaseCompute");
  }
  const bool walk_profile = switch_on("BRELMANTO_WALK_PROFILE");
  if (walk_profile && (!image || phase_compute)) {
    return fail("遍历诊断仅支持image raystate（包括async/fused），不支持Compute或replay");
  }
  if (switch_on("BRELMANTO_WALK_CAPTURE") && !switch_on("BRELMANTO_WALK_PROFILE")) {
    return fail("射线捕获需要WalkProfile=on");
  }
  if (switch_on("BRELMANTO_WALK_CLOCK")) {
    if (!switch_on("BRELMANTO_WALK_PROFILE")) return fail("shader clock需要WalkProfile=on");
    if (!image || switch_on("BRELMANTO_PHASE_COMPUTE")) return fail("shader clock仅支持image raystate且禁用PhaseCompute");
    if (!epoxy_has_gl_extension("GL_ARB_shader_clock")) return fail("当前GPU不支持GL_ARB_shader_clock");
  }
  if (sw.ancestor_seed_on && (!image || switch_on("BRELMANTO_PHASE_COMPUTE"))) {
    return fail("祖先播种仅支持image raystate或测试Compute且禁用PhaseCompute");
  }
  if (sw.geo_merged_on && (!image || switch_on("BRELMANTO_PHASE_COMPUTE"))) {
    return fail("Geo合并候选仅支持image raystate且禁用PhaseCompute");
  }
  if (sw.bicubic_patch_gather_on && (!image || switch_on("BRELMANTO_PHASE_COMPUTE"))) {
    return fail("BicubicPatchGather仅支持image raystate且禁用PhaseCompute");
  }
  if (sw.bicubic_row_cache_on && (!image || switch_on("BRELMANTO_PHASE_COMPUTE"))) {
    return fail("Bicubic行缓存仅支持image raystate且禁用PhaseCompute");
  }
  if (switch_on("BRELMANTO_BILINEAR_LEAF_GATHER") &&
      (!image || params.surface != "bilinear" || switch_on("BRELMANTO_PHASE_COMPUTE"))) {
    return fail("LeafGather仅支持Bilinear image且禁用PhaseCompute");
  }
  if (sw.bicubic_leaf_bounds_on && !image) return fail("Bicubic叶界候选仅支持image raystate积分器");
  if (sw.directional_skip_on) {
    if (!(sw.raystate_integrator && image)) return fail("DCSF requires image RayState");
    if (gl_int(GL_MAX_TEXTURE_IMAGE_UNITS) < 12 || gl_int(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS) < 12 ||
        gl_int(GL_MAX_COMPUTE_TEXTURE_IMAGE_UNITS) < 6 || gl_int(GL_MAX_IMAGE_UNITS) < 2) {
      return fail("DCSF requires 12 fragment samplers and compute/image1");
    }
  }
  // The four-lane wavefront has no scheduler in this version.
  if (sw.sample_wavefront4) return unavailable("BRELMANTO_SAMPLE_WAVEFRONT=4");
  return {};
}

Status check_resource_refusals(IntegratorForm form, const PagedSwitches& sw) {
  const GLint fragment_units = gl_int(GL_MAX_TEXTURE_IMAGE_UNITS);
  const GLint combined_units = gl_int(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS);
  const GLint compute_units = gl_int(GL_MAX_COMPUTE_TEXTURE_IMAGE_UNITS);
  const GLint image_units = gl_int(GL_MAX_IMAGE_UNITS);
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

// Sum over the coarse levels n = padded/32, padded/64, ..., 1 of n² x bytes.
std::uint64_t coarse_bytes(std::uint32_t padded, std::uint64_t bytes_per_texel) {
  std::uint64_t sum = 0;
  for (std::uint64_t n = padded / 32; n >= 1; n /= 2) sum += n * n * bytes_per_texel;
  return sum;
}

bool power_of_two(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Optional parts made after assembly: a failure deletes them before the session is dropped.
struct OptionalParts {
  std::optional<ActiveQueueHandle> active_queue;
  std::optional<BatchControlHandle> batch_control;
  std::optional<PhaseQueueHandle> phase_queue;

  void drop(PagedExportSession& session, GlRenderer& gl) {
    if (phase_queue) drop_phase_queue_part(*phase_queue, gl);
    if (active_queue) drop_active_queue_part(*active_queue, gl);
    if (batch_control) drop_batch_control_part(*batch_control, gl);
    if (session.compact_feedback) drop_compact_feedback(*session.compact_feedback, gl);
    session.compact_feedback.reset();
    phase_queue.reset();
    active_queue.reset();
    batch_control.reset();
  }
};

}  // namespace

IntegratorForm paged_integrator_form(bool raystate_integrator) {
  if (!raystate_integrator) return IntegratorForm::kReplay;
  const auto raystate = word_switch("BRELMANTO_RAYSTATE");
  if (gl_43()) {
    if (!raystate || *raystate == "image") return IntegratorForm::kImage;
    if (*raystate == "compute") return IntegratorForm::kCompute;
  }
  return IntegratorForm::kFragment;
}

std::uint32_t compute_steps_switch() {
  const auto steps = numeric_switch("BRELMANTO_COMPUTE_STEPS", 0xffffffffu);
  if (!steps) return 4;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*steps, 1, 8));
}

Result<std::unique_ptr<PagedExportSession>> build_paged_gpu_source(PagedSource source, const PagedSwitches& switches,
                                                                    PagedGpuContext& context) {
  GlRenderer& gl = context.gl;
  const RenderParams& params = context.params;
  PagedGlNames& names = context.names;

  // Wide targets: seven colour outputs per draw.
  bool wide = false;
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
  const bool active_queue_off = switch_is("BRELMANTO_ACTIVE_QUEUE", "off");
  const std::string main_text = build_main_shader(params, switches.geo_export);
  Result<std::uint32_t> integrator = fail("");
  switch (form) {
    case IntegratorForm::kReplay:
      integrator = compile_fragment(names, kFullscreenVertexShader, replay_form_text(main_text, wide));
      break;
    case IntegratorForm::kCompute:
      integrator = compile_compute(names, compute_form_text(main_text));
      break;
    case IntegratorForm::kImage: {
      auto text = image_form_text(main_text);
      if (text.ok() && switches.directional_skip_on) text = directional_skip_text(*text);
      if (active_queue_off) {
        integrator = compile_fragment(names, kFullscreenVertexShader, text);
      } else {
        integrator = compile_fragment(names, active_queue_vertex_program(), text);
      }
      break;
    }
    case IntegratorForm::kFragment:
      integrator = compile_fragment(names, kFullscreenVertexShader, fragment_form_text(main_text, wide));
      break;
  }
  if (!integrator.ok()) return fail(integrator.error());
  s.integrator_program = *integrator;

  s.phase_compute = switch_on("BRELMANTO_PHASE_COMPUTE");

  // Independent samples and their program pairs have no scheduler in this version; their own
  // refusals still come first.
  if (switch_on("BRELMANTO_ASYNC_SAMPLES")) {
    if (switch_is("BRELMANTO_SAMPLE_BATCH", "off")) return fail("独立像素采样需要启用采样批次");
    if (!(image && switches.geo_export) || switch_on("BRELMANTO_PHASE_QUEUE")) {
      return fail("独立像素采样需要地理图像积分器，且不能同时启用阶段队列");
    }
    return unavailable("BRELMANTO_ASYNC_SAMPLES");
  }
  if (switches.async_phase_pair_on) {
    if (!image) return fail("AsyncPhasePair需要image积分器");
    return unavailable("BRELMANTO_ASYNC_PHASE_PAIR");
  }
  if (switches.async_fresh_split_on) {
    if (!image) return fail("FreshSplit需要image积分器");
    return unavailable("BRELMANTO_ASYNC_FRESH_SPLIT");
  }

  // Phase programs: index 0 starts samples, 1..4 advance one phase each.
  if (image && switch_on("BRELMANTO_PHASE_QUEUE")) {
    auto fresh = compile_fragment(names, active_queue_vertex_program(), phase_program_text(main_text, 0));
    if (!fresh.ok()) return fail(fresh.error());
    s.phase_programs[0] = *fresh;
    for (std::uint32_t index = 1; index < 5; ++index) {
      Result<std::uint32_t> program = fail("");
      if (s.phase_compute) {
        program = compile_compute(names, compute_phase_program_text(main_text, index));
      } else {
        program = compile_fragment(names, phase_queue_vertex_program(), phase_program_text(main_text, index));
      }
      if (!program.ok()) return fail(program.error());
      s.phase_programs[index] = *program;
    }
  }

  // Copy programs.
  if (compute) {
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

  s.coarse_texture = new_texture(names);
  s.atlas_texture = new_texture(names);
  s.state_array_0 = new_texture(names);
  s.state_array_1 = new_texture(names);
  s.memo_array_a = new_texture(names);
  s.memo_array_b = new_texture(names);
  s.page_table_texture = new_texture(names);

  // ----- Resources -----
  if (auto refused = check_resource_refusals(form, switches); !refused.ok()) return fail(refused.error());
  if (switches.bicubic_row_cache_on) return unavailable("BRELMANTO_BICUBIC_ROW_CACHE");
  if (switches.bicubic_leaf_bounds_on) return unavailable("BRELMANTO_BICUBIC_LEAF_BOUNDS");

  if (switches.tight_bounds_on) {
    s.tight_mip_texture = new_texture(names);
    s.tight_coarse_texture = new_texture(names);
    if (context.tight != nullptr) {
      for (const PageLevel& level : *context.tight) s.tight_coarse_bytes += std::uint64_t{level.samples.size()} * 4;
    }
  }

  const std::uint32_t padded = source.padded_size;
  s.reserved_bytes = switches.sample_wavefront4 ? 88080384 : 0;
  std::uint64_t extras = 0;
  if (switches.directional_skip_on) {
    const auto words = pyramid_word_count(padded);
    if (!words) return fail("DCSF budget invalid");
    extras += *words;
  }
  if (switches.geo_merged_on) {
    if (padded < 32 || !power_of_two(padded)) return fail("Geo合并粗层预算无效");
    extras += coarse_bytes(padded, 4);
  }
  if (switches.tight_bounds_on) extras += s.tight_coarse_bytes;
  if (switches.visibility_probe_on && context.visibility != nullptr) {
    std::uint64_t samples = 0;
    for (const VisibilityLevel& level : *context.visibility) samples += level.samples.size();
    extras += 240 + 8 * samples;
  }
  extras += s.reserved_bytes;
  if (switches.async_active_queue_on) extras += 786448;

  // Coarse uploads.
  if (switches.tight_bounds_on) {
    if (context.tight == nullptr || context.tight->empty()) return fail("紧界粗层缓存缺失");
    const auto top = static_cast<GLint>(context.tight->front().side);
    if (top > gl_int(GL_MAX_TEXTURE_SIZE)) return fail("紧界粗层超过纹理尺寸限制");
    upload_coarse_levels(gl, s.tight_coarse_texture, *context.tight, CoarseUploadOptions{}, context.timers);
    if (auto error = check_gl_error("上传紧界粗层"); !error.ok()) return fail(error.error());
  }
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
  s.gpu_array_layer_limit = layer_limit >= 1 ? static_cast<std::uint32_t>(layer_limit) : 0;
  s.requested_mode = word_switch("BRELMANTO_DIAGNOSTIC_MODE").value_or("auto");
  const auto cache_mib = numeric_switch("BRELMANTO_PAGE_CACHE_MIB", ~std::uint64_t{0});
  std::uint64_t per_page = 2182400;
  if (switches.tight_bounds_on) per_page += 544000;
  const std::uint64_t slots = slot_count(free_bytes, cache_mib, extras, per_page, context.page_count,
                                         s.gpu_array_layer_limit);
  auto allocation = allocate_slots(gl, slots, s, names);
  if (!allocation.ok()) return fail(allocation.error());
  s.residency_reason = allocation->residency_reason;

  s.source = std::move(source);
  reset_page_residency(s, static_cast<std::uint32_t>(allocation->slots));

  // Page table (all pages absent) and the framebuffer.
  create_r32f_texture(gl, s.page_table_texture, pages_across(s.source.level_width), pages_down(s.source.level_height),
                      s.page_table_mirror);
  GLuint framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  names.framebuffers.push_back(framebuffer);
  s.framebuffer = framebuffer;
  if (auto error = check_gl_error("创建源分页导出"); !error.ok()) return fail(error.error());

  s.page_feedback = new_page_feedback();
  if (!switch_is("BRELMANTO_PREFETCH", "off")) {
    auto worker = spawn_source_worker(s.source_path, {s.source.range_min, s.source.range_max}, s.level_factor,
                                      s.source.height_curve, s.source.geo, s.source.level_grid);
    if (!worker.ok()) return fail(worker.error());
    if (worker->has_value()) s.source_worker.emplace(std::move(**worker));
  }
  start_paging_progress_log(s.progress_log, Clock::now(), std::chrono::system_clock::now());

  s.compute_steps_per_feedback = compute_steps_switch();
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
  OptionalParts parts;
  const auto abandon = [&](std::string message) -> Error {
    parts.drop(s, gl);
    drain_gpu_queries(s.stage_timers, gl);
    session.reset();
    return fail(std::move(message));
  };

  if ((image || compute) && !active_queue_off) {
    auto queue = build_active_queue_part(gl);
    if (!queue.ok()) return abandon(queue.error());
    parts.active_queue = std::move(*queue);
  }

  if (!switch_is("BRELMANTO_FEEDBACK", "legacy")) {
    auto feedback = create_compact_feedback(gl, s.page_count);
    if (feedback.ok()) {
      s.compact_feedback = std::move(*feedback);
    } else {
      crash_stage("compact_feedback_fallback " + feedback.error());
    }
  }
  s.preparation_seconds = std::chrono::duration<double>(Clock::now() - s.session_start).count();

  if (image && s.compact_feedback && !switch_is("BRELMANTO_SAMPLE_BATCH", "off")) {
    auto control = create_batch_control_part(gl);
    if (control.ok()) {
      parts.batch_control = std::move(*control);
    } else {
      crash_stage("sample_batch_fallback " + control.error());
    }
  }

  if (params.surface == "bicubic" && switch_on("BRELMANTO_BICUBIC_PROFILE")) {
    return abandon(unavailable("BRELMANTO_BICUBIC_PROFILE").message);
  }

  if (image && switch_on("BRELMANTO_PHASE_QUEUE")) {
    if (!parts.batch_control) return abandon("阶段队列需要GPU批次控制");
    auto queue = build_phase_queue_part(gl);
    if (!queue.ok()) return abandon(queue.error());
    if (!queue->has_value()) return abandon("阶段队列硬件或容量不支持");
    parts.phase_queue = std::move(*queue);
  }

  if (switch_on("BRELMANTO_WALK_PROFILE")) return abandon(unavailable("BRELMANTO_WALK_PROFILE").message);
  if (switches.visibility_probe_on) {
    if (context.visibility == nullptr) return abandon("可见性诊断粗层缓存缺失");
    return abandon(unavailable("BRELMANTO_VISIBILITY_PROBE").message);
  }
  if (auto prepasses = build_session_prepasses(s, gl, switches); !prepasses.ok()) return abandon(prepasses.error());

  // The session owns the optional parts from here.
  if (parts.active_queue) {
    (void)parts.active_queue;
  }
  s.gl_names = names;
  prepared_snapshot(s, gl);
  return session;
}

}  // namespace brelmanto
