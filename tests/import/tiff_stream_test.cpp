/*
 * Checks the streaming TIFF reader from two sides: files made by gdal_translate from a synthetic
 * raster, and tiny files built tag by tag with CraftedTiff. The raster is defined by one formula,
 * used both to write the raw source and to judge the decoded grid. Each GDAL file is read row by
 * row through stream_tiff_chunks, then again through stream_tiff_batches, and the two grids are
 * compared bit for bit. The crafted files cover error messages, refused layouts, sample
 * conversions, LZW code orders and edge tiles. The reader's exact messages are part of what is
 * asserted, so rewording one there means changing it here.
 */
#include "import/tiff_stream.h"
#include "import/tiff_batches.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>

#include "import/fixtures.h"

namespace brelmanto {
namespace {

using testing::TempDir;

// Neither size is a multiple of the block sizes used below. Tiles of 64 leave a right column 44
// wide and a bottom row 8 high, and strips of 37 rows leave a last strip of 15. The ENVI header in
// write_source repeats both numbers as text, so change them together.
constexpr std::uint32_t kW = 300;
constexpr std::uint32_t kH = 200;

// bytes sets how many low-order bytes write_source emits per sample; is_float picks the predictor
// tried in the matrix.
struct SampleType {
  const char* name;      // GDAL type name
  const char* envi;      // ENVI data type code of the raw source
  int bytes;
  bool is_float;
  const char* extra;     // extra creation options
};

// Byte and Int8 share ENVI code 1 because their raw bytes look alike; the extra option is what
// makes the Int8 output signed. A new entry needs its own branch in expected_value, or it falls
// through to the Float64 formula, and it changes the case count asserted in the matrix test.
const SampleType kTypes[] = {
    {"Byte", "1", 1, false, ""},     {"Int8", "1", 1, false, "-co PIXELTYPE=SIGNEDBYTE"},
    {"UInt16", "12", 2, false, ""},  {"Int16", "2", 2, false, ""},
    {"UInt32", "13", 4, false, ""},  {"Int32", "3", 4, false, ""},
    {"Float32", "4", 4, true, ""},   {"Float64", "5", 8, true, ""},
};

// The synthetic raster, as the value the reader must return.
double expected_value(const std::string& type, std::uint32_t x, std::uint32_t y) {
  // Unsigned arithmetic wraps modulo 2^32, so the pattern is well defined and neighbouring pixels
  // differ in their high bytes too.
  const std::uint32_t u = x * 2654435761u + y * 40503u + 17u;
  if (type == "Byte") return (x * 7 + y * 13) & 255;
  // The conversion gives negative samples: x = 20, y = 0 makes 140, which becomes -116.
  if (type == "Int8") return std::int8_t((x * 7 + y * 13) & 255);
  if (type == "UInt16") return std::uint16_t(u >> 7);
  if (type == "Int16") return std::int16_t(u >> 7);
  if (type == "UInt32") return u;
  // x = 1, y = 0 gives u = 2654435778, which turns into -1640531518 here.
  if (type == "Int32") return std::int32_t(u);
  // Rounded to float before widening, because a stored 32-bit sample can hold no more than that
  // and the comparison is bit-exact.
  if (type == "Float32") return double(float((double(x) - 150.0) * 0.37 + double(y) * double(x) * 1.5e-3));
  // Terms of very different size fill the mantissa, so a decoder that passed these values through
  // a 32-bit float would show up as a mismatch.
  return (double(x) - 150.0) * 0.37 + std::sin(double(y) * 0.1) * 1e6 + double(y) * 1e-9;
}

// Writes base.bin with the samples row by row and base.hdr describing them, the pair that
// gdal_translate reads as its source.
void write_source(const std::filesystem::path& base, const SampleType& t) {
  std::vector<std::uint8_t> raw;
  raw.reserve(std::size_t(kW) * kH * t.bytes);
  const std::string type = t.name;
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      const double v = expected_value(type, x, y);
      std::uint64_t bits = 0;
      // Floats are stored by bit pattern. Integers go through int64 first, since converting a
      // negative double straight to an unsigned type is undefined; -2 becomes ...FFFE, and its low
      // bytes are the two's complement sample of whatever width is cut from it.
      if (type == "Float32") bits = std::bit_cast<std::uint32_t>(float(v));
      else if (type == "Float64") bits = std::bit_cast<std::uint64_t>(v);
      else bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
      // Low byte first, to agree with "byte order = 0" in the header: 0x0102 is written as 02 01.
      for (int k = 0; k < t.bytes; ++k) raw.push_back(std::uint8_t(bits >> (8 * k)));
    }
  }
  brelmanto::testing::write_bytes(base.string() + ".bin", raw);
  brelmanto::testing::write_text(base.string() + ".hdr",
                                 "ENVI\nsamples = 300\nlines = 200\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\n"
                                 "data type = " + std::string(t.envi) + "\ninterleave = bsq\nbyte order = 0\n");
}

// Reads a kW by kH file into one row-major grid. The grid starts as NaN, so a pixel the reader
// skips cannot pass as a decoded value. error is written only on failure, so the caller must pass
// it in empty; rows delivered before a failure stay in the returned grid.
std::vector<double> stream_all(const std::filesystem::path& path, std::string* error) {
  std::vector<double> grid(std::size_t(kW) * kH, std::nan(""));
  auto file = TiffFile::open(path);
  if (!file) {
    *error = file.error();
    return grid;
  }
  Status s = stream_tiff_chunks(*file, [&](std::uint32_t x0, std::uint32_t y, std::span<const double> values) -> Status {
    // The span starts at column x0 of row y: x0 = 256, y = 1, i = 3 lands at 300 + 256 + 3 = 559.
    // There is no bounds check, so the reader must keep its spans inside the image.
    for (std::size_t i = 0; i < values.size(); ++i) grid[std::size_t(y) * kW + x0 + i] = values[i];
    return {};
  });
  if (!s) *error = s.error();
  return grid;
}

// One value of a chunk decoded whole, as f64.
double chunk_value(TiffValueType type, const void* values, std::size_t i) {
  double v = std::nan("");
  // The lambda's argument serves only to carry the type T; i therefore counts samples, not bytes.
  with_value_type(type, [&]<typename T>(T) { v = double(static_cast<const T*>(values)[i]); });
  return v;
}

// The image through whole-chunk decoding on three threads, with room for four of the largest
// chunks in a batch, so that there are several batches of several chunks.
std::vector<double> batched_all(const std::filesystem::path& path, std::string* error) {
  std::vector<double> grid(std::size_t(kW) * kH, std::nan(""));
  auto file = TiffFile::open(path);
  // A failed open is turned into a failed layout, so both failures leave through the one check
  // below and *file is not dereferenced when there is no file.
  auto layout = file ? describe_tiff_stream(*file) : Result<TiffStreamLayout>(fail(file.error()));
  if (!layout) {
    *error = layout.error();
    return grid;
  }
  // Budget of eight decoded chunks, which yields batches of four. For 64 by 64 Float64 tiles it is
  // 8 * 64 * 64 * 8 = 262144 bytes. The strip files have just six chunks, so a budget that took in
  // six at once would leave a single batch and fail the EXPECT_GT below.
  const std::size_t memory = 8 * std::size_t{layout->chunk_width} * layout->chunk_height * tiff_value_size(tiff_value_type(*layout));
  std::size_t batches = 0;
  Status s = stream_tiff_batches(
      *file, *layout,
      [&](const TiffChunkBatch& batch) -> Status {
        ++batches;
        for (std::size_t j = 0; j < batch.areas.size(); ++j) {
          const TiffChunkArea& a = batch.areas[j];
          for (std::size_t i = 0; i < std::size_t{a.columns} * a.rows; ++i) {
            // A chunk's values are packed at its own width inside the image, not at the tile
            // width. In a right-hand tile with x0 = 256 and 44 columns, i = 45 is row 1, column 1
            // of the area, so grid column 257.
            grid[(a.y0 + i / a.columns) * kW + a.x0 + i % a.columns] = chunk_value(batch.type, batch.values[j], i);
          }
        }
        return {};
      },
      3, memory);
  if (!s) *error = s.error();
  EXPECT_GT(batches, 1u);
  return grid;
}

// Every sample type, compression, predictor, strip and tile layout, byte order and file form that
// GDAL writes must decode bit-exact, edge tiles and the short last strip included; decoded whole,
// chunk by chunk on several threads, in the samples' own types, they give the same values.
TEST(TiffStreamMatrix, DecodesEveryLayoutBitExact) {
  TempDir dir;
  // One shell command per line; the lines run in parallel later, so no line may depend on another.
  std::string script;
  struct Case {
    std::string type, file;
    bool read_back;  // compare with GDAL's own reading of the file
  };
  std::vector<Case> cases;
  for (const SampleType& t : kTypes) {
    const auto base = dir / t.name;
    write_source(base, t);
    std::vector<std::pair<std::string, std::string>> codecs = {{"NONE", "1"}, {"LZW", "1"}, {"DEFLATE", "1"}, {"PACKBITS", "1"}};
    // Predictor 3 is the floating-point predictor and 2 is horizontal differencing, so each sample
    // type gets the one that suits it.
    const std::string pred = t.is_float ? "3" : "2";
    codecs.push_back({"LZW", pred});
    codecs.push_back({"DEFLATE", pred});
    for (const auto& [codec, predictor] : codecs) {
      for (const char* blocks : {"-co BLOCKYSIZE=37", "-co TILED=YES -co BLOCKXSIZE=64 -co BLOCKYSIZE=64"}) {
        for (const char* endian : {"LITTLE", "BIG"}) {
          for (const char* big : {"NO", "YES"}) {
            // Both block strings start with "-co ", so index 4 is the first letter of the option:
            // T for TILED, B for BLOCKYSIZE. The name spells out each varied setting, which keeps
            // parallel jobs from writing to the same file.
            const std::string name = std::string(t.name) + "_" + codec + predictor + (blocks[4] == 'T' ? "_tiled_" : "_strips_") +
                                     endian + "_" + big + ".tif";
            // This GDAL writes big-endian floating-point-predictor data with its byte planes swapped
            // (and reads them back the same way); for those files its own reading is the reference.
            const bool read_back = predictor == "3" && endian[0] == 'B';
            cases.push_back({t.name, name, read_back});
            script += "gdal_translate -q -of GTiff " + std::string(t.extra) + " -co COMPRESS=" + codec +
                      (predictor == "1" ? "" : " -co PREDICTOR=" + predictor) + " " + blocks + " -co ENDIANNESS=" + endian +
                      " -co BIGTIFF=" + big + " " + base.string() + ".bin " + (dir / name).string();
            // Joined with && to stay in the same job: the read-back needs the finished TIFF, and
            // lines of the script have no order among themselves.
            if (read_back) script += " && gdal_translate -q -of ENVI " + (dir / name).string() + " " + (dir / name).string() + ".raw";
            script += "\n";
          }
        }
      }
    }
  }
  brelmanto::testing::write_text(dir / "make.sh", script);
  // Runs up to eight commands at once. With -d '\n' each line reaches sh -c as a single argument,
  // spaces included. xargs exits non-zero when one of its commands fails, so the comparison with 0
  // covers the whole script.
  ASSERT_EQ(0, std::system(("xargs -P 8 -d '\\n' -I{} sh -c {} < " + (dir / "make.sh").string()).c_str()));
  // 8 sample types, 6 codec and predictor pairs, and 2 block layouts * 2 byte orders * 2 file
  // forms: 384 files. It catches a loop that silently lost a variant.
  ASSERT_EQ(cases.size(), 8u * 6u * 8u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string error;
    const auto grid = stream_all(dir / c.file, &error);
    ASSERT_EQ(error, "");
    std::vector<std::uint8_t> reference;
    // Used only for read-back cases, which are limited to predictor 3 and so to the two float
    // types.
    const std::size_t size = c.type == "Float32" ? 4 : 8;
    if (c.read_back) {
      reference = brelmanto::testing::read_bytes((dir / c.file).string() + ".raw");
      ASSERT_EQ(reference.size(), std::size_t(kW) * kH * size);
    }
    std::size_t mismatches = 0;
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        double want = expected_value(c.type, x, y);
        if (c.read_back) {
          const std::uint8_t* p = reference.data() + (std::size_t(y) * kW + x) * size;
          // Copied with memcpy because the byte buffer must not be read through a float or double
          // pointer.
          if (size == 4) {
            float f;
            std::memcpy(&f, p, 4);
            want = f;
          } else {
            std::memcpy(&want, p, 8);
          }
        }
        const double got = grid[std::size_t(y) * kW + x];
        // Compared as bits, since == would accept -0.0 for 0.0 and would reject equal NaNs. The &&
        // matters: the counter moves only on a mismatch, and the first three are printed while the
        // rest are just counted.
        if (std::bit_cast<std::uint64_t>(want) != std::bit_cast<std::uint64_t>(got) && mismatches++ < 3) {
          ADD_FAILURE() << "(" << x << ", " << y << ") want " << want << " got " << got;
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
    const auto batched = batched_all(dir / c.file, &error);
    ASSERT_EQ(error, "");
    for (std::size_t i = 0; i < grid.size(); ++i) {
      // The streamed grid has just been checked against the reference, so it serves as the
      // reference for the batched one. One report per file is enough, hence the break.
      if (std::bit_cast<std::uint64_t>(batched[i]) != std::bit_cast<std::uint64_t>(grid[i])) {
        ADD_FAILURE() << "whole-chunk value " << i << " is " << batched[i] << ", not " << grid[i];
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Crafted files

using testing::CraftedTiff;

// LZW encoder for test data: clear code first, end code last, code width as the decoder expects it.
std::vector<std::uint8_t> lzw_encode(const std::vector<std::uint8_t>& in, bool old_form) {
  std::vector<std::uint8_t> out;
  std::uint64_t acc = 0;
  int count = 0;
  // Code width for a decoder whose next free entry is next. The newer form widens one entry early:
  // at next = 511 it already uses 10 bits, while the old form stays at 9 until 512. Width stops at
  // 12.
  auto width_for = [old_form](std::uint32_t next) {
    int w = 9;
    while (w < 12 && next >= (old_form ? (1u << w) : (1u << w) - 1)) ++w;
    return w;
  };
  // The decoder's table size, kept apart from the encoder's next below. The decoder can add an
  // entry only once it has a previous code, so it lags by one: after three data codes it stands at
  // 260 while the encoder has reached 261.
  std::uint32_t decoder_next = 258;
  bool first = true;
  auto emit = [&](std::uint32_t code) {
    const int w = width_for(decoder_next);
    // The old form fills bytes from the least significant bit up, the newer one from the most
    // significant bit down. The clear code 256 in 9 bits thus starts the stream with 0x00 and a
    // set low bit in the old form, and with 0x80 in the newer one.
    if (old_form) {
      acc |= std::uint64_t(code) << count;
      count += w;
      while (count >= 8) {
        out.push_back(std::uint8_t(acc & 0xFF));
        acc >>= 8;
        count -= 8;
      }
    } else {
      // Bits already written are not masked off; they drift upwards, and the shift by count - 8
      // with the cast picks out just the oldest eight pending bits.
      acc = (acc << w) | code;
      count += w;
      while (count >= 8) {
        out.push_back(std::uint8_t((acc >> (count - 8)) & 0xFF));
        count -= 8;
      }
    }
    // Clear and end codes add no table entry, and neither does the first data code after the
    // clear.
    if (code != 256 && code != 257) {
      if (!first) ++decoder_next;
      first = false;
    }
  };
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::uint32_t> table;
  std::uint32_t next = 258;
  emit(256);
  // w is the code of the longest string matched so far, with -1 for none yet. Bytes 65, 65, 65
  // give the codes 256, 65, 258, 257, where 258 reaches the decoder before it has defined that
  // entry. Empty input gives just clear and end.
  std::int64_t w = -1;
  for (std::uint8_t c : in) {
    if (w < 0) {
      w = c;
      continue;
    }
    auto it = table.find({std::uint32_t(w), c});
    if (it != table.end()) {
      w = it->second;
    } else {
      emit(std::uint32_t(w));
      // The table is never reset, so the input must be short enough for its codes to fit in 12
      // bits.
      table[{std::uint32_t(w), c}] = next++;
      w = c;
    }
  }
  if (w >= 0) emit(std::uint32_t(w));
  emit(257);
  // Leftover bits are padded with zeros. The old form already has them at the bottom of the byte;
  // the newer form must move them to the top, so 3 leftover bits shift left by 5.
  if (count > 0) out.push_back(old_form ? std::uint8_t(acc & 0xFF) : std::uint8_t((acc << (8 - count)) & 0xFF));
  return out;
}

// What one read delivered: each row is x0, y and its values, in order of arrival. error stays
// empty on success; after a failure the rows delivered before it are kept.
struct Streamed {
  std::string error;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<double>>> rows;
};

// Unlike stream_all it accepts images of any size and keeps the pieces separate, so tests can
// check how many arrived and how wide each was.
Streamed stream_file(const std::filesystem::path& path) {
  Streamed result;
  auto file = TiffFile::open(path);
  if (!file) {
    result.error = file.error();
    return result;
  }
  Status s = stream_tiff_chunks(*file, [&](std::uint32_t x0, std::uint32_t y, std::span<const double> v) -> Status {
    result.rows.emplace_back(x0, y, std::vector<double>(v.begin(), v.end()));
    return {};
  });
  if (!s) result.error = s.error();
  return result;
}

// Repeatable filler bytes, wrapping modulo 256: index 8 gives 296 + 1 = 297, stored as 41.
std::vector<std::uint8_t> ramp(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i * 37 + (i >> 3));
  return v;
}

// Each case starts from an intact 4 by 3 image of 8-bit samples with one 12-byte chunk, damages
// one aspect and expects the exact message. Changes to adjust alter the written offsets and byte
// counts, while changes to chunks alter the data itself.
TEST(TiffStreamDamage, CraftedFilesGiveTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(CraftedTiff&)> craft;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"chunk one byte short",
       [](CraftedTiff& t) { t.adjust = [](auto&, auto& counts) { counts[0] -= 1; }; },
       "TIFF 分块数据不完整：需要 12 字节，实际 11 字节"},
      {"chunk one byte long",
       [](CraftedTiff& t) {
         // 13 bytes where the layout calls for 12, with the byte count left as written.
         t.chunks[0].push_back(9);
         t.adjust = [](auto&, auto&) {};
       },
       "TIFF 解码数据超过分块声明尺寸"},
      {"offset past the end",
       [](CraftedTiff& t) { t.adjust = [](auto& offsets, auto&) { offsets[0] = 1u << 20; }; },
       "TIFF 分块数据超出文件范围"},
      {"chunk ends one byte past the end",
       [](CraftedTiff& t) { t.adjust = [](auto&, auto& counts) { counts[0] += 100000; }; },
       "TIFF 分块数据超出文件范围"},
      {"byte count zero", [](CraftedTiff& t) { t.adjust = [](auto&, auto& counts) { counts[0] = 0; }; },
       "TIFF 分块数据超出文件范围"},
      {"RowsPerStrip zero", [](CraftedTiff& t) { t.set(278, 4, {0}); }, "TIFF 分块尺寸无效"},
      {"too few strip offsets",
       [](CraftedTiff& t) {
         // Two rows per strip over three rows needs two strips, but the offset and count tags are
         // given one value each.
         t.set(278, 4, {2});
         t.set(273, 4, {8});
         t.set(279, 4, {8});
       },
       "TIFF 分块索引不完整"},
      {"invalid LZW code",
       [](CraftedTiff& t) {
         t.set(259, 3, {5});
         // Clear, then code 300 which nothing defined yet.
         t.chunks[0] = {0x80, 0x4B, 0x20, 0x20};
       },
       "TIFF LZW 编码损坏：invalid code in LZW stream"},
      {"damaged deflate data",
       [](CraftedTiff& t) {
         t.set(259, 3, {8});
         // A valid zlib header, then 0xFF, whose low three bits announce a final block of the
         // reserved type 3.
         t.chunks[0] = {0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
       },
       "corrupt deflate stream"},
      {"deflate data cut short",
       [](CraftedTiff& t) {
         t.set(259, 3, {8});
         // The header is followed by a final fixed-Huffman block that holds one literal and then
         // stops in the middle of a code, so the stream is valid as far as it goes.
         t.chunks[0] = {0x78, 0x9C, 0x63, 0x60};
       },
       "incomplete deflate stream"},
      {"PackBits run cut short",
       [](CraftedTiff& t) {
         t.set(259, 3, {32773});
         // 0x0B announces 12 literal bytes and three follow.
         t.chunks[0] = {0x0B, 1, 2, 3};
       },
       "unexpected end of file"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CraftedTiff t = CraftedTiff::grey(4, 3);
    t.chunks = {ramp(12)};
    c.craft(t);
    t.write(dir / "damaged.tif");
    EXPECT_EQ(stream_file(dir / "damaged.tif").error, c.message);
  }

  // A tag whose count claims more values than the file could hold is refused without allocating.
  CraftedTiff t = CraftedTiff::grey(4, 3);
  t.chunks = {ramp(12)};
  auto bytes = t.bytes();
  // Patch the StripOffsets entry's count to 0x40000000.
  std::size_t entry_at = 0;
  // Looks for the bytes of a little-endian directory entry: tag 0x0111 (273), type 4. The count
  // sits at bytes 4 to 7 of the 12-byte entry. Offset 0 belongs to the file header, so it can
  // stand for "not found".
  for (std::size_t i = 0; i + 12 <= bytes.size(); ++i) {
    if (bytes[i] == 0x11 && bytes[i + 1] == 0x01 && bytes[i + 2] == 4 && bytes[i + 3] == 0) entry_at = i;
  }
  ASSERT_NE(entry_at, 0u);
  // Little-endian 0x40000000: over a billion four-byte values, or 4 GiB, in a file of a few dozen
  // bytes of payload.
  bytes[entry_at + 4] = 0;
  bytes[entry_at + 5] = 0;
  bytes[entry_at + 6] = 0;
  bytes[entry_at + 7] = 0x40;
  testing::write_bytes(dir / "huge.tif", bytes);
  EXPECT_EQ(stream_file(dir / "huge.tif").error, "TIFF tag 273 values lie outside the file");
}

// These files are well formed, so opening must succeed and the refusal must come from
// describe_tiff_stream; can_stream_tiff has to agree with it. Tags used: 258 bits per sample, 259
// compression, 262 photometric, 277 samples per pixel, 317 predictor, 339 sample format.
TEST(TiffStreamLayout, RefusesLayoutsItCannotStream) {
  struct Case {
    const char* name;
    std::function<void(CraftedTiff&)> craft;
    std::string message;
  };
  const std::string layout = "unsupported scanline TIFF layout";
  const std::vector<Case> cases = {
      {"mixed bit depths", [](CraftedTiff& t) { t.set(277, 3, {3}); t.set(262, 3, {2}); t.set(258, 3, {16, 16, 8}); }, layout},
      {"8-bit floats", [](CraftedTiff& t) { t.set(339, 3, {3}); }, layout},
      {"float predictor on integers", [](CraftedTiff& t) { t.set(317, 3, {3}); }, layout},
      {"horizontal predictor on floats", [](CraftedTiff& t) { t.set(258, 3, {32}); t.set(339, 3, {3}); t.set(317, 3, {2}); }, layout},
      {"compression 7", [](CraftedTiff& t) { t.set(259, 3, {7}); }, layout},
      {"CMYK", [](CraftedTiff& t) { t.set(262, 3, {5}); t.set(277, 3, {4}); }, layout},
      {"WhiteIsZero signed", [](CraftedTiff& t) { t.set(262, 3, {0}); t.set(339, 3, {2}); }, layout},
      {"4-bit samples", [](CraftedTiff& t) { t.set(258, 3, {4}); }, layout},
      {"65 samples per pixel", [](CraftedTiff& t) { t.set(277, 3, {65}); t.set(258, 3, std::vector<std::uint64_t>(65, 8)); }, "unsupported scanline TIFF bands"},
      {"palette", [](CraftedTiff& t) { t.set(262, 3, {3}); }, "TIFF palette images are not supported"},
      {"no BitsPerSample values", [](CraftedTiff& t) { t.set(258, 3, {}); }, "TIFF 缺少采样位深"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CraftedTiff t = CraftedTiff::grey(4, 3);
    t.chunks = {ramp(12)};
    c.craft(t);
    t.write(dir / "layout.tif");
    auto file = TiffFile::open(dir / "layout.tif");
    ASSERT_TRUE(file.ok()) << file.error();
    auto described = describe_tiff_stream(*file);
    ASSERT_FALSE(described.ok());
    EXPECT_EQ(described.error(), c.message);
    EXPECT_FALSE(can_stream_tiff(*file));
  }
}

// Sample conversions on tiny crafted images: each case gives the stored bytes and the first row
// the reader must deliver.
TEST(TiffStreamDecode, ConvertsSamplesAsStored) {
  struct Case {
    const char* name;
    std::function<void(CraftedTiff&)> craft;
    std::vector<double> first_row;
  };
  // Little-endian bytes of a float, for cases that leave big_endian unset.
  auto f32 = [](float v) {
    const auto b = std::bit_cast<std::uint32_t>(v);
    return std::vector<std::uint8_t>{std::uint8_t(b), std::uint8_t(b >> 8), std::uint8_t(b >> 16), std::uint8_t(b >> 24)};
  };
  const std::vector<Case> cases = {
      {"big-endian 16-bit",
       [](CraftedTiff& t) {
         t.big_endian = true;
         t.set(258, 3, {16});
         // Chunk bytes are given in file order: 01 02 read big-endian is 258, and FF FE is 65534.
         t.chunks = {{0x01, 0x02, 0xFF, 0xFE, 0, 0, 0, 0}};
       },
       {258, 65534}},
      {"WhiteIsZero 8-bit",
       [](CraftedTiff& t) {
         t.set(262, 3, {0});
         // Integers are inverted against the type's maximum, 255 - v; the float case below is
         // inverted as 1 - v, so 0.25 becomes 0.75.
         t.chunks = {{0, 255, 1, 2}};
       },
       {255, 0}},
      {"WhiteIsZero float",
       [&](CraftedTiff& t) {
         t.set(262, 3, {0});
         t.set(258, 3, {32});
         t.set(339, 3, {3});
         auto a = f32(0.25f), b = f32(1.0f);
         a.insert(a.end(), b.begin(), b.end());
         // Zero-fills the second row: four 4-byte samples make 16 bytes.
         a.resize(16, 0);
         t.chunks = {a};
       },
       {0.75, 0.0}},
      {"chunky RGB to luma",
       [](CraftedTiff& t) {
         t.set(262, 3, {2});
         t.set(277, 3, {3});
         t.set(258, 3, {8, 8, 8});
         t.chunks = {{255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0}};
       },
       {0.2126 * 255, 0.0722 * 255}},
      {"chunky RGBA ignores alpha",
       [](CraftedTiff& t) {
         t.set(262, 3, {2});
         t.set(277, 3, {4});
         t.set(258, 3, {8, 8, 8, 8});
         t.set(338, 3, {2});
         // Alpha is 7 and then 200 while the colour is the same, so equal results show that it
         // plays no part.
         t.chunks = {{0, 255, 0, 7, 0, 255, 0, 200, 0, 0, 0, 0, 0, 0, 0, 0}};
       },
       {0.7152 * 255, 0.7152 * 255}},
      {"planar RGB reads the red plane",
       [](CraftedTiff& t) {
         t.set(262, 3, {2});
         t.set(277, 3, {3});
         t.set(258, 3, {8, 8, 8});
         t.set(284, 3, {2});
         // One chunk per plane. Planar data is not turned into luma: the first plane comes back
         // unchanged.
         t.chunks = {{10, 20, 30, 40}, {1, 1, 1, 1}, {2, 2, 2, 2}};
       },
       {10, 20}},
      {"two chunky samples keep the first",
       [](CraftedTiff& t) {
         t.set(277, 3, {2});
         t.set(258, 3, {8, 8});
         t.chunks = {{5, 99, 6, 99, 7, 99, 8, 99}};
       },
       {5, 6}},
      {"PackBits no-op header and repeat run",
       [](CraftedTiff& t) {
         t.set(259, 3, {32773});
         // 00 09 is one literal 9, 80 does nothing, and FE 07 repeats 7 three times: 9, 7, 7, 7
         // for the four pixels.
         t.chunks = {{0x00, 0x09, 0x80, 0xFE, 0x07}};
       },
       {9, 7}},
      {"horizontal predictor on signed 16-bit",
       [](CraftedTiff& t) {
         t.set(258, 3, {16});
         t.set(339, 3, {2});
         t.set(317, 3, {2});
         // Differences as signed 16-bit values: -2, then -2 + 5 = 3. The sum restarts at each row,
         // so the second row is 0, 1.
         t.chunks = {{0xFE, 0xFF, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00}};
       },
       {-2, 3}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CraftedTiff t = CraftedTiff::grey(2, 2);
    c.craft(t);
    t.write(dir / "decode.tif");
    Streamed s = stream_file(dir / "decode.tif");
    ASSERT_EQ(s.error, "");
    ASSERT_FALSE(s.rows.empty());
    EXPECT_EQ(std::get<1>(s.rows[0]), 0u);
    const auto& values = std::get<2>(s.rows[0]);
    ASSERT_EQ(values.size(), c.first_row.size());
    // The tolerance is for the luma products.
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], c.first_row[i], 1e-9) << i;

    // The first chunk decoded whole holds the same first row.
    auto file = TiffFile::open(dir / "decode.tif");
    auto layout = describe_tiff_stream(*file);
    ASSERT_TRUE(layout.ok());
    const TiffChunkArea area = tiff_chunk_area(*layout, 0);
    const TiffValueType type = tiff_value_type(*layout);
    // decode_tiff_chunk writes into memory the caller provides, sized by the part of the chunk
    // inside the image and the sample's own type.
    std::vector<std::uint8_t> whole(std::size_t{area.columns} * area.rows * tiff_value_size(type));
    ASSERT_TRUE(decode_tiff_chunk(*file, *layout, 0, whole.data()).ok());
    // No tolerance here: both paths must arrive at identical doubles.
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(chunk_value(type, whole.data(), i), values[i]) << i;
  }
}

// Whole-chunk batches end at the failing chunk of lowest index, with the message streaming gives,
// after handing on the batches before it.
TEST(TiffStreamDecode, BatchesStopAtTheFirstFailingChunk) {
  TempDir dir;
  CraftedTiff t = CraftedTiff::grey(4, 8);
  t.set(278, 4, {1});
  // The last byte of each strip is its row number, which the single-thread check below reads back
  // at index 3.
  for (int i = 0; i < 8; ++i) t.chunks.push_back({1, 2, 3, std::uint8_t(i)});
  // Both faults fall in the second batch and have different messages, so the result must not
  // depend on which thread fails first.
  t.adjust = [](auto&, auto& counts) {
    counts[5] -= 1;  // short
    counts[6] += 1;  // long
  };
  t.write(dir / "damaged.tif");
  auto file = TiffFile::open(dir / "damaged.tif");
  auto layout = describe_tiff_stream(*file);
  ASSERT_TRUE(layout.ok()) << layout.error();
  std::vector<std::uint32_t> rows;
  // Batches of four chunks of one row each.
  Status s = stream_tiff_batches(
      *file, *layout,
      [&](const TiffChunkBatch& batch) -> Status {
        EXPECT_EQ(batch.type, TiffValueType::kU8);
        for (const TiffChunkArea& a : batch.areas) rows.push_back(a.y0);
        return {};
      },
      4, 32);
  EXPECT_EQ(s.error(), "TIFF 分块数据不完整：需要 4 字节，实际 3 字节");
  EXPECT_EQ(s.error(), stream_file(dir / "damaged.tif").error);
  // Strip 4 is intact but shares a batch with the failing strip 5, so it is not handed on; the
  // single-thread run below does deliver it.
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{0, 1, 2, 3}));

  // On one thread the rows are streamed one by one, as f64, up to the failing chunk.
  rows.clear();
  s = stream_tiff_batches(
      *file, *layout,
      [&](const TiffChunkBatch& batch) -> Status {
        EXPECT_EQ(batch.type, TiffValueType::kF64);
        EXPECT_EQ(batch.areas.size(), 1u);
        rows.push_back(batch.areas[0].y0);
        EXPECT_EQ(static_cast<const double*>(batch.values[0])[3], double(batch.areas[0].y0));
        return {};
      },
      1, 32);
  EXPECT_EQ(s.error(), "TIFF 分块数据不完整：需要 4 字节，实际 3 字节");
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

// Both LZW code orders, over data long enough to widen codes up to 12 bits.
TEST(TiffStreamDecode, LzwBothCodeOrders) {
  std::vector<std::uint8_t> data(64 * 64);
  std::uint32_t state = 12345;
  for (auto& b : data) {
    // Only the upper bits are used because the low bits of such a generator repeat after a short
    // cycle. Eleven symbols give enough repeats for long table strings.
    state = state * 1103515245u + 12345u;
    b = std::uint8_t((state >> 16) % 11);
  }
  TempDir dir;
  for (bool old_form : {false, true}) {
    SCOPED_TRACE(old_form ? "least significant bit first" : "most significant bit first");
    CraftedTiff t = CraftedTiff::grey(64, 64);
    t.set(259, 3, {5});
    t.chunks = {lzw_encode(data, old_form)};
    // Both files carry the same tags, so the data alone tells the orders apart; these checks
    // confirm that the encoder produced the old opening bytes.
    if (old_form) {
      ASSERT_EQ(t.chunks[0][0], 0);
      ASSERT_EQ(t.chunks[0][1] & 1, 1);
    }
    t.write(dir / "lzw.tif");
    Streamed s = stream_file(dir / "lzw.tif");
    ASSERT_EQ(s.error, "");
    ASSERT_EQ(s.rows.size(), 64u);
    for (const auto& [x0, y, values] : s.rows) {
      for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], data[y * 64 + i]) << y << "," << i;
    }
  }
}

// Right-hand tiles deliver only their columns inside the image; bottom tiles count all their rows
// but deliver only those inside the image; the last strip is short.
TEST(TiffStreamDecode, EdgeTilesAndLastStrip) {
  TempDir dir;
  // 1000 by 300 in tiles of 256 makes four across and two down, eight in all.
  CraftedTiff t = CraftedTiff::grey(1000, 300);
  t.tiled = true;
  t.tags.erase(278);
  t.set(322, 3, {256});
  t.set(323, 3, {256});
  // Edge tiles are stored at full size as well; each is filled with its own index so a value names
  // the tile it came from.
  for (int i = 0; i < 8; ++i) t.chunks.push_back(std::vector<std::uint8_t>(256 * 256, std::uint8_t(i)));
  t.write(dir / "tiles.tif");
  Streamed s = stream_file(dir / "tiles.tif");
  ASSERT_EQ(s.error, "");
  // Each image row arrives in four pieces, one per tile across. The 212 padding rows of the bottom
  // tiles must not appear.
  ASSERT_EQ(s.rows.size(), 4u * 300u);
  std::map<std::uint32_t, std::size_t> width_by_x0;
  for (const auto& [x0, y, values] : s.rows) {
    width_by_x0[x0] = values.size();
    EXPECT_LT(y, 300u);
    // Tile index from position: y = 299, x0 = 768 gives 1 * 4 + 3 = 7.
    EXPECT_EQ(values[0], (y / 256) * 4 + x0 / 256);
  }
  // 1000 - 768 = 232 columns remain inside the image.
  EXPECT_EQ(width_by_x0[768], 232u);
  EXPECT_EQ(width_by_x0[0], 256u);

  CraftedTiff strips = CraftedTiff::grey(3, 1000);
  strips.set(278, 4, {300});
  for (int i = 0; i < 3; ++i) strips.chunks.push_back(std::vector<std::uint8_t>(900, 1));
  strips.chunks.push_back(std::vector<std::uint8_t>(300, 2));  // the last strip holds 100 rows
  strips.write(dir / "strips.tif");
  Streamed st = stream_file(dir / "strips.tif");
  ASSERT_EQ(st.error, "");
  EXPECT_EQ(st.rows.size(), 1000u);

  auto file = TiffFile::open(dir / "strips.tif");
  ASSERT_TRUE(file.ok());
  auto layout = describe_tiff_stream(*file);
  ASSERT_TRUE(layout.ok());
  // The file has strips 0 to 3, so 4 is the first index out of range.
  EXPECT_EQ(stream_tiff_chunk(*file, *layout, 4, [](auto, auto, auto) { return Status{}; }).error(), "TIFF 分块索引超出范围");
}

// BigTIFF and classic files with the same content, both byte orders, describe alike.
TEST(TiffFileReader, ReadsBothFormsAndByteOrders) {
  TempDir dir;
  for (bool big_endian : {false, true}) {
    for (bool bigtiff : {false, true}) {
      CraftedTiff t = CraftedTiff::grey(3, 2, 16);
      t.big_endian = big_endian;
      t.bigtiff = bigtiff;
      t.set(339, 3, {2});
      // set takes 64-bit integers, so doubles are passed as their bit patterns with type 12.
      t.set(33550, 12, {std::bit_cast<std::uint64_t>(0.5), std::bit_cast<std::uint64_t>(-0.25), 0});
      t.ascii[42113] = "-9999";
      // Samples -1, 256, 512 and so on in little-endian order; the big-endian variant swaps each
      // pair so that both files mean the same numbers.
      t.chunks = {{0xFF, 0xFF, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5}};
      if (big_endian) t.chunks = {{0xFF, 0xFF, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0}};
      t.write(dir / "form.tif");
      auto file = TiffFile::open(dir / "form.tif");
      ASSERT_TRUE(file.ok()) << file.error();
      EXPECT_EQ(file->big_tiff(), bigtiff);
      EXPECT_EQ(file->width(), 3u);
      EXPECT_EQ(*file->read_f64s(33550), (std::vector<double>{0.5, -0.25, 0}));
      // The stored terminator is part of the result, hence the explicit length 6.
      EXPECT_EQ(*file->read_ascii(42113), std::string("-9999\0", 6));
      // Tag 33550 exists but holds doubles, and tag 999 does not exist; both must fail rather than
      // return something empty.
      EXPECT_FALSE(file->read_ascii(33550).ok());
      EXPECT_FALSE(file->read_u16s(999).ok());
      Streamed s = stream_file(dir / "form.tif");
      ASSERT_EQ(s.error, "");
      EXPECT_EQ(std::get<2>(s.rows[0]), (std::vector<double>{-1, 256, 512}));
    }
  }
}

}  // namespace
}  // namespace brelmanto
