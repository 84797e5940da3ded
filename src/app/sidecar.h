#pragma once
// Per-source settings snapshots: the page's render settings for an imported elevation file, kept
// beside it as "<file>.bm". Only the source the renderer currently shows may be read or written;
// the file is bounded to 1 MiB and replaced atomically.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace brelmanto::sidecar {

// Serialises snapshot reads and writes with the hand-over of a new source; guards no data.
struct SidecarIo {
  std::mutex mutex;
};

inline constexpr std::string_view kSnapshotSchema = "brelmanto.source-settings";
inline constexpr std::uint32_t kSnapshotVersion = 1;
inline constexpr std::size_t kMaxSnapshotBytes = 1048576;
inline constexpr std::string_view kSnapshotSuffix = ".bm";

inline constexpr std::string_view kNoSourceText = "请先导入图像";
inline constexpr std::string_view kSourceSwitchedText = "设置快照的源图已切换";
inline constexpr std::string_view kSnapshotTooLargeText = "设置快照过大";
inline constexpr std::string_view kSnapshotFormatText = "设置快照格式无效";
inline constexpr std::string_view kSnapshotVersionText = "设置快照版本无效";
// A directory, FIFO, device or socket where the snapshot file should be.
inline constexpr std::string_view kSnapshotNotFileText = "设置快照不是普通文件";

// The snapshot document. Read from an object (members in any order, unknown ones ignored, all
// three required) or from an array of exactly three elements in this order.
struct Document {
  std::string schema;
  std::uint32_t version = 0;  // an integer 0 .. 2^32 - 1; 1.0 is not accepted
  nlohmann::json settings;    // any value when reading; must be an object to pass the check
};

// Reads the value as a Document; empty when its shape or member types do not fit.
std::optional<Document> read_document(const nlohmann::json& value);

// "设置快照格式无效" when the value is not a Document, "设置快照版本无效" when its schema, version or
// settings are not the current ones.
Status check_snapshot_document(const nlohmann::json& value);

// The snapshot path for a request: `current` is the source path as the status holds it (absent for
// the built-in terrain). The request must name the same file (links followed); the result is the
// status's spelling with ".bm" appended.
Result<std::filesystem::path> sidecar_path(const std::optional<std::filesystem::path>& current,
                                           const std::filesystem::path& requested);

// The temporary name a save writes through: snapshot + ".tmp-" + process id + "-" + sequence.
std::filesystem::path snapshot_temp_path(const std::filesystem::path& snapshot, std::uint64_t sequence);

// The file form of a document: pretty JSON, two-space indent, keys in byte order, no final line
// break. "设置快照过大" beyond kMaxSnapshotBytes; a value that cannot be written gives the writer's text.
Result<std::string> serialize_snapshot(const nlohmann::json& document);

// Reads and checks the snapshot of the current source; null when there is none. The caller holds
// the SidecarIo lock and took `current` from a status copy under it.
Result<nlohmann::json> load_source_settings(const std::optional<std::filesystem::path>& current,
                                            const std::filesystem::path& requested);

// Checks the document and replaces the current source's snapshot with it atomically. The caller
// holds the SidecarIo lock as for loading.
Status save_source_settings(const std::optional<std::filesystem::path>& current,
                            const std::filesystem::path& requested, const nlohmann::json& document);

}  // namespace brelmanto::sidecar
