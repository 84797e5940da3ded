#pragma once
// GPU stage timers of a paged export: each measured interval is a pair of GL timestamp queries in
// the command stream, read back only once the GPU reports them available, so measuring never stalls
// the render thread (except the final drain). Durations go into a fixed logarithmic histogram per
// stage. Render thread only.
#include <array>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brelmanto {

struct GlRenderer;

inline constexpr std::size_t kGpuStageCount = 18;
inline constexpr std::size_t kGpuTimerBins = 4096;
inline constexpr std::uint64_t kMaxGpuQueryObjects = 1024;

enum GpuStage : std::uint8_t {
  kStageIntegratorDraw = 0,
  kStageStateReadback = 1,
  kStageHeightUpload = 2,
  kStageCommitDraw = 3,
  kStageMemoCopy = 4,
  kStageOutputConversionReadback = 5,
  kStageSampleBatch = 6,
  kStageBatchIntegration = 7,
  kStageBatchStateReduction = 8,
  kStageBatchController = 9,
  kStageBatchCommit = 10,
  kStageBatchQueue = 11,
  kStageLeafBoundsPreparation = 12,
  kStageGeoMergedPreparation = 13,
  kStageAncestorSeedPreparation = 14,
  kStageBicubicRowsPreparation = 15,
  kStageDirectionalSkipPreparation = 16,
  kStagePrimarySunCertificatePreparation = 17,
};

std::string_view gpu_stage_name(std::size_t stage);

// BRELMANTO_GPU_TIMERS: "off", "detailed", anything else coarse (batch_* stages 7..11 not measured).
enum class GpuTimerMode { kOff, kCoarse, kDetailed };

struct GpuTimerInterval {
  std::uint32_t start_query = 0;
  std::uint32_t end_query = 0;
  std::uint8_t stage = 0;
};

struct GpuStageHistogram {
  std::vector<std::uint64_t> bins = std::vector<std::uint64_t>(kGpuTimerBins, 0);
  std::uint64_t count = 0;
  std::uint64_t max_ns = 0;
  std::uint64_t last_ns = 0;
};

struct GpuStageTimers {
  std::vector<GpuTimerInterval> open;
  std::deque<GpuTimerInterval> pending;
  std::vector<std::uint32_t> free_queries;  // a stack: back is the top
  std::array<GpuStageHistogram, kGpuStageCount> histograms;
  std::array<std::uint64_t, kGpuStageCount> total_ns{};
  std::array<std::uint64_t, kGpuStageCount> measured_intervals{};
  std::array<std::uint64_t, kGpuStageCount> skipped_intervals{};
  std::array<std::uint64_t, kGpuStageCount> skipped_by_mode{};
  std::array<std::uint32_t, kGpuStageCount> last_start_query{};
  std::uint64_t queries_created = 0;
  double final_query_drain_cpu_seconds = 0.0;
  bool supported = false;
  GpuTimerMode mode = GpuTimerMode::kCoarse;
};

// Reads the mode from the environment; supported when not off and the context has timer queries.
GpuStageTimers init_gpu_timers(GlRenderer& gl);
// Opens an interval; returns its token (the start query name) or 0 when it is not measured.
std::uint32_t begin_gpu_stage(GpuStageTimers& timers, GlRenderer& gl, std::size_t stage);
// Closes the interval of `token` and `stage`; token 0 or an unknown token does nothing.
void end_gpu_stage(GpuStageTimers& timers, GlRenderer& gl, std::size_t stage, std::uint32_t token);
// Takes finished results from the front of the pending queue; with `draining`, waits for all.
void collect_gpu_queries(GpuStageTimers& timers, GlRenderer& gl, bool draining);
// Closes every open interval, waits for every result and deletes the query objects.
void drain_gpu_queries(GpuStageTimers& timers, GlRenderer& gl);
// The timer report: totals, percentiles and maxima per stage.
nlohmann::json write_gpu_timer_report(const GpuStageTimers& timers);

// Adds one collected interval of `ns` nanoseconds to `stage` (the collection's bookkeeping).
void record_gpu_interval(GpuStageTimers& timers, std::size_t stage, std::uint64_t ns, std::uint32_t start_query);
// The histogram bin of an interval of `ns` nanoseconds.
std::size_t gpu_timer_bin(std::uint64_t ns);

// Brackets a scope with one stage interval.
class GpuStageScope {
 public:
  GpuStageScope(GpuStageTimers& timers, GlRenderer& gl, std::size_t stage)
      : timers_(timers), gl_(gl), stage_(stage), token_(begin_gpu_stage(timers, gl, stage)) {}
  GpuStageScope(const GpuStageScope&) = delete;
  GpuStageScope& operator=(const GpuStageScope&) = delete;
  ~GpuStageScope() { end_gpu_stage(timers_, gl_, stage_, token_); }

 private:
  GpuStageTimers& timers_;
  GlRenderer& gl_;
  std::size_t stage_;
  std::uint32_t token_;
};

}  // namespace brelmanto
