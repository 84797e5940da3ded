#pragma once
// Replacing a file so that readers see either the old content or the complete new one: the new
// content goes into a temporary file created exclusively beside the target, is flushed to the disk
// and renamed over the target; the folder is flushed after the rename. A guard removes the
// temporary file on every way out that did not rename it.
//
// The low-level steps report 0 or an errno value, so callers can tell an existing name apart from
// other failures and word their own messages; `replace_file_contents` does the whole sequence.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brelmanto {

// An open file descriptor, closed (errors ignored) when it goes out of scope unless closed first.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor and reports close(2)'s error (0 on success).
  int close();
  // Gives the descriptor up to the caller, who closes it from now on.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Owns the path of a temporary file and removes it when it goes out of scope, ignoring errors.
// After a successful rename the path names nothing and the removal finds nothing.
class TempFileGuard {
 public:
  TempFileGuard() = default;
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempFileGuard(TempFileGuard&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFileGuard& operator=(TempFileGuard&& other) noexcept;
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard();

  const std::filesystem::path& path() const { return path_; }

 private:
  void remove_now();
  std::filesystem::path path_;
};

// A temporary file open for writing, with the guard that removes it.
struct TempFile {
  UniqueFd fd;
  TempFileGuard guard;
  const std::filesystem::path& path() const { return guard.path(); }
};

// The folder a target is written into: its parent, or "." when it has none.
std::filesystem::path target_directory(const std::filesystem::path& target);

// The temporary name for `target`: "." + file name + "." + process id + "." + sequence + ".part".
std::string temp_file_name(const std::filesystem::path& target, std::uint64_t sequence);

// Creates `path` for writing only when no such name exists (O_CREAT | O_EXCL), mode 0666 before
// the umask. Returns 0 or errno.
int create_exclusive(const std::filesystem::path& path, UniqueFd& out);

// Creates a temporary file beside `target` named by `temp_file_name`, taking the next value of
// `counter` for every attempt. An existing name is skipped; after `attempts` existing names in a
// row the result is EEXIST. Any other creation error ends the loop with that errno. The target
// must have a file name (checked by the caller).
int create_temp_beside(const std::filesystem::path& target, std::atomic<std::uint64_t>& counter, int attempts,
                       TempFile& out);

// Removes what a killed process left of its temporaries for `target`: the regular files of this
// user beside it named by `temp_file_name` for `target` whose process id names no running process.
// Temporaries of other targets, of running processes (this one included) and anything else stay.
// Errors are ignored.
void remove_stale_temporaries(const std::filesystem::path& target);

// Writes all bytes, retrying short writes and EINTR. Returns 0 or errno.
int write_all(int fd, const void* data, std::size_t size);
// Writes all bytes at `offset` without moving the file position. Returns 0 or errno.
int pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset);
// fsync(2). Returns 0 or errno.
int sync_file(int fd);
// Flushes a folder's entries to the disk. Returns 0 or errno; a file system that cannot sync
// folders (EINVAL) counts as success.
int sync_directory(const std::filesystem::path& dir);
// rename(2) of `from` over `to` (same folder), replacing an existing file, then a flush of the
// folder. Returns rename's errno; once the rename has succeeded the name change is done, so a
// failed folder flush is not reported.
int rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `contents` to `target` atomically (exclusive temporary beside it, write, fsync, close,
// rename, folder fsync). On failure the target keeps its previous content and no temporary file
// is left; the message is the operating system's error text.
Status replace_file_contents(const std::filesystem::path& target, std::string_view contents);

// The same sequence through a temporary name the caller chose (it must lie in the target's folder).
// The temporary is created exclusively: an existing file of that name fails the call (EEXIST's
// text) and is left alone; a temporary this call created is removed on every failure.
Status replace_file_contents_via(const std::filesystem::path& target, const std::filesystem::path& temp,
                                 std::string_view contents);

}  // namespace brelmanto
