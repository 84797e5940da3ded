#include "app/renderer_init.h"

#include "app/commands.h"
#include "app/start_terrain.h"
#include "core/validation.h"
#include "viewport/viewport_input.h"
#include "viewport/viewport_placement.h"

namespace brelmanto {

namespace {

// Undoes a set-up that failed after the render thread started: the thread is told to stop and
// joined (its context and GL objects go with it) and the viewport is removed.
void tear_down(Shell& shell, RenderSender& sender, std::thread& thread, ViewportWindow& viewport) {
  (void)sender.send(RenderMessage{RenderMessage::Shutdown{}});
  sender.reset();
  if (thread.joinable()) thread.join();
  shell.destroy_viewport();
  viewport.visible.store(false);
  viewport.destroyed.store(true);
}

}  // namespace

CommandResult renderer_init(App& app, const nlohmann::json& args) {
  auto rect_value = args.find("rect");
  if (rect_value == args.end()) {
    return fail(invalid_argument_message("renderer_init", "rect", "missing required key rect"));
  }
  auto rect = deserialize_viewport_rect(*rect_value);
  if (!rect) return fail(invalid_argument_message("renderer_init", "rect", rect.error()));
  auto params_value = args.find("params");
  if (params_value == args.end()) {
    return fail(invalid_argument_message("renderer_init", "params", "missing required key params"));
  }
  auto params = render_params_from_value(*params_value);
  if (!params) return fail(invalid_argument_message("renderer_init", "params", params.error()));
  if (Status s = validate_render_params(*params); !s) return fail(s.error());

  std::lock_guard lock(app.runtime.mutex);
  if (app.runtime.handle) return status_result(snapshot_status(*app.runtime.handle));

  auto [sender, receiver] = channel<RenderMessage>();
  auto redraw_pending = std::make_shared<std::atomic<bool>>(false);

  // The viewport: hidden until placed, its input turned into Redraw and page events.
  auto viewport = std::make_shared<ViewportWindow>();
  viewport->main_window = app.shell.main_window_state();
  auto data = std::make_shared<ViewportWindowData>();
  data->shell = &app.shell;
  data->sender = sender;
  data->destroyed = std::shared_ptr<std::atomic<bool>>(viewport, &viewport->destroyed);
  data->redraw_pending = redraw_pending;
  auto surface = app.shell.create_viewport([data](const ViewportInput& input) { handle_viewport_input(*data, input); });
  if (!surface) return fail("创建原生视口失败: " + surface.error());
  viewport->surface = *surface;
  app.shell.set_viewport_visible(false);

  auto status = std::make_shared<SharedStatus>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);

  RenderThreadSetup setup;
  setup.receiver = std::move(receiver);
  setup.env.viewport = viewport;
  setup.env.status = status;
  setup.env.cancel = cancel;
  setup.env.redraw_pending = redraw_pending;
  setup.env.export_job = app.export_job;
  setup.hooks = app.hooks;
  Result<std::thread> thread = app.start_render_thread(std::move(setup));
  if (!thread) {
    data->sender.reset();
    return fail(destroy_viewport(app.shell, *viewport, thread.error()));
  }

  auto handle = std::make_shared<RendererHandle>();
  handle->sender = sender;
  handle->status = status;
  handle->cancel = cancel;
  handle->viewport = viewport.get();

  Status sent = send_render_message(*handle, RenderMessage{RenderMessage::ImportSource{start_terrain_source()}});
  if (sent) sent = send_render_params(*handle, *params);
  if (sent) sent = place_viewport(app.shell, *viewport, sender, *rect);
  if (!sent) {
    // Nothing may outlive a failed set-up: the viewport's own sender goes first so the thread
    // sees its channel close even if Shutdown cannot be sent.
    data->sender.reset();
    handle->sender.reset();
    tear_down(app.shell, sender, *thread, *viewport);
    return fail(sent.error());
  }

  handle->render_thread = std::move(*thread);
  app.runtime.handle = handle;
  app.runtime.viewport = viewport;
  return status_result(snapshot_status(*handle));
}

}  // namespace brelmanto
