/*
 * Checks how the settings for an imported source are kept in a file beside it, named after the
 * source with .bm added. Loading and saving first compare the requested path with the current
 * source, and only then touch the snapshot. A save checks the document and its size, writes a
 * temporary file and renames it over the old snapshot, so a failure at any step must leave the old
 * bytes and no extra file. Most tests call the functions directly with the current source as an
 * argument. The last one goes through the commands, which take that source from the renderer's
 * status.
 */
#include "app/sidecar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/runtime.h"
#include "platform/headless_shell.h"
#include "platform/os_error.h"

namespace brelmanto::sidecar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets its own folder with two sources and a link to the first. The four names in that
// folder, once a snapshot exists, are what later tests compare against to find leftover
// temporaries.
class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/brelmanto-sidecar-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    dem_ = dir_ / "dem.tif";
    other_ = dir_ / "other.tif";
    link_ = dir_ / "link.tif";
    write(dem_, "dem");
    write(other_, "other");
    // The link target is a bare file name, which is resolved relative to the folder that holds the
    // link.
    fs::create_symlink(dem_.filename(), link_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Sorted because directory_iterator promises no order and the tests compare whole lists.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static json valid_document() {
    return json{{"schema", "brelmanto.source-settings"}, {"version", 1}, {"settings", {{"exposure", 1.5}}}};
  }

  fs::path dir_, dem_, other_, link_;
};

TEST_F(SidecarTest, SnapshotPathNeedsTheCurrentSourceAndKeepsItsSpelling) {
  struct Case {
    const char* name;
    std::optional<fs::path> current;
    fs::path requested;
    std::string expected;  // a path (relative to dir_) or the message
    bool ok;
  };
  // Paths are compared by the file they lead to, but the result is spelt like the current source.
  // With the link as current source and dem.tif requested, the snapshot is link.tif.bm; the other
  // way round it is dem.tif.bm. Both files must exist, since otherwise the operating system's
  // error comes back.
  const std::vector<Case> cases = {
      {"same path", dem_, dem_, "dem.tif.bm", true},
      {"request through a link", dem_, link_, "dem.tif.bm", true},
      {"request spelt with dot segments", dem_, dir_ / "." / "dem.tif", "dem.tif.bm", true},
      {"status holds the link", link_, dem_, "link.tif.bm", true},
      {"built-in terrain", std::nullopt, dem_, "请先导入图像", false},
      {"another file", dem_, other_, "设置快照的源图已切换", false},
      {"request missing", dem_, dir_ / "gone.tif", os_error_text(ENOENT), false},
      {"current missing", dir_ / "gone.tif", dem_, os_error_text(ENOENT), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<fs::path> r = sidecar_path(c.current, c.requested);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r->string() : r.error());
    if (c.ok) {
      // Compares the raw strings, because path equality works element by element and would let
      // some differences in spelling pass.
      EXPECT_EQ(r->native(), (dir_ / c.expected).native());
    } else {
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

TEST_F(SidecarTest, DocumentCheck) {
  const std::string format = "设置快照格式无效";
  const std::string version = "设置快照版本无效";
  struct Case {
    const char* text;
    std::string expected;  // empty: accepted
  };
  // A document with a missing member or a wrongly typed schema or version gets the format message;
  // one that decodes but holds an unexpected value gets the version message. The version must be
  // an unsigned 32-bit integer: 4294967295 fits and is merely the wrong version, while 4294967296,
  // -1 and 1.0 are format errors. Settings that are present but not an object count as the second
  // kind. An array in the order schema, version, settings is accepted as well.
  const std::vector<Case> cases = {
      {R"({"schema":"brelmanto.source-settings","version":1,"settings":{}})", ""},
      {R"({"settings":{"a":1},"extra":[1],"version":1,"schema":"brelmanto.source-settings"})", ""},
      {R"(["brelmanto.source-settings",1,{"a":1}])", ""},
      {R"({"schema":"brelmanto.source-settings","version":2,"settings":{}})", version},
      {R"({"schema":"brelmanto.source-settings","version":0,"settings":{}})", version},
      {R"({"schema":"brelmanto.source-settings","version":4294967295,"settings":{}})", version},
      {R"({"schema":"brelmanto.other","version":1,"settings":{}})", version},
      {R"({"schema":"Brelmanto.source-settings","version":1,"settings":{}})", version},
      {R"({"schema":"brelmanto.source-settings","version":1,"settings":[]})", version},
      {R"({"schema":"brelmanto.source-settings","version":1,"settings":null})", version},
      {R"({"schema":"brelmanto.source-settings","version":1})", format},
      {R"({"schema":"brelmanto.source-settings","version":"1","settings":{}})", format},
      {R"({"schema":"brelmanto.source-settings","version":1.0,"settings":{}})", format},
      {R"({"schema":"brelmanto.source-settings","version":-1,"settings":{}})", format},
      {R"({"schema":"brelmanto.source-settings","version":4294967296,"settings":{}})", format},
      {R"({"schema":7,"version":1,"settings":{}})", format},
      {R"(["brelmanto.source-settings",1])", format},
      {R"(["brelmanto.source-settings",1,{},4])", format},
      {"null", format},
      {R"("brelmanto.source-settings")", format},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Status s = check_snapshot_document(json::parse(c.text));
    if (c.expected.empty()) {
      EXPECT_TRUE(s.ok()) << s.error();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.expected);
    }
  }
}

TEST_F(SidecarTest, LoadWithoutSnapshotIsNullAndNeedsAnImportedSource) {
  // A source without a snapshot is the normal first case, so it succeeds with null and is not an
  // error. The request goes through the link to show that this holds after the paths were matched.
  const Result<json> missing = load_source_settings(dem_, link_);
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_TRUE(missing->is_null());

  const Result<json> builtin = load_source_settings(std::nullopt, dem_);
  ASSERT_FALSE(builtin.ok());
  EXPECT_EQ(builtin.error(), "请先导入图像");
  // Saving is refused in the same way as loading, since the built-in terrain has no file to put a
  // snapshot beside.
  const Status save = save_source_settings(std::nullopt, dem_, valid_document());
  ASSERT_FALSE(save.ok());
  EXPECT_EQ(save.error(), "请先导入图像");
}

TEST_F(SidecarTest, LoadChecksSizeFormatAndVersion) {
  const std::string body = R"({"schema":"brelmanto.source-settings","version":1,"settings":{"a":1}})";
  // JSON ignores trailing spaces, so this changes the size of the file and not its meaning. The
  // size must not be below that of the body, as the subtraction is unsigned.
  const auto padded = [&](std::size_t size) { return body + std::string(size - body.size(), ' '); };
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;  // empty: loads
  };
  // The limit of 1048576 bytes is inclusive: the first case is accepted and one more space is
  // refused. White space around the value is allowed, any other text after it is not.
  const std::vector<Case> cases = {
      {"exactly the limit", padded(1048576), ""},
      {"one byte over", padded(1048577), "设置快照过大"},
      {"surrounding white space", "\n  " + body + "\n", ""},
      {"empty file", "", "设置快照格式无效"},
      {"the text null", "null", "设置快照格式无效"},
      {"not JSON", "{schema:", "设置快照格式无效"},
      {"text after the value", body + " x", "设置快照格式无效"},
      {"two values", body + body, "设置快照格式无效"},
      {"version 2", R"({"schema":"brelmanto.source-settings","version":2,"settings":{}})", "设置快照版本无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(dir_ / "dem.tif.bm", c.bytes);
    const Result<json> r = load_source_settings(dem_, dem_);
    if (c.expected.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ((*r)["settings"], json({{"a", 1}}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

TEST_F(SidecarTest, LoadReturnsTheStoredValueWithUnknownMembers) {
  // The extra member note has to come back too: load returns the stored value as it is and does
  // not reduce it to the members it checks.
  write(dir_ / "dem.tif.bm",
        R"({"note":"x","settings":{"z":[1,2.5]},"version":1,"schema":"brelmanto.source-settings"})");
  const Result<json> r = load_source_settings(dem_, link_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, json::parse(R"({"note":"x","settings":{"z":[1,2.5]},"version":1,
                                 "schema":"brelmanto.source-settings"})"));
}

TEST_F(SidecarTest, SaveWritesSortedPrettyJsonThatLoadsBack) {
  // Members arrive out of order; the file has them in byte order at every level.
  const json document = json::parse(R"({"version":1,
      "settings":{"b":[1,"二"],"a":{"y":null,"x":true},"B":{},"c":[],"d":0.25},
      "schema":"brelmanto.source-settings"})");
  const Status s = save_source_settings(dem_, link_, document);
  ASSERT_TRUE(s.ok()) << s.error();
  // Byte order puts B (0x42) before a (0x61). The text also pins the indent of two spaces, empty
  // containers on one line, characters outside ASCII written unescaped, and no newline at the end.
  const std::string golden =
      "{\n"
      "  \"schema\": \"brelmanto.source-settings\",\n"
      "  \"settings\": {\n"
      "    \"B\": {},\n"
      "    \"a\": {\n"
      "      \"x\": true,\n"
      "      \"y\": null\n"
      "    },\n"
      "    \"b\": [\n"
      "      1,\n"
      "      \"二\"\n"
      "    ],\n"
      "    \"c\": [],\n"
      "    \"d\": 0.25\n"
      "  },\n"
      "  \"version\": 1\n"
      "}";
  EXPECT_EQ(read(dir_ / "dem.tif.bm"), golden);
  // The snapshot is the one new name, so the temporary file has been renamed and not copied.
  EXPECT_EQ(names(), (std::vector<std::string>{"dem.tif", "dem.tif.bm", "link.tif", "other.tif"}));

  const Result<json> back = load_source_settings(dem_, dem_);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, document);

  // A later save replaces the snapshot.
  json changed = document;
  // The new document is shorter than the first, so a save that wrote over the old bytes without
  // replacing them would leave a tail behind.
  changed["settings"] = json::object({{"k", 2}});
  ASSERT_TRUE(save_source_settings(dem_, dem_, changed).ok());
  EXPECT_EQ(read(dir_ / "dem.tif.bm"),
            "{\n  \"schema\": \"brelmanto.source-settings\",\n  \"settings\": {\n    \"k\": 2\n  },\n"
            "  \"version\": 1\n}");
}

TEST_F(SidecarTest, RefusedSavesLeaveTheOldSnapshot) {
  const std::string old = R"({"schema":"brelmanto.source-settings","version":1,"settings":{}})";
  write(dir_ / "dem.tif.bm", old);
  json version2 = valid_document();
  version2["version"] = 2;
  json huge = valid_document();
  // The string alone is as long as the limit, so the quotes and the other members push the
  // serialized document over it.
  huge["settings"]["text"] = std::string(1048576, 'x');
  json bad_utf8 = valid_document();
  // A json value can hold this byte, but it cannot be serialized as UTF-8. The failure therefore
  // shows up only when the text is produced, and it must come back as an error like the others.
  bad_utf8["settings"]["text"] = std::string("\xff");
  struct Case {
    const char* name;
    fs::path requested;
    json document;
    std::string expected;  // the message, or a part of it
  };
  const std::vector<Case> cases = {
      {"another source", other_, valid_document(), "设置快照的源图已切换"},
      {"wrong version", dem_, version2, "设置快照版本无效"},
      {"not a document", dem_, json(nullptr), "设置快照格式无效"},
      {"too large", dem_, huge, "设置快照过大"},
      {"not writable as UTF-8", dem_, bad_utf8, "UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status s = save_source_settings(dem_, c.requested, c.document);
    ASSERT_FALSE(s.ok());
    // Searches for a part of the message because the UTF-8 case is given only by a fragment; the
    // other cases list their full text.
    EXPECT_NE(s.error().find(c.expected), std::string::npos) << s.error();
    // Checked after each case, so one that damaged the snapshot or left a temporary is named by
    // the trace.
    EXPECT_EQ(read(dir_ / "dem.tif.bm"), old);
    EXPECT_EQ(names(), (std::vector<std::string>{"dem.tif", "dem.tif.bm", "link.tif", "other.tif"}));
  }
}

// The rename over an immutable file fails while creating the temporary beside it works.
TEST_F(SidecarTest, FailedMoveKeepsTheOldSnapshotAndRemovesTheTemporary) {
  const fs::path snapshot = dir_ / "dem.tif.bm";
  const std::string old = R"({"schema":"brelmanto.source-settings","version":1,"settings":{"old":1}})";
  write(snapshot, old);
  // Reads the present flags and changes one bit, so the file's other attributes survive. It
  // returns false when the file cannot be opened or the file system or the user's rights do not
  // allow the change.
  const auto set_immutable = [&](bool on) {
    const int fd = ::open(snapshot.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  };
  // Setting this flag needs extra rights and a file system that supports it, so the test is
  // skipped where either is lacking.
  if (!set_immutable(true)) GTEST_SKIP() << "cannot mark a file immutable here";
  const Status s = save_source_settings(dem_, dem_, valid_document());
  // The flag is cleared before the result is looked at. A failed assertion leaves the test at
  // once, and TearDown could not delete a file that is still immutable.
  ASSERT_TRUE(set_immutable(false));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), os_error_text(EPERM));
  EXPECT_EQ(read(snapshot), old);
  EXPECT_EQ(names(), (std::vector<std::string>{"dem.tif", "dem.tif.bm", "link.tif", "other.tif"}));
}

TEST_F(SidecarTest, SnapshotPathThatIsNoFileIsRefusedWithoutBlocking) {
  const fs::path snapshot = dir_ / "dem.tif.bm";
  // A plain open of a FIFO for reading waits until a writer appears, so a load that did not guard
  // against this would hang here. Both kinds use the same path in turn, which is why each pass
  // removes its own at the end.
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "folder");
    if (fifo) {
      ASSERT_EQ(::mkfifo(snapshot.c_str(), 0600), 0);
    } else {
      fs::create_directory(snapshot);
    }
    const Result<json> loaded = load_source_settings(dem_, dem_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), "设置快照不是普通文件");
    const Status saved = save_source_settings(dem_, dem_, valid_document());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "设置快照不是普通文件");
    // A rename would have replaced the FIFO by a regular file, so the type shows that the refused
    // save did not get that far.
    EXPECT_EQ(fs::status(snapshot).type(), fifo ? fs::file_type::fifo : fs::file_type::directory);
    EXPECT_EQ(names(), (std::vector<std::string>{"dem.tif", "dem.tif.bm", "link.tif", "other.tif"}));
    fs::remove(snapshot);
  }
}

TEST_F(SidecarTest, TemporaryNameCarriesProcessIdAndSequence) {
  // The temporary's name is the snapshot's full path with a suffix, which keeps it in the same
  // folder; a rename is atomic only within one file system. The process id separates running
  // instances, and the number separates saves within one.
  EXPECT_EQ(snapshot_temp_path("/data/dem.tif.bm", 7).native(),
            "/data/dem.tif.bm.tmp-" + std::to_string(::getpid()) + "-7");
}

// The commands take the source from the renderer's status; no render thread is needed for that.
TEST_F(SidecarTest, CommandsUseTheSourceTheStatusShows) {
  HeadlessShell shell;
  ScriptedFileDialogs dialogs;
  RecordingOpener opener;
  App app{shell, dialogs, opener};
  install_app(app);
  const json load_args = {{"path", link_.string()}};
  const json save_args = {{"path", link_.string()}, {"document", valid_document()}};
  EXPECT_EQ(shell.invoke("source_settings_load", load_args).error(), "渲染器尚未初始化");
  EXPECT_EQ(shell.invoke("source_settings_save", save_args).error(), "渲染器尚未初始化");

  // A handle built by hand is enough to count as a renderer. Its status has no source yet, so the
  // error changes from not initialised to asking for an import.
  auto handle = std::make_shared<RendererHandle>();
  handle->status = std::make_shared<SharedStatus>();
  handle->cancel = std::make_shared<std::atomic<bool>>(false);
  app.runtime.handle = handle;
  EXPECT_EQ(shell.invoke("source_settings_load", load_args).error(), "请先导入图像");

  // The status names dem.tif while the commands are given the link, so the match through a link is
  // also covered on this way in. The first load finds no snapshot, the save creates it, and the
  // second load returns the same document.
  handle->status->update([&](RendererStatus& s) { s.source = SourceInfo{dem_, 4, 4, std::nullopt}; });
  EXPECT_EQ(*shell.invoke("source_settings_load", load_args), json(nullptr));
  EXPECT_EQ(*shell.invoke("source_settings_save", save_args), json(nullptr));
  EXPECT_EQ(*shell.invoke("source_settings_load", load_args), valid_document());
  EXPECT_TRUE(fs::is_regular_file(dir_ / "dem.tif.bm"));
  EXPECT_EQ(shell.invoke("source_settings_load", {{"path", other_.string()}}).error(), "设置快照的源图已切换");

  // Malformed arguments are the shell's argument errors and touch no file.
  EXPECT_FALSE(shell.invoke("source_settings_load", {{"path", 5}}).ok());
  EXPECT_FALSE(shell.invoke("source_settings_save", {{"path", dem_.string()}}).ok());
}

}  // namespace
}  // namespace brelmanto::sidecar
