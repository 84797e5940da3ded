/*
 * Turns extension filters into glob patterns, tests file names against them, and implements the
 * scripted dialogs. There, open_file and save_file both go through next, which records the call
 * and takes the front answer under one lock, so concurrent calls receive answers in the order they
 * are recorded.
 */
#include "platform/dialogs.h"

#include <cctype>

namespace brelmanto {

std::vector<std::string> case_insensitive_patterns(const FileFilter& filter) {
  std::vector<std::string> out;
  for (const std::string& ext : filter.extensions) {
    std::string p = "*.";
    // The unsigned type matters: the cctype functions are undefined for negative values other than
    // EOF, which a plain char can hold.
    for (unsigned char ch : ext) {
      if (std::isalpha(ch)) {
        p += '[';
        p += static_cast<char>(std::tolower(ch));
        p += static_cast<char>(std::toupper(ch));
        p += ']';
      } else if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\') {
        // Glob metacharacters stand for themselves.
        p += '[';
        p += static_cast<char>(ch);
        p += ']';
      } else {
        // Digits and the like have no case and stay bare: "r16" becomes "*.[rR]16".
        p += static_cast<char>(ch);
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

bool filter_matches(const FileFilter& filter, std::string_view file_name) {
  // Only the text after the last dot counts: "a.tar.gz" has the extension "gz", so a filter entry
  // "tar.gz" cannot match it.
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = file_name.substr(dot + 1);
  for (const std::string& e : filter.extensions) {
    if (e.size() != ext.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < e.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(e[i])) == std::tolower(static_cast<unsigned char>(ext[i]));
    if (same) return true;
  }
  return false;
}

void ScriptedFileDialogs::push_answer(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::vector<ScriptedFileDialogs::Shown> ScriptedFileDialogs::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::size_t ScriptedFileDialogs::pending_answers() const {
  std::lock_guard lock(mutex_);
  return answers_.size();
}

std::optional<std::filesystem::path> ScriptedFileDialogs::next(Shown shown) {
  std::lock_guard lock(mutex_);
  // Recorded before the queue is examined, so a dialog that finds no answer and returns as a
  // cancel still appears in shown().
  shown_.push_back(std::move(shown));
  if (answers_.empty()) return std::nullopt;
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

std::optional<std::filesystem::path> ScriptedFileDialogs::open_file(const FileFilter& filter) {
  return next(Shown{false, filter, {}});
}

std::optional<std::filesystem::path> ScriptedFileDialogs::save_file(const FileFilter& filter,
                                                                    const std::string& default_name) {
  return next(Shown{true, filter, default_name});
}

}  // namespace brelmanto
