/*
 * Runs small shell scripts through Shell() and checks the text that comes back or, when a command
 * fails, the status and message with which the program ends. The fixture gives each test its own
 * directory of executable scripts and removes it afterwards.
 */
#include "base/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vantle {
namespace {

namespace fs = std::filesystem;

class ShellScript : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/vantle-shell-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  fs::path dir_;
};

TEST_F(ShellScript, OutputAndErrorsTogetherTrimmed) {
  std::string s = script("both", "echo '  out'\necho err >&2\necho \"$@\"\n");
  EXPECT_EQ(Shell(s), "out\nerr");
  // Runs of white space split the words; quotes are not understood.
  EXPECT_EQ(Shell("  " + s + "   a\t 'b  c'  "), "out\nerr\na 'b c'");
}

TEST_F(ShellScript, SearchPathAndNoInput) {
  EXPECT_EQ(Shell("echo   hello   world"), "hello world");
  // Standard input is empty, so a reader does not hang.
  EXPECT_EQ(Shell(script("cat", "cat\necho done\n")), "done");
}

using ShellDeathTest = ShellScript;

// Each command runs in a child process that must exit with 1. Output produced before the failure
// stays in the message, ahead of the reason.
TEST_F(ShellDeathTest, FailuresEndTheProgram) {
  EXPECT_EXIT(Shell("vantle-no-such-program --flag"), testing::ExitedWithCode(1),
              "Vantle tried to run `vantle-no-such-program --flag` but failed with: , err: "
              "exec: \\\\\"vantle-no-such-program\\\\\": No such file or directory");
  std::string s = script("fails", "echo partial output\nexit 3\n");
  EXPECT_EXIT(Shell(s), testing::ExitedWithCode(1),
              "but failed with: partial output\\\\n, err: exit status 3");
  std::string k = script("killed", "kill -9 $$\n");
  EXPECT_EXIT(Shell(k), testing::ExitedWithCode(1), "err: signal: Killed");
  EXPECT_EXIT(Shell("   "), testing::ExitedWithCode(1), "err: empty command");
}

}  // namespace
}  // namespace vantle
