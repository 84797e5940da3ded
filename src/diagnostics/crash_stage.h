#pragma once
// The crash-stage log: while BRELMANTO_DIAGNOSTIC_MODE is set, risky GL steps append one line
// ("<ms since 1970> <stage>\n", flushed to disk) to Brelmanto-crash-stage-<pid>.log in the temporary
// folder, so that after a driver crash the last line tells how far the process got. The process
// writes only into the log it created (a taken name gives the next free one).
#include <chrono>
#include <filesystem>
#include <string_view>

namespace brelmanto {

void crash_stage(std::string_view stage);

// Parts of crash_stage, exposed for tests.
std::filesystem::path crash_stage_log_path();
long long crash_stage_millis(std::chrono::system_clock::time_point now);

}  // namespace brelmanto
