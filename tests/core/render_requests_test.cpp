/*
 * Checks the calls that commands use to talk to the render thread. A request sends a message over
 * a channel and waits for the reply, so the tests either run a second thread that receives, or
 * destroy the receiver first so that the send fails at once. Three outcomes are told apart: no
 * receiver, a request taken but never answered, and an answer, which reaches the caller as it was
 * sent. Redraws are sent without waiting, with a shared flag keeping them from piling up.
 */
#include "core/render_requests.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace brelmanto {
namespace {

// Plays the render thread's side: the handle holds the sending end and the test owns the receiver,
// which it may drop to act as a stopped thread.
struct Fixture {
  std::shared_ptr<RendererHandle> handle = std::make_shared<RendererHandle>();
  RenderReceiver receiver;
  Fixture() {
    auto [tx, rx] = channel<RenderMessage>();
    handle->sender = std::move(tx);
    handle->status = std::make_shared<SharedStatus>();
    handle->cancel = std::make_shared<std::atomic<bool>>(false);
    receiver = std::move(rx);
  }
};

// A request kind, how a command makes it, and its text when the reply channel closes unanswered.
struct RequestCase {
  RenderMessageKind kind;
  std::function<std::string(const RendererHandle&)> call;  // "" on success, else the message
  const char* closed;
};

template <typename R>
std::string message_of(const R& r) {
  return r.ok() ? std::string() : r.error();
}

// Texture import has a general text for a closed reply; the other kinds here say in Chinese that
// the render thread stopped and which job was left undone.
const RequestCase kRequests[] = {
    {RenderMessageKind::ImportTexture,
     [](const RendererHandle& h) { return message_of(request_import_texture(h, TextureImage{"t.png", 1, 1, {0, 0, 0, 0}})); },
     "receiving on a closed channel"},
    {RenderMessageKind::RemoveTexture, [](const RendererHandle& h) { return message_of(request_remove_texture(h)); },
     "渲染线程已停止，贴图未移除"},
    {RenderMessageKind::ReadExportResult,
     [](const RendererHandle& h) { return message_of(request_export_result(h)); }, "渲染线程已停止，导出结果未读取"},
    {RenderMessageKind::ExportPng,
     [](const RendererHandle& h) { return message_of(request_export_png(h, std::nullopt, "/tmp/a.png")); },
     "渲染线程已停止，PNG 导出未完成"},
    {RenderMessageKind::Preview,
     [](const RendererHandle& h) { return message_of(request_preview(h, true, RenderParams{})); },
     "渲染线程已停止，预览未完成"},
    {RenderMessageKind::ExportGeoTiff,
     [](const RendererHandle& h) { return message_of(request_export_geotiff(h, RenderParams{}, "/tmp/a.tif")); },
     "渲染线程已停止，TIFF 导出未完成"},
};

TEST(RenderRequestsTest, ClosedReplyGivesTheKindsText) {
  for (const RequestCase& c : kRequests) {
    Fixture f;
    // The render thread takes the request and ends before answering.
    std::thread render([&] {
      // The message carries the sending end of the reply. Destroying m when the lambda returns
      // closes it, which wakes the caller with the closed text.
      auto m = f.receiver.recv();
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(m->kind(), c.kind);
    });
    // Blocks until the reply channel closes, so the receiving has to happen on another thread.
    EXPECT_EQ(c.call(*f.handle), c.closed);
    render.join();
    EXPECT_EQ(closed_reply_text(c.kind), c.closed);
  }
}

TEST(RenderRequestsTest, SendAfterTheReceiverIsGoneFails) {
  Fixture f;
  // With nobody to receive, each request fails on sending, with one text for every kind, and no
  // thread is needed.
  f.receiver.reset();
  for (const RequestCase& c : kRequests) EXPECT_EQ(c.call(*f.handle), "渲染线程已停止");
  const Status s = send_render_params(*f.handle, RenderParams{});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "渲染线程已停止");
  EXPECT_FALSE(send_render_message(*f.handle, RenderMessage{RenderMessage::Pause{true}}).ok());
}

TEST(RenderRequestsTest, AnswersPassUnchanged) {
  Fixture f;
  std::thread render([&] {
    // Must match the number of requests made below: with more rounds recv would keep waiting and
    // join would hang.
    for (int i = 0; i < 3; ++i) {
      auto m = f.receiver.recv();
      ASSERT_TRUE(m.ok());
      if (auto* read = std::get_if<RenderMessage::ReadExportResult>(&m->payload)) {
        read->reply.send(fail("尚无成功导出结果"));
      } else if (auto* preview = std::get_if<RenderMessage::Preview>(&m->payload)) {
        EXPECT_TRUE(preview->orthographic);
        EXPECT_FALSE(preview->params.has_value());
        preview->reply.send(PreviewImage{{1, 2, 3, 4}, 1, 1});
      } else if (auto* png = std::get_if<RenderMessage::ExportPng>(&m->payload)) {
        EXPECT_EQ(png->request.path, "/tmp/out.png");
        png->request.reply.send(fail("已取消 PNG 导出"));
      }
    }
  });
  const Result<PreviewImage> read = request_export_result(*f.handle);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "尚无成功导出结果");
  const Result<PreviewImage> preview = request_preview(*f.handle, true, std::nullopt);
  ASSERT_TRUE(preview.ok());
  EXPECT_EQ(preview->pixels, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  const Status png = request_export_png(*f.handle, std::nullopt, "/tmp/out.png");
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.error(), "已取消 PNG 导出");
  render.join();
}

TEST(RenderRequestsTest, RedrawFlagKeepsOneRedrawQueued) {
  Fixture f;
  std::atomic<bool> redraw_pending{false};
  // The first call sets the flag and queues a redraw; the other 99 find it set and send nothing.
  for (int i = 0; i < 100; ++i) request_redraw(f.handle->sender, redraw_pending);
  EXPECT_EQ(f.receiver.queued(), 1u);
  auto m = f.receiver.try_recv();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->kind(), RenderMessageKind::Redraw);
  // Taking the message off the queue does not clear the flag.
  request_redraw(f.handle->sender, redraw_pending);
  EXPECT_EQ(f.receiver.queued(), 0u);  // no present yet: still nothing new
  redraw_pending = false;             // a present swapped its buffers
  request_redraw(f.handle->sender, redraw_pending);
  EXPECT_EQ(f.receiver.queued(), 1u);

  // A failed send leaves the flag set and sends nothing further.
  f.receiver.reset();
  redraw_pending = false;
  request_redraw(f.handle->sender, redraw_pending);
  EXPECT_TRUE(redraw_pending.load());
}

TEST(RenderRequestsTest, KindNumbers) {
  // Pins the numeric value of some kinds; a kind added or moved so that these values shift fails
  // here.
  const std::pair<RenderMessage, int> cases[] = {
      {RenderMessage{RenderMessage::Redraw{}}, 0},
      {RenderMessage{RenderMessage::Resize{}}, 1},
      {RenderMessage{RenderMessage::SetParams{}}, 2},
      {RenderMessage{RenderMessage::Update{}}, 3},
      {RenderMessage{RenderMessage::ImportSource{}}, 4},
      {RenderMessage{RenderMessage::Pause{}}, 7},
      {RenderMessage{RenderMessage::Shutdown{}}, 14},
  };
  for (const auto& [m, n] : cases) EXPECT_EQ(static_cast<int>(m.kind()), n);
}

}  // namespace
}  // namespace brelmanto
