#pragma once
// The page worker: reads and builds pages of a TIFF source ahead of need on a thread of its own, so
// that the render thread keeps integrating while the file is read. It has its own paged source with
// its own file handle and a 32 MiB chunk cache, and shares only the export session's level grid. The
// render thread sends page keys and takes pages or messages back through two bounded channels.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "paging/paged_source.h"
#include "platform/channel.h"
#include "platform/result.h"

namespace brelmanto {

inline constexpr std::size_t kWorkerChannelSlots = 16;

struct PageReply {
  PageKey key = 0;
  Result<SourcePage> result;
};

struct SourceWorker {
  Sender<PageKey> requests;
  Receiver<PageReply> replies;
  std::set<PageKey> in_flight;                    // sent and not yet answered
  std::map<PageKey, Result<SourcePage>> received;  // taken from `replies`, not yet used
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
  std::uint64_t max_in_flight = kWorkerChannelSlots;

  SourceWorker() = default;
  SourceWorker(SourceWorker&&) = default;
  SourceWorker& operator=(SourceWorker&&) = delete;
  // Shuts the worker down when it still runs.
  ~SourceWorker();
};

// Starts the worker for a TIFF path (extension tif or tiff in any letter case); none for any other
// kind, with no thread started. The arguments are those of `open_paged_source`; `level_grid` is a
// share of the export session's grid (or null). Fails only when the thread cannot be started.
Result<std::optional<SourceWorker>> spawn_source_worker(const std::filesystem::path& path,
                                                        std::pair<double, double> range, std::uint32_t level_factor,
                                                        float height_curve, std::uint32_t geo,
                                                        std::shared_ptr<const LevelGrid> level_grid);

// Sets the stop flag, drops both channel ends (waking the worker wherever it waits), joins the
// thread and frees what was received. A worker busy building a page finishes that page first.
void shutdown_source_worker(SourceWorker& worker);

}  // namespace brelmanto
