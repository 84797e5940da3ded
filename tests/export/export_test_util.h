#pragma once
// What the export tests share: a scratch folder, a synthetic region renderer, and running the
// GDAL and libtiff command-line tools as independent readers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "export/export_files.h"
#include "export/thumbnail.h"
#include "import/raster.h"

namespace brelmanto::test {

class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/brelmanto-export-XXXXXX";
    CHECK(::mkdtemp(pattern) != nullptr);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Names in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command line and returns its standard output (nothing when it fails).
inline std::optional<std::string> run_command(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// `asc` (an ASCII grid in degrees) written as NAME.asc in `dir`, turned by GDAL into the Int16
// GeoTIFF NAME.tif in EPSG:4326 and imported as a user would; a failing step fails the test.
inline ElevationSource import_int16_geotiff(const ScratchDir& dir, const std::string& asc,
                                            const std::string& name = "dem") {
  const auto text = dir / (name + ".asc");
  const auto tif = dir / (name + ".tif");
  write_file(text, asc);
  EXPECT_TRUE(run_command("gdal_translate -q -ot Int16 -a_srs EPSG:4326 " + shell_quote(text.string()) + " " +
                          shell_quote(tif.string())));
  auto s = import_source(tif);
  EXPECT_TRUE(s.ok()) << (s ? "" : s.error());
  return s ? std::move(*s) : ElevationSource{};
}

// A 40 x 30 ASCII grid at 0.025 degrees from 5 E, 49 N, heights 100..196.
inline std::string small_dem_asc() {
  std::string asc = "ncols 40\nnrows 30\nxllcorner 5.0\nyllcorner 49.0\ncellsize 0.025\n";
  for (std::uint32_t y = 0; y < 30; ++y) {
    for (std::uint32_t x = 0; x < 40; ++x) asc += std::to_string(100 + (x * 13 + y * 7) % 97) + " ";
    asc += "\n";
  }
  return asc;
}

// Sample c of pixel (x, y) in the synthetic test image.
inline std::uint16_t pattern_sample(std::uint32_t x, std::uint32_t y, int c, std::uint32_t bit_depth) {
  const std::uint32_t v = x * 7919u + y * 104729u + static_cast<std::uint32_t>(c) * 40503u + (x * y) % 251u;
  return static_cast<std::uint16_t>(bit_depth == 16 ? (v ^ (v >> 16)) & 0xFFFF : (v ^ (v >> 8)) & 0xFF);
}

// A region renderer that draws the synthetic image, records every request, feeds a thumbnail and
// can fail at a chosen call.
struct FakeRegionRenderer {
  struct Call {
    std::uint32_t x, y, w, h;
  };
  std::uint32_t bit_depth = 8;
  ExportThumbnail* thumbnail = nullptr;
  std::vector<Call> calls;
  std::optional<std::size_t> fail_at_call;
  std::string failure = "已取消导出";
  std::function<void()> on_call;  // runs before each block is produced

  ExportRegionRenderer renderer() {
    return [this](std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) -> Result<std::vector<std::uint8_t>> {
      calls.push_back({x, y, w, h});
      if (on_call) on_call();
      if (fail_at_call && calls.size() - 1 == *fail_at_call) return fail(failure);
      const std::size_t bpp = bit_depth == 16 ? 8 : 4;
      std::vector<std::uint8_t> block(static_cast<std::size_t>(w) * h * bpp);
      std::size_t i = 0;
      for (std::uint32_t r = 0; r < h; ++r) {
        for (std::uint32_t col = 0; col < w; ++col) {
          for (int c = 0; c < 4; ++c) {
            const std::uint16_t v = pattern_sample(x + col, y + r, c, bit_depth);
            block[i++] = static_cast<std::uint8_t>(v);
            if (bit_depth == 16) block[i++] = static_cast<std::uint8_t>(v >> 8);
          }
        }
      }
      if (thumbnail != nullptr) {
        if (Status s = sample_block(*thumbnail, x, y, w, h, block, bit_depth); !s) return fail(s.error());
      }
      return block;
    };
  }
};

}  // namespace brelmanto::test
