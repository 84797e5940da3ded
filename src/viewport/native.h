#pragma once
// The render thread: opens the headless GL context, builds the one GlRenderer, publishes readiness
// and the driver strings, runs the render loop, and whatever way it ends releases its GL objects and
// context and records the outcome in the status.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/render_requests.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {

struct RenderThreadInputs;

// The loop that takes messages until Shutdown or a closed channel; a failure ends the thread with
// its message.
using RenderLoop = std::function<Status(GlRenderer&, RenderThreadInputs&)>;

struct RenderThreadInputs {
  RenderReceiver receiver;
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> redraw_pending;
  void* viewport = nullptr;
  RendererHooks hooks = default_renderer_hooks();
  RenderLoop loop;  // empty: basic_render_loop
};

// "Brelmanto-OpenGL" cut to the 15 bytes a Linux thread name may have.
inline constexpr const char* kRenderThreadName = "Brelmanto-OpenG";

// Spawns the render thread running render_thread_body.
std::thread start_render_thread(RenderThreadInputs inputs);

// The thread's body: render_thread_main, then ready := false and, after a failure, error := its text.
void render_thread_body(RenderThreadInputs inputs);

// Start-up, the loop and teardown; the message text when any step failed. The receiver is dropped
// before it returns, so later sends fail.
std::optional<std::string> render_thread_main(RenderThreadInputs& inputs);

// Until the full loop takes over: waits for messages and ends on Shutdown or a closed channel.
Status basic_render_loop(GlRenderer& renderer, RenderThreadInputs& inputs);

}  // namespace brelmanto
