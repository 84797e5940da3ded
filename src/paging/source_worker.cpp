/*
 * Runs a thread that turns page keys into built pages of a TIFF source. Keys arrive through one
 * bounded channel and replies leave through another, while a shared stop flag and the closing of
 * either channel end the loop. Spawning hands the worker its channel ends and keeps the opposite
 * ones; shutdown releases those and joins the thread.
 */
#include "paging/source_worker.h"

#include <string>
#include <system_error>

#include "import/source_files.h"

namespace brelmanto {

namespace {

struct WorkerArguments {
  std::filesystem::path path;
  std::pair<double, double> range;
  std::uint32_t level_factor;
  float height_curve;
  std::uint32_t geo;
  std::shared_ptr<const LevelGrid> level_grid;
  std::shared_ptr<std::atomic<bool>> stop;
};

void source_worker_main(WorkerArguments args, Receiver<PageKey> requests, Sender<PageReply> replies) {
  std::optional<PagedSource> source;
  std::optional<std::string> open_error;
  const std::atomic<bool>& stop = *args.stop;
  for (;;) {
    if (stop.load()) return;
    auto request = requests.recv();
    if (!request) return;  // every sender is gone
    // Tested again because the wait in recv may have been long and the flag may have been set
    // meanwhile.
    if (stop.load()) return;
    const PageKey key = *request;
    // The file is opened on the first request, on this thread. A failed open is remembered and
    // answers every later request too, without another attempt.
    if (!source && !open_error) {
      auto opened = open_paged_source(args.path, args.range, args.level_factor, args.height_curve, args.geo,
                                      kWorkerChunkBudget);
      if (opened) {
        source.emplace(std::move(*opened));
        source->level_grid = args.level_grid;
      } else {
        open_error = opened.error();
      }
    }
    PageReply reply{key, open_error ? Result<SourcePage>(fail(*open_error))
                                    : build_source_page(*source, page_key_x(key), page_key_y(key))};
    if (stop.load()) return;
    if (!replies.send(std::move(reply))) return;  // the receiver is gone
  }
}

}  // namespace

// A moved-from worker holds no joinable thread and is skipped; destroying a joinable std::thread
// would terminate the program.
SourceWorker::~SourceWorker() {
  if (thread.joinable()) shutdown_source_worker(*this);
}

Result<std::optional<SourceWorker>> spawn_source_worker(const std::filesystem::path& path,
                                                        std::pair<double, double> range, std::uint32_t level_factor,
                                                        float height_curve, std::uint32_t geo,
                                                        std::shared_ptr<const LevelGrid> level_grid) {
  if (!is_tiff_path(path)) return std::optional<SourceWorker>();
  auto [request_sender, request_receiver] = bounded_channel<PageKey>(kWorkerChannelSlots);
  auto [reply_sender, reply_receiver] = bounded_channel<PageReply>(kWorkerChannelSlots);
  std::optional<SourceWorker> worker(std::in_place);
  worker->stop = std::make_shared<std::atomic<bool>>(false);
  // Both sides hold a share of the stop flag, so it outlives whichever lets go first.
  WorkerArguments args{path, range, level_factor, height_curve, geo, std::move(level_grid), worker->stop};
  try {
    worker->thread = std::thread(source_worker_main, std::move(args), std::move(request_receiver),
                                 std::move(reply_sender));
  } catch (const std::system_error&) {
    return fail("页面预取线程无法启动");
  }
  worker->requests = std::move(request_sender);
  worker->replies = std::move(reply_receiver);
  return worker;
}

// The order matters: joining before the channel ends are dropped could wait forever on a worker
// blocked in recv or send. The flag is null in a default-constructed or already shut down worker,
// hence the test.
void shutdown_source_worker(SourceWorker& worker) {
  if (worker.stop) worker.stop->store(true);
  worker.requests.reset();
  worker.replies.reset();
  if (worker.thread.joinable()) worker.thread.join();
  worker.in_flight.clear();
  worker.received.clear();
  worker.stop.reset();
}

}  // namespace brelmanto
