/*
 * Saves screenshots from Base64 text and checks the file, its permissions and the notice shown to
 * the user. The fixture points TMPDIR at an empty directory and collects notices through a hook.
 * Notices arrive by way of the main context, so a test saves first and then calls takeNotices to
 * have them delivered. An empty path returned by saveScreenshot means failure.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comms/comms.h"
#include "config/testing.h"
#include "base/runtime.h"
#include "support/files.h"

namespace vantle::comms {
namespace {

namespace fs = std::filesystem;

// A fresh TMPDIR per test, and the notices the program shows the user.
class Screenshot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(config::loadForTest(""), "");
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vantle-shot-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("TMPDIR", dir_.c_str(), 1);
    setStatusNoticeHook([this](std::string n) { notices_.push_back(std::move(n)); });
  }
  void TearDown() override {
    // The hook captured this fixture, so it goes before the fixture does.
    setStatusNoticeHook(nullptr);
    unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }
  std::vector<std::string> takeNotices() {
    // A context that has run out of work stays stopped, and poll would then run nothing until
    // restart is called.
    mainContext().restart();
    mainContext().poll();
    // Emptying the list makes each call return only what came since the last one.
    return std::exchange(notices_, {});
  }
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path());
    return out;
  }

  std::string dir_;
  std::vector<std::string> notices_;
};

using ::vantle::testsupport::readFile;

TEST_F(Screenshot, StoresTheDecodedBytesOwnerOnlyUnderAJpgName) {
  struct Case {
    std::string base64;
    std::string bytes;
  };
  // The first case contains a zero byte, so its length is given explicitly; otherwise the expected
  // string would end after four bytes. Empty input is valid and gives an empty file.
  const Case cases[] = {
      {"/9j/4AAQ", std::string("\xFF\xD8\xFF\xE0\x00\x10", 6)},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD\r\nREVG", "ABCDEF"},  // line breaks are skipped
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base64);
    std::string path = saveScreenshot(c.base64);
    ASSERT_FALSE(path.empty());
    fs::path p(path);
    EXPECT_EQ(p.parent_path(), fs::path(dir_));
    EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex(R"(vantle-screenshot[0-9]+\.jpg)")))
        << p.filename();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(p), c.bytes);
    // Renamed, not copied: the name without ".jpg" is gone.
    EXPECT_EQ(files().size(), 1u);
    EXPECT_EQ(takeNotices(), std::vector<std::string>{"Screenshot saved to " + path});
    // Removed so that the next case again finds exactly one file.
    fs::remove(p);
  }
}

TEST_F(Screenshot, BadDataOrAnUnusableDirectoryIsReportedNotFatal) {
  struct Case {
    std::string base64;
    std::string tmpdir;  // "" keeps the test's own
  };
  const Case cases[] = {
      {"QQ=", ""},        // truncated
      {"Q===", ""},       // too much padding
      {"QQ==QQ==", ""},   // data after padding
      {"Q!==", ""},       // not Base64
      {"data:image/jpeg;base64,QQ==", ""},
      {"QQ==", "/nonexistent/vantle-test-dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base64 + " in " + c.tmpdir);
    if (!c.tmpdir.empty()) setenv("TMPDIR", c.tmpdir.c_str(), 1);
    EXPECT_EQ(saveScreenshot(c.base64), "");
    // Restored before the checks, so only the save itself sees the unusable directory.
    setenv("TMPDIR", dir_.c_str(), 1);
    auto notices = takeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].rfind("Screenshot failed: ", 0), 0u) << notices[0];
    // A failed save leaves no partial file behind.
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(Screenshot, ManyScreenshotsNeverShareAFile) {
  std::vector<std::string> paths;
  for (int i = 0; i < 50; ++i) paths.push_back(saveScreenshot("QUJD"));
  // std::unique compares neighbours only, so equal paths must first be brought together.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end());
  EXPECT_EQ(files().size(), 50u);
  EXPECT_EQ(takeNotices().size(), 50u);
}

}  // namespace
}  // namespace vantle::comms
