/*
 * Builds input files for import tests, either assembled byte by byte (TIFF, PNG) or written as a
 * raw raster that gdal_translate converts to another format. The byte builders work in memory and
 * return vectors, so a test can damage the result before saving it with write_bytes. A TIFF is
 * described first through its fields and only laid out when its bytes are requested. The files
 * normally go into a temporary folder that lives as long as its object.
 */
#pragma once
// Helpers for import tests: a private temporary folder and running the GDAL command-line tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace brelmanto::testing {

// Owns a fresh folder and deletes it with its contents on destruction, so paths taken from it must
// not be used after the object is gone.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brelmanto-import-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
    // afterwards.
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    // With an error code, a failed removal is ignored instead of throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a shell command quietly; returns its exit status.
inline int run_quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators keep whitespace bytes, which formatted reading would skip. A file that
  // cannot be opened gives an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Writes small TIFF files byte by byte, for damaged and unusual layouts no tool would write.
struct CraftedTiff {
  bool big_endian = false;
  bool bigtiff = false;
  // Only selects which tags receive the chunk offsets and counts: 324 and 325 for tiles, 273 and
  // 279 for strips. The tile size tags have to be set by the caller.
  bool tiled = false;
  std::map<std::uint16_t, std::pair<std::uint16_t, std::vector<std::uint64_t>>> tags;  // tag -> (type, values)
  // Written as type 2 with a closing zero byte that is included in the count. A tag should not
  // also be in `tags`, or the directory lists it twice.
  std::map<std::uint16_t, std::string> ascii;
  // Strip or tile data in file order, stored exactly as given; any compression is up to the
  // caller.
  std::vector<std::vector<std::uint8_t>> chunks;
  // Called with the chunk offsets and byte counts before they are written.
  std::function<void(std::vector<std::uint64_t>&, std::vector<std::uint64_t>&)> adjust;

  void set(std::uint16_t tag, std::uint16_t type, std::vector<std::uint64_t> values) { tags[tag] = {type, std::move(values)}; }
  // A grey image of the given size with one sample of `bits`.
  static CraftedTiff grey(std::uint32_t w, std::uint32_t h, int bits = 8) {
    CraftedTiff t;
    t.set(256, 4, {w});
    t.set(257, 4, {h});
    t.set(258, 3, {std::uint64_t(bits)});
    t.set(259, 3, {1});
    t.set(262, 3, {1});
    t.set(277, 3, {1});
    // Rows per strip equals the height, so the image expects a single chunk holding all its rows.
    t.set(278, 4, {h});
    return t;
  }

  // Lays the file out as header, chunks, values too long for their entry, then the directory. The
  // directory comes last because its entries need the offsets of what precedes it.
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    // Appends the low n bytes of v in the file's byte order: 42 in two bytes is 2A 00, or 00 2A
    // when big-endian.
    auto put = [&](std::uint64_t v, int n) {
      for (int i = 0; i < n; ++i) out.push_back(std::uint8_t(v >> (8 * (big_endian ? n - 1 - i : i))));
    };
    out.push_back(big_endian ? 'M' : 'I');
    out.push_back(big_endian ? 'M' : 'I');
    if (bigtiff) {
      put(43, 2);
      put(8, 2);
      put(0, 2);
      put(0, 8);  // directory offset, patched below
    } else {
      put(42, 2);
      put(0, 4);
    }
    std::vector<std::uint64_t> offsets, counts;
    for (const auto& c : chunks) {
      offsets.push_back(out.size());
      counts.push_back(c.size());
      out.insert(out.end(), c.begin(), c.end());
    }
    // The chunks are already placed, so changes made here alter only what the tags claim, not
    // where the data lies.
    if (adjust) adjust(offsets, counts);
    auto all = tags;
    const std::uint16_t long_type = bigtiff ? 16 : 4;
    // Offsets and counts set explicitly in `tags` win over the generated ones. With no chunks,
    // `adjust` can still supply invented lists.
    if (!chunks.empty() || adjust) {
      if (!all.count(tiled ? 324 : 273)) all[tiled ? 324 : 273] = {long_type, offsets};
      if (!all.count(tiled ? 325 : 279)) all[tiled ? 325 : 279] = {long_type, counts};
    }
    struct Entry {
      std::uint16_t tag, type;
      std::uint64_t count;
      std::vector<std::uint8_t> data;
    };
    std::vector<Entry> entries;
    auto sizes = [](std::uint16_t type) -> int {
      switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: case 11: return 4;
        default: return 8;
      }
    };
    for (const auto& [tag, tv] : all) {
      Entry e{tag, tv.first, tv.second.size(), {}};
      const int n = sizes(tv.first);
      for (std::uint64_t v : tv.second) {
        // Values are cut to the width of their type, so 300 stored as type 1 becomes 44.
        for (int i = 0; i < n; ++i) e.data.push_back(std::uint8_t(v >> (8 * (big_endian ? n - 1 - i : i))));
      }
      entries.push_back(std::move(e));
    }
    for (const auto& [tag, text] : ascii) {
      Entry e{tag, 2, text.size() + 1, std::vector<std::uint8_t>(text.begin(), text.end())};
      e.data.push_back(0);
      entries.push_back(std::move(e));
    }
    // TIFF wants entries in ascending tag order, and the text entries were appended after the
    // numeric ones.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    // Longer values move out of the entry. Three 2-byte values take 6 bytes: outside in classic
    // TIFF, inline in BigTIFF.
    const std::size_t inline_size = bigtiff ? 8 : 4;
    std::vector<std::uint64_t> value_offsets(entries.size(), 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].data.size() > inline_size) {
        // Padding keeps the value on an even offset, as TIFF requires.
        if (out.size() % 2) out.push_back(0);
        value_offsets[i] = out.size();
        out.insert(out.end(), entries[i].data.begin(), entries[i].data.end());
      }
    }
    if (out.size() % 2) out.push_back(0);
    const std::uint64_t ifd = out.size();
    put(entries.size(), bigtiff ? 8 : 2);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      put(entries[i].tag, 2);
      put(entries[i].type, 2);
      put(entries[i].count, bigtiff ? 8 : 4);
      if (entries[i].data.size() > inline_size) {
        put(value_offsets[i], bigtiff ? 8 : 4);
      } else {
        std::vector<std::uint8_t> field = entries[i].data;
        // Short values sit at the start of the field in both byte orders, so the zeros go behind
        // them.
        field.resize(inline_size, 0);
        out.insert(out.end(), field.begin(), field.end());
      }
    }
    // A next-directory offset of zero ends the chain.
    put(0, bigtiff ? 8 : 4);
    // Patch the directory offset into the header.
    const int at = bigtiff ? 8 : 4;
    const int n = bigtiff ? 8 : 4;
    for (int i = 0; i < n; ++i) out[at + i] = std::uint8_t(ifd >> (8 * (big_endian ? n - 1 - i : i)));
    return out;
  }

  void write(const std::filesystem::path& path) const { write_bytes(path, bytes()); }
};

// A PNG byte by byte, for damaged and oversized headers no encoder would write: 8-bit grey, `pixels`
// row by row (each row gets filter byte 0), with the declared size given apart from the data.
inline std::vector<std::uint8_t> png_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t data_width,
                                           const std::vector<std::uint8_t>& pixels) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto be32 = [](std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int i = 3; i >= 0; --i) v.push_back(std::uint8_t(x >> (8 * i)));
  };
  // The length counts the data alone, while the checksum covers the type and the data.
  auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(out, static_cast<std::uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size()))));
  };
  std::vector<std::uint8_t> header;
  be32(header, width);
  be32(header, height);
  // Bit depth 8 and colour type 0 (grey), then standard compression and filtering without
  // interlacing.
  header.insert(header.end(), {8, 0, 0, 0, 0});
  chunk("IHDR", header);
  std::vector<std::uint8_t> raw;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // Rows are cut by data_width, not by the declared width: six pixels at 3 give 0 p p p 0 p p p.
    // A data_width of 0 adds no filter bytes.
    if (data_width != 0 && i % data_width == 0) raw.push_back(0);
    raw.push_back(pixels[i]);
  }
  std::vector<std::uint8_t> packed(::compressBound(static_cast<uLong>(raw.size())));
  // Passed in as the buffer's capacity and set by compress to the bytes really used, to which the
  // buffer is then shrunk.
  uLongf packed_size = packed.size();
  ::compress(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()));
  packed.resize(packed_size);
  chunk("IDAT", packed);
  chunk("IEND", {});
  return out;
}

// A raw single-band raster with an ENVI header, as a source for gdal_translate. `type` is the GDAL
// type name (Byte, Int16, UInt16, Int32, UInt32, Float32, Float64).
inline std::filesystem::path write_envi(const std::filesystem::path& base, const std::string& type, std::uint32_t w,
                                        std::uint32_t h, const std::vector<double>& values) {
  static const std::map<std::string, std::pair<const char*, int>> kTypes = {
      {"Byte", {"1", 1}},     {"Int16", {"2", 2}},   {"Int32", {"3", 4}},  {"Float32", {"4", 4}},
      {"Float64", {"5", 8}}, {"UInt16", {"12", 2}}, {"UInt32", {"13", 4}}};
  // An unknown type name throws std::out_of_range here, before any file is written.
  const auto& [code, size] = kTypes.at(type);
  std::vector<std::uint8_t> raw;
  for (double v : values) {
    std::uint64_t bits;
    if (type == "Float32") {
      float f = static_cast<float>(v);
      std::uint32_t b;
      std::memcpy(&b, &f, 4);
      bits = b;
    } else if (type == "Float64") {
      std::memcpy(&bits, &v, 8);
    } else {
      // Going through a signed integer keeps negative values in two's complement: -1 as Int16 is
      // written as FF FF.
      bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    }
    // Low byte first, to agree with "byte order = 0" in the header.
    for (int k = 0; k < size; ++k) raw.push_back(std::uint8_t(bits >> (8 * k)));
  }
  const std::filesystem::path bin = base.string() + ".bin";
  write_bytes(bin, raw);
  // The header shares the base name of the .bin file, which is how GDAL finds it.
  write_text(base.string() + ".hdr", "ENVI\nsamples = " + std::to_string(w) + "\nlines = " + std::to_string(h) +
                                         "\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\ndata type = " + code +
                                         "\ninterleave = bsq\nbyte order = 0\n");
  return bin;
}

// gdal_translate from `source` to `target` with extra options; fails the test when it fails.
inline void translate(const std::filesystem::path& source, const std::filesystem::path& target, const std::string& options) {
  // The options stay unquoted so that the shell splits them into separate arguments, while the
  // quoted paths may contain spaces.
  const std::string command = "gdal_translate -q " + options + " '" + source.string() + "' '" + target.string() + "'";
  // A failed ASSERT returns from this helper only; the calling test carries on unless it checks
  // for the failure itself.
  ASSERT_EQ(run_quiet(command), 0) << command;
}

}  // namespace brelmanto::testing
