#pragma once
// What the diagnostic files share: where they go, how they are opened (never through a planted
// link, private to the user), the millisecond stamps in their names and lines, and the JSON forms
// of the reports. Every write error is swallowed: diagnostics never change an export's result.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brelmanto {

// Identifies the report layout in every report and progress line.
inline constexpr const char* kReportBuildIdentity = "D055-profile-20261110";

// The temporary folder joined with `name`; empty when there is no usable temporary folder.
std::filesystem::path diagnostic_file_path(std::string_view name);

// Whole milliseconds since 1970-01-01 UTC; 0 for a clock before that date.
std::uint64_t unix_millis(std::chrono::system_clock::time_point now);

// Opens `path` for appending (creating it 0600, never following a link), writes each piece with
// its own write, flushes to disk and closes. Failures are ignored.
void append_diagnostic_file(const std::filesystem::path& path, std::initializer_list<std::string_view> pieces);

// Creates or replaces `path` (0600, never through a link) with `text`. A failed write removes the
// partial file, so a report is either whole or absent. Failures are ignored.
void replace_diagnostic_file(const std::filesystem::path& path, std::string_view text);

// Whether BRELMANTO_TEST_SOURCE is present, whatever its value.
bool diagnostic_test_source();

// A seconds value (or any other measured number) as it appears in a report: the number when
// finite, else null.
nlohmann::json report_seconds(double seconds);

// Report text of a JSON value: `indent` < 0 for one compact line, otherwise pretty-printed. Text
// that is not valid UTF-8 (file paths may hold any bytes) is written with replacement characters
// rather than losing the whole report.
std::string report_text(const nlohmann::json& value, int indent);

}  // namespace brelmanto
