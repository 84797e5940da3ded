/*
 * Gives the image writers their temporary files and a buffered, append-style writer that can also
 * patch earlier bytes. allocate_temp_file clears stale temporaries, creates a new one with the
 * counter of the given kind, and turns errors into that kind's message. In BufferedFileWriter,
 * position_ equals flushed_ plus the buffer size as long as no error has occurred, and patch
 * relies on this to tell file bytes from buffered ones. The first error is kept in error_ and
 * blocks further output. The owner must call flush at the end, as no destructor does it.
 */
#include "export/export_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace brelmanto {

namespace {

std::atomic<std::uint64_t> g_png_counter{0};
std::atomic<std::uint64_t> g_tiff_counter{0};
std::atomic<std::uint64_t> g_sidecar_counter{0};

}  // namespace

std::atomic<std::uint64_t>& export_temp_counter(ExportFileKind kind) {
  switch (kind) {
    case ExportFileKind::png:
      return g_png_counter;
    case ExportFileKind::tiff:
      return g_tiff_counter;
    case ExportFileKind::sidecar:
      break;
  }
  return g_sidecar_counter;
}

Result<TempFile> allocate_temp_file(const std::filesystem::path& target, ExportFileKind kind) {
  CHECK(!target.filename().empty());
  // A killed export of the same target leaves its temporary behind; the next export clears it.
  remove_stale_temporaries(target);
  TempFile file;
  const int err = create_temp_beside(target, export_temp_counter(kind), kTempFileAttempts, file);
  if (err == 0) return file;
  // EEXIST here means that every attempt met an existing name, so the message speaks of allocation
  // and leaves out the system's text.
  if (err == EEXIST) {
    switch (kind) {
      case ExportFileKind::png:
        return fail("无法分配 PNG 临时文件");
      case ExportFileKind::tiff:
        return fail("无法分配 TIFF 临时文件");
      case ExportFileKind::sidecar:
        return fail("无法分配地理辅助文件");
    }
  }
  const std::string text = os_error_text(err);
  switch (kind) {
    case ExportFileKind::png:
      return fail(text);
    case ExportFileKind::tiff:
      return fail("无法创建 TIFF 临时文件：" + text);
    case ExportFileKind::sidecar:
      break;
  }
  return fail("无法创建地理辅助文件：" + text);
}

std::string png_finish_error(const std::string& text) { return "完成 PNG 文件失败：" + text; }
std::string tiff_flush_error(const std::string& text) { return "刷新 TIFF 文件失败：" + text; }
std::string tiff_save_error(const std::string& text) { return "保存 TIFF 文件失败：" + text; }
std::string tiff_finish_error(const std::string& text) { return "完成 TIFF 文件失败：" + text; }
std::string tiff_strip_write_error(const std::string& text) { return "写入 TIFF 条带失败：" + text; }

int BufferedFileWriter::write(const void* data, std::size_t size) {
  if (error_ != 0) return error_;
  const auto* p = static_cast<const std::uint8_t*>(data);
  // Advances before any output, so after a failure position_ may count bytes that never reached
  // the file.
  position_ += size;
  if (buffer_.size() + size <= kCapacity) {
    buffer_.insert(buffer_.end(), p, p + size);
    return 0;
  }
  // The buffer goes out first to keep the bytes in order. With 8000 bytes held, a write of 500
  // would make 8500, so the 8000 are flushed and the 500 start a new buffer.
  if (const int err = flush(); err != 0) return err;
  if (size >= kCapacity) {
    // Large writes (strips, bands) go straight to the file.
    error_ = write_all(fd_, p, size);
    if (error_ == 0) flushed_ += size;
    return error_;
  }
  buffer_.insert(buffer_.end(), p, p + size);
  return 0;
}

int BufferedFileWriter::write_zeros(std::size_t count) {
  static constexpr std::uint8_t kZeros[64] = {};
  while (count > 0) {
    // A count of 150 goes out as 64, 64 and 22 bytes.
    const std::size_t n = count < sizeof kZeros ? count : sizeof kZeros;
    if (const int err = write(kZeros, n); err != 0) return err;
    count -= n;
  }
  return 0;
}

int BufferedFileWriter::patch(std::uint64_t offset, const void* data, std::size_t size) {
  if (error_ != 0) return error_;
  // Only bytes already written can be patched; the range may not reach past the current end.
  CHECK_LE(offset + size, position_);
  const auto* p = static_cast<const std::uint8_t*>(data);
  // The part that still sits in the buffer is changed there, the rest in the file.
  while (size > 0 && offset < flushed_) {
    // With flushed_ at 8192, a 4-byte patch at offset 8190 puts 2 bytes in the file here. The
    // other 2 go to the start of the buffer below.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, flushed_ - offset));
    // Writes at an explicit offset, because later flushes continue from the descriptor's own
    // position and that must stay at the end.
    if ((error_ = pwrite_all(fd_, p, n, offset)) != 0) return error_;
    p += n;
    offset += n;
    size -= n;
  }
  if (size > 0) std::memcpy(buffer_.data() + (offset - flushed_), p, size);
  return 0;
}

int BufferedFileWriter::flush() {
  if (error_ != 0) return error_;
  if (buffer_.empty()) return 0;
  error_ = write_all(fd_, buffer_.data(), buffer_.size());
  // On failure the buffer and flushed_ stay as they were. Part of the data may already be in the
  // file, and the kept error stops a second flush from writing it twice.
  if (error_ == 0) {
    flushed_ += buffer_.size();
    buffer_.clear();
  }
  return error_;
}

}  // namespace brelmanto
