/*
 * Carries out the messages the render thread receives and decides after each whether the view must
 * be presented again. handle_message() raises the present and redraw flags before dispatch, and
 * the cases that change nothing visible put the saved values back. Exports and previews borrow the
 * renderer and alter its parameters and tile; restore_view() then rebuilds the view from
 * `state.full_params` and `state.imported_source`, which therefore have to stay correct
 * throughout. An error returned by a handler ends the loop, while a request that merely fails is
 * answered through its reply and the loop goes on.
 */
#include "viewport/render_messages.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "import/raster.h"
#include "viewport/output_tiles.h"
#include "viewport/render_loop.h"
#include "viewport/sample_job.h"

namespace brelmanto {

// Fits the longer side into 960 pixels and never enlarges: 4000 x 2000 gives k = 0.24 and 960 x
// 480, while 640 x 480 stays as it is. Sides are rounded, and one that rounds to 0 becomes 1, as
// with 5000 x 2.
RenderParams preview_params(RenderParams p, std::uint32_t basis_width, std::uint32_t basis_height) {
  const double k = std::min(960.0 / std::max(basis_width, basis_height), 1.0);
  auto side = [](double v) {
    const double r = std::round(v);
    if (!(r >= 1.0)) return std::uint32_t{1};
    if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
  };
  p.width = side(basis_width * k);
  p.height = side(basis_height * k);
  p.grid = false;
  p.samples = 4;
  return p;
}

// ---- Handlers ----

RenderMessage ViewportRenderLoop::drain_latest(RenderMessage first) {
  // Skipped messages are dropped unanswered, which suits the two kinds drained here because each
  // carries a whole parameter set. With Update A, Update B, Pause, Update C queued, B is returned,
  // Pause is held and C stays in the channel. The hold has room for one message; turn() empties it
  // before handling, so nothing is overwritten.
  const RenderMessageKind kind = first.kind();
  for (;;) {
    RecvResult<RenderMessage> next = receiver_.try_recv();
    if (!next) return first;  // empty, or closed: noticed at the next receive
    if (next->kind() != kind) {
      state.held_message = std::move(*next);
      return first;
    }
    first = std::move(*next);
  }
}

Result<bool> ViewportRenderLoop::handle_message(RenderMessage message) {
  const bool saved_present = state.present_pending;
  const bool saved_redraw = state.redraw_requested;
  // Kept for on_update(), which runs after the flag has been raised but must put the old value
  // back when it defers its change.
  entry_present_pending_ = saved_present;
  state.present_pending = true;
  state.redraw_requested = true;
  auto keep_present = [&] { state.present_pending = saved_present; };
  Status outcome;

  switch (message.kind()) {
    case RenderMessageKind::Redraw:
      break;
    case RenderMessageKind::Resize: {
      auto& m = std::get<RenderMessage::Resize>(message.payload);
      state.viewport_rect = std::move(m.rect);
      break;
    }
    case RenderMessageKind::SetParams: {
      RenderMessage latest = drain_latest(std::move(message));
      outcome = on_set_params(std::move(std::get<RenderMessage::SetParams>(latest.payload).params));
      break;
    }
    case RenderMessageKind::Update: {
      RenderMessage latest = drain_latest(std::move(message));
      auto& m = std::get<RenderMessage::Update>(latest.payload);
      // Compared before the call, because on_update() moves the new set into `full_params` and the
      // two would then always match. An equal set changes nothing, so both flags go back.
      const bool equal = m.params == state.full_params;
      outcome = on_update(std::move(m.params), m.handled_at);
      if (equal) {
        state.present_pending = saved_present;
        state.redraw_requested = saved_redraw;
        return outcome ? Result<bool>(true) : Result<bool>(fail(outcome.error()));
      }
      break;
    }
    case RenderMessageKind::ImportSource:
      outcome = on_import_source(std::get<RenderMessage::ImportSource>(message.payload));
      break;
    case RenderMessageKind::ImportTexture: {
      auto& m = std::get<RenderMessage::ImportTexture>(message.payload);
      state.present_pending = saved_present;  // set again only by a successful upload
      outcome = on_import_texture(m);
      break;
    }
    case RenderMessageKind::RemoveTexture: {
      state.present_pending = saved_present;
      outcome = on_remove_texture(std::get<RenderMessage::RemoveTexture>(message.payload));
      break;
    }
    case RenderMessageKind::Pause: {
      const bool paused = std::get<RenderMessage::Pause>(message.payload).paused;
      state.paused = paused;
      env.status->update([&](RendererStatus& s) { s.paused = paused; });
      keep_present();
      break;
    }
    case RenderMessageKind::ReadExportResult: {
      auto& m = std::get<RenderMessage::ReadExportResult>(message.payload);
      if (state.last_export_image) {
        m.reply.send(*state.last_export_image);
      } else {
        m.reply.send(fail("尚无成功导出结果"));
      }
      keep_present();
      break;
    }
    case RenderMessageKind::ExportPng:
      on_export(std::get<RenderMessage::ExportPng>(message.payload).request, ExportWriter::Png);
      break;
    case RenderMessageKind::ExportGeoTiff:
      on_export(std::get<RenderMessage::ExportGeoTiff>(message.payload).request, ExportWriter::GeoTiff);
      break;
    case RenderMessageKind::Preview:
      on_preview(std::get<RenderMessage::Preview>(message.payload));
      break;
    case RenderMessageKind::Shutdown:
      return false;
  }
  // Every handler but Redraw leaves the refresh request as it found it.
  if (message.kind() != RenderMessageKind::Redraw) state.redraw_requested = saved_redraw;
  if (!outcome) return fail(outcome.error());
  return true;
}

Status ViewportRenderLoop::on_set_params(RenderParams params) {
  // Equal parameters must take the full path below: an Update has already stored its set in
  // `full_params`, so a SetParams with the same values still has to end the preview and go to full
  // size. A display-only change returns early and leaves the preview, its deadline and the
  // accumulated samples to run on.
  if (differs_only_in_display(state.full_params, params) && !(params == state.full_params)) {
    state.full_params = std::move(params);
    if (Status s = params_display_update(renderer, state.full_params); !s) return s;
    publish_view_status();
    return {};
  }
  // Read before the next line moves `params` away.
  state.target_samples = std::max<std::uint32_t>(1, params.samples);
  state.full_params = std::move(params);
  if (Status s = update_params(renderer, state.full_params); !s) return s;
  if (state.preview) reset_accumulation(renderer);
  state.preview = false;
  publish_view_status();
  state.interactive_deferred = false;
  state.settle_deadline.reset();
  return {};
}

Status ViewportRenderLoop::on_update(RenderParams params, SteadyTime handled_at) {
  if (params == state.full_params) return {};
  if (differs_only_in_display(state.full_params, params)) {
    state.full_params = std::move(params);
    if (Status s = params_display_update(renderer, state.full_params); !s) return s;
    publish_view_status();
    return {};
  }
  state.full_params = std::move(params);
  // Counted from when the update was handled by its sender's clock value, not from now, so time
  // spent in the queue is not added. Each further change moves the deadline: updates stamped 0 and
  // 100 ms settle at 350 ms.
  state.settle_deadline = handled_at + kSettleDelay;
  if (state.preview) {
    // Applying every change at once could restart the interactive sample before it is ever shown.
    // While one is in progress the change is only stored in `full_params`, and present() applies
    // it later.
    state.interactive_deferred = true;
    if (sample_in_progress(renderer)) {
      // Drawn once the sample in progress has completed and been presented.
      state.present_pending = entry_present_pending_;
      return {};
    }
  }
  // Taken before `preview` is set below: the full-size samples are cleared only on entering the
  // preview.
  const bool was_preview = state.preview;
  if (Status s = apply_interactive_params(); !s) return s;
  if (!was_preview) reset_accumulation(renderer);
  state.preview = true;
  state.target_samples = 1;
  state.interactive_deferred = false;
  publish_view_status();
  return {};
}

Status ViewportRenderLoop::on_import_source(RenderMessage::ImportSource& m) {
  auto shared = std::make_shared<const ElevationSource>(std::move(m.source));
  const ElevationSource& source = *shared;
  // An import waits for this answer; it is sent once the status describes the new source.
  auto answer = [&](Status s) {
    if (m.reply.valid()) m.reply.send(std::move(s));
  };
  // Applies a deferred change now, since the end of this handler clears the deferral and the
  // preview would otherwise miss it.
  if (state.interactive_deferred) {
    if (Status s = apply_interactive_params(); !s) {
      answer(s);
      return s;
    }
  }
  if (Status s = upload_heightmap(renderer, shared); !s) {
    if (!m.reply.valid()) return s;  // the start terrain: there is nothing to fall back on
    // A refused import keeps the terrain already shown; the upload may have got part way.
    if (state.imported_source) {
      // If the old terrain cannot be put back either, there is nothing valid to show: the sender
      // gets the original error and the thread ends with the second one.
      if (Status back = upload_heightmap(renderer, state.imported_source); !back) {
        answer(s);
        return back;
      }
      const bool preview = state.preview;
      const std::uint32_t count = renderer.sample_count;
      env.status->update([&](RendererStatus& st) { st.samples = preview ? 0 : count; });
    }
    answer(s);
    state.present_pending = true;
    return {};
  }
  if (source_is_tiff(source)) {
    // Written to `full_params` and not just to the renderer, so that the later settle and
    // restore_view() keep these values. In a preview only the interactive frame is updated here.
    state.full_params.heightScale = 0.2f;
    state.full_params.heightScaleMode = "linear";
    state.full_params.heightCurve = 1.0f;
    Status applied = state.preview ? apply_interactive_params() : update_params(renderer, state.full_params);
    if (!applied) {
      answer(applied);
      return applied;
    }
  }
  state.source_loaded = true;
  const bool preview = state.preview;
  const std::uint32_t count = renderer.sample_count;
  env.status->update([&](RendererStatus& s) {
    s.mapName = source.name;
    s.mapWidth = source.grid_width;
    s.mapHeight = source.grid_height;
    if (source.path) {
      s.source = SourceInfo{*source.path, source.source_width, source.source_height, source.georeference};
    } else {
      s.source.reset();
    }
    s.samples = preview ? 0 : count;
  });
  // Moves the pointer, not the source, so the reference `source` stays valid. Keeping it here
  // gives exports their input and a later refused import its fallback.
  state.imported_source = std::move(shared);
  state.interactive_deferred = false;
  state.present_pending = true;
  answer({});
  return {};
}

Status ViewportRenderLoop::on_import_texture(RenderMessage::ImportTexture& m) {
  // A failed upload leaves the status and the present flag alone and goes to the sender only; the
  // handler still succeeds, so the thread continues.
  Status uploaded = upload_texture(renderer, m.texture.width, m.texture.height, m.texture.pixels);
  if (uploaded) {
    const TextureImage& t = m.texture;
    env.status->update([&](RendererStatus& s) {
      s.textureName = t.name;
      s.textureWidth = t.width;
      s.textureHeight = t.height;
      s.samples = 0;
    });
    state.present_pending = true;
  }
  m.reply.send(std::move(uploaded));
  m.texture.pixels = {};
  return {};
}

Status ViewportRenderLoop::on_remove_texture(RenderMessage::RemoveTexture& m) {
  static constexpr std::uint8_t kClear[4] = {0, 0, 0, 0};
  Status removed = upload_texture(renderer, 1, 1, kClear);
  Status outcome;
  if (removed) {
    // Both copies need the change: with only the renderer's set, the next update from
    // `full_params` would bring the old appearance mode back.
    renderer.params.appearanceMode = "material";
    state.full_params.appearanceMode = "material";
    reset_accumulation(renderer);
    env.status->update([](RendererStatus& s) {
      s.textureName.reset();
      s.textureWidth = 0;
      s.textureHeight = 0;
      s.samples = 0;
    });
    // While paused, one sample is drawn here so that the view has an image again before the reply
    // is sent. A failure of that sample ends the thread, though the sender still hears that the
    // removal succeeded.
    if (state.paused && renderer.elevation && renderer.sample_count < renderer.params.samples) {
      outcome = sample_until_complete();
    }
    if (outcome) publish_view_status();
    state.present_pending = true;
  }
  m.reply.send(std::move(removed));
  return outcome;
}

Status ViewportRenderLoop::restore_view(bool with_height_upload) {
  GlRenderer& r = renderer;
  // Drops the stretch table left by the export or preview, so that it does not carry over into the
  // view.
  r.stretch_table_frozen = false;
  r.stretch_table_cache.reset();
  r.stretch_table_samples = 0;
  if (with_height_upload) {
    r.camera_tile.reset();
    reset_accumulation(r);
    if (Status s = begin_tile(r, TileRequest{}); !s) return s;
  } else {
    if (Status s = begin_tile(r, TileRequest{}); !s) return s;
    r.camera_tile.reset();
    reset_accumulation(r);
  }
  // A paged export may have replaced the terrain; one from the resident grid leaves the height
  // texture (and the walk textures built from it) as they were.
  if (with_height_upload && state.imported_source && r.paged_height) {
    if (Status s = upload_heightmap(r, state.imported_source); !s) return s;
  }
  // Comes after any terrain upload and replaces the size and sample count of the borrowed run with
  // the view's own.
  if (Status s = update_params(r, state.full_params); !s) return s;
  reset_accumulation(r);
  // Draws one sample before returning, leaving the rest to the idle steps. Without terrain there
  // is nothing to draw, and that counts as success.
  if (r.elevation && r.sample_count < r.params.samples) return sample_until_complete();
  return {};
}

void ViewportRenderLoop::on_export(ExportRequest& request, ExportWriter writer) {
  // Cleared at the start, so after a failed export ReadExportResult answers with an error instead
  // of an older image.
  state.last_export_image.reset();
  env.status->update([](RendererStatus& s) {
    s.exporting = true;
    s.exportProgress = 0;
    s.exportWorkProgress.reset();
  });
  const RenderParams params = request.params ? *request.params : state.full_params;
  Result<PreviewImage> job = fail("尚无高度图");
  if (state.imported_source) {
    job = env.export_job(renderer, *state.imported_source, params, request.path, *env.status, *env.cancel, writer);
  }
  // Runs whether or not the job succeeded, as a failed or cancelled one may have left the renderer
  // half changed.
  Status restored = restore_view(true);
  state.target_samples = std::max<std::uint32_t>(1, state.full_params.samples);
  state.preview = false;
  publish_view_status();

  Status answer;
  // The image is kept only when both steps succeeded. If just the restore failed, the sender gets
  // an error whose text says that the file was written.
  if (job && restored) {
    state.last_export_image = std::move(*job);
  } else if (job) {
    answer = fail((writer == ExportWriter::Png ? "PNG 已写出，但恢复预览失败：" : "TIFF 已写出，但恢复预览失败：") +
                  restored.error());
  } else if (restored) {
    answer = fail(job.error());
  } else {
    answer = fail(job.error() + "；恢复预览失败：" + restored.error());
  }
  const bool ok = answer.ok();
  env.status->update([&](RendererStatus& s) {
    s.exporting = false;
    s.exportWorkProgress.reset();
    if (ok) s.exportProgress = 100;
  });
  request.reply.send(std::move(answer));
  state.present_pending = true;
  state.interactive_deferred = false;
  // The view is already back at full size, so a settle left from an earlier update would only
  // discard its samples.
  state.settle_deadline.reset();
}

void ViewportRenderLoop::on_preview(RenderMessage::Preview& m) {
  GlRenderer& r = renderer;
  RenderParams p = m.params ? *m.params : state.full_params;
  p.exportOrthographic = p.exportOrthographic || m.orthographic;
  if (p.exportOrthographic) p.projection = "orthographic";

  auto render = [&]() -> Result<PreviewImage> {
    auto padded = shadow_padding(p);
    if (!padded) return fail(padded.error());
    const auto [pw, ph, ox, oy] = *padded;
    const bool ortho = p.exportOrthographic;
    const std::uint32_t unpadded_w = p.width, unpadded_h = p.height;
    // An orthographic preview is scaled from the padded size, so the padding shrinks along with
    // the image: 1000 x 500 padded to 1200 x 700 gives k = 0.8 and 960 x 560. The window below
    // still has the unpadded size, placed at the padding's offset.
    RenderParams q = preview_params(p, ortho ? pw : p.width, ortho ? ph : p.height);
    r.camera_tile.reset();
    reset_accumulation(r);
    if (Status s = update_params(r, q); !s) return fail(s.error());
    TileRequest tile;
    if (ortho) {
      const SourceWindow window{static_cast<double>(ox), static_cast<double>(oy), static_cast<double>(unpadded_w),
                                static_cast<double>(unpadded_h)};
      const auto& w = r.ortho_window;
      if (!w || w->x != window.x || w->y != window.y || w->width != window.width || w->height != window.height) {
        r.ortho_window = window;
        reset_accumulation(r);
      }
      tile = TileRequest{1, 0, 0, pw, ph};
    }
    if (Status s = begin_tile(r, tile); !s) return fail(s.error());
    // A preview cannot be cancelled: its flag is never set.
    const std::atomic<bool> never{false};
    if (Status s = prime_export_stretch(r, q, pw, ph, ortho, never, ""); !s) return fail(s.error());
    // Sets the preview parameters again and empties the accumulation after the priming step, so
    // that the four samples below start from zero.
    if (Status s = update_params(r, q); !s) return fail(s.error());
    reset_accumulation(r);
    if (!r.elevation) return fail("尚未导入高度图");
    while (r.sample_count < 4) {
      Result<bool> done = run_sample_strip(r, true);
      if (!done) return fail(done.error());
      // Without drawable targets no sample can complete; never spin on that.
      if (!*done && r.targets_stale) return fail("渲染目标分配失败");
    }
    auto pixels = capture_image(r, 8);
    if (!pixels) return fail(pixels.error());
    return PreviewImage{std::move(*pixels), r.params.width, r.params.height};
  };
  // render() can return at many points with the renderer partly changed, so the view is restored
  // before its result is looked at. A failed restore is reported in place of the image, even a
  // good one, and does not end the thread.
  Result<PreviewImage> image = render();
  Status restored = restore_view(false);
  state.target_samples = std::max<std::uint32_t>(1, state.full_params.samples);
  state.preview = false;
  publish_view_status();
  if (!restored) {
    m.reply.send(fail("恢复视图失败：" + restored.error()));
  } else {
    m.reply.send(std::move(image));
  }
  state.present_pending = true;
  state.interactive_deferred = false;
  state.settle_deadline.reset();
}

}  // namespace brelmanto
