#pragma once
// What the renderer is doing, as the page learns it: written by the render thread under a mutex,
// copied whole by the commands and serialised as compact JSON in declaration order.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/georeference.h"
#include "platform/result.h"

namespace brelmanto {

struct RendererHandle;

struct SourceInfo {
  std::filesystem::path path;
  std::uint32_t width = 0;   // the source's full size in samples
  std::uint32_t height = 0;
  std::optional<GeoReference> geo;

  bool operator==(const SourceInfo&) const = default;
};

// Initial value: every number 0, every text empty, every optional absent, every boolean false.
struct RendererStatus {
  std::optional<float> initialHeightScale;  // only in copies returned by an import
  bool ready = false;
  bool paused = false;
  std::uint32_t samples = 0;
  std::uint32_t targetSamples = 0;
  bool preview = false;
  std::uint32_t previewWidth = 0;
  std::uint32_t previewHeight = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string mapName;
  std::uint32_t mapWidth = 0;
  std::uint32_t mapHeight = 0;
  std::optional<SourceInfo> source;
  bool exporting = false;
  std::uint32_t exportProgress = 0;
  std::optional<double> exportWorkProgress;
  std::string glRenderer;
  std::string glVersion;
  std::optional<std::string> error;
  std::optional<std::string> textureName;
  std::uint32_t textureWidth = 0;
  std::uint32_t textureHeight = 0;

  bool operator==(const RendererStatus&) const = default;
};

// The one status record of a run, shared by the handle, the render thread and the export code.
// Writers hold the mutex only for a few stores; readers only for a copy.
struct SharedStatus {
  mutable std::mutex mutex;
  RendererStatus value;

  RendererStatus copy() const {
    std::lock_guard lock(mutex);
    return value;
  }
  template <typename F>
  decltype(auto) update(F&& f) {
    std::lock_guard lock(mutex);
    return f(value);
  }
};

// A full copy of the status, taken under its mutex. Never fails.
RendererStatus snapshot_status(const RendererHandle& handle);
RendererStatus snapshot_status(const SharedStatus& status);

// Compact JSON in declaration order. Fails only with "path contains invalid UTF-8 characters" when
// the source path is not valid UTF-8; never throws.
Result<std::string> serialize_renderer_status(const RendererStatus& status);

// Publishes 5 as the export progress once a paged export is prepared; does nothing when the
// caller's last published value already is 5.
void mark_export_prepared(std::uint32_t& last_published, SharedStatus& status);

// Progress callback of a paged export's source preparation: publishes min(done x 5 / total, 5) when
// it differs from the last published value. Fails with "已取消导出" once the cancel flag is set.
Status report_preparation_progress(std::uint64_t done, std::uint64_t total, SharedStatus& status,
                                   const std::atomic<bool>& cancel, std::uint32_t& last_published);

// Puts "wkt" into the object: the text, or null when absent (replacing an earlier entry).
void serialize_wkt_field(nlohmann::json& object, const std::optional<std::string>& wkt);

}  // namespace brelmanto
