/*
 * Shows a parameter change first as a small one-sample frame and, once the settle delay has run
 * out, as a full-size frame that gathers samples up to its target. turn() picks from the state
 * flags how long it may wait on the channel; a wait that brings no message leads to idle_step(),
 * which settles, draws at most one strip and presents. The channel is looked at again after each
 * such strip, so a message need not wait for a whole sample. The message handlers work on `state`
 * and the renderer on this same thread, so neither is locked.
 */
#include "viewport/render_loop.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "viewport/native.h"
#include "viewport/sample_job.h"

namespace brelmanto {

LoopClock steady_loop_clock() {
  LoopClock c;
  c.now = [] { return std::chrono::steady_clock::now(); };
  c.wait = [](RenderReceiver& receiver, std::chrono::nanoseconds limit) -> RecvResult<RenderMessage> {
    if (limit <= std::chrono::nanoseconds::zero()) return receiver.try_recv();
    return receiver.recv_timeout(limit);
  };
  return c;
}

ExportJob unavailable_export_job() {
  return [](GlRenderer&, const ElevationSource&, const RenderParams&, const std::filesystem::path&, SharedStatus&,
            std::atomic<bool>&, ExportWriter) -> Result<PreviewImage> { return fail("图像导出尚不可用"); };
}

double interactive_scale(double base, double width, double height) {
  const double area = std::sqrt(base * base * 9.0 / 16.0 / (width * height));
  return std::min({area, base / width, base / height, 1.0});
}

std::pair<std::uint32_t, std::uint32_t> interactive_size(const RenderParams& full) {
  const double base = full.surface == "bicubic" ? kInteractiveBaseBicubic : kInteractiveBase;
  const double w = full.width, h = full.height;
  const double s = interactive_scale(base, w, h);
  // Casting a double outside the 32-bit range is undefined, so both ends are clamped first; a very
  // narrow frame keeps one pixel per side.
  auto side = [](double v) {
    const double f = std::floor(v);
    if (!(f >= 1.0)) return std::uint32_t{1};  // NaN and values below 1
    if (f >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(f);
  };
  return {side(w * s), side(h * s)};
}

bool sample_in_progress(const GlRenderer& r) { return r.strip_fence != nullptr || r.row != 0; }

ViewportRenderLoop::ViewportRenderLoop(GlRenderer& r, RenderReceiver& receiver, RenderLoopEnv e)
    : renderer(r), env(std::move(e)), receiver_(receiver) {
  state.last_present = env.clock.now();
}

bool ViewportRenderLoop::is_drawable() const {
  if (!state.source_loaded || !state.viewport_rect.visible || state.viewport_rect.width == 0 ||
      state.viewport_rect.height == 0) {
    return false;
  }
  const ViewportWindow* v = env.viewport.get();
  if (!v || !v->main_window) return false;
  return v->main_window->visible.load() && v->visible.load() && !v->main_window->minimized.load();
}

void ViewportRenderLoop::publish_view_status() {
  const RenderParams& full = state.full_params;
  const bool preview = state.preview;
  const std::uint32_t w = renderer.params.width, h = renderer.params.height, n = renderer.sample_count;
  // Reports the full size even while a preview is shown, with the preview's own size beside it and
  // a sample count of 0, since the preview's sample is no progress towards the target.
  env.status->update([&](RendererStatus& s) {
    s.width = full.width;
    s.height = full.height;
    s.targetSamples = std::max<std::uint32_t>(1, full.samples);
    s.preview = preview;
    s.previewWidth = preview ? w : 0;
    s.previewHeight = preview ? h : 0;
    s.samples = preview ? 0 : n;
  });
}

Status ViewportRenderLoop::apply_interactive_params() {
  RenderParams p = state.full_params;
  std::tie(p.width, p.height) = interactive_size(state.full_params);
  p.samples = 1;
  return update_params(renderer, p);
}

Status ViewportRenderLoop::run() {
  for (;;) {
    Result<bool> go = turn();
    if (!go) return fail(go.error());
    if (!*go) return {};
  }
}

Result<bool> ViewportRenderLoop::turn() {
  const bool drawable = is_drawable();
  // A message held back by a drain is older than anything still in the channel, so it goes first
  // to keep the order.
  if (state.held_message) {
    RenderMessage m = std::move(*state.held_message);
    state.held_message.reset();
    return handle_message(std::move(m));
  }

  using std::chrono::nanoseconds;
  const SteadyTime now = env.clock.now();
  // Zero means poll because work is due. Otherwise the loop sleeps, at most 250 ms at a time, so
  // that the flags is_drawable() reads are checked again. With the deadline at 250 ms and the
  // clock at 90 ms the limit is 160 ms.
  nanoseconds limit;
  if (!drawable) {
    limit = kLongestWait;
  } else if (state.present_pending) {
    limit = nanoseconds::zero();
  } else if (state.paused) {
    limit = kLongestWait;
  } else if (renderer.sample_count < state.target_samples) {
    limit = nanoseconds::zero();
  } else if (!state.settle_deadline) {
    limit = kLongestWait;
  } else if (now >= *state.settle_deadline) {
    limit = nanoseconds::zero();
  } else {
    limit = std::min<nanoseconds>(*state.settle_deadline - now, kLongestWait);
  }

  RecvResult<RenderMessage> got = env.clock.wait(receiver_, limit);
  if (got) return handle_message(std::move(*got));
  if (got.error() == RecvError::kDisconnected) return false;  // every sender gone: as Shutdown
  if (!drawable) return true;
  if (Status s = idle_step(); !s) return fail(s.error());
  return true;
}

Status ViewportRenderLoop::idle_step() {
  GlRenderer& r = renderer;
  const SteadyTime now = env.clock.now();
  // Settling replaces the interactive frame with the full-size one. It holds off while a deferred
  // change still has a sample in progress, because the reset below would discard that sample
  // before it was presented.
  if (!state.paused && state.settle_deadline && now >= *state.settle_deadline &&
      !(state.interactive_deferred && sample_in_progress(r))) {
    if (Status s = update_params(r, state.full_params); !s) return s;
    reset_accumulation(r);
    state.target_samples = std::max<std::uint32_t>(1, state.full_params.samples);
    state.preview = false;
    publish_view_status();
    state.interactive_deferred = false;
    state.present_pending = true;
    state.settle_deadline.reset();
  }

  if ((state.paused || r.sample_count >= state.target_samples) && now - state.last_present >= kRefreshInterval) {
    state.redraw_requested = true;
  }

  bool sample = false;
  bool show = false;
  // An empty accumulation is sampled even when paused, as there is nothing to show yet; after that
  // a pause stops sampling. A requested redraw goes before the next sample.
  if (r.sample_count == 0) {
    sample = true;
  } else if (state.redraw_requested) {
    show = true;
  } else if (state.paused || r.sample_count >= state.target_samples) {
    show = state.present_pending;
  } else {
    sample = true;
  }

  if (sample) {
    Result<bool> done = run_sample_strip(r, false);
    if (!done) return fail(done.error());
    if (!*done) return {};
    ++samples_drawn;
    show = true;
  }
  if (show) return present();
  return {};
}

Status ViewportRenderLoop::present() {
  ViewportWindow& v = *env.viewport;
  const std::int32_t cw = v.client_width(), ch = v.client_height();
  if (cw < 1 || ch < 1) return {};  // skipped: the flags stay as they are
  Result<Frame> frame = draw_present_frame(renderer, present_target, state.viewport_rect, state.viewport_rect.overlays,
                                           cw, ch);
  if (!frame) return fail(frame.error());
  if (v.surface) v.surface->present(std::move(*frame));
  ++presents;
  state.last_present = env.clock.now();
  if (env.redraw_pending) env.redraw_pending->store(false);
  publish_view_status();

  state.redraw_requested = false;
  // With samples still to come, a deferred change stays deferred. Once the count is reached and
  // the image shown, the new interactive parameters go in, and the pending present makes the next
  // turn poll instead of wait.
  if (state.interactive_deferred && renderer.sample_count < state.target_samples) {
    state.present_pending = false;
  } else if (state.interactive_deferred) {
    if (Status s = apply_interactive_params(); !s) return s;
    state.present_pending = true;
    state.interactive_deferred = false;
  } else {
    state.present_pending = false;
    state.interactive_deferred = false;
  }
  return {};
}

// Despite its loop this finishes one sample, not the whole target: strips run until the first
// sample completes or the count is already full. The channel is not read meanwhile.
Status ViewportRenderLoop::sample_until_complete() {
  for (;;) {
    Result<bool> done = run_sample_strip(renderer, false);
    if (!done) return fail(done.error());
    if (*done) return {};
    // Never spin on a sample that cannot be drawn.
    if (!renderer.elevation) return fail("尚未导入高度图");
    if (renderer.targets_stale) return fail("渲染目标分配失败");
    if (renderer.sample_count >= renderer.params.samples) return {};
  }
}

// ---- Thread ----

namespace {

// Accumulation to display image through display program 0, for renderers without a display pass.
Status plain_display_pass(GlRenderer& r, bool) {
  const GLuint program = r.programs.display[0];
  glBindFramebuffer(GL_FRAMEBUFFER, r.framebuffers.display);
  glViewport(0, 0, static_cast<GLsizei>(r.params.width), static_cast<GLsizei>(r.params.height));
  glDisable(GL_BLEND);
  glUseProgram(program);
  glBindVertexArray(r.vertex_array);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, r.textures.accumulation);
  if (GLint l = glGetUniformLocation(program, "tex_accum"); l >= 0) glUniform1i(l, 0);
  if (GLint l = glGetUniformLocation(program, "tex_size"); l >= 0) {
    glUniform2f(l, static_cast<float>(r.params.width), static_cast<float>(r.params.height));
  }
  glDrawArrays(GL_TRIANGLES, 0, 3);
  return check_gl_error("显示");
}

}  // namespace

RendererHooks render_thread_hooks(RendererHooks base) {
  base.present_shader = []() -> Result<std::string> { return present_fragment_source(); };
  if (!base.display_pass) base.display_pass = plain_display_pass;
  return base;
}

Result<std::thread> spawn_render_thread(RenderThreadSetup setup) {
  RenderThreadInputs inputs;
  inputs.receiver = std::move(setup.receiver);
  inputs.status = setup.env.status;
  inputs.cancel = setup.env.cancel;
  inputs.redraw_pending = setup.env.redraw_pending;
  inputs.viewport = setup.env.viewport.get();
  inputs.hooks = render_thread_hooks(std::move(setup.hooks));
  // `env` is moved only after the fields above were copied out of it. The closure then shares
  // ownership of the viewport behind the raw pointer in `inputs.viewport`, which keeps that
  // pointer valid.
  inputs.loop = [env = std::move(setup.env)](GlRenderer& renderer, RenderThreadInputs& in) -> Status {
    ViewportRenderLoop loop(renderer, in.receiver, env);
    Status outcome = loop.run();
    // The present framebuffer goes with the renderer's other GL objects, before the context.
    loop.present_target.release();
    return outcome;
  };
  try {
    return start_render_thread(std::move(inputs));
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

}  // namespace brelmanto
