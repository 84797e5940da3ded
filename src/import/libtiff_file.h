#pragma once
// Opening a TIFF with the library decoder, for the layouts our own reader leaves to it. The library's
// error texts are kept so that a failure can be reported with its own words.
#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "import/tiff_stream.h"
#include "platform/result.h"

namespace brelmanto {

struct LibTiffErrors {
  std::string last;  // the library's most recent error text
};

struct LibTiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using LibTiffHandle = std::unique_ptr<TIFF, LibTiffCloser>;

// Opens `path` for reading with at most `max_single_alloc` bytes per library allocation. `errors`
// collects the library's texts for as long as the handle lives, so it must outlive it. A failure
// reads the library's last text, or "TIFF 无法打开" when it gave none.
Result<LibTiffHandle> open_libtiff(const std::filesystem::path& path, std::size_t max_single_alloc,
                                   LibTiffErrors& errors);

// Whether chunk `index` still lies inside the file the handle reads: the file can have been cut
// short since its directory was checked, and the library's own text for that case is no help.
// Fails with "TIFF 分块数据超出文件范围".
Status check_libtiff_chunk_in_file(TIFF* tif, std::uint32_t index);

// Sample k of a row the library decoded (native byte order): integers of 1 to 64 bits, floats of 16,
// 32 or 64 bits.
double libtiff_sample_value(const std::uint8_t* row, std::uint64_t k, std::uint16_t bits, std::uint16_t format);

// A white-is-zero sample as our own stream reader reads it: integers count down from the largest
// value of their width (bitwise, so a signed one becomes -v - 1), floats from 1.
double invert_white_is_zero(double v, std::uint16_t bits, std::uint16_t format);

// A single-band TIFF whose chunks (strips or tiles) the library decodes, for the compressions and
// sample layouts our own stream reader refuses. One chunk is decoded at a time into a buffer that
// lives only for that call. Belongs to one thread at a time.
class LibTiffChunks {
 public:
  // Opens `path`; `layout` receives the image and chunk sizes, sample format and compression (no
  // chunk offsets and no predictor: the library keeps and applies those). Fails for anything but
  // one unsigned, signed or floating-point sample per pixel in grey (white-is-zero only unsigned or
  // floating-point, read inverted like the stream reader does), and for
  // chunks above the whole-chunk decoder's 256 MiB.
  static Result<std::unique_ptr<LibTiffChunks>> open(const std::filesystem::path& path, TiffStreamLayout& layout);

  // Decodes chunk `index` (row-major over the chunk grid) and hands each of its rows inside the
  // image to `consumer`, as the stream reader does: (first column, image row, valid samples).
  Status read_chunk(std::uint64_t index, const TiffRowConsumer& consumer);

 private:
  LibTiffChunks() = default;

  std::unique_ptr<LibTiffErrors> errors_;  // outlives handle_ (declared first, dropped last)
  LibTiffHandle handle_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t chunk_width_ = 0;
  std::uint32_t chunk_height_ = 0;
  std::uint16_t bits_ = 0;
  std::uint16_t format_ = 1;
  bool white_is_zero_ = false;
  bool tiled_ = false;
};

}  // namespace brelmanto
