#pragma once
// The native performance report: the CPU-side wall-time breakdown of one export run (preparation,
// region callbacks, read-back, thumbnail, writer), written for every export that got as far as
// timing, successful or not, to Brelmanto-native-performance-<session id>.json in the temporary
// folder.
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "export/region_render.h"

namespace brelmanto {

// The report object; "total_wall_seconds" runs from `timings.started` to `now`.
nlohmann::json build_native_performance_report(const ExportTimings& timings,
                                               std::chrono::steady_clock::time_point now);
nlohmann::json build_native_performance_report(const ExportTimings& timings);

// The report's file for a session id; empty when there is no temporary folder or the id cannot
// name a file there.
std::filesystem::path native_performance_report_path(const std::string& session_id);

// Builds the report now and writes it, pretty-printed with two spaces. Errors are ignored: the
// report never changes the export's result.
void write_native_performance_report(const ExportTimings& timings);

}  // namespace brelmanto
