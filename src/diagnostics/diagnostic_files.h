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

// Diagnostic files are only ever written into files this process created: each is created
// exclusively (never through a link, 0600) under its name or, when that name is taken, under the
// first free one of "<stem>-1<extension>" to "<stem>-15<extension>". When every name is taken the
// file is skipped and a line on the standard error says so.
inline constexpr int kDiagnosticNameAttempts = 16;

// The file an append-only log created for itself: where it is and what it is.
struct DiagnosticLogFile {
  std::filesystem::path path;  // empty until the first line is written
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool skipped = false;  // every name was taken: the log writes nothing more
};

// Appends the pieces, each with its own write, to the log named `path`, flushes to disk and closes.
// The first line creates the file and records it in `file`; later lines go into that file as long
// as it is still the one created, else into a new one. Failures are ignored.
void append_diagnostic_file(const std::filesystem::path& path, DiagnosticLogFile& file,
                            std::initializer_list<std::string_view> pieces);

// Writes a whole report into a new file named `path` (or the next free name). A failed write
// removes the partial file, so a report is either whole or absent. Returns the path written, empty
// on failure.
std::filesystem::path write_new_diagnostic_file(const std::filesystem::path& path, std::string_view text);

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
