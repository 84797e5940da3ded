#pragma once
// The way every request reaches the render thread: the shared RendererHandle, the message kinds with
// their payloads, one-shot replies, the texts of a render thread that has gone, and the redraw flag.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/render_params.h"
#include "core/status.h"
#include "core/texture_image.h"
#include "core/viewport_rect.h"
#include "core/elevation_source.h"
#include "platform/channel.h"
#include "platform/oneshot.h"
#include "platform/result.h"

namespace brelmanto {

// RGBA, 8 bits per sample, rows top first and back to back; at least width x height x 4 bytes.
struct PreviewImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using StatusReply = OneshotSender<Status>;
using ImageReply = OneshotSender<Result<PreviewImage>>;

struct ExportRequest {
  std::optional<RenderParams> params;  // absent: the parameters the render thread holds
  std::filesystem::path path;
  StatusReply reply;
};

// Kind numbers; 8 and 10 are not assigned.
enum class RenderMessageKind : std::uint8_t {
  Redraw = 0,
  Resize = 1,
  SetParams = 2,
  Update = 3,
  ImportSource = 4,
  ImportTexture = 5,
  RemoveTexture = 6,
  Pause = 7,
  ReadExportResult = 9,
  ExportPng = 11,
  Preview = 12,
  ExportGeoTiff = 13,
  Shutdown = 14,
};

// One request to the render thread; it owns its payload.
struct RenderMessage {
  struct Redraw {};
  struct Resize {
    ViewportRect rect;
  };
  struct SetParams {
    RenderParams params;
  };
  struct Update {
    RenderParams params;
    std::chrono::steady_clock::time_point handled_at;  // when renderer_update took the request
  };
  struct ImportSource {
    ElevationSource source;
    StatusReply reply = {};  // absent for the start terrain; an import learns whether its source was taken
  };
  struct ImportTexture {
    TextureImage texture;
    StatusReply reply;
  };
  struct RemoveTexture {
    StatusReply reply;
  };
  struct Pause {
    bool paused = false;
  };
  struct ReadExportResult {
    ImageReply reply;
  };
  struct ExportPng {
    ExportRequest request;
  };
  struct Preview {
    bool orthographic = false;
    std::optional<RenderParams> params;
    ImageReply reply;
  };
  struct ExportGeoTiff {
    ExportRequest request;
  };
  struct Shutdown {};

  using Payload = std::variant<Redraw, Resize, SetParams, Update, ImportSource, ImportTexture, RemoveTexture, Pause,
                               ReadExportResult, ExportPng, Preview, ExportGeoTiff, Shutdown>;
  Payload payload;

  RenderMessageKind kind() const;
};

using RenderSender = Sender<RenderMessage>;
using RenderReceiver = Receiver<RenderMessage>;

// One per run: created by renderer_init, shared by every command for as long as it works with the
// renderer (including a blocking wait for a reply).
struct RendererHandle {
  RenderSender sender;
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<std::atomic<bool>> cancel;
  void* viewport = nullptr;  // the viewport window, destroyed by the shutdown
  std::mutex render_thread_mutex;
  std::optional<std::thread> render_thread;  // taken out once, by the shutdown
  std::atomic<bool> busy{false};             // an export request is with the render thread

  std::optional<std::thread> take_render_thread() {
    std::lock_guard lock(render_thread_mutex);
    std::optional<std::thread> t = std::move(render_thread);
    render_thread.reset();
    return t;
  }
};

inline constexpr std::string_view kRenderThreadStopped = "渲染线程已停止";

// The text of a request whose reply channel closed unanswered.
std::string_view closed_reply_text(RenderMessageKind kind);

// Sends a message; "渲染线程已停止" when the render thread has gone.
Status send_render_message(const RendererHandle& handle, RenderMessage message);

// Sends SetParams.
Status send_render_params(const RendererHandle& handle, RenderParams params);

// Redraw-flag rule: exchange the flag with true and send Redraw only when it was clear, so at most
// one Redraw waits between two presents. A failed send is ignored (the flag stays set).
void request_redraw(const RenderSender& sender, std::atomic<bool>& redraw_pending);

// Requests with an answer: send, then block on the reply (on a worker, never on the main thread).
Status request_import_texture(const RendererHandle& handle, TextureImage texture);
Status request_remove_texture(const RendererHandle& handle);
Result<PreviewImage> request_export_result(const RendererHandle& handle);
Status request_export_png(const RendererHandle& handle, std::optional<RenderParams> params,
                          std::filesystem::path path);
Status request_export_geotiff(const RendererHandle& handle, std::optional<RenderParams> params,
                              std::filesystem::path path);
Result<PreviewImage> request_preview(const RendererHandle& handle, bool orthographic,
                                     std::optional<RenderParams> params);

}  // namespace brelmanto
