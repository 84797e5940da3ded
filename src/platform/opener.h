#pragma once
// Opens a file or folder with the desktop's default application.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/result.h"

namespace brelmanto {

// "file://" URI of an absolute path, every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute_path);

class Opener {
 public:
  virtual ~Opener() = default;
  // Fails with the system's text when no application could be started.
  virtual Status open(const std::filesystem::path& target) = 0;
};

// The desktop's default application through GIO, on the file's URI: no shell command line is built.
// Built into the desktop program only (gtk_opener.cpp).
class GioOpener final : public Opener {
 public:
  Status open(const std::filesystem::path& target) override;
};

// Records the targets it was asked to open; answers with a preset outcome.
class RecordingOpener final : public Opener {
 public:
  Status open(const std::filesystem::path& target) override;
  void fail_with(std::string message);
  std::vector<std::filesystem::path> opened() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> opened_;
  std::string failure_;
};

}  // namespace brelmanto
