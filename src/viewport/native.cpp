#include "viewport/native.h"

#include <pthread.h>

#include "platform/egl_context.h"

namespace brelmanto {

Status basic_render_loop(GlRenderer&, RenderThreadInputs& inputs) {
  for (;;) {
    auto message = inputs.receiver.recv();
    if (!message) return {};  // every sender is gone: same as Shutdown
    if (message->kind() == RenderMessageKind::Shutdown) return {};
    // Other requests are dropped here; their reply channels close unanswered.
  }
}

std::optional<std::string> render_thread_main(RenderThreadInputs& inputs) {
  std::optional<std::string> outcome;
  {
    auto context = EglContext::create();
    if (!context) {
      inputs.receiver.reset();
      return context.error();
    }
    const std::string renderer_name = EglContext::gl_renderer();
    const std::string version = EglContext::gl_version();

    auto renderer = create_gl_renderer(inputs.hooks);
    if (!renderer) {
      outcome = renderer.error();
    } else {
      inputs.status->update([&](RendererStatus& s) {
        s.ready = true;
        s.glRenderer = renderer_name;
        s.glVersion = version;
      });
      RenderLoop loop = inputs.loop ? inputs.loop : RenderLoop(basic_render_loop);
      if (auto s = loop(**renderer, inputs); !s) outcome = s.error();
      // The GL objects go before the context that holds them.
      renderer->reset();
    }
  }
  inputs.receiver.reset();
  return outcome;
}

void render_thread_body(RenderThreadInputs inputs) {
  // A name that cannot be set is of no consequence.
  pthread_setname_np(pthread_self(), kRenderThreadName);
  std::shared_ptr<SharedStatus> status = inputs.status;
  std::optional<std::string> error = render_thread_main(inputs);
  status->update([&](RendererStatus& s) {
    s.ready = false;
    if (error) s.error = *error;
  });
}

std::thread start_render_thread(RenderThreadInputs inputs) {
  return std::thread(render_thread_body, std::move(inputs));
}

}  // namespace brelmanto
