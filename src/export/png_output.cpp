/*
 * Turns rendered RGBA regions into a finished PNG file. For each band of rows, the writer asks the
 * renderer for blocks from left to right, joins them into full rows, brings 16-bit samples into
 * PNG byte order and hands the rows to the encoder. The encoder filters them in parallel, then
 * feeds one zlib stream whose output is cut into chunks for a buffered writer. It must be used in
 * the order begin, add_rows from the top of the image down, finish, because the stream and the
 * last unfiltered row carry over from call to call. The image reaches its target name by a rename
 * once the bytes are written, synced and closed.
 */
#include "export/png_output.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The row filters are hot loops over every byte of the image; let the compiler vectorise them.
#pragma GCC optimize("O3")

#include "platform/os_error.h"
#include "platform/worker_pool.h"

namespace brelmanto {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t kIdatBytes = 4096;

// Shifts instead of copying memory, so the result does not depend on the host's byte order: 45455
// (0xB18F) becomes 00 00 B1 8F. `p` needs room for four bytes.
void put_u32_be(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The Paeth predictor, written without branches.
inline std::uint8_t paeth(int a, int b, int c) {
  // With the estimate a + b - c, these are its distances to a, b and c. For a = 10, b = 20, c = 12
  // they are 8, 2 and 6, so b is returned. Ties go to a, then b, then c; a decoder repeats the
  // same choice, so the <= comparisons must stay as they are.
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  const int bc = pb <= pc ? b : c;
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : bc);
}

// Streams RGBA rows into a PNG: the header chunks, one zlib stream at level 1 cut into IDAT chunks of
// at most 4096 data bytes, and IEND. Each row gets the filter whose output has the smallest sum of
// absolute signed bytes.
class PngEncoder {
 public:
  PngEncoder(BufferedFileWriter& out, std::uint32_t width, std::uint32_t bytes_per_pixel)
      : out_(out), bpp_(bytes_per_pixel), row_bytes_(static_cast<std::size_t>(width) * bytes_per_pixel) {
    // PNG filtering treats the row above the first one as zeros.
    prev_.assign(row_bytes_, 0);
    // The buffer keeps this size for the encoder's life, because zs_.next_out points into it.
    idat_.resize(kIdatBytes);
  }
  // Frees the zlib state when encoding stops early on an error; after a complete finish() the flag
  // is already down.
  ~PngEncoder() {
    if (stream_open_) deflateEnd(&zs_);
  }
  // A copy would share zlib's internal state and release it a second time.
  PngEncoder(const PngEncoder&) = delete;
  PngEncoder& operator=(const PngEncoder&) = delete;

  // Has to succeed before the first add_rows: it writes the chunks that must precede the image
  // data and opens the zlib stream.
  Status begin(std::uint32_t width, std::uint32_t height, std::uint32_t bit_depth) {
    if (const int err = out_.write(kSignature, sizeof kSignature); err != 0) return fail(os_error_text(err));
    std::uint8_t ihdr[13];
    put_u32_be(ihdr, width);
    put_u32_be(ihdr + 4, height);
    ihdr[8] = static_cast<std::uint8_t>(bit_depth);
    ihdr[9] = 6;   // RGBA
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering
    ihdr[12] = 0;  // no interlace
    if (Status s = chunk("IHDR", ihdr, sizeof ihdr); !s) return s;
    const std::uint8_t intent = 1;  // relative colorimetric
    if (Status s = chunk("sRGB", &intent, 1); !s) return s;
    std::uint8_t gamma[4];
    // gAMA stores the gamma times 100000, so this is 1/2.2.
    put_u32_be(gamma, 45455);
    if (Status s = chunk("gAMA", gamma, sizeof gamma); !s) return s;

    // Null allocator fields make zlib use its own default allocation functions.
    std::memset(&zs_, 0, sizeof zs_);
    if (deflateInit(&zs_, 1) != Z_OK) return fail(zlib_error("deflateInit"));
    // Raised only after deflateInit succeeds, so the destructor does not end a stream that was
    // never set up.
    stream_open_ = true;
    zs_.next_out = idat_.data();
    zs_.avail_out = static_cast<uInt>(idat_.size());
    return {};
  }

  // `rows` rows of row_bytes each, samples already in PNG byte order. A row's filter depends only on
  // it and the row above, so the rows are filtered on all cores; the stream takes them in order.
  Status add_rows(const std::uint8_t* rows, std::size_t count) {
    // Besides saving work, this keeps count - 1 below from wrapping around.
    if (count == 0) return {};
    // One filter byte comes before the samples: 1000 pixels of 4 bytes make a line of 4001.
    const std::size_t line = row_bytes_ + 1;
    filtered_rows_.resize(count * line);
    // Each call of the lambda has its own candidate buffers and writes only the lines of its own
    // range, while prev_ and the input are just read, so the ranges need no locking.
    for_ranges(count, kFilterGrain, [&](std::size_t first, std::size_t end) {
      Candidates candidates;
      for (auto& c : candidates) c.resize(line);
      for (std::size_t r = first; r < end; ++r) {
        // Filters work on the unfiltered row above; for the first row of a call that is the last
        // row of the call before.
        const std::uint8_t* above = r == 0 ? prev_.data() : rows + (r - 1) * row_bytes_;
        const std::vector<std::uint8_t>& best = filter_row(rows + r * row_bytes_, above, candidates);
        std::memcpy(filtered_rows_.data() + r * line, best.data(), line);
      }
    });
    if (Status s = deflate_bytes(filtered_rows_.data(), filtered_rows_.size(), Z_NO_FLUSH); !s) return s;
    // Must wait until filtering is done, since the first row still reads the old prev_.
    std::memcpy(prev_.data(), rows + (count - 1) * row_bytes_, row_bytes_);
    return {};
  }

  // Drains what zlib still holds, writes the last, usually shorter IDAT chunk and closes the file
  // with IEND.
  Status finish() {
    if (Status s = deflate_bytes(nullptr, 0, Z_FINISH); !s) return s;
    // Skips an empty chunk when the last full buffer has just gone out. With 96 bytes free, 4000
    // are written.
    if (zs_.avail_out < idat_.size()) {
      if (Status s = chunk("IDAT", idat_.data(), idat_.size() - zs_.avail_out); !s) return s;
    }
    deflateEnd(&zs_);
    stream_open_ = false;
    return chunk("IEND", nullptr, 0);
  }

 private:
  std::string zlib_error(const char* what) const {
    return std::string("zlib ") + what + " failed" + (zs_.msg ? std::string(": ") + zs_.msg : std::string());
  }

  // The length field counts the data alone, while the CRC covers the type and the data.
  Status chunk(const char type[4], const std::uint8_t* data, std::size_t size) {
    std::uint8_t head[8];
    put_u32_be(head, static_cast<std::uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
    // IEND passes a null pointer, for which crc32 returns its initial value and would discard the
    // type's checksum.
    if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));
    std::uint8_t tail[4];
    put_u32_be(tail, static_cast<std::uint32_t>(crc));
    int err = out_.write(head, sizeof head);
    if (err == 0 && size > 0) err = out_.write(data, size);
    if (err == 0) err = out_.write(tail, sizeof tail);
    if (err != 0) return fail(os_error_text(err));
    return {};
  }

  // Runs deflate until the input is used up or, with Z_FINISH, until the stream has ended. The
  // size is narrowed to zlib's uInt, so one call must stay below 4 GiB.
  Status deflate_bytes(const std::uint8_t* data, std::size_t size, int flush) {
    zs_.next_in = const_cast<Bytef*>(data);
    zs_.avail_in = static_cast<uInt>(size);
    for (;;) {
      const int rc = deflate(&zs_, flush);
      // Z_BUF_ERROR means that no progress was possible and is not fatal; the tests below decide
      // whether to go on.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return fail(zlib_error("deflate"));
      // Tested before the exit condition because a full buffer may hide pending output. If the
      // stream ends exactly on a full buffer, the next call reports the end again and leaves the
      // buffer empty.
      if (zs_.avail_out == 0) {
        if (Status s = chunk("IDAT", idat_.data(), idat_.size()); !s) return s;
        zs_.next_out = idat_.data();
        zs_.avail_out = static_cast<uInt>(idat_.size());
        continue;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : zs_.avail_in == 0) return {};
    }
  }

  // The five filtered forms of a row, each with its filter byte first.
  using Candidates = std::array<std::vector<std::uint8_t>, 5>;

  // One loop per filter, each simple enough for the compiler to vectorise.
  const std::vector<std::uint8_t>& filter_row(const std::uint8_t* cur, const std::uint8_t* prev,
                                              Candidates& filtered) const {
    const std::size_t n = row_bytes_;
    // The first bpp bytes have no left neighbour; filters 1, 3 and 4 take it as 0 there.
    const std::size_t bpp = std::min(bpp_, n);
    std::array<std::uint64_t, 5> sums{};
    // Reads the byte as a signed difference and takes its size: 3 costs 3, 255 costs 1 and 200
    // costs 56.
    auto cost = [](std::uint8_t v) -> std::uint32_t { return v < 128 ? v : 256u - v; };
    for (int k = 0; k < 5; ++k) filtered[k][0] = static_cast<std::uint8_t>(k);

    std::uint8_t* f = filtered[0].data() + 1;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      f[i] = cur[i];
      sum += cost(cur[i]);
    }
    sums[0] = sum;

    f = filtered[1].data() + 1;
    sum = 0;
    for (std::size_t i = 0; i < bpp; ++i) f[i] = cur[i];
    // Differences wrap modulo 256, which the decoder undoes: 5 - 250 is stored as 11.
    for (std::size_t i = bpp; i < n; ++i) f[i] = static_cast<std::uint8_t>(cur[i] - cur[i - bpp]);
    for (std::size_t i = 0; i < n; ++i) sum += cost(f[i]);
    sums[1] = sum;

    f = filtered[2].data() + 1;
    sum = 0;
    for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
    for (std::size_t i = 0; i < n; ++i) sum += cost(f[i]);
    sums[2] = sum;

    f = filtered[3].data() + 1;
    sum = 0;
    for (std::size_t i = 0; i < bpp; ++i) f[i] = static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1));
    for (std::size_t i = bpp; i < n; ++i) {
      // The sum is formed wider than a byte, so 200 and 100 average to 150 and the carry is kept.
      f[i] = static_cast<std::uint8_t>(cur[i] - ((static_cast<unsigned>(cur[i - bpp]) + prev[i]) >> 1));
    }
    for (std::size_t i = 0; i < n; ++i) sum += cost(f[i]);
    sums[3] = sum;

    f = filtered[4].data() + 1;
    sum = 0;
    for (std::size_t i = 0; i < bpp; ++i) f[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);  // Paeth with a = c = 0
    for (std::size_t i = bpp; i < n; ++i) f[i] = static_cast<std::uint8_t>(cur[i] - paeth(cur[i - bpp], prev[i], prev[i - bpp]));
    for (std::size_t i = 0; i < n; ++i) sum += cost(f[i]);
    sums[4] = sum;

    // min_element returns the first minimum, so equal sums choose the lower filter number.
    const auto best = static_cast<std::size_t>(std::min_element(sums.begin(), sums.end()) - sums.begin());
    return filtered[best];
  }

  // Held by reference: the writer must outlive the encoder.
  BufferedFileWriter& out_;
  std::size_t bpp_;
  std::size_t row_bytes_;
  static constexpr std::size_t kFilterGrain = 4;
  std::vector<std::uint8_t> prev_;
  std::vector<std::uint8_t> filtered_rows_;
  std::vector<std::uint8_t> idat_;
  z_stream zs_{};
  // True from a successful deflateInit until the matching deflateEnd.
  bool stream_open_ = false;
};

}  // namespace

// `row_bytes` must not be 0. Rows of 1600000 bytes fit 15 times, giving 14; rows of exactly 12 MiB
// fit twice, so rounding down never yields 0.
std::uint32_t png_band_rows(std::uint64_t row_bytes) {
  if (row_bytes > 12582912) return 1;
  const std::uint64_t rows = std::min<std::uint64_t>(128, 25165824 / row_bytes);
  return static_cast<std::uint32_t>(rows & ~std::uint64_t{1});
}

// The arguments are checked before a temporary file exists; a width of 0 would also divide by zero
// in png_band_rows.
Status write_png_image(std::uint32_t width, std::uint32_t height, std::uint32_t bit_depth,
                       const std::filesystem::path& output_path, const ExportRegionRenderer& render_region) {
  if (bit_depth != 8 && bit_depth != 16) return fail("PNG 位深必须为 8 或 16");
  const std::uint32_t bytes_per_pixel = bit_depth == 16 ? 8 : 4;
  if (width < 1 || width > kMaxExportSide || height < 1 || height > kMaxExportSide) return fail("PNG 输出尺寸超出范围");
  if (output_path.filename().empty()) return fail("导出文件名无效");
  Result<TempFile> temp = allocate_temp_file(output_path, ExportFileKind::png);
  if (!temp) return fail(temp.error());

  BufferedFileWriter out(temp->fd.get());
  PngEncoder encoder(out, width, bytes_per_pixel);
  if (Status s = encoder.begin(width, height, bit_depth); !s) return s;

  const std::uint64_t row_bytes = static_cast<std::uint64_t>(width) * bytes_per_pixel;
  const std::uint32_t band_rows = png_band_rows(row_bytes);
  // Builds one band from blocks side by side: with 1024-column blocks, a width of 2500 is
  // requested as 1024, 1024 and 452 columns.
  const BandProducer produce = [&](std::uint32_t y, std::uint32_t rows) -> Result<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> band(static_cast<std::size_t>(row_bytes) * rows, 0);
    for (std::uint32_t x = 0; x < width; x += kExportBlockColumns) {
      const std::uint32_t w = std::min(kExportBlockColumns, width - x);
      Result<std::vector<std::uint8_t>> block = render_region(x, y, w, rows);
      if (!block) return fail(block.error());
      const std::size_t block_row = static_cast<std::size_t>(w) * bytes_per_pixel;
      // The copies below trust this size; a short block would be read past its end.
      if (block->size() != block_row * rows) return fail("PNG 渲染分块尺寸无效");
      for (std::uint32_t r = 0; r < rows; ++r) {
        std::memcpy(band.data() + r * row_bytes + static_cast<std::size_t>(x) * bytes_per_pixel,
                    block->data() + r * block_row, block_row);
      }
    }
    return band;
  };
  const BandConsumer consume = [&](std::vector<std::uint8_t>& band, std::uint32_t rows) {
    // Swapped in place before add_rows, because the filters have to see the bytes in the order the
    // file stores them.
    if (bit_depth == 16) {
      // The renderer returns little-endian samples; PNG stores them big-endian.
      for (std::size_t i = 0; i + 1 < band.size(); i += 2) std::swap(band[i], band[i + 1]);
    }
    return encoder.add_rows(band.data(), rows);
  };
  if (Status s = stream_bands(height, band_rows, produce, consume); !s) return s;
  // finish() still puts chunks into the buffered writer, so flush must follow it, and the sync
  // must follow the flush.
  if (Status s = encoder.finish(); !s) return s;
  if (const int err = out.flush(); err != 0) return fail(os_error_text(err));
  // Flushed to the disk before the rename, so a crash cannot leave a renamed but empty image.
  if (const int err = sync_file(temp->fd.get()); err != 0) return fail(png_finish_error(os_error_text(err)));
  // Closing can report a late write error, so it is checked while the target is still untouched.
  if (const int err = temp->fd.close(); err != 0) return fail(os_error_text(err));
  if (const int err = rename_replace(temp->path(), output_path); err != 0) {
    return fail(png_finish_error(os_error_text(err)));
  }
  return {};
}

}  // namespace brelmanto
