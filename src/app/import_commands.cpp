/*
 * Brings elevation files and overlay textures in and takes the texture out again. Each command
 * finds the renderer first, asks for a file where it needs one, decodes it on the calling thread
 * and passes the result to the render thread. It then waits for the reply and answers with a fresh
 * status copy. The command bodies run inside one wrapper that turns exceptions into failed
 * results.
 */
#include "app/import_commands.h"

#include <exception>
#include <new>
#include <string>

#include "app/commands.h"
#include "app/texture_decode.h"

namespace brelmanto {
namespace {

// A job that throws fails its command with the exception's text instead of taking the pool down.
template <typename F>
auto guarded(F&& job) -> decltype(job()) {
  // bad_alloc is itself a std::exception, so its handler has to come first for the fixed text to
  // be used. Anything not derived from std::exception still passes through.
  try {
    return job();
  } catch (const std::bad_alloc&) {
    return fail(std::string("内存不足"));
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

CommandResult status_answer(const Result<RendererStatus>& status) {
  if (!status) return fail(status.error());
  return status_result(*status);
}

}  // namespace

const FileFilter& heightmap_filter() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const FileFilter filter{"Heightmap", {"jpg", "jpeg", "png", "tif", "tiff", "asc"}};
  return filter;
}

const FileFilter& texture_filter() {
  static const FileFilter filter{"Texture", {"jpg", "jpeg", "png", "tif", "tiff"}};
  return filter;
}

Result<ElevationSource> import_heightmap_job(const std::filesystem::path& path) { return import_source(path); }

Result<RendererStatus> hand_over_source(const RendererHandle& handle, sidecar::SidecarIo& sidecars,
                                        ElevationSource source) {
  // Read here because the source is moved into the message below and can no longer be asked
  // afterwards.
  const bool tiff = source_is_tiff(source);
  auto [reply, answer] = oneshot<Status>();
  {
    // Only the send is serialised with the snapshot files: waiting for the render thread here would
    // hold up the settings commands on the main thread while an export runs.
    std::lock_guard lock(sidecars.mutex);
    RenderMessage message{RenderMessage::ImportSource{std::move(source), std::move(reply)}};
    if (Status sent = send_render_message(handle, std::move(message)); !sent) return fail(sent.error());
  }
  // The lock is already released here. An empty result means the reply end went away without
  // answering, which is told apart from an answer that carries an error.
  std::optional<Status> taken = answer.recv();
  if (!taken) return fail(std::string(closed_reply_text(RenderMessageKind::ImportSource)));
  if (!*taken) return fail(taken->error());
  RendererStatus status = snapshot_status(handle);
  // Changes only the local copy that is returned; the status shared with the render thread keeps
  // its own value.
  if (tiff) status.initialHeightScale = 0.2f;
  return status;
}

CommandResult renderer_import(App& app) {
  return guarded([&]() -> CommandResult {
    auto handle = current_renderer(app.runtime);
    if (!handle) return fail(handle.error());
    std::optional<std::filesystem::path> path = app.dialogs.open_file(heightmap_filter());
    // A cancelled dialog is a success with null, so the page can tell it from a failure.
    if (!path) return nlohmann::json(nullptr);
    auto source = import_heightmap_job(*path);
    if (!source) return fail(source.error());
    return status_answer(hand_over_source(**handle, app.sidecars, std::move(*source)));
  });
}

Result<RendererStatus> import_texture_job(const std::filesystem::path& path, const RendererHandle& handle) {
  auto texture = decode_texture(path);
  if (!texture) return fail(texture.error());
  if (Status s = request_import_texture(handle, std::move(*texture)); !s) return fail(s.error());
  return snapshot_status(handle);
}

CommandResult renderer_import_texture(App& app) {
  return guarded([&]() -> CommandResult {
    auto handle = current_renderer(app.runtime);
    if (!handle) return fail(handle.error());
    // Asked before the dialog opens, so nobody picks a file only to be turned away by a running
    // export.
    if (snapshot_status(**handle).exporting) return fail("正在导出");
    std::optional<std::filesystem::path> path = app.dialogs.open_file(texture_filter());
    if (!path) return nlohmann::json(nullptr);
    return status_answer(import_texture_job(*path, **handle));
  });
}

Result<RendererStatus> remove_texture_job(const RendererHandle& handle) {
  // Either sign of an export refuses the removal. export_command holds busy from before its
  // request is sent until the answer is back, so the flag also covers a request the status does
  // not show yet. It is only read here, not taken.
  if (handle.busy.load() || snapshot_status(handle).exporting) return fail("正在导出");
  if (Status s = request_remove_texture(handle); !s) return fail(s.error());
  return snapshot_status(handle);
}

CommandResult renderer_remove_texture(App& app) {
  return guarded([&]() -> CommandResult {
    auto handle = current_renderer(app.runtime);
    if (!handle) return fail(handle.error());
    return status_answer(remove_texture_job(**handle));
  });
}

}  // namespace brelmanto
