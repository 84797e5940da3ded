#include "import/tiff_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>

#include "import/fixtures.h"

namespace brelmanto {
namespace {

using testing::TempDir;

constexpr std::uint32_t kW = 300;
constexpr std::uint32_t kH = 200;

struct SampleType {
  const char* name;      // GDAL type name
  const char* envi;      // ENVI data type code of the raw source
  int bytes;
  bool is_float;
  const char* extra;     // extra creation options
};

const SampleType kTypes[] = {
    {"Byte", "1", 1, false, ""},     {"Int8", "1", 1, false, "-co PIXELTYPE=SIGNEDBYTE"},
    {"UInt16", "12", 2, false, ""},  {"Int16", "2", 2, false, ""},
    {"UInt32", "13", 4, false, ""},  {"Int32", "3", 4, false, ""},
    {"Float32", "4", 4, true, ""},   {"Float64", "5", 8, true, ""},
};

// The synthetic raster, as the value the reader must return.
double expected_value(const std::string& type, std::uint32_t x, std::uint32_t y) {
  const std::uint32_t u = x * 2654435761u + y * 40503u + 17u;
  if (type == "Byte") return (x * 7 + y * 13) & 255;
  if (type == "Int8") return std::int8_t((x * 7 + y * 13) & 255);
  if (type == "UInt16") return std::uint16_t(u >> 7);
  if (type == "Int16") return std::int16_t(u >> 7);
  if (type == "UInt32") return u;
  if (type == "Int32") return std::int32_t(u);
  if (type == "Float32") return double(float((double(x) - 150.0) * 0.37 + double(y) * double(x) * 1.5e-3));
  return (double(x) - 150.0) * 0.37 + std::sin(double(y) * 0.1) * 1e6 + double(y) * 1e-9;
}

void write_source(const std::filesystem::path& base, const SampleType& t) {
  std::vector<std::uint8_t> raw;
  raw.reserve(std::size_t(kW) * kH * t.bytes);
  const std::string type = t.name;
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      const double v = expected_value(type, x, y);
      std::uint64_t bits = 0;
      if (type == "Float32") bits = std::bit_cast<std::uint32_t>(float(v));
      else if (type == "Float64") bits = std::bit_cast<std::uint64_t>(v);
      else bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
      for (int k = 0; k < t.bytes; ++k) raw.push_back(std::uint8_t(bits >> (8 * k)));
    }
  }
  brelmanto::testing::write_bytes(base.string() + ".bin", raw);
  brelmanto::testing::write_text(base.string() + ".hdr",
                                 "ENVI\nsamples = 300\nlines = 200\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\n"
                                 "data type = " + std::string(t.envi) + "\ninterleave = bsq\nbyte order = 0\n");
}

std::vector<double> stream_all(const std::filesystem::path& path, std::string* error) {
  std::vector<double> grid(std::size_t(kW) * kH, std::nan(""));
  auto file = TiffFile::open(path);
  if (!file) {
    *error = file.error();
    return grid;
  }
  Status s = stream_tiff_chunks(*file, [&](std::uint32_t x0, std::uint32_t y, std::span<const double> values) -> Status {
    for (std::size_t i = 0; i < values.size(); ++i) grid[std::size_t(y) * kW + x0 + i] = values[i];
    return {};
  });
  if (!s) *error = s.error();
  return grid;
}

// Every sample type, compression, predictor, strip and tile layout, byte order and file form that
// GDAL writes must decode bit-exact, edge tiles and the short last strip included.
TEST(TiffStreamMatrix, DecodesEveryLayoutBitExact) {
  TempDir dir;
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
    const std::string pred = t.is_float ? "3" : "2";
    codecs.push_back({"LZW", pred});
    codecs.push_back({"DEFLATE", pred});
    for (const auto& [codec, predictor] : codecs) {
      for (const char* blocks : {"-co BLOCKYSIZE=37", "-co TILED=YES -co BLOCKXSIZE=64 -co BLOCKYSIZE=64"}) {
        for (const char* endian : {"LITTLE", "BIG"}) {
          for (const char* big : {"NO", "YES"}) {
            const std::string name = std::string(t.name) + "_" + codec + predictor + (blocks[4] == 'T' ? "_tiled_" : "_strips_") +
                                     endian + "_" + big + ".tif";
            // This GDAL writes big-endian floating-point-predictor data with its byte planes swapped
            // (and reads them back the same way); for those files its own reading is the reference.
            const bool read_back = predictor == "3" && endian[0] == 'B';
            cases.push_back({t.name, name, read_back});
            script += "gdal_translate -q -of GTiff " + std::string(t.extra) + " -co COMPRESS=" + codec +
                      (predictor == "1" ? "" : " -co PREDICTOR=" + predictor) + " " + blocks + " -co ENDIANNESS=" + endian +
                      " -co BIGTIFF=" + big + " " + base.string() + ".bin " + (dir / name).string();
            if (read_back) script += " && gdal_translate -q -of ENVI " + (dir / name).string() + " " + (dir / name).string() + ".raw";
            script += "\n";
          }
        }
      }
    }
  }
  brelmanto::testing::write_text(dir / "make.sh", script);
  ASSERT_EQ(0, std::system(("xargs -P 8 -d '\\n' -I{} sh -c {} < " + (dir / "make.sh").string()).c_str()));
  ASSERT_EQ(cases.size(), 8u * 6u * 8u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string error;
    const auto grid = stream_all(dir / c.file, &error);
    ASSERT_EQ(error, "");
    std::vector<std::uint8_t> reference;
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
          if (size == 4) {
            float f;
            std::memcpy(&f, p, 4);
            want = f;
          } else {
            std::memcpy(&want, p, 8);
          }
        }
        const double got = grid[std::size_t(y) * kW + x];
        if (std::bit_cast<std::uint64_t>(want) != std::bit_cast<std::uint64_t>(got) && mismatches++ < 3) {
          ADD_FAILURE() << "(" << x << ", " << y << ") want " << want << " got " << got;
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

}  // namespace
}  // namespace brelmanto
