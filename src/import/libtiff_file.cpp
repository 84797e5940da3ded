/*
 * Opens TIFFs through libtiff and delivers the decoded samples as doubles, one image row at a
 * time. LibTiffChunks::open opens the file, refuses unsupported layouts and stores the geometry
 * and sample type that read_chunk relies on. For each chunk, read_chunk checks that its data lies
 * inside the file, decodes it whole, converts each sample and passes the rows to the consumer.
 * libtiff writes its error texts into a LibTiffErrors object held by address, so that object must
 * stay in place while the handle is open.
 */
#include "import/libtiff_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "import/raster.h"
#include "import/source_files.h"
#include "platform/os_error.h"

namespace brelmanto {
namespace {

// Returning 1 tells libtiff that the message has been handled, so its global handler is not called
// as well. Texts longer than 1023 characters are cut, and a later error replaces an earlier one.
int keep_error(TIFF*, void* user, const char*, const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  static_cast<LibTiffErrors*>(user)->last = text;
  return 1;
}

int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Serves both as libtiff's limit for a single allocation and as the largest decoded chunk that
// open accepts.
constexpr std::size_t kMaxLibraryChunkBytes = 268435456;

}  // namespace

// The size is asked of the open descriptor on each call, because an earlier answer may no longer
// hold.
Status check_libtiff_chunk_in_file(TIFF* tif, std::uint32_t index) {
  struct stat info {};
  if (::fstat(TIFFFileno(tif), &info) != 0) return fail(os_error_text(errno));
  const std::uint64_t offset = TIFFGetStrileOffset(tif, index);
  const std::uint64_t count = TIFFGetStrileByteCount(tif, index);
  const std::uint64_t length = static_cast<std::uint64_t>(info.st_size);
  // Comparing with length - offset avoids a sum that could wrap. With length 1000 and offset 900,
  // a count of 100 passes and 101 fails. A chunk with no stored bytes fails too.
  if (count == 0 || offset > length || count > length - offset) return fail("TIFF 分块数据超出文件范围");
  return {};
}

// A half-precision value, exactly.
static double half_value(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  const double sign = (h & 0x8000) ? -1.0 : 1.0;
  // Subnormal values have no implicit leading bit: the mantissa counts steps of 2^-24, and 0 keeps
  // its sign.
  if (exponent == 0) return sign * std::ldexp(double(mantissa), -24);
  if (exponent == 31) return mantissa ? std::numeric_limits<double>::quiet_NaN() : sign * HUGE_VAL;
  // The implicit bit makes the mantissa 1024 to 2047. For 0x3C00 the exponent is 15 and the
  // mantissa 0, so the result is 1024 * 2^-10 = 1.
  return sign * std::ldexp(double(mantissa | 0x400), exponent - 25);
}

// Sample k of a decoded row (native byte order, as the library delivers it).
double libtiff_sample_value(const std::uint8_t* row, std::uint64_t k, std::uint16_t bits, std::uint16_t format) {
  if (bits < 8) {
    const std::uint64_t bit = k * bits;
    // Samples are packed from the high bits down. With 4 bits and the byte 0xA7, sample 0 shifts
    // by 4 and gives 10, and sample 1 shifts by 0 and gives 7. Widths of 1, 2 and 4 never cross a
    // byte boundary.
    const unsigned v = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
    // Shifting up and back down copies the sign bit through the int, so a signed 4-bit 15 becomes
    // -1.
    return format == 2 ? double(int(v << (32 - bits)) >> (32 - bits)) : double(v);
  }
  const std::uint8_t* p = row + k * (bits / 8);
  switch (bits) {
    case 8: return format == 2 ? double(std::int8_t(p[0])) : double(p[0]);
    case 16: {
      std::uint16_t v;
      // Copying the bytes works at any address, while a cast pointer would need an aligned one.
      std::memcpy(&v, p, 2);
      if (format == 3) return half_value(v);
      return format == 2 ? double(std::int16_t(v)) : double(v);
    }
    case 32: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      if (format == 3) return double(std::bit_cast<float>(v));
      return format == 2 ? double(std::int32_t(v)) : double(v);
    }
    // Reached for 64 bits, as open admits no other remaining width. Integers beyond 2^53 are
    // rounded to the nearest double.
    default: {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      if (format == 3) return std::bit_cast<double>(v);
      return format == 2 ? double(std::int64_t(v)) : double(v);
    }
  }
}

double invert_white_is_zero(double v, std::uint16_t bits, std::uint16_t format) {
  if (format == 3) return 1.0 - v;
  if (format == 2) return -v - 1.0;
  // 64 bits need their own case because shifting a 64-bit one by 64 is undefined. For 4 bits the
  // largest value is 15, so 3 becomes 12.
  const double largest = bits >= 64 ? 18446744073709551615.0 : double((std::uint64_t{1} << bits) - 1);
  return largest - v;
}

Result<LibTiffHandle> open_libtiff(const std::filesystem::path& path, std::size_t max_single_alloc,
                                   LibTiffErrors& errors) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  // The limit and the handlers have to be set before the open call, since libtiff already
  // allocates and reports errors while it reads the directory.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(max_single_alloc));
  TIFFOpenOptionsSetErrorHandlerExtR(options, keep_error, &errors);
  TIFFOpenOptionsSetWarningHandlerExtR(options, ignore_warning, nullptr);
  auto opened = open_source_file(path);
  if (!opened) {
    TIFFOpenOptionsFree(options);
    return fail(opened.error());
  }
  // The library closes the descriptor with the handle; a failed open leaves it to us.
  TIFF* tif = TIFFFdOpenExt(opened->fd.get(), path.c_str(), "r", options);
  // libtiff needs the options only during the open call, so they are freed here whether it
  // succeeded or not.
  TIFFOpenOptionsFree(options);
  // Letting go only after success means the descriptor has exactly one owner on either path.
  if (tif) opened->fd.release();
  if (!tif) return fail(errors.last.empty() ? "TIFF 无法打开" : errors.last);
  return LibTiffHandle(tif);
}

Result<std::unique_ptr<LibTiffChunks>> LibTiffChunks::open(const std::filesystem::path& path,
                                                           TiffStreamLayout& layout) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<LibTiffChunks> chunks(new LibTiffChunks());
  // Created before the file is opened, because the handler may write to it during the open call.
  // Its heap address stays the same afterwards.
  chunks->errors_ = std::make_unique<LibTiffErrors>();
  auto opened = open_libtiff(path, kMaxLibraryChunkBytes, *chunks->errors_);
  if (!opened) return fail(opened.error());
  chunks->handle_ = std::move(*opened);
  TIFF* tif = chunks->handle_.get();

  // Sizes start at 0 so that a missing dimension tag ends in the size check below.
  std::uint32_t width = 0, height = 0;
  std::uint16_t spp = 1, photometric = 1, compression = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &chunks->bits_);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &chunks->format_);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  // A file without the photometric tag is read as black-is-zero.
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = 1;
  const std::uint16_t bits = chunks->bits_;
  const std::uint16_t format = chunks->format_;
  const bool is_int = format == 1 || format == 2;
  const bool supported = (is_int && (bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 32 ||
                                     bits == 64)) ||
                         (format == 3 && (bits == 16 || bits == 32 || bits == 64));
  // White-is-zero is read inverted, as the stream reader does; the stream reader refuses it for
  // signed samples, and so does this.
  const bool grey = photometric == 1 || (photometric == 0 && format != 2);
  if (!supported || spp != 1 || !grey) return fail("unsupported scanline TIFF layout");
  chunks->white_is_zero_ = photometric == 0;

  chunks->tiled_ = TIFFIsTiled(tif) != 0;
  std::uint32_t cw = width, ch = height;
  if (chunks->tiled_) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &cw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &ch);
  } else {
    std::uint32_t rows = height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    // Strips span the full image width. The default for rows per strip is the largest 32-bit
    // number, so limiting it to the height turns such a file into one strip.
    ch = std::min(rows, height);
  }
  if (width == 0 || height == 0 || cw == 0 || ch == 0) return fail("TIFF 分块尺寸无效");
  if (Status s = check_tiff_chunk_size(cw, ch, 1, static_cast<std::uint8_t>(bits)); !s) return fail(s.error());
  const tmsize_t size = chunks->tiled_ ? TIFFTileSize(tif) : TIFFStripSize(tif);
  // libtiff reports 0 when it cannot work out a size, and the sign is tested before the value is
  // cast to unsigned.
  if (size <= 0 || std::uint64_t(size) > kMaxLibraryChunkBytes) return fail("TIFF 分块尺寸无效");

  chunks->width_ = width;
  chunks->height_ = height;
  chunks->chunk_width_ = cw;
  chunks->chunk_height_ = ch;
  layout = TiffStreamLayout{};
  layout.width = width;
  layout.height = height;
  layout.chunk_width = cw;
  layout.chunk_height = ch;
  layout.tiled = chunks->tiled_;
  layout.samples_per_chunk_pixel = 1;
  // Below 8 bits the division gives 0, so 1 is reported. Decoded rows are still packed, and
  // read_chunk computes their stride from bits_ instead.
  layout.bytes_per_sample = std::max<std::uint64_t>(1, bits / 8);
  layout.sample_format = format;
  layout.compression = compression;
  layout.little_endian = !TIFFIsBigEndian(tif);
  // read_chunk narrows the index to the 32 bits that libtiff takes, so larger counts are refused
  // here.
  if (layout.chunk_count() >= (std::uint64_t{1} << 32)) return fail("TIFF 分块数量超出可寻址范围");
  return chunks;
}

Status LibTiffChunks::read_chunk(std::uint64_t index, const TiffRowConsumer& consumer) {
  // Rounds up in 64 bits so that the addition cannot wrap: a width of 1000 with 256-pixel tiles
  // gives 1255 / 256 = 4 across.
  const std::uint64_t across = (std::uint64_t{width_} + chunk_width_ - 1) / chunk_width_;
  const std::uint64_t down = (std::uint64_t{height_} + chunk_height_ - 1) / chunk_height_;
  if (index >= across * down) return fail("TIFF 分块索引超出范围");
  TIFF* tif = handle_.get();
  const tmsize_t size = tiled_ ? TIFFTileSize(tif) : TIFFStripSize(tif);
  if (size <= 0) return fail("TIFF 分块尺寸无效");
  const std::string failed = "TIFF 分块 " + std::to_string(index) + " 解码失败: ";
  if (Status s = check_libtiff_chunk_in_file(tif, static_cast<std::uint32_t>(index)); !s) return fail(failed + s.error());
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size));
  // Cleared so that a failure without a text of its own does not repeat the message of an earlier
  // one.
  errors_->last.clear();
  const tmsize_t got = tiled_ ? TIFFReadEncodedTile(tif, static_cast<std::uint32_t>(index), buffer.data(), size)
                              : TIFFReadEncodedStrip(tif, static_cast<std::uint32_t>(index), buffer.data(), size);
  if (got < 0) return fail(failed + (errors_->last.empty() ? std::string("decoding failed") : errors_->last));

  const std::uint32_t cx = static_cast<std::uint32_t>(index % across);
  const std::uint32_t cy = static_cast<std::uint32_t>(index / across);
  const std::uint32_t x0 = cx * chunk_width_;
  const std::uint32_t y0 = cy * chunk_height_;
  // Chunks at the right and bottom edges are cut to the image. With width 1000 and 256-pixel
  // tiles, index 7 is column 3 of row 1, so x0 is 768 and 232 columns remain.
  const std::uint32_t columns = std::min(chunk_width_, width_ - x0);
  const std::uint32_t rows = std::min(chunk_height_, height_ - y0);
  // Uses the full chunk width because edge tiles are decoded with their padding. Rows are rounded
  // up to whole bytes: 10 one-bit pixels take 2.
  const std::uint64_t row_stride = (std::uint64_t{chunk_width_} * bits_ + 7) / 8;
  // Only the rows inside the image have to be there, so a last strip that decodes to fewer bytes
  // is accepted.
  if (std::uint64_t{rows} * row_stride > std::uint64_t(got)) return fail(failed + "chunk data is short");
  // One array serves every row, so what the consumer is given is overwritten by the next row.
  std::vector<double> values(columns);
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint8_t* row = buffer.data() + std::size_t(r) * row_stride;
    for (std::uint32_t c = 0; c < columns; ++c) {
      const double v = libtiff_sample_value(row, c, bits_, format_);
      values[c] = white_is_zero_ ? invert_white_is_zero(v, bits_, format_) : v;
    }
    // A failing consumer stops the chunk at once, and its error is returned without the decoding
    // prefix.
    if (Status s = consumer(x0, y0 + r, values); !s) return s;
  }
  return {};
}

}  // namespace brelmanto
