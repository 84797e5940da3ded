/*
 * Creates, appends to and removes diagnostic files through raw descriptors. Both writers take a
 * new file from create_diagnostic_file; the append path also records its identity in the caller's
 * DiagnosticLogFile and checks it through reopen_log_file before adding later lines. The caller
 * must keep that record between calls and must not use it from two threads at once, since nothing
 * here locks.
 */
#include "diagnostics/diagnostic_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/atomic_file.h"

namespace brelmanto {

std::filesystem::path diagnostic_file_path(std::string_view name) {
  std::error_code ec;
  // The error_code form reports a missing folder through `ec`, where the other form would throw.
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec || dir.empty()) return {};
  return dir / std::string(name);
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // A negative count cast to an unsigned type would become a huge stamp.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace {

// The i-th name for a diagnostic file: the name itself, then "<stem>-<i><extension>".
std::filesystem::path diagnostic_name(const std::filesystem::path& path, int i) {
  if (i == 0) return path;
  std::filesystem::path name = path;
  // "run.log" with i = 2 becomes "run-2.log" in the same folder.
  name.replace_filename(path.stem().string() + "-" + std::to_string(i) + path.extension().string());
  return name;
}

// Creates the first free name of `path` exclusively for writing; -1 when that fails, with `taken`
// set when every name exists.
int create_diagnostic_file(const std::filesystem::path& path, std::filesystem::path& created, bool& taken) {
  taken = false;
  for (int i = 0; i < kDiagnosticNameAttempts; ++i) {
    const std::filesystem::path candidate = diagnostic_name(path, i);
    int fd;
    // An open interrupted by a signal is repeated for the same name instead of counting as a
    // failure.
    do {
      fd = ::open(candidate.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      created = candidate;
      return fd;
    }
    // Only a taken name leads to the next one. Any other error ends the search with `taken` still
    // false, so a log may try again at its next line.
    if (errno != EEXIST) return -1;
  }
  taken = true;
  std::fprintf(stderr, "Brelmanto: diagnostic file skipped, %s and %d further names are taken\n", path.c_str(),
               kDiagnosticNameAttempts - 1);
  return -1;
}

// Opens the log's own file for appending when it is still the file created; -1 otherwise.
int reopen_log_file(const DiagnosticLogFile& file) {
  const int fd = ::open(file.path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  // Looks at the opened descriptor rather than the name, so the file tested is the file written
  // to. Device and inode together identify it.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != file.device || info.st_ino != file.inode) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void append_diagnostic_file(const std::filesystem::path& path, DiagnosticLogFile& file,
                            std::initializer_list<std::string_view> pieces) {
  if (path.empty() || file.skipped) return;
  int fd = file.path.empty() ? -1 : reopen_log_file(file);
  if (fd < 0) {
    // First line, or the file created before is gone or replaced: start a new one.
    std::filesystem::path created;
    bool taken = false;
    fd = create_diagnostic_file(path, created, taken);
    if (fd < 0) {
      // Set only when all names were taken, which silences the log for good; after other failures
      // the next call starts over.
      file.skipped = taken;
      return;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      ::close(fd);
      return;
    }
    file = DiagnosticLogFile{created, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  }
  for (std::string_view piece : pieces) (void)write_all(fd, piece.data(), piece.size());
  (void)::fsync(fd);
  ::close(fd);
}

std::filesystem::path write_new_diagnostic_file(const std::filesystem::path& path, std::string_view text) {
  if (path.empty()) return {};
  std::filesystem::path created;
  bool taken = false;
  const int fd = create_diagnostic_file(path, created, taken);
  if (fd < 0) return {};
  const bool written = write_all(fd, text.data(), text.size()) == 0;
  // Closes even after a failed write, and counts an error from close as a failure, since some file
  // systems report a lost write only there.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(created.c_str());
    return {};
  }
  return created;
}

bool diagnostic_test_source() { return std::getenv("BRELMANTO_TEST_SOURCE") != nullptr; }

nlohmann::json report_seconds(double seconds) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(seconds)) return nullptr;
  return seconds;
}

std::string report_text(const nlohmann::json& value, int indent) {
  // The default error handler would throw on invalid UTF-8. The false keeps non-ASCII text as it
  // is instead of escaping it.
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brelmanto
