#pragma once
// Opening a file the user named for reading, without ever blocking on it: the open does not wait
// for a writer (a named pipe) or a device, and anything but a regular file is refused before a
// byte is read.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

#include "platform/atomic_file.h"

namespace brelmanto {

// What `open_regular_file` reports when the path names a pipe, device, socket or folder.
inline constexpr int kNotRegularFile = -1;

// The size and last-write time of a file, to tell later whether it was changed or replaced.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t last_write = 0;  // nanoseconds since the epoch
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp_of(const struct stat& info);

// Opens `path` read-only without blocking and checks that it is a regular file. Returns 0 with `out`
// holding the descriptor (and `info`, when given, the file's status), the errno of a failed open or
// status query, or kNotRegularFile.
int open_regular_file(const std::filesystem::path& path, UniqueFd& out, struct stat* info = nullptr);

}  // namespace brelmanto
