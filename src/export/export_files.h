#pragma once
// What the export's image writers share: the temporary files beside the target with their
// process-wide sequence counters, the 8192-byte write buffer and the block source the writers pull
// the image from.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/result.h"

namespace brelmanto {

// Renders one block of the written image: (x0, y0) its top-left pixel, (w, h) its size. The result
// holds w × h RGBA pixels, rows top first, 4 bytes per pixel at 8 bits and 8 at 16 bits (samples
// little-endian). In an export this is the region renderer bound to its context; it also feeds
// the export thumbnail.
using ExportRegionRenderer = std::function<Result<std::vector<std::uint8_t>>(
    std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h)>;

// Widest block the writers request from the region renderer.
inline constexpr std::uint32_t kExportBlockColumns = 1024;

// The three writers that create temporary files, each with its own sequence counter.
enum class ExportFileKind { png, tiff, sidecar };

// Creation attempts before the allocation gives up.
inline constexpr int kTempFileAttempts = 32;

// The process-wide sequence counter of a writer (starts at 0, one step per creation attempt).
std::atomic<std::uint64_t>& export_temp_counter(ExportFileKind kind);

// Creates the writer's temporary file ".{name}.{pid}.{seq}.part" beside `target` (which must have
// a file name; the caller checks it), with the writer's messages for a creation error and for 32
// existing names in a row. Temporaries of `target` left by processes that no longer run are
// removed first.
Result<TempFile> allocate_temp_file(const std::filesystem::path& target, ExportFileKind kind);

// Message makers of the image writers, each with the operating system's (or the encoder's) text.
std::string png_finish_error(const std::string& text);
std::string tiff_flush_error(const std::string& text);
std::string tiff_save_error(const std::string& text);
std::string tiff_finish_error(const std::string& text);
std::string tiff_strip_write_error(const std::string& text);

// Writes a file through an 8192-byte buffer and keeps track of the position. Every operation
// returns 0 or errno; after a failure the writer stays failed.
class BufferedFileWriter {
 public:
  static constexpr std::size_t kCapacity = 8192;

  explicit BufferedFileWriter(int fd) : fd_(fd) { buffer_.reserve(kCapacity); }

  int write(const void* data, std::size_t size);
  int write_zeros(std::size_t count);
  // Overwrites bytes already written (in the buffer or in the file) without moving the position.
  int patch(std::uint64_t offset, const void* data, std::size_t size);
  // Writes the buffered bytes out to the file.
  int flush();
  std::uint64_t position() const { return position_; }
  int error() const { return error_; }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t flushed_ = 0;   // bytes already handed to the file
  std::uint64_t position_ = 0;  // bytes written in total
  int error_ = 0;
};

}  // namespace brelmanto
