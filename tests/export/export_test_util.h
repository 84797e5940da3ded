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
