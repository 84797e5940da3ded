/*
 * Gives a derived test its own TMPDIR and small readers for the names, bytes, lines and permission
 * bits of the files that land there. The environment is changed in SetUp, so code under test has
 * to look up the folder after that. TearDown then restores TMPDIR and clears the two other
 * variables again.
 */
#pragma once
// A fresh temporary folder for the diagnostic files of one test: TMPDIR points at it while the
// fixture lives, and the folder goes away afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace brelmanto::test {

class DiagnosticsFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because setenv may invalidate the pointer. An empty optional means the
    // variable was unset, which differs from set but empty.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    char pattern[] = "/tmp/brelmanto-diag-XXXXXX";
    // mkdtemp fills in the X letters in place, so the array must be writable and holds the real
    // path afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    ::setenv("TMPDIR", pattern, 1);
    ::unsetenv("BRELMANTO_DIAGNOSTIC_MODE");
    ::unsetenv("BRELMANTO_TEST_SOURCE");
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    ::unsetenv("BRELMANTO_DIAGNOSTIC_MODE");
    ::unsetenv("BRELMANTO_TEST_SOURCE");
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  // Names in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static std::vector<std::string> lines(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // lstat describes a symbolic link itself, not its target. A missing file gives 0.
  static unsigned mode(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  std::filesystem::path folder_;

 private:
  std::optional<std::string> old_tmpdir_;
};

}  // namespace brelmanto::test
