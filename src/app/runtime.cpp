#include "app/runtime.h"

#include "app/commands.h"

namespace brelmanto {

Result<std::shared_ptr<RendererHandle>> current_renderer(Runtime& runtime) {
  std::shared_ptr<RendererHandle> handle;
  {
    std::lock_guard lock(runtime.mutex);
    handle = runtime.handle;
  }
  if (!handle) return fail("渲染器尚未初始化");
  return handle;
}

void on_window_event(App& app, WindowEvent event) {
  if (event != WindowEvent::Destroyed) return;
  auto handle = current_renderer(app.runtime);
  if (!handle) return;
  RendererHandle& h = **handle;
  std::shared_ptr<ViewportWindow> viewport;
  {
    std::lock_guard lock(app.runtime.mutex);
    viewport = app.runtime.viewport;
  }
  // An export that is running stops at its next check.
  h.cancel->store(true);
  (void)send_render_message(h, RenderMessage{RenderMessage::Shutdown{}});
  std::lock_guard slot(h.render_thread_mutex);
  if (!h.render_thread) return;
  std::thread thread = std::move(*h.render_thread);
  h.render_thread.reset();
  // The main thread waits here until the render thread has released its GL objects and context.
  if (thread.joinable()) thread.join();
  app.shell.destroy_viewport();
  if (viewport) {
    viewport->visible.store(false);
    viewport->destroyed.store(true);
  }
}

void install_app(App& app) {
  app.shell.set_invoke_handler([&app](Invocation& invocation) { return invoke_handler(app, invocation); });
  app.shell.add_window_event_listener([&app](WindowEvent e) { on_window_event(app, e); });
}

}  // namespace brelmanto
