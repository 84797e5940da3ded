/*
 * Checks that replacing a file either gives the target its new contents or leaves the old ones,
 * without leaving behind a temporary the call made. The fixture makes a new folder for each test,
 * and its helpers show what a call left there. One test goes a step lower, to the numbered
 * temporaries and the guard that removes them. The file size limit, the SIGXFSZ handler and the
 * current folder belong to the whole process, so the tests that change them put them back before
 * they check the result of the call.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace brelmanto {
namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/brelmanto-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string read(const std::filesystem::path& p) {
    // A file that cannot be opened reads as an empty string, the same as an empty file; names()
    // tells the two apart.
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // The iterator also yields names that start with a dot, so a leftover .part file shows up
    // here. Its order is unspecified, hence the sort.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path dir_;
};

TEST_F(AtomicFileTest, ReplacesContentAndLeavesNoTemporary) {
  const auto target = dir_ / "settings.json";
  ASSERT_TRUE(replace_file_contents(target, "first").ok());
  EXPECT_EQ(read(target), "first");
  ASSERT_TRUE(replace_file_contents(target, "second, longer").ok());
  EXPECT_EQ(read(target), "second, longer");
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
}

TEST_F(AtomicFileTest, FailedWriteKeepsOldTargetAndRemovesTemporary) {
  const auto target = dir_ / "doc.json";
  ASSERT_TRUE(replace_file_contents(target, "old content").ok());

  // A file size limit makes the write fail part-way (EFBIG instead of the signal).
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 100000 bytes against a limit of 4096 fail after the temporary exists. The status is only
  // stored here: an ASSERT that returned now would leave the limit and the ignored signal to the
  // tests that follow.
  const Status s = replace_file_contents(target, std::string(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), std::system_category().message(EFBIG) + " (os error " + std::to_string(EFBIG) + ")");
  EXPECT_EQ(read(target), "old content");
  EXPECT_EQ(names(), std::vector<std::string>{"doc.json"});
}

TEST_F(AtomicFileTest, TemporaryNamesSkipExistingOnesAndGiveUpAfterTheLimit) {
  const auto target = dir_ / "image.tif";
  std::atomic<std::uint64_t> counter{5};
  const std::string pid = std::to_string(::getpid());
  // Names 5 and 6 exist: the third attempt gets number 7.
  for (int seq : {5, 6}) std::ofstream(dir_ / temp_file_name(target, static_cast<std::uint64_t>(seq)));
  EXPECT_EQ(temp_file_name(target, 5), ".image.tif." + pid + ".5.part");
  {
    TempFile file;
    ASSERT_EQ(create_temp_beside(target, counter, 3, file), 0);
    // Numbers 5, 6 and 7 are three attempts, exactly the limit passed in.
    EXPECT_EQ(file.path(), dir_ / (".image.tif." + pid + ".7.part"));
    EXPECT_TRUE(std::filesystem::exists(file.path()));
  }
  // The guard removed the created file; the foreign ones stay.
  EXPECT_FALSE(std::filesystem::exists(dir_ / temp_file_name(target, 7)));
  EXPECT_TRUE(std::filesystem::exists(dir_ / temp_file_name(target, 5)));

  // The first call used up 5 to 7, so 8 and 9 come next. With both taken, a limit of 2 ends the
  // search with EEXIST.
  for (int seq = 8; seq < 10; ++seq) std::ofstream(dir_ / temp_file_name(target, static_cast<std::uint64_t>(seq)));
  TempFile file;
  EXPECT_EQ(create_temp_beside(target, counter, 2, file), EEXIST);
  // Failed attempts consume numbers too: 5 + 3 + 2 = 10.
  EXPECT_EQ(counter.load(), 10u);
}

TEST_F(AtomicFileTest, BareFileNameUsesTheCurrentFolder) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  // A bare name has an empty parent path, which could not be opened as a folder, so it becomes
  // ".".
  EXPECT_EQ(target_directory("out.png"), std::filesystem::path("."));
  const Status s = replace_file_contents("out.png", "data");
  // Restored before the ASSERT below, which may return early, and before TearDown removes the
  // folder.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(read(dir_ / "out.png"), "data");
  EXPECT_EQ(names(), std::vector<std::string>{"out.png"});
}

TEST_F(AtomicFileTest, MissingFolderIsReportedWithTheSystemText) {
  const Status s = replace_file_contents(dir_ / "no-such-folder" / "x.json", "data");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), std::system_category().message(ENOENT) + " (os error 2)");
}

TEST_F(AtomicFileTest, CallerNamedTemporaryIsCreatedExclusivelyAndRemovedOnFailure) {
  const auto target = dir_ / "doc.json";
  const auto temp = dir_ / "doc.json.tmp-1";
  ASSERT_TRUE(replace_file_contents_via(target, temp, "first").ok());
  EXPECT_EQ(read(target), "first");
  EXPECT_EQ(names(), std::vector<std::string>{"doc.json"});

  // An existing file of the temporary's name fails the call and is left as it was.
  std::ofstream(temp) << "foreign";
  // The temporary is not this call's own, so the cleanup after a failure must not touch it.
  Status s = replace_file_contents_via(target, temp, "second");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), std::system_category().message(EEXIST) + " (os error 17)");
  EXPECT_EQ(read(temp), "foreign");
  EXPECT_EQ(read(target), "first");
  std::filesystem::remove(temp);

  // A failed rename (a folder in the target's place) removes the temporary it created.
  const auto folder = dir_ / "folder";
  std::filesystem::create_directory(folder);
  // A regular file cannot be renamed over a folder, so the call fails in its last step, when the
  // temporary is already written.
  std::ofstream(folder / "inside") << "x";
  s = replace_file_contents_via(folder, dir_ / "folder.tmp-1", "data");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(names(), (std::vector<std::string>{"doc.json", "folder"}));
}

}  // namespace
}  // namespace brelmanto
