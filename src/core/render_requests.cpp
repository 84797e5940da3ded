/*
 * Packs requests for the render thread into RenderMessage values, sends them through the handle's
 * channel and, where an answer is due, blocks until it arrives. Each request_* function passes a
 * small builder that places the reply's sending half in the right payload; the two templates
 * create the reply pair, send the message and wait. A failed send and a reply channel that closes
 * unanswered give different texts. The wait has no time limit, so these calls must not run on the
 * thread that has to answer them.
 */
#include "core/render_requests.h"

#include <string>

namespace brelmanto {

// The table is indexed by the position in Payload, not by the enum's number: ExportPng sits at
// position 9 but has the number 11. Its order must follow the variant's list.
RenderMessageKind RenderMessage::kind() const {
  static constexpr RenderMessageKind kKinds[] = {
      RenderMessageKind::Redraw,        RenderMessageKind::Resize,         RenderMessageKind::SetParams,
      RenderMessageKind::Update,        RenderMessageKind::ImportSource,   RenderMessageKind::ImportTexture,
      RenderMessageKind::RemoveTexture, RenderMessageKind::Pause,          RenderMessageKind::ReadExportResult,
      RenderMessageKind::ExportPng,     RenderMessageKind::Preview,        RenderMessageKind::ExportGeoTiff,
      RenderMessageKind::Shutdown,
  };
  // Catches a missing or surplus entry only; two swapped entries still compile and would report
  // the wrong kind.
  static_assert(std::size(kKinds) == std::variant_size_v<Payload>);
  return kKinds[payload.index()];
}

// The views point at string literals, so they stay valid after the call.
std::string_view closed_reply_text(RenderMessageKind kind) {
  switch (kind) {
    case RenderMessageKind::ImportTexture: return "receiving on a closed channel";
    case RenderMessageKind::RemoveTexture: return "渲染线程已停止，贴图未移除";
    case RenderMessageKind::ReadExportResult: return "渲染线程已停止，导出结果未读取";
    case RenderMessageKind::ExportPng: return "渲染线程已停止，PNG 导出未完成";
    case RenderMessageKind::Preview: return "渲染线程已停止，预览未完成";
    case RenderMessageKind::ExportGeoTiff: return "渲染线程已停止，TIFF 导出未完成";
    default: return kRenderThreadStopped;  // kinds without a reply
  }
}

// The message is taken by value and moved on, so its payload is gone for the caller even when the
// send fails. valid() is tested first so that send is not called on an empty sender.
Status send_render_message(const RendererHandle& handle, RenderMessage message) {
  if (!handle.sender.valid() || !handle.sender.send(std::move(message))) return fail(std::string(kRenderThreadStopped));
  return {};
}

Status send_render_params(const RendererHandle& handle, RenderParams params) {
  return send_render_message(handle, RenderMessage{RenderMessage::SetParams{std::move(params)}});
}

void request_redraw(const RenderSender& sender, std::atomic<bool>& redraw_pending) {
  // exchange reads and sets in one step, so of two threads asking at once only one sees false and
  // sends. Nothing here clears the flag again; while it stays set, further calls end on this line.
  if (redraw_pending.exchange(true)) return;  // a repaint is already on its way
  if (sender.valid()) sender.send(RenderMessage{RenderMessage::Redraw{}});
}

namespace {

// Sends the message built around the reply's sending half and waits for the answer.
template <typename T, typename Build>
Result<T> request(const RendererHandle& handle, RenderMessageKind kind, Build&& build) {
  // The sending half moves into the message and this function keeps only the receiving one. If the
  // message is dropped unanswered, the channel can therefore close and end the wait below.
  auto [reply, answer] = oneshot<Result<T>>();
  if (Status sent = send_render_message(handle, RenderMessage{build(std::move(reply))}); !sent) {
    return fail(sent.error());
  }
  std::optional<Result<T>> got = answer.recv();
  // An empty optional means that no answer came. A failure reported by the render thread itself
  // arrives inside the Result and is passed on unchanged.
  if (!got) return fail(std::string(closed_reply_text(kind)));
  return std::move(*got);
}

// The same exchange for answers without a value; a failed send is already a Status and is returned
// directly. Here and in request, `kind` only selects the text for an unanswered reply and is not
// checked against the payload, so callers must keep the two in step.
template <typename Build>
Status status_request(const RendererHandle& handle, RenderMessageKind kind, Build&& build) {
  auto [reply, answer] = oneshot<Status>();
  if (Status sent = send_render_message(handle, RenderMessage{build(std::move(reply))}); !sent) return sent;
  std::optional<Status> got = answer.recv();
  if (!got) return fail(std::string(closed_reply_text(kind)));
  return std::move(*got);
}

}  // namespace

Status request_import_texture(const RendererHandle& handle, TextureImage texture) {
  // Capturing by reference is enough because the builder runs once, before the message is sent and
  // while `texture` is still alive.
  return status_request(handle, RenderMessageKind::ImportTexture, [&](StatusReply reply) {
    return RenderMessage::ImportTexture{std::move(texture), std::move(reply)};
  });
}

Status request_remove_texture(const RendererHandle& handle) {
  return status_request(handle, RenderMessageKind::RemoveTexture,
                        [](StatusReply reply) { return RenderMessage::RemoveTexture{std::move(reply)}; });
}

Result<PreviewImage> request_export_result(const RendererHandle& handle) {
  return request<PreviewImage>(handle, RenderMessageKind::ReadExportResult,
                               [](ImageReply reply) { return RenderMessage::ReadExportResult{std::move(reply)}; });
}

Status request_export_png(const RendererHandle& handle, std::optional<RenderParams> params,
                          std::filesystem::path path) {
  return status_request(handle, RenderMessageKind::ExportPng, [&](StatusReply reply) {
    return RenderMessage::ExportPng{ExportRequest{std::move(params), std::move(path), std::move(reply)}};
  });
}

Status request_export_geotiff(const RendererHandle& handle, std::optional<RenderParams> params,
                              std::filesystem::path path) {
  return status_request(handle, RenderMessageKind::ExportGeoTiff, [&](StatusReply reply) {
    return RenderMessage::ExportGeoTiff{ExportRequest{std::move(params), std::move(path), std::move(reply)}};
  });
}

Result<PreviewImage> request_preview(const RendererHandle& handle, bool orthographic,
                                     std::optional<RenderParams> params) {
  return request<PreviewImage>(handle, RenderMessageKind::Preview, [&](ImageReply reply) {
    return RenderMessage::Preview{orthographic, std::move(params), std::move(reply)};
  });
}

}  // namespace brelmanto
