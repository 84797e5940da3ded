#pragma once
// Fixture helpers for the georeference tests: a scratch directory, shell commands (GDAL is the
// independent judge) and small files.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace brelmanto::testing_georef {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("brelmanto-georef-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// Runs a shell command and returns its standard output; a non-zero exit fails the test.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return out;
}

inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The affine transform GDAL reports for a raster (corner of the first pixel).
inline std::array<double, 6> gdal_transform(const fs::path& raster) {
  const auto info = nlohmann::json::parse(run("gdalinfo -json " + quoted(raster)));
  std::array<double, 6> t{};
  const auto& gt = info.at("geoTransform");
  for (std::size_t i = 0; i < 6; ++i) t[i] = gt.at(i).get<double>();
  return t;
}

// The WKT text gdalsrsinfo prints for a coordinate system in the given form (wkt1, wkt2, ...).
inline std::string gdal_wkt(const std::string& srs, const std::string& form) {
  return run("gdalsrsinfo -o " + form + " " + srs);
}

}  // namespace brelmanto::testing_georef
