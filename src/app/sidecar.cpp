/*
 * Loads and saves the settings snapshot that sits beside an elevation file. Both directions first
 * match the requested path against the current source to get the snapshot's name, and both put the
 * document through the same check, so what a save accepts also fits the format and size a load
 * demands. A save completes its checks and the text in memory before it writes, then goes through
 * a temporary file. The mutex in SidecarIo is not taken here; callers must hold it.
 */
#include "app/sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>

#include "core/json_util.h"
#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "platform/regular_file.h"

namespace brelmanto::sidecar {

namespace {

using nlohmann::json;

// Numbers the temporary files of all saves of this process.
std::atomic<std::uint64_t> g_save_sequence{0};

// The JSON library keeps signed and unsigned integers as separate kinds, so both are range-checked
// before narrowing: 4294967295 is accepted, 4294967296 and -1 are not. Floats and other kinds
// match neither branch.
std::optional<std::uint32_t> read_version(const json& value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= kMax) return static_cast<std::uint32_t>(v);
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0 && static_cast<std::uint64_t>(v) <= kMax) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

// canonical needs the file to exist, so a source that was deleted or moved fails here with the
// system's text.
Result<std::filesystem::path> resolve(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return resolved;
}

// Reads at most `limit` bytes from a regular file.
Result<std::string> read_bounded(int fd, std::size_t limit, std::size_t size_hint) {
  std::string bytes;
  bytes.resize(std::min(size_hint, limit));
  std::size_t got = 0;
  for (;;) {
    // A full buffer either has reached the limit or grows to double its size, at least 4096 bytes
    // and never past the limit. From a hint of 0 it goes 4096, 8192, 16384 and so on. The size
    // hint therefore only saves reallocations; a file that grew since it was measured is still
    // read.
    if (got == bytes.size()) {
      if (got == limit) break;
      bytes.resize(std::min(limit, std::max<std::size_t>(got * 2, 4096)));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      // A signal interrupted the call before any byte arrived, so the same read is repeated.
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the zero bytes that resize put behind the data.
  bytes.resize(got);
  return bytes;
}

}  // namespace

std::optional<Document> read_document(const json& value) {
  const json* schema = nullptr;
  const json* version = nullptr;
  const json* settings = nullptr;
  if (value.is_object()) {
    // Returns pointers into the value, without copying. A key that holds JSON null still gives a
    // pointer, so it counts as present.
    const auto find = [&](const char* key) -> const json* {
      const auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    schema = find("schema");
    version = find("version");
    settings = find("settings");
    if (!schema || !version || !settings) return std::nullopt;
  } else if (value.is_array()) {
    if (value.size() != 3) return std::nullopt;
    schema = &value[0];
    version = &value[1];
    settings = &value[2];
  } else {
    return std::nullopt;
  }
  if (!schema->is_string()) return std::nullopt;
  const std::optional<std::uint32_t> v = read_version(*version);
  if (!v) return std::nullopt;
  // The document owns copies, so it stays valid after the parsed value is gone.
  return Document{schema->get<std::string>(), *v, *settings};
}

Status check_snapshot_document(const json& value) {
  const std::optional<Document> doc = read_document(value);
  if (!doc) return fail(std::string(kSnapshotFormatText));
  if (doc->schema != kSnapshotSchema || doc->version != kSnapshotVersion || !doc->settings.is_object()) {
    return fail(std::string(kSnapshotVersionText));
  }
  return {};
}

Result<std::filesystem::path> sidecar_path(const std::optional<std::filesystem::path>& current,
                                           const std::filesystem::path& requested) {
  // The built-in terrain has no file and so no place for a snapshot.
  if (!current) return fail(std::string(kNoSourceText));
  Result<std::filesystem::path> wanted = resolve(requested);
  if (!wanted) return fail(wanted.error());
  Result<std::filesystem::path> shown = resolve(*current);
  if (!shown) return fail(shown.error());
  // Resolved forms are compared, so a link or a "../" spelling of the same file matches, while a
  // request that arrives after another import is refused and cannot touch the new source's
  // snapshot.
  if (*wanted != *shown) return fail(std::string(kSourceSwitchedText));
  // The status's own spelling, so the snapshot sits beside the name the user imported.
  return std::filesystem::path(current->native() + std::string(kSnapshotSuffix));
}

// Only the end of the name grows, as in "dem.tif.bm.tmp-4211-0", so the temporary file lies in the
// snapshot's own folder. The process id keeps two running programs apart, the sequence two saves
// of one.
std::filesystem::path snapshot_temp_path(const std::filesystem::path& snapshot, std::uint64_t sequence) {
  return std::filesystem::path(snapshot.native() + ".tmp-" + std::to_string(::getpid()) + "-" +
                               std::to_string(sequence));
}

Result<std::string> serialize_snapshot(const json& document) {
  std::string text;
  try {
    // dump throws when a string is not valid UTF-8, and that becomes a failed result here.
    text = document.dump(2);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  // The limit applies to the indented text, the same bytes a later load measures.
  if (text.size() > kMaxSnapshotBytes) return fail(std::string(kSnapshotTooLargeText));
  return text;
}

Result<json> load_source_settings(const std::optional<std::filesystem::path>& current,
                                  const std::filesystem::path& requested) {
  Result<std::filesystem::path> snapshot = sidecar_path(current, requested);
  if (!snapshot) return fail(snapshot.error());

  // Non-blocking, so that a FIFO in the snapshot's place is refused instead of waiting for a writer.
  UniqueFd fd;
  struct stat st {};
  const int opened = open_regular_file(*snapshot, fd, &st);
  // Having no snapshot yet is normal and answers null; other open errors are reported.
  if (opened == ENOENT) return json(nullptr);
  if (opened == kNotRegularFile) return fail(std::string(kSnapshotNotFileText));
  if (opened != 0) return fail(os_error_text(opened));

  // One byte past the limit tells a file of exactly the limit from a larger one.
  const std::size_t hint = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 0;
  // For a file of 300 bytes the hint is 301: the first read can take all 300, and the spare byte
  // lets the next one find the end without growing the buffer.
  Result<std::string> bytes = read_bounded(fd.get(), kMaxSnapshotBytes + 1, hint);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > kMaxSnapshotBytes) return fail(std::string(kSnapshotTooLargeText));

  Result<json> value = parse_json(*bytes);
  if (!value) return fail(std::string(kSnapshotFormatText));
  if (Status s = check_snapshot_document(*value); !s) return fail(s.error());
  return std::move(value).value();
}

Status save_source_settings(const std::optional<std::filesystem::path>& current,
                            const std::filesystem::path& requested, const json& document) {
  Result<std::filesystem::path> snapshot = sidecar_path(current, requested);
  if (!snapshot) return fail(snapshot.error());
  if (Status s = check_snapshot_document(document); !s) return s;
  Result<std::string> text = serialize_snapshot(document);
  if (!text) return fail(text.error());

  // Only a regular file (or nothing) is replaced; a folder or special file there is left alone.
  struct stat st {};
  // stat follows links, so a link to a regular file passes. When stat fails, as it does when
  // nothing is there, the save goes on and the write reports any real trouble.
  if (::stat(snapshot->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return fail(std::string(kSnapshotNotFileText));
  }
  // fetch_add returns the old value, so the first save uses 0, and saves running at once still get
  // different numbers.
  const std::filesystem::path temp = snapshot_temp_path(*snapshot, g_save_sequence.fetch_add(1));
  return replace_file_contents_via(*snapshot, temp, *text);
}

}  // namespace brelmanto::sidecar
