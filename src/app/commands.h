#pragma once
// The page's 18 commands: the dispatcher, the argument readers and the quick commands.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/render_requests.h"
#include "app/renderer_init.h"
#include "app/runtime.h"
#include "platform/shell.h"

namespace brelmanto {

// The single handler of every page command. False for a name that is not a command.
bool invoke_handler(App& app, Invocation& invocation);

// The 18 command names.
const std::vector<std::string_view>& command_names();

// Quick commands, each answering as the page receives it.
CommandResult app_info(App& app);
CommandResult ui_ready(const nlohmann::json& args);
CommandResult renderer_resize(App& app, const nlohmann::json& args);
CommandResult renderer_update(App& app, const nlohmann::json& args);
CommandResult renderer_pause(App& app, const nlohmann::json& args);
CommandResult renderer_status(App& app);
CommandResult renderer_cancel_export(App& app);
CommandResult renderer_open_export(App& app, const nlohmann::json& args);
// The current source's settings snapshot: the stored document or null, and its replacement.
CommandResult source_settings_load(App& app, const nlohmann::json& args);
CommandResult source_settings_save(App& app, const nlohmann::json& args);

// The status copy as the command result; fails only on a source path that is not UTF-8.
CommandResult status_result(const RendererStatus& status);

// A preview picture as PNG file bytes (RGBA, 8 bits), fitted into 960 x 720.
Result<std::vector<std::uint8_t>> build_preview_png(const PreviewImage& image);

}  // namespace brelmanto
