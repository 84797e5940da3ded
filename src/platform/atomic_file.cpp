/*
 * Replaces whole files through an exclusively created temporary that is written, flushed, closed
 * and then renamed onto the target. The two replace functions differ in how the temporary gets its
 * name and share finish_replace for the rest; the TempFile on their stack closes the descriptor
 * and unlinks the temporary on a failure. The low-level steps hand errno values up, and the
 * replace path turns them into message text. A separate sweep finds temporaries of ended processes
 * by parsing the names that temp_file_name builds, so builder and parser must change together.
 */
#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>

#include "platform/os_error.h"

namespace brelmanto {

namespace {

// Shared by every replace_file_contents call in the process, so concurrent calls for one target
// draw different sequence numbers and thus different temporary names.
std::atomic<std::uint64_t> g_replace_counter{0};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() { close(); }

int UniqueFd::close() {
  // Makes a repeated close harmless: after finish_replace has closed the descriptor explicitly,
  // the destructor ends here.
  if (fd_ < 0) return 0;
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone either way.
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

TempFileGuard& TempFileGuard::operator=(TempFileGuard&& other) noexcept {
  if (this != &other) {
    remove_now();
    path_ = std::move(other.path_);
    // A moved-from path has an unspecified value, so it is cleared; otherwise `other` could unlink
    // the file this guard now owns.
    other.path_.clear();
  }
  return *this;
}

TempFileGuard::~TempFileGuard() { remove_now(); }

void TempFileGuard::remove_now() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

std::filesystem::path target_directory(const std::filesystem::path& target) {
  std::filesystem::path parent = target.parent_path();
  if (parent.empty()) return std::filesystem::path(".");
  return parent;
}

std::string temp_file_name(const std::filesystem::path& target, std::uint64_t sequence) {
  return "." + target.filename().string() + "." + std::to_string(static_cast<std::uint32_t>(::getpid())) + "." +
         std::to_string(sequence) + ".part";
}

int create_exclusive(const std::filesystem::path& path, UniqueFd& out) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      out = UniqueFd(fd);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int create_temp_beside(const std::filesystem::path& target, std::atomic<std::uint64_t>& counter, int attempts,
                       TempFile& out) {
  const std::filesystem::path dir = target_directory(target);
  for (int i = 0; i < attempts; ++i) {
    const std::uint64_t sequence = counter.fetch_add(1);
    std::filesystem::path candidate = dir / temp_file_name(target, sequence);
    UniqueFd fd;
    const int err = create_exclusive(candidate, fd);
    if (err == 0) {
      out.fd = std::move(fd);
      out.guard = TempFileGuard(std::move(candidate));
      return 0;
    }
    if (err != EEXIST) return err;
  }
  return EEXIST;
}

namespace {

// The decimal number at the start of `text` up to `end` (at most 19 digits), and where it ends.
std::optional<std::uint64_t> leading_number(std::string_view text, std::size_t& end) {
  std::size_t i = 0;
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 unsigned bits, so the sum
  // cannot overflow. A twentieth digit stays in the text and makes the caller's check of what
  // follows fail.
  std::uint64_t value = 0;
  while (i < text.size() && i < 19 && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
  if (i == 0) return std::nullopt;
  end = i;
  return value;
}

// The process id in a temporary's name for the file `file_name`: "." + file name + "." + pid + "." +
// sequence + ".part"; none for any other name.
std::optional<std::uint64_t> temporary_process_id(std::string_view name, std::string_view file_name) {
  // For the file name "a.txt", the entry ".a.txt.120.7.part" passes the prefix test, yields 120 as
  // the process id and 7 as the sequence, and leaves exactly ".part".
  const std::string prefix = "." + std::string(file_name) + ".";
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  std::size_t end = 0;
  const std::optional<std::uint64_t> pid = leading_number(rest, end);
  if (!pid || end >= rest.size() || rest[end] != '.') return std::nullopt;
  rest.remove_prefix(end + 1);
  if (!leading_number(rest, end) || rest.substr(end) != ".part") return std::nullopt;
  return pid;
}

bool process_has_ended(std::uint64_t pid) {
  // Pid 0 would make kill address the caller's own process group, and a value beyond pid_t's range
  // would change in the cast, so both count as not ended and their files stay.
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 delivers nothing and just tests for existence. Only ESRCH means the process is gone;
  // EPERM, for example, means it exists but belongs to someone else.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& target) {
  const std::string file_name = target.filename().string();
  if (file_name.empty()) return;
  DIR* dir = ::opendir(target_directory(target).c_str());
  if (dir == nullptr) return;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::optional<std::uint64_t> pid = temporary_process_id(entry->d_name, file_name);
    if (!pid || !process_has_ended(*pid)) continue;
    struct stat info{};
    // Looks at the entry itself and not at what a symbolic link points to, so a link fails the
    // regular-file test below and stays.
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    (void)::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

int write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress with bytes still left would repeat forever, so it is reported as an I/O error.
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

int sync_file(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  UniqueFd guard(fd);
  const int err = sync_file(fd);
  return err == EINVAL ? 0 : err;
}

int rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  (void)sync_directory(target_directory(to));
  return 0;
}

namespace {

// Write, flush, close and rename an open temporary over the target.
Status finish_replace(TempFile& temp, const std::filesystem::path& target, std::string_view contents) {
  if (const int err = write_all(temp.fd.get(), contents.data(), contents.size()); err != 0) {
    return fail(os_error_text(err));
  }
  // The flush must come before the rename, or a crash could leave the target name pointing at
  // content that never reached the disk.
  if (const int err = sync_file(temp.fd.get()); err != 0) return fail(os_error_text(err));
  // close can still report a write error, so its result is checked while the target has its old
  // content.
  if (const int err = temp.fd.close(); err != 0) return fail(os_error_text(err));
  if (const int err = rename_replace(temp.path(), target); err != 0) return fail(os_error_text(err));
  return {};
}

}  // namespace

Status replace_file_contents(const std::filesystem::path& target, std::string_view contents) {
  if (target.filename().empty()) return fail(os_error_text(EISDIR));
  TempFile temp;
  if (const int err = create_temp_beside(target, g_replace_counter, 32, temp); err != 0) {
    return fail(os_error_text(err));
  }
  return finish_replace(temp, target, contents);
}

Status replace_file_contents_via(const std::filesystem::path& target, const std::filesystem::path& temp_path,
                                 std::string_view contents) {
  if (target.filename().empty()) return fail(os_error_text(EISDIR));
  TempFile temp;
  UniqueFd fd;
  if (const int err = create_exclusive(temp_path, fd); err != 0) return fail(os_error_text(err));
  temp.fd = std::move(fd);
  // The guard is armed only once creation has succeeded, so a file that already had this name is
  // not unlinked when the call fails.
  temp.guard = TempFileGuard(temp_path);
  return finish_replace(temp, target, contents);
}

}  // namespace brelmanto
