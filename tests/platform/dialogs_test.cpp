/*
 * Checks that a file filter gives the same answer through its glob patterns and through
 * filter_matches, and that the scripted dialogs and the recording opener answer as told while
 * keeping a record of what was asked.
 */
#include "platform/dialogs.h"

#include <gtest/gtest.h>

#include <fnmatch.h>

#include "platform/opener.h"

namespace brelmanto {
namespace {

TEST(FileFilter, PatternsMatchEveryCase) {
  FileFilter heightmap{"Heightmap", {"jpg", "jpeg", "png", "tif", "tiff", "asc"}};
  auto patterns = case_insensitive_patterns(heightmap);
  ASSERT_EQ(patterns.size(), 6u);
  // Globs distinguish case, so each letter becomes a set of both its forms.
  EXPECT_EQ(patterns[3], "*.[tT][iI][fF]");
  auto glob_matches = [&](const char* name) {
    for (auto& p : patterns)
      if (fnmatch(p.c_str(), name, 0) == 0) return true;
    return false;
  };
  struct Case {
    const char* name;
    bool match;
  };
  // A match has to reach the end of the name, so dem.tifx and dem.tif.bak fail, and tif without a
  // dot has no extension.
  for (Case c : {Case{"dem.TIF", true}, Case{"dem.Tiff", true}, Case{"a.b.asc", true}, Case{"dem.tif.bak", false},
                 Case{"tif", false}, Case{"dem.tifx", false}}) {
    EXPECT_EQ(glob_matches(c.name), c.match) << c.name;
    EXPECT_EQ(filter_matches(heightmap, c.name), c.match) << c.name;
  }
}

TEST(ScriptedFileDialogs, AnswersInOrderThenCancelsAndRecords) {
  ScriptedFileDialogs d;
  d.push_answer(std::filesystem::path("/tmp/a.tif"));
  d.push_answer(std::nullopt);
  EXPECT_EQ(d.open_file({"Heightmap", {"tif"}}), std::filesystem::path("/tmp/a.tif"));
  EXPECT_EQ(d.save_file({"PNG", {"png"}}, "terrain.png"), std::nullopt);
  // A cancel and an empty queue look the same to the caller.
  EXPECT_EQ(d.open_file({"Texture", {"png"}}), std::nullopt);  // empty queue
  auto shown = d.shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_FALSE(shown[0].save);
  EXPECT_TRUE(shown[1].save);
  EXPECT_EQ(shown[1].filter.name, "PNG");
  EXPECT_EQ(shown[1].default_name, "terrain.png");
}

TEST(Opener, FileUriEscapesEverythingAShellOrUriWouldRead) {
  // The two Chinese characters are three UTF-8 bytes each, hence six escapes; the slashes stay.
  EXPECT_EQ(file_uri("/tmp/out dir/地形 #1;$(x).png"),
            "file:///tmp/out%20dir/%E5%9C%B0%E5%BD%A2%20%231%3B%24%28x%29.png");
  RecordingOpener o;
  EXPECT_TRUE(o.open("/tmp/x.png").ok());
  o.fail_with("无法打开");
  EXPECT_FALSE(o.open("/tmp").ok());
  // The refused call is recorded too.
  EXPECT_EQ(o.opened().size(), 2u);
}

}  // namespace
}  // namespace brelmanto
