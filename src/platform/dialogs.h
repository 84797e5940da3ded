#pragma once
// Open and save dialogs with one named filter. The calls block the calling thread until the user
// has chosen (never call them on the main thread of the desktop program: its dialogs run there).
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelmanto {

// One named filter: a name ("Heightmap") and extensions without dot ("tif", "tiff"), matched
// without regard to case.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// Glob patterns for a filter, each letter in both cases ("tif" -> "*.[tT][iI][fF]").
std::vector<std::string> case_insensitive_patterns(const FileFilter& filter);
// Whether a file name carries one of the filter's extensions, in any case.
bool filter_matches(const FileFilter& filter, std::string_view file_name);

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // nullopt when the user cancelled.
  virtual std::optional<std::filesystem::path> open_file(const FileFilter& filter) = 0;
  virtual std::optional<std::filesystem::path> save_file(const FileFilter& filter, const std::string& default_name) = 0;
};

// Answers from a queue filled beforehand (an empty queue answers as a cancel) and records what
// each dialog was shown with.
class ScriptedFileDialogs final : public FileDialogs {
 public:
  struct Shown {
    bool save = false;
    FileFilter filter;
    std::string default_name;
  };

  // Queues the answer of the next dialog; nullopt answers as a cancel.
  void push_answer(std::optional<std::filesystem::path> answer);
  std::vector<Shown> shown() const;
  std::size_t pending_answers() const;

  std::optional<std::filesystem::path> open_file(const FileFilter& filter) override;
  std::optional<std::filesystem::path> save_file(const FileFilter& filter, const std::string& default_name) override;

 private:
  std::optional<std::filesystem::path> next(Shown shown);
  mutable std::mutex mutex_;
  std::deque<std::optional<std::filesystem::path>> answers_;
  std::vector<Shown> shown_;
};

// GtkFileChooserNative dialogs over the given GtkWindow* (may be null). Built into the desktop
// program only (gtk_dialogs.cpp). Make it on the main thread. Calls from other threads show the
// dialog from the main loop and wait; a call on the main thread runs the dialog there.
std::unique_ptr<FileDialogs> make_gtk_file_dialogs(void* parent_window);

}  // namespace brelmanto
