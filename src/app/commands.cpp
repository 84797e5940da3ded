/*
 * Turns a page command, given as a name and JSON arguments, into work on the renderer, the stored
 * source settings or the export result. A constant table maps the name either to a function that
 * answers on the calling thread or to one that returns a job for the blocking pool. The handlers
 * written out here check their arguments before they look up the renderer, and the first error
 * becomes the answer. Previews are also scaled and encoded as PNG here. Locks on the runtime and
 * the export result are held just long enough to copy a value, while the settings commands hold
 * theirs through the file access.
 */
#include "app/commands.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iterator>
#include <system_error>

#include "app/export_commands.h"
#include "app/import_commands.h"
#include "core/validation.h"
#include "platform/worker_pool.h"
#include "viewport/viewport_placement.h"

namespace brelmanto {
namespace {

using nlohmann::json;

// Reads one argument by key; a missing or malformed one is the shell's invalid-argument message.
template <typename T, typename Reader>
Result<T> argument(std::string_view command, const json& args, std::string_view key, Reader&& read) {
  auto it = args.find(std::string(key));
  if (it == args.end()) {
    return fail(invalid_argument_message(command, key, "missing required key " + std::string(key)));
  }
  // Readers describe only what is wrong with the value; the command and key are added here, so one
  // reader can serve several commands.
  Result<T> r = read(*it);
  if (!r) return fail(invalid_argument_message(command, key, r.error()));
  return r;
}

Result<bool> read_bool(const json& v) {
  if (!v.is_boolean()) return fail(json_invalid_type("", v, "a boolean"));
  return v.get<bool>();
}

Result<std::uint64_t> read_unsigned(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A non-negative integer parsed from text is already unsigned, so this branch serves negative
  // numbers and values built in code from a signed type. -1 gets the invalid-value message, while
  // 1.5 falls through to the type message.
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return fail(json_invalid_value("", v, "u32"));
  }
  return fail(json_invalid_type("", v, "u32"));
}

Result<ViewportRect> read_rect(const json& v) { return deserialize_viewport_rect(v); }
Result<RenderParams> read_params(const json& v) { return render_params_from_value(v); }
Result<std::optional<RenderParams>> read_optional_params(const json& v) {
  // Null is a valid argument and gives an empty optional, which callers must keep apart from an
  // error.
  if (v.is_null()) return std::optional<RenderParams>{};
  auto p = render_params_from_value(v);
  if (!p) return fail(p.error());
  return std::optional<RenderParams>(std::move(*p));
}

// Gives a JSON array with one number per byte, not the library's binary type.
json png_json(const std::vector<std::uint8_t>& bytes) { return json(bytes); }

// Runs a task command's body on the blocking pool and answers with its result.
template <typename F>
void run_task(Invocation& invocation, F&& body) {
  // The reply is copied because the job can run after this call has returned, when the borrowed
  // invocation may be gone.
  CommandReply reply = invocation.reply;
  blocking_pool().submit([reply, body = std::forward<F>(body)]() mutable { reply(body()); });
}


// Appends one PNG chunk: big-endian length, four-letter type, data, checksum. The length counts
// the data alone, while the checksum covers type and data, which is why start is taken after the
// length is written. An empty IEND chunk thus adds 12 bytes.
void append_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  be32(static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  be32(static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// Area average of the RGBA image into tw x th.
std::vector<std::uint8_t> resample(const PreviewImage& in, std::uint32_t tw, std::uint32_t th) {
  // Each output pixel covers a box of sx by sy source pixels, and a source pixel counts by the
  // area it shares with that box. Reducing a width of 3 to 2 gives sx = 1.5: the first output
  // pixel takes column 0 with weight 1 and column 1 with weight 0.5. The same loops enlarge, with
  // boxes smaller than one source pixel.
  std::vector<std::uint8_t> out(std::size_t{tw} * th * 4);
  const double sx = static_cast<double>(in.width) / tw, sy = static_cast<double>(in.height) / th;
  for (std::uint32_t y = 0; y < th; ++y) {
    const double y0 = y * sy, y1 = (y + 1) * sy;
    for (std::uint32_t x = 0; x < tw; ++x) {
      const double x0 = x * sx, x1 = (x + 1) * sx;
      double acc[4] = {0, 0, 0, 0}, area = 0;
      // The cast rounds y0 down to the first row touched. The test against the height is needed
      // besides y1, since rounding may put y1 just past the last row.
      for (auto yy = static_cast<std::uint32_t>(y0); yy < in.height && yy < y1; ++yy) {
        const double wy = std::min<double>(yy + 1, y1) - std::max<double>(yy, y0);
        for (auto xx = static_cast<std::uint32_t>(x0); xx < in.width && xx < x1; ++xx) {
          const double w = wy * (std::min<double>(xx + 1, x1) - std::max<double>(xx, x0));
          const std::uint8_t* p = in.pixels.data() + (std::size_t{yy} * in.width + xx) * 4;
          for (int c = 0; c < 4; ++c) acc[c] += w * p[c];
          area += w;
        }
      }
      std::uint8_t* o = out.data() + (std::size_t{y} * tw + x) * 4;
      // Dividing by the area actually summed keeps the weights normalised at the edges, so the
      // average stays within 0 to 255 and fits the cast. A box that caught no pixel gives 0.
      for (int c = 0; c < 4; ++c) o[c] = static_cast<std::uint8_t>(std::lround(area > 0 ? acc[c] / area : 0));
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> preview_command_result(const RendererHandle& handle, bool orthographic,
                                                         std::optional<RenderParams> params) {
  // Checked when the job runs, not when the command arrives; a preview is refused during an export
  // instead of waiting for it.
  if (snapshot_status(handle).exporting) return fail("正在导出");
  auto image = request_preview(handle, orthographic, std::move(params));
  if (!image) return fail(image.error());
  return build_preview_png(*image);
}

}  // namespace

Result<std::vector<std::uint8_t>> build_preview_png(const PreviewImage& image) {
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;  // cannot overflow
  // The division test must precede pixels * 4, which could otherwise wrap. The last test protects
  // the reads in resample: a 2 x 2 image needs at least 16 bytes, and a longer buffer is accepted.
  if (image.width == 0 || image.height == 0 || pixels > UINT64_MAX / 4 || pixels * 4 > image.pixels.size()) {
    return fail("预览尺寸无效");
  }
  // The smaller ratio keeps the proportions within both limits, and small images are enlarged too.
  // 1920 x 1080 gives min(0.5, 0.667) = 0.5 and so 960 x 540. A 10000 x 1 strip would round to
  // height 0, hence the lower bound of 1 below.
  const double r = std::min(960.0 / image.width, 720.0 / image.height);
  const auto tw = static_cast<std::uint32_t>(std::max(1.0, std::round(image.width * r)));
  const auto th = static_cast<std::uint32_t>(std::max(1.0, std::round(image.height * r)));
  const std::vector<std::uint8_t> rgba = resample(image, tw, th);

  std::vector<std::uint8_t> raw;
  raw.reserve((std::size_t{tw} * 4 + 1) * th);
  for (std::uint32_t y = 0; y < th; ++y) {
    // PNG puts a filter type before each row; 0 means the row is stored unfiltered. This is the
    // extra byte per row in the reserve above.
    raw.push_back(0);
    const auto* row = rgba.data() + std::size_t{y} * tw * 4;
    raw.insert(raw.end(), row, row + std::size_t{tw} * 4);
  }
  // The worst-case size, so compress2 has room even for data that does not shrink. The variable
  // then receives the real size, to which the buffer is cut.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) !=
      Z_OK) {
    return fail("PNG 编码失败");
  }
  packed.resize(packed_size);

  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> ihdr;
  for (std::uint32_t v : {tw, th}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
  }
  // Bit depth 8 and colour type 6 (RGBA), then the standard compression and filter methods and no
  // interlacing. With the two sizes this makes the 13 bytes that IHDR must have.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  append_chunk(png, "IHDR", ihdr);
  append_chunk(png, "IDAT", packed);
  append_chunk(png, "IEND", {});
  return png;
}

CommandResult status_result(const RendererStatus& status) {
  auto text = serialize_renderer_status(status);
  if (!text) return fail(text.error());
  return nlohmann::ordered_json::parse(*text);  // the status keeps its declaration order
}

// A missing renderer is no error here: ready stays false, so the page can ask before the renderer
// exists.
CommandResult app_info(App& app) {
  bool ready = false;
  if (auto handle = current_renderer(app.runtime)) ready = snapshot_status(**handle).ready;
  nlohmann::ordered_json out;
  out["name"] = "Brelmanto";
  out["version"] = "0.2.0";
  out["rendererReady"] = ready;
  return out;
}

// Checks that controlCount is an integer from 0 to 4294967295 and answers true; the number itself
// is not kept.
CommandResult ui_ready(const json& args) {
  auto count = argument<std::uint64_t>("ui_ready", args, "controlCount", [](const json& v) -> Result<std::uint64_t> {
    auto n = read_unsigned(v);
    if (n && *n > 0xFFFFFFFFull) return fail(json_invalid_value("", v, "u32"));
    return n;
  });
  if (!count) return fail(count.error());
  return json(true);
}

CommandResult renderer_resize(App& app, const json& args) {
  auto rect = argument<ViewportRect>("renderer_resize", args, "rect", read_rect);
  if (!rect) return fail(rect.error());
  auto handle = current_renderer(app.runtime);
  if (!handle) return fail(handle.error());
  std::shared_ptr<ViewportWindow> viewport;
  {
    // The lock covers only the copy of the shared pointer. The copy keeps the window object alive
    // while it is placed without the lock.
    std::lock_guard lock(app.runtime.mutex);
    viewport = app.runtime.viewport;
  }
  if (Status s = place_viewport(app.shell, *viewport, (*handle)->sender, *rect); !s) return fail(s.error());
  return json(nullptr);
}

CommandResult renderer_update(App& app, const json& args) {
  auto params = argument<RenderParams>("renderer_update", args, "params", read_params);
  if (!params) return fail(params.error());
  // Reading the parameters and validating them are separate steps, and a set that fails either is
  // not sent. The null answer reports that the send succeeded, not that a frame was drawn.
  if (Status s = validate_render_params(*params); !s) return fail(s.error());
  auto handle = current_renderer(app.runtime);
  if (!handle) return fail(handle.error());
  RenderMessage m{RenderMessage::Update{std::move(*params), std::chrono::steady_clock::now()}};
  if (Status s = send_render_message(**handle, std::move(m)); !s) return fail(s.error());
  return json(nullptr);
}

CommandResult renderer_pause(App& app, const json& args) {
  auto paused = argument<bool>("renderer_pause", args, "paused", read_bool);
  if (!paused) return fail(paused.error());
  auto handle = current_renderer(app.runtime);
  if (!handle) return fail(handle.error());
  if (Status s = send_render_message(**handle, RenderMessage{RenderMessage::Pause{*paused}}); !s) {
    return fail(s.error());
  }
  return json(nullptr);
}

CommandResult renderer_status(App& app) {
  auto handle = current_renderer(app.runtime);
  if (!handle) return fail(handle.error());
  return status_result(snapshot_status(**handle));
}

// Raises a flag shared through the renderer handle and answers without waiting for the export to
// stop. It has to stay a quick command, so that it does not queue behind the export on the pool.
CommandResult renderer_cancel_export(App& app) {
  auto handle = current_renderer(app.runtime);
  if (!handle) return fail(handle.error());
  (*handle)->cancel->store(true);
  return json(nullptr);
}

CommandResult renderer_open_export(App& app, const json& args) {
  auto directory = argument<bool>("renderer_open_export", args, "directory", read_bool);
  if (!directory) return fail(directory.error());
  std::optional<std::filesystem::path> path;
  {
    // Copied under the lock so that the checks and the opening below work on one path, even if
    // another export finishes meanwhile.
    std::lock_guard lock(app.export_result.mutex);
    path = app.export_result.path;
  }
  if (!path) return fail("尚无成功导出的文件");
  std::filesystem::path target = *path;
  if (*directory) {
    // A bare file name has no parent to open; "/a/b.png" gives "/a".
    if (!path->has_parent_path()) return fail("导出目录无效");
    target = path->parent_path();
  }
  std::error_code ec;
  // The file may have been moved or deleted since the export. The error_code overload reports a
  // failed lookup as a value instead of throwing, and both cases get the same answer.
  if (!std::filesystem::exists(target, ec) || ec) return fail("导出文件或目录已不存在");
  if (!app.opener.open(target)) return fail("无法打开导出结果");
  return json(nullptr);
}

namespace {

Result<std::filesystem::path> read_path(const json& v) {
  if (!v.is_string()) return fail(json_invalid_type("", v, "a string"));
  return std::filesystem::path(v.get<std::string>());
}

// The shown source's path, taken while the caller holds SidecarIo (then Runtime, then the status).
Result<std::optional<std::filesystem::path>> current_source_path(App& app) {
  auto handle = current_renderer(app.runtime);
  if (!handle) return fail(handle.error());
  const RendererStatus status = snapshot_status(**handle);
  // No source shown is a valid state and gives an empty optional, whereas no renderer is an error.
  if (!status.source) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>(status.source->path);
}

}  // namespace

CommandResult source_settings_load(App& app, const json& args) {
  auto path = argument<std::filesystem::path>("source_settings_load", args, "path", read_path);
  if (!path) return fail(path.error());
  // Taken before the current source is read and held until the settings are loaded, so that a save
  // cannot come between the two steps. current_source_path relies on this order of locks.
  std::lock_guard lock(app.sidecars.mutex);
  auto current = current_source_path(app);
  if (!current) return fail(current.error());
  return sidecar::load_source_settings(*current, *path);
}

CommandResult source_settings_save(App& app, const json& args) {
  auto path = argument<std::filesystem::path>("source_settings_save", args, "path", read_path);
  if (!path) return fail(path.error());
  // This reader accepts any JSON value, null included, so only a missing key fails here.
  auto document = argument<json>("source_settings_save", args, "document", [](const json& v) -> Result<json> {
    return v;
  });
  if (!document) return fail(document.error());
  // The same lock as in source_settings_load, again held from reading the current source until the
  // file work is done.
  std::lock_guard lock(app.sidecars.mutex);
  auto current = current_source_path(app);
  if (!current) return fail(current.error());
  if (Status s = sidecar::save_source_settings(*current, *path, *document); !s) return fail(s.error());
  return json(nullptr);
}

namespace {

// The job a pooled command leaves for the blocking pool; its result is the command's answer.
using PoolJob = std::function<CommandResult()>;

// One page command. A quick command answers on the calling thread. A pooled command reads its
// arguments on the calling thread (a wrong one is answered at once) and leaves the rest of its work
// to the blocking pool, whose job answers when done.
struct CommandEntry {
  std::string_view name;
  // Tells which pointer below is set: quick when false, prepare when true. The other one is null,
  // so test this before calling either.
  bool on_pool;
  CommandResult (*quick)(App& app, const json& args);
  Result<PoolJob> (*prepare)(App& app, const json& args);
};

// Takes a plain function pointer so that the table can be constexpr; a lambda passed here must not
// capture anything.
constexpr CommandEntry quick(std::string_view name, CommandResult (*run)(App&, const json&)) {
  return {name, false, run, nullptr};
}

constexpr CommandEntry pooled(std::string_view name, Result<PoolJob> (*prepare)(App&, const json&)) {
  return {name, true, nullptr, prepare};
}

// Fits a command without arguments to the table's signature. The command is a template parameter
// because a function pointer has no place to store it.
template <CommandResult (*Run)(App&)>
CommandResult without_args(App& app, const json&) {
  return Run(app);
}

template <CommandResult (*Run)(App&)>
Result<PoolJob> pool_job(App& app, const json&) {
  // The job holds a reference, so the App must outlive the jobs queued on the pool.
  return PoolJob([&app] { return Run(app); });
}

template <bool Tiff>
Result<PoolJob> export_job(App& app, const json& args) {
  // The arguments are copied because the job may run after the invocation is gone. They are handed
  // on unread, so any check on them happens in export_command, on the pool.
  return PoolJob([&app, args] { return export_command(app, args, Tiff); });
}

Result<PoolJob> preview_job(App& app, const json& args) {
  auto orthographic = argument<bool>("renderer_preview", args, "orthographic", read_bool);
  if (!orthographic) return fail(orthographic.error());
  // Stays empty when the key is missing and also when its value is null; validation is then
  // skipped and the request goes out without parameters.
  std::optional<RenderParams> params;
  if (args.contains("params")) {
    auto p = argument<std::optional<RenderParams>>("renderer_preview", args, "params", read_optional_params);
    if (!p) return fail(p.error());
    params = std::move(*p);
  }
  if (params) {
    if (Status s = validate_output_params(*params); !s) return fail(s.error());
  }
  auto handle = current_renderer(app.runtime);
  if (!handle) return fail(handle.error());
  // Captures copies, so the job uses the renderer that was current when the command arrived.
  return PoolJob([h = *handle, o = *orthographic, params]() -> CommandResult {
    auto png = preview_command_result(*h, o, params);
    if (!png) return fail(png.error());
    return png_json(*png);
  });
}

Result<PoolJob> export_preview_result_job(App& app, const json&) {
  return PoolJob([&app]() -> CommandResult {
    // Looked up when the job runs, unlike in preview_job, so a missing renderer is reported from
    // the pool.
    auto handle = current_renderer(app.runtime);
    if (!handle) return fail(handle.error());
    auto image = request_export_result(**handle);
    if (!image) return fail(image.error());
    auto png = build_preview_png(*image);
    if (!png) return fail(png.error());
    return png_json(*png);
  });
}

// Every page command, in the order the page's interface lists them.
constexpr CommandEntry k_commands[] = {
    quick("app_info", without_args<app_info>),
    quick("ui_ready", [](App&, const json& args) { return ui_ready(args); }),
    quick("renderer_init", renderer_init),
    quick("renderer_resize", renderer_resize),
    quick("renderer_update", renderer_update),
    quick("renderer_pause", renderer_pause),
    quick("renderer_status", without_args<renderer_status>),
    pooled("renderer_import", pool_job<renderer_import>),
    quick("source_settings_load", source_settings_load),
    quick("source_settings_save", source_settings_save),
    pooled("renderer_import_texture", pool_job<renderer_import_texture>),
    pooled("renderer_remove_texture", pool_job<renderer_remove_texture>),
    pooled("renderer_preview", preview_job),
    pooled("renderer_export_preview_result", export_preview_result_job),
    quick("renderer_open_export", renderer_open_export),
    pooled("renderer_export", export_job<false>),
    pooled("renderer_export_geotiff", export_job<true>),
    quick("renderer_cancel_export", without_args<renderer_cancel_export>),
};

}  // namespace

const std::vector<std::string_view>& command_names() {
  // Derived from the table on the first call, so a command added there appears here in the same
  // order.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const CommandEntry& command : k_commands) out.push_back(command.name);
    return out;
  }();
  return names;
}

// Finds the command by exact name and either answers at once or queues a job that will. The first
// match wins, so names in the table must be unique.
bool invoke_handler(App& app, Invocation& inv) {
  const auto command = std::find_if(std::begin(k_commands), std::end(k_commands),
                                    [&](const CommandEntry& c) { return c.name == inv.command; });
  // No reply has been sent at this point; false leaves the answer to the caller.
  if (command == std::end(k_commands)) return false;
  if (!command->on_pool) {
    inv.reply(command->quick(app, inv.args));
    return true;
  }
  auto job = command->prepare(app, inv.args);
  // Arguments rejected by prepare are answered here, without using the pool.
  if (!job) {
    inv.reply(fail(job.error()));
    return true;
  }
  run_task(inv, std::move(*job));
  return true;
}

}  // namespace brelmanto
