/*
 * Starts real render threads and checks how they come up, take messages and end. The start helper
 * creates a channel, a status and a cancel flag, keeps the sending side in a handle and moves the
 * receiving side into the thread. A thread ends on a shutdown message, a closed channel, a failed
 * start or a failing loop. Each test joins it before reading the final status, since the thread
 * may still write to it until then.
 */
#include "viewport/native.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <thread>

#include "support/wait.h"

namespace brelmanto {
namespace {

// The thread has to be joined before this is destroyed, because destroying a joinable std::thread
// terminates the process.
struct Started {
  RendererHandle handle;
  std::thread thread;
};

void start(Started& s, RendererHooks hooks = default_renderer_hooks(), RenderLoop loop = {}) {
  auto [sender, receiver] = channel<RenderMessage>();
  s.handle.sender = std::move(sender);
  s.handle.status = std::make_shared<SharedStatus>();
  s.handle.cancel = std::make_shared<std::atomic<bool>>(false);
  // Marks the error field, so a clean end, which keeps this text, can be told from a failure,
  // which replaces it.
  s.handle.status->update([](RendererStatus& st) { st.error = "left from before"; });
  RenderThreadInputs inputs;
  inputs.receiver = std::move(receiver);
  inputs.status = s.handle.status;
  inputs.cancel = s.handle.cancel;
  inputs.redraw_pending = std::make_shared<std::atomic<bool>>(false);
  inputs.hooks = std::move(hooks);
  inputs.loop = std::move(loop);
  s.thread = start_render_thread(std::move(inputs));
}

// Until the render thread reports itself ready.
void wait_ready(const SharedStatus& status) {
  testing::wait_until([&] { return status.copy().ready; });
}

TEST(RenderThreadTest, StartsReadyWithDriverStringsAndShutdownKeepsTheError) {
  Started s;
  start(s);
  wait_ready(*s.handle.status);
  RendererStatus ready = s.handle.status->copy();
  EXPECT_NE(ready.glRenderer.find("llvmpipe"), std::string::npos) << ready.glRenderer;
  EXPECT_EQ(ready.glVersion.rfind("4.5", 0), 0u) << ready.glVersion;

  ASSERT_TRUE(send_render_message(s.handle, RenderMessage{RenderMessage::Redraw{}}).ok());
  ASSERT_TRUE(send_render_message(s.handle, RenderMessage{RenderMessage::Shutdown{}}).ok());
  s.thread.join();
  RendererStatus ended = s.handle.status->copy();
  EXPECT_FALSE(ended.ready);
  EXPECT_EQ(ended.error, std::optional<std::string>("left from before"));
  EXPECT_EQ(send_render_message(s.handle, RenderMessage{RenderMessage::Redraw{}}).error(), "渲染线程已停止");
}

TEST(RenderThreadTest, AFailedStartRecordsItsTextAndLaterSendsFail) {
  Started s;
  RendererHooks hooks = default_renderer_hooks();
  // The hook succeeds but its text cannot compile, so the thread never becomes ready and the test
  // joins without waiting.
  hooks.present_shader = []() -> Result<std::string> { return std::string("#version 330 compatibility\n}"); };
  start(s, hooks);
  s.thread.join();
  RendererStatus ended = s.handle.status->copy();
  EXPECT_FALSE(ended.ready);
  ASSERT_TRUE(ended.error.has_value());
  EXPECT_EQ(ended.error->rfind("GLSL 编译失败: ", 0), 0u) << *ended.error;
  EXPECT_EQ(send_render_params(s.handle, render_params_default()).error(), "渲染线程已停止");
}

TEST(RenderThreadTest, LoopRunsNamedOnTheThreadAndItsFailureEndsTheThread) {
  Started s;
  std::string name;
  // The loop writes name on the render thread; the join orders that write before the read below.
  start(s, default_renderer_hooks(), [&name](GlRenderer& r, RenderThreadInputs&) -> Status {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    EXPECT_TRUE(glIsProgram(r.programs.trace));
    return fail("OpenGL 路径采样: 0x0505");
  });
  s.thread.join();
  // Linux keeps at most 15 characters of a thread name, so it is cut here.
  EXPECT_EQ(name, "Brelmanto-OpenG");
  RendererStatus ended = s.handle.status->copy();
  EXPECT_FALSE(ended.ready);
  EXPECT_EQ(ended.error, std::optional<std::string>("OpenGL 路径采样: 0x0505"));
  EXPECT_FALSE(send_render_message(s.handle, RenderMessage{RenderMessage::Shutdown{}}).ok());
}

TEST(RenderThreadTest, ClosedChannelEndsTheThreadLikeShutdown) {
  Started s;
  start(s);
  wait_ready(*s.handle.status);
  // Dropping the sender closes the channel without a message being sent.
  s.handle.sender.reset();
  s.thread.join();
  EXPECT_EQ(s.handle.status->copy().error, std::optional<std::string>("left from before"));
}

}  // namespace
}  // namespace brelmanto
