// The real program's answers that need neither a terminal nor Firefox.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "child.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using testing_support::runChild;

class Program : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantle-program-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  testing_support::ChildResult run(std::vector<std::string> args) {
    // HOME only, no XDG_CONFIG_HOME: the other location rule.
    return runChild(VANTLE_BINARY, args, {"HOME=" + root_.string(), "PATH=/usr/bin:/bin"},
                    root_.string());
  }
  fs::path root_;
};

TEST_F(Program, Version) {
  auto r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "1.8.3\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::is_regular_file(root_ / ".config/vantle/config.toml"));
  EXPECT_FALSE(fs::exists(root_ / "debug.log"));
}

TEST_F(Program, UnknownShortFlag) {
  auto r = run({"-v"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unknown shorthand flag: 'v' in -v"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Program, NoTerminalExitsOne) {
  // Standard input is /dev/null: the screen cannot start, and Firefox is
  // never launched.
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.back(), '\n');
}

}  // namespace
}  // namespace vantle
