#include "export/native_report.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "diagnostics/diagnostic_files.h"

namespace brelmanto {

nlohmann::json build_native_performance_report(const ExportTimings& t, std::chrono::steady_clock::time_point now) {
  // The writer's time includes the callbacks; what is left is encoding and file IO. Rounding can
  // make it slightly negative, and a NaN difference says nothing: both count as 0.
  double residual = t.writer_including_callbacks_wall_seconds - t.render_callbacks_wall_seconds;
  if (std::isnan(residual)) residual = 0.0;
  residual = std::max(residual, 0.0);

  nlohmann::json report = nlohmann::json::object();
  report["build_identity"] = kReportBuildIdentity;
  report["diagnostic_test"] = diagnostic_test_source();
  report["encoding_and_write_residual_wall_seconds"] = report_seconds(residual);
  report["outcome"] = t.outcome;
  report["output_readback_wall_seconds"] = report_seconds(t.output_readback_wall_seconds);
  report["parameters"] = t.parameters;
  report["preparation_wall_seconds"] = report_seconds(t.preparation_wall_seconds);
  report["render_callbacks_wall_seconds"] = report_seconds(t.render_callbacks_wall_seconds);
  report["session_id"] = t.session_id;
  report["thumbnail_wall_seconds"] = report_seconds(t.thumbnail_wall_seconds);
  report["timing_scope"] =
      "Overlapping CPU wall intervals; readback includes GPU wait and display conversion. Writer residual excludes "
      "callbacks but combines encoding and file IO; not pure disk time.";
  report["total_wall_seconds"] = report_seconds(std::chrono::duration<double>(now - t.started).count());
  report["writer_including_callbacks_wall_seconds"] = report_seconds(t.writer_including_callbacks_wall_seconds);
  return report;
}

nlohmann::json build_native_performance_report(const ExportTimings& timings) {
  return build_native_performance_report(timings, std::chrono::steady_clock::now());
}

std::filesystem::path native_performance_report_path(const std::string& session_id) {
  // The id is "<pid>-<ns>"; anything that could leave the folder is not a file name.
  if (session_id.empty() || session_id.find_first_of(std::string("/\0", 2)) != std::string::npos) return {};
  return diagnostic_file_path("Brelmanto-native-performance-" + session_id + ".json");
}

void write_native_performance_report(const ExportTimings& timings) {
  const auto path = native_performance_report_path(timings.session_id);
  if (path.empty()) return;
  write_new_diagnostic_file(path, report_text(build_native_performance_report(timings), 2));
}

}  // namespace brelmanto
