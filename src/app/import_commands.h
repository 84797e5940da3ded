#pragma once
// The commands that bring files in: the elevation import and the overlay texture import, and the
// texture removal. Each runs as a task on the blocking pool: dialog, decoding and the wait for the
// render thread's answer all happen off the main thread.
#include <filesystem>

#include "app/runtime.h"
#include "import/raster.h"
#include "platform/dialogs.h"

namespace brelmanto {

// The open dialogs' filters.
const FileFilter& heightmap_filter();
const FileFilter& texture_filter();

// renderer_import: the new source's status (initialHeightScale 0.2 for a TIFF source), null when
// the dialog was cancelled, or one message text.
CommandResult renderer_import(App& app);
// Decodes the chosen elevation file; the decoder's message unchanged.
Result<ElevationSource> import_heightmap_job(const std::filesystem::path& path);
// Hands a decoded source to the render thread (SidecarIo held only around the send), waits until
// it has been taken over and returns the status that describes it. A source the render thread
// refuses is answered with its message and the previous source stays.
Result<RendererStatus> hand_over_source(const RendererHandle& handle, sidecar::SidecarIo& sidecars,
                                        ElevationSource source);

// renderer_import_texture: the status after the upload, null when the dialog was cancelled.
CommandResult renderer_import_texture(App& app);
// Decodes the texture, sends it and waits for the upload.
Result<RendererStatus> import_texture_job(const std::filesystem::path& path, const RendererHandle& handle);

// renderer_remove_texture: the status after the removal.
CommandResult renderer_remove_texture(App& app);
Result<RendererStatus> remove_texture_job(const RendererHandle& handle);

}  // namespace brelmanto
