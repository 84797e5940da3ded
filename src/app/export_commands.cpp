/*
 * Runs an image export from the page's arguments to the path it answers with. Parameters and the
 * renderer are checked before the save dialog opens; the chosen path then gets its extension
 * forced and is compared with the shown source before anything is sent. The handle's busy flag
 * spans the request to the render thread, and the path of a successful export is stored in the app
 * under its own mutex.
 */
#include "app/export_commands.h"

#include <system_error>

#include "core/validation.h"
#include "export/export_job.h"

namespace brelmanto {
namespace {

std::string ascii_lower(std::string text) {
  for (char& ch : text) {
    // Only the 26 ASCII letters change, so the bytes of a UTF-8 name outside that range stay as
    // they are.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

// The text after the last "." of a file name; none for a name without one, a name whose only "."
// leads, and "..".
std::optional<std::string> file_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  // "a.tar.gz" gives "gz", and "map." gives an empty extension, which is not the same as none.
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

Result<std::optional<RenderParams>> read_params(const nlohmann::json& args, std::string_view command) {
  auto it = args.find("params");
  // A missing key and an explicit null both succeed with an empty optional; only a value that
  // cannot be read as parameters fails.
  if (it == args.end() || it->is_null()) return std::optional<RenderParams>{};
  auto params = render_params_from_value(*it);
  if (!params) return fail(invalid_argument_message(command, "params", params.error()));
  return std::optional<RenderParams>(std::move(*params));
}

// A path that names a folder: one that ends in a separator, ".", ".." or an existing folder.
bool names_folder(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return true;
  // With the error code form, a path that does not exist or cannot be examined counts as no folder
  // instead of throwing.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

FileFilter export_file_filter(bool tiff) {
  if (tiff) return FileFilter{"TIFF", {"tif", "tiff"}};
  return FileFilter{"PNG", {"png"}};
}

const char* export_default_name(bool tiff) { return tiff ? "terrain.tif" : "terrain.png"; }

std::filesystem::path force_export_extension(std::filesystem::path path, bool tiff) {
  const std::string name = path.filename().string();
  const std::optional<std::string> ext = file_extension(name);
  if (tiff && ext && (ascii_lower(*ext) == "tif" || ascii_lower(*ext) == "tiff")) return path;
  // "map.jpeg" has 8 characters, less 4 for the extension and 1 for the dot, which leaves "map". A
  // name without an extension is kept whole, so ".png" becomes ".png.png".
  const std::string stem = ext ? name.substr(0, name.size() - ext->size() - 1) : name;
  path.replace_filename(stem + (tiff ? ".tif" : ".png"));
  return path;
}

bool resolves_to_same_file(const std::filesystem::path& output, const std::filesystem::path& source) {
  std::error_code ec;
  const std::filesystem::path a = std::filesystem::canonical(output, ec);
  // canonical fails for a path that does not exist, so a new output file never counts as the
  // source.
  if (ec) return false;
  const std::filesystem::path b = std::filesystem::canonical(source, ec);
  if (ec) return false;
  return a == b;
}

CommandResult export_command(App& app, const nlohmann::json& args, bool tiff) {
  const std::string_view command = tiff ? "renderer_export_geotiff" : "renderer_export";
  auto params = read_params(args, command);
  if (!params) return fail(params.error());
  if (*params) {
    if (Status s = validate_output_params(**params); !s) return fail(s.error());
  }
  auto handle = current_renderer(app.runtime);
  if (!handle) return fail(handle.error());

  std::optional<std::filesystem::path> chosen = app.dialogs.save_file(export_file_filter(tiff), export_default_name(tiff));
  if (!chosen) return nlohmann::json(nullptr);
  if (chosen->empty()) return fail("输出路径不能为空");
  if (names_folder(*chosen)) return fail("输出路径不能是文件夹");
  const std::filesystem::path output = force_export_extension(std::move(*chosen), tiff);
  // Checked again because forcing the extension can turn a free name into a folder's: "map"
  // passes, yet "map.png" may be an existing folder.
  if (names_folder(output)) return fail("输出路径不能是文件夹");

  if (const std::optional<SourceInfo> source = snapshot_status(**handle).source) {
    if (resolves_to_same_file(output, source->path)) return fail("输出文件不能覆盖当前输入图像");
  }
  const std::string output_text = output.string();

  RendererHandle& h = **handle;
  bool expected = false;
  // Only the call that turns the flag from false to true goes on; a second export is refused at
  // once instead of queueing.
  if (!h.busy.compare_exchange_strong(expected, true)) return fail(tiff ? "正在导出 TIFF" : "正在导出");
  // Cleared only once the flag is held, so a refused second export cannot wipe out a cancel meant
  // for the running one.
  h.cancel->store(false);
  Status answer = tiff ? request_export_geotiff(h, std::move(*params), output)
                       : request_export_png(h, std::move(*params), output);
  // Released before the answer is looked at, so a failed export leaves the way free for the next
  // one too.
  h.busy.store(false, std::memory_order_release);
  if (!answer) return fail(answer.error());

  {
    std::lock_guard lock(app.export_result.mutex);
    app.export_result.path = output;
  }
  return nlohmann::json(output_text);
}

}  // namespace brelmanto
