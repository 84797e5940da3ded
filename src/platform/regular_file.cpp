/*
 * Opens and checks a path through one descriptor, so the type test and the returned status
 * describe the very file that was opened.
 */
#include "platform/regular_file.h"

#include <fcntl.h>

#include <cerrno>

namespace brelmanto {

FileStamp file_stamp_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

int open_regular_file(const std::filesystem::path& path, UniqueFd& out, struct stat* info) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return errno;
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  // Reached only after every check, so a failed call leaves `info` and `out` untouched.
  if (info) *info = st;
  out = std::move(fd);
  return 0;
}

}  // namespace brelmanto
