#pragma once
// The export commands: save dialog, extension forcing, the check that the output is not the
// current source, the busy flag that keeps exports one at a time, and the hand-over to the render
// thread, which runs the export job.
#include <cstdint>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/render_params.h"
#include "app/runtime.h"
#include "platform/dialogs.h"
#include "platform/shell.h"

namespace brelmanto {

// The save dialog's filter and preset name for PNG (`tiff` false) or TIFF.
FileFilter export_file_filter(bool tiff);
const char* export_default_name(bool tiff);

// PNG: the extension becomes "png" whatever it was. TIFF: "tif" or "tiff" (any case) is kept,
// anything else becomes "tif".
std::filesystem::path force_export_extension(std::filesystem::path path, bool tiff);

// Both paths resolve (links followed) to the same existing file.
bool resolves_to_same_file(const std::filesystem::path& output, const std::filesystem::path& source);

// The body of renderer_export (`tiff` false) and renderer_export_geotiff: blocks for the dialog
// and the render thread's answer, so it runs on a blocking worker. The output path as text, or null
// when the dialog was cancelled.
CommandResult export_command(App& app, const nlohmann::json& args, bool tiff);

}  // namespace brelmanto
