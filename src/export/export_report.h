#pragma once
// The end of a paged export: the export performance report
// (Brelmanto-export-performance-<pid>-<ms>.json in the temporary folder: how the export was
// configured, what it cost, what the diagnostic instruments measured) and the teardown of the
// session's GL objects. Render thread only.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace brelmanto {

struct GlRenderer;
struct PagedExportSession;

// Ends a paged export, whatever its outcome: drains the GPU timers, rebinds the renderer's
// accumulation target, writes the "cleanup" progress line and the report, then deletes every GL
// object of the session and releases it (which stops and joins the page worker). The export job
// stores the native performance report in `session->native_report` first. Nothing is reported:
// a report that cannot be written is skipped and the teardown still runs.
void finish_export_report(GlRenderer& gl, std::unique_ptr<PagedExportSession> session);

// Deletes every GL object of the session in a fixed order, each name once (the named members, the
// optional parts that exist and whatever else preparation recorded in `gl_names`), then releases
// the session, joining its page worker.
void teardown_paged_session(GlRenderer& gl, std::unique_ptr<PagedExportSession> session);

// What the report needs of the session's optional parts whose records live with their owners.
// An absent value is a part the session does not hold.
struct OptionalPartFacts {
  std::optional<std::uint64_t> active_queue_capacity;  // pixels
  std::optional<std::uint64_t> phase_queue_capacity;   // pixels
  std::optional<std::uint32_t> directional_skip_padded_size;
  struct GeoMerged {
    std::uint32_t pyramid_side = 0;
    std::uint32_t layers = 0;
  };
  std::optional<GeoMerged> geo_merged;
  std::optional<std::uint32_t> ancestor_seed_layers;
  struct AsyncSamples {
    std::uint64_t sample_capacity = 0;
    std::uint64_t table_entries = 0;
  };
  std::optional<AsyncSamples> async_samples;  // the independent-sample buffers
  bool async_active_queue_resources = false;
  struct Wavefront {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> lane_state_extent;
    std::uint64_t sample_table_bytes = 0;
    std::optional<std::uint64_t> lane_queue_capacity;
    std::uint64_t blocks = 0, committed_samples = 0, submitted_integration_draws = 0;
  };
  std::optional<Wavefront> wavefront;  // present with its sample table
};

// The facts of the session's own optional parts.
OptionalPartFacts optional_part_facts(const PagedExportSession& session);

// What the report reads of the renderer and the clock.
struct ExportReportContext {
  std::string gpu_renderer;   // GL_RENDERER
  float height_step = 0.0f;   // the renderer's height quantisation step (0: not quantised)
  std::chrono::steady_clock::time_point now{};
  OptionalPartFacts parts;
  // The diagnostic instruments' objects, built from their buffers read back once at the end of the
  // export ({"enabled": false} for an instrument the session does not have).
  nlohmann::json visibility_probe = nlohmann::json{{"enabled", false}};
  nlohmann::json walk_profile = nlohmann::json{{"enabled", false}};
};

// Reads the visibility-probe and walk-profile buffers back, in that order, into their objects.
void read_diagnostic_objects(const PagedExportSession& session, ExportReportContext& context);

// The report object (its GPU timer report as the timers stand; the caller drains them first).
nlohmann::json build_export_performance_report(const PagedExportSession& session, const ExportReportContext& context);

// GPU memory the session's height data may take: page slots with their per-slot extras plus the
// coarse and pre-pass pyramids.
std::uint64_t height_cache_budget_bytes(const PagedExportSession& session, const OptionalPartFacts& parts);

// The report's file for a wall-clock time.
std::filesystem::path export_performance_report_path(std::chrono::system_clock::time_point now);

}  // namespace brelmanto
