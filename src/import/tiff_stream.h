#pragma once
// TIFF files: our own directory reader (classic and BigTIFF, either byte order) and the streaming
// sample reader that decodes one chunk (strip or tile) at a time, row by row, without ever holding a
// whole chunk in memory.
//
// Directory reader: `TiffFile::open` reads the header and the first image directory. Tag values are
// read on demand; every value array is checked against the file's length before anything is
// allocated for it, so a damaged header can never make us allocate more than the file holds.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace brelmanto {

// Field types of a directory entry.
enum class TiffFieldType : std::uint16_t {
  kByte = 1,
  kAscii = 2,
  kShort = 3,
  kLong = 4,
  kRational = 5,
  kSByte = 6,
  kUndefined = 7,
  kSShort = 8,
  kSLong = 9,
  kSRational = 10,
  kFloat = 11,
  kDouble = 12,
  kIfd = 13,
  kLong8 = 16,
  kSLong8 = 17,
  kIfd8 = 18,
};

// Size in bytes of one value of a field type; 0 for a type we do not know.
std::uint64_t tiff_field_type_size(std::uint16_t type);

struct TiffEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint64_t count = 0;
  // File offset of the values; for values that fit in the entry itself, the offset of that field.
  std::uint64_t value_offset = 0;
};

// How the pixels of an image are to be understood.
enum class TiffColourType {
  kGrey,        // one sample per pixel (black or white is zero)
  kGreyAlpha,   // grey and one extra sample
  kRgb,
  kRgba,
  kMultiBand,   // grey photometric with three or more samples: bands, the first is read
  kPalette,
  kCmyk,
  kCmykAlpha,
  kYCbCr,
  kCieLab,
};

// An open TIFF file with its first image directory. Move-only; closes the file when dropped.
class TiffFile {
 public:
  static Result<TiffFile> open(const std::filesystem::path& path);

  TiffFile(TiffFile&& other) noexcept;
  TiffFile& operator=(TiffFile&& other) noexcept;
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;
  ~TiffFile();

  bool little_endian() const { return little_endian_; }
  bool big_tiff() const { return big_tiff_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const std::vector<TiffEntry>& entries() const { return entries_; }

  // The directory entry of a tag, or nullptr when the image has none (the first of duplicates wins).
  const TiffEntry* find(std::uint16_t tag) const;

  // A tag's values converted to the requested kind. Fails (with a message naming the tag) when the
  // tag is absent, of a type that does not convert, or has a value that does not fit.
  // u16/u32/u64 accept the integer types (signed ones only for non-negative values); f64 accepts
  // every numeric type including rationals; ascii accepts only the ASCII type and returns all bytes of
  // the field, NUL characters included.
  Result<std::vector<std::uint16_t>> read_u16s(std::uint16_t tag) const;
  Result<std::vector<std::uint32_t>> read_u32s(std::uint16_t tag) const;
  Result<std::vector<std::uint64_t>> read_u64s(std::uint16_t tag) const;
  Result<std::vector<double>> read_f64s(std::uint16_t tag) const;
  Result<std::string> read_ascii(std::uint16_t tag) const;
  // The first value of a tag that holds exactly one value.
  Result<std::uint32_t> read_u32(std::uint16_t tag) const;
  Result<std::uint64_t> read_u64(std::uint16_t tag) const;

  // The colour classification of the image, or a message when it cannot be told.
  Result<TiffColourType> colour_type() const;

  // The file's current length, or the operating system's text.
  Result<std::uint64_t> file_length() const;
  // Reads exactly `size` bytes at `offset`; a short read fails with "unexpected end of file".
  Status read_exact_at(std::uint64_t offset, void* data, std::size_t size) const;
  // Reads up to `size` bytes at `offset`; returns how many were read (0 at the end of the file).
  Result<std::size_t> read_at(std::uint64_t offset, void* data, std::size_t size) const;

 private:
  TiffFile() = default;
  Status load(const std::filesystem::path& path);
  Result<std::vector<std::uint8_t>> entry_bytes(const TiffEntry& entry) const;
  std::uint16_t get16(const std::uint8_t* p) const;
  std::uint32_t get32(const std::uint8_t* p) const;
  std::uint64_t get64(const std::uint8_t* p) const;

  int fd_ = -1;
  bool little_endian_ = true;
  bool big_tiff_ = false;
  std::uint64_t length_ = 0;  // length when opened, bounds every tag array
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<TiffEntry> entries_;
};

// ---------------------------------------------------------------------------------------------
// Streaming sample reader.

struct TiffStreamLayout {
  std::vector<std::uint64_t> chunk_offsets;
  std::vector<std::uint64_t> chunk_byte_counts;
  std::uint64_t samples_per_chunk_pixel = 1;
  std::uint64_t bytes_per_sample = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t chunk_width = 0;
  std::uint32_t chunk_height = 0;
  std::uint32_t sample_format = 1;  // 1 unsigned, 2 signed, 3 IEEE float
  std::uint32_t predictor = 1;      // 1 none, 2 horizontal, 3 floating point
  std::uint32_t compression = 1;    // 1 none, 5 LZW, 8/32946 Deflate, 32773 PackBits
  bool tiled = false;
  bool little_endian = true;
  bool rgb_to_luma = false;
  bool white_is_zero = false;

  std::uint64_t chunks_across() const { return (std::uint64_t{width} + chunk_width - 1) / chunk_width; }
  std::uint64_t chunks_down() const { return (std::uint64_t{height} + chunk_height - 1) / chunk_height; }
  std::uint64_t chunk_count() const { return chunks_across() * chunks_down(); }
  std::uint64_t row_bytes() const { return std::uint64_t{chunk_width} * samples_per_chunk_pixel * bytes_per_sample; }
};

// The chunk grid of the first image as its tags give it, checked against the file before anything
// is sized from it: tiles when TileOffsets reads as a list (TileWidth and TileLength must then read),
// else strips of RowsPerStrip rows (the image height when absent); for a planar image the chunks of
// its first plane.
struct TiffChunkTable {
  std::vector<std::uint64_t> offsets;      // one per chunk
  std::vector<std::uint64_t> byte_counts;  // one per chunk
  std::uint32_t chunk_width = 0;
  std::uint32_t chunk_height = 0;
  bool tiled = false;
};
// Refuses, in this order: a zero image or chunk size ("TIFF 分块尺寸无效"), 2^32 chunks or more
// ("TIFF 分块数量超出可寻址范围"), offsets or byte counts that do not read (the parser's message) or
// hold fewer entries than chunks ("TIFF 分块索引不完整"), a zero byte count or data past the end of the
// file ("TIFF 分块数据超出文件范围"), and chunks whose bytes could not hold their decoded size with the
// file's compression, one by one or all together ("TIFF 分块数据量与图像尺寸不符").
Result<TiffChunkTable> read_tiff_chunk_table(const TiffFile& file);

// The most bytes one stored byte can decode to with a TIFF compression: exact bounds for the ones we
// decode ourselves, a generous one for the library's codecs.
std::uint64_t tiff_max_expansion(std::uint32_t compression);

// Receives each decoded row: values[i] is the sample of column x0 + i in image row y. A message ends
// the stream.
using TiffRowConsumer = std::function<Status(std::uint32_t x0, std::uint32_t y, std::span<const double> values)>;

Result<TiffStreamLayout> describe_tiff_stream(const TiffFile& source);
bool can_stream_tiff(const TiffFile& source);
Status stream_tiff_chunk(const TiffFile& source, const TiffStreamLayout& layout, std::uint64_t chunk_index,
                         const TiffRowConsumer& consumer);
Status stream_tiff_chunks(const TiffFile& source, const TiffRowConsumer& consumer);

// Decodes one assembled chunk row (changed in place by the floating-point predictor) into one value
// per valid column. `predictor_state` holds samples_per_chunk_pixel accumulators.
void decode_tiff_samples(std::span<std::uint8_t> row, const TiffStreamLayout& layout,
                         std::span<std::uint64_t> predictor_state, std::span<double> values);

// Where a chunk's values lie in the image: its first column and row, its columns inside the image
// and its rows inside the image.
struct TiffChunkArea {
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
};
TiffChunkArea tiff_chunk_area(const TiffStreamLayout& layout, std::uint64_t chunk_index);

// The type a chunk's values are held in when decoded whole: the samples' own type for one plain
// sample per pixel; f64 for several samples per pixel, luma, 64-bit integers and white-is-zero
// floats. Every value converts to f64 exactly as decode_tiff_samples gives it.
enum class TiffValueType : std::uint8_t { kU8, kI8, kU16, kI16, kU32, kI32, kF32, kF64 };
TiffValueType tiff_value_type(const TiffStreamLayout& layout);
std::size_t tiff_value_size(TiffValueType type);

// Calls f with a value of the C++ type that holds values of `type`.
template <typename F>
void with_value_type(TiffValueType type, F&& f) {
  switch (type) {
    case TiffValueType::kU8: f(std::uint8_t{}); break;
    case TiffValueType::kI8: f(std::int8_t{}); break;
    case TiffValueType::kU16: f(std::uint16_t{}); break;
    case TiffValueType::kI16: f(std::int16_t{}); break;
    case TiffValueType::kU32: f(std::uint32_t{}); break;
    case TiffValueType::kI32: f(std::int32_t{}); break;
    case TiffValueType::kF32: f(float{}); break;
    case TiffValueType::kF64: f(double{}); break;
  }
}

// Reads, decompresses and decodes one chunk whole into `values`: its rows inside the image, top
// first, each of `columns` values of tiff_value_type(layout) (tiff_chunk_area gives the sizes).
// The same checks and messages as stream_tiff_chunk.
Status decode_tiff_chunk(const TiffFile& source, const TiffStreamLayout& layout, std::uint64_t chunk_index,
                         void* values);

// Cuts the decompressed bytes of one chunk into rows and hands every row inside the image, as the
// file stores it, to the handler with its image row.
class ChunkRowAssembler {
 public:
  using RowHandler = std::function<Status(std::uint32_t y, std::span<std::uint8_t> row)>;
  ChunkRowAssembler(const TiffStreamLayout& layout, std::uint64_t chunk_index, const RowHandler& handler);
  Status push(std::span<const std::uint8_t> block);
  // Checks, after the last block, that exactly the expected bytes arrived.
  Status finish() const;

 private:
  const TiffStreamLayout& layout_;
  const RowHandler& handler_;
  std::uint64_t received_ = 0;
  std::uint64_t expected_ = 0;
  std::unique_ptr<std::uint8_t[]> row_;
  std::size_t fill_ = 0;
  std::uint32_t first_row_ = 0;
  std::uint32_t rows_completed_ = 0;
};

}  // namespace brelmanto
