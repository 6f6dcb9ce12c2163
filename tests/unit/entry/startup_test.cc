/*
 * Starts the real start-up steps in a child process and checks exit status, output and the files
 * left behind, so no case inherits settings or logging from another. The fixture makes a temporary
 * root; run() points the child's configuration home and working directory into it, and userFile()
 * has to be called before the run that should read the settings. Answers and errors come back on
 * standard error, the settings tree as JSON on standard output. The address cases need no child
 * and call startupAddresses() directly.
 */
#include "entry/startup.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "child.h"
#include "support/files.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using testing_support::runChild;

using ::vantle::testsupport::readFile;

// The real start-up steps in a child with a fresh configuration home and
// working directory.
class StartUp : public testing::Test {
 protected:
  // mkdtemp writes the final name into the array, so root_ is set only after it. The xdg directory
  // is deliberately not created here: tests use its absence to tell whether start-up touched the
  // configuration.
  void SetUp() override {
    char tmpl[] = "/tmp/vantle-startup-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "work");
  }
  void TearDown() override { fs::remove_all(root_); }

  // An empty cwd stands for the work directory under the root.
  testing_support::ChildResult run(std::vector<std::string> args, std::string cwd = "") {
    std::vector<std::string> env = {"HOME=" + (root_ / "home").string(),
                                    "XDG_CONFIG_HOME=" + (root_ / "xdg").string(),
                                    "PATH=/usr/bin:/bin", "TZ=UTC0"};
    return runChild(VANTLE_STARTUP_PROBE, args, env, cwd.empty() ? (root_ / "work").string() : cwd);
  }
  // Replaces an earlier file, since the stream truncates. The temporary stream is closed at the
  // end of its statement, so the text is on disk before a child starts.
  void userFile(std::string_view text) {
    fs::create_directories(root_ / "xdg/vantle");
    std::ofstream(root_ / "xdg/vantle/config.toml") << text;
  }
  fs::path configFile() const { return root_ / "xdg/vantle/config.toml"; }

  fs::path root_;
};

// The configuration file is made by the child alone, so its presence shows that the configuration
// step comes before the version answer.
TEST_F(StartUp, VersionOnStandardErrorAfterConfigIsMade) {
  auto r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "1.8.3\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::exists(configFile()));
  EXPECT_FALSE(fs::exists(root_ / "work/debug.log"));
}

TEST_F(StartUp, AnswersFromFlagsAndFile) {
  struct Case {
    std::string name;
    std::string file;  // empty: none
    std::vector<std::string> args;
    int status;
    std::string err;  // exact
  };
  // In the last case the command line beats the file: the file asks for the version,
  // --version=false withdraws that, and --name is left to answer.
  const Case cases[] = {
      {"name flag", "", {"--name"}, 0, "Vantle\n"},
      {"version wins over name", "", {"--name", "--version"}, 0, "1.8.3\n"},
      {"v from the file", "v = true\n", {}, 0, "1.8.3\n"},
      {"n from the file", "n = true\n", {}, 0, "Vantle\n"},
      {"version from the file", "version = true\n", {}, 0, "1.8.3\n"},
      {"flag turns the file's version off", "version = true\n", {"--version=false", "--name"}, 0,
       "Vantle\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier round's file would otherwise still be there: "v = true" would answer for the
    // next case too.
    fs::remove_all(root_ / "xdg");
    if (!c.file.empty()) userFile(c.file);
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// The short -v is refused here although a key named v works in the file. The last entry fails
// because --time-limit lacks its value.
TEST_F(StartUp, FlagErrorsExitTwoBeforeAnythingElse) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-v"}, {"--bogus"}, {"--help"}, {"-h"}, {"--time-limit"}}) {
    SCOPED_TRACE(args[0]);
    auto r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Usage: vantle [flags] [URL...]\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--startup-url string"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "xdg")) << "configuration touched before the flags were read";
  }
  EXPECT_NE(run({"-v"}).err.find("unknown shorthand flag: 'v' in -v\n"), std::string::npos);
}

// A key with no value is a TOML syntax error. It ends with status 2 even though --version alone
// would have answered with 0.
TEST_F(StartUp, BrokenFileStopsEvenVersion) {
  userFile("[firefox]\npath = \n");
  auto r = run({"--version"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("Config file error: While parsing config: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - 2), " \n");
}

TEST_F(StartUp, SettingsFromEveryLayer) {
  userFile("startup-url = \"https://file.example/\"\n[Firefox]\nPath = \"/opt/ff\"\n");
  // Flags and addresses may be mixed. "/usr/bin/ff" is taken as the value of --firefox.path, so it
  // is not an address, while "--monochrome" after "--" is one and leaves that setting false.
  auto r = run({"localhost:8080", "--firefox.path", "/usr/bin/ff", "example.com", "--time-limit=5",
                "https://a.example/", "--", "--monochrome"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto tree = boost::json::parse(r.out).as_object();
  EXPECT_EQ(tree.at("startup-url"), "https://file.example/");
  // The file's [Firefox] Path differs in case but names the same setting, and the flag wins over
  // it.
  EXPECT_EQ(tree.at("firefox").at("path"), "/usr/bin/ff");
  EXPECT_EQ(tree.at("firefox").at("profile"), "vantle-default");
  EXPECT_EQ(tree.at("time-limit"), 5);
  EXPECT_EQ(tree.at("monochrome"), false);
  // A bare host name and the text after "--" are read as the URL bar would.
  EXPECT_EQ(tree.at("validurl"),
            (boost::json::array{"localhost:8080", "example.com", "https://a.example/", "--monochrome"}));
}

TEST(StartupAddresses, RequestURIsStandOtherTextAsTheURLBarReadsIt) {
  struct Case {
    std::string arg;
    bool opened;       // among the start-up addresses
    std::string note;  // "" for none
  };
  const Case cases[] = {
      {"https://example.org/", true, ""},
      {"localhost:8080/x", true, ""},  // a request URI (scheme "localhost")
      {"/local/path", true, ""},
      {"example.org", true, "Opened \"example.org\" as http://example.org"},
      {"example.org/path", true, "Opened \"example.org/path\" as http://example.org/path"},
      {"[::1]:8080", true, "Opened \"[::1]:8080\" as http://[::1]:8080"},
      {"127.0.0.1:8080/x", true, "Opened \"127.0.0.1:8080/x\" as http://127.0.0.1:8080/x"},
      {"two words", true, "\"two words\" is not an address: searched the web for it"},
      {"", false, "Ignored an empty argument"},
      {"   ", false, "Ignored an empty argument"},
      {"a\x1b[2Jb.c", false, "Ignored an argument holding control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    StartupAddresses got = startupAddresses({c.arg});
    EXPECT_EQ(got.urls, c.opened ? std::vector<std::string>{c.arg} : std::vector<std::string>{});
    EXPECT_EQ(got.notes, c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
  }
  // Order is kept, and only the arguments that needed reading get a note.
  StartupAddresses mixed = startupAddresses({"b.example", "https://a.example/", "", "c d"});
  EXPECT_EQ(mixed.urls, (std::vector<std::string>{"b.example", "https://a.example/", "c d"}));
  // Three notes for four arguments: "b.example", the empty one and "c d". The full https address
  // gets none.
  EXPECT_EQ(mixed.notes.size(), 3u);
}

TEST_F(StartUp, DebugLogIsFreshEachRun) {
  auto first = run({"--debug"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  std::string log = readFile(root_ / "work/debug.log");
  EXPECT_NE(log.find("level=INFO msg=\"Looking in " + configFile().string() + " for config.\"\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("level=INFO msg=\"probe done\"\n"), std::string::npos);

  // Appending keeps the first run's text, so the stale line can vanish only if the next run
  // empties the file.
  std::ofstream(root_ / "work/debug.log", std::ios::app) << "stale line\n";
  ASSERT_EQ(run({"--debug"}).status, 0);
  EXPECT_EQ(readFile(root_ / "work/debug.log").find("stale line"), std::string::npos);

  // The file's debug key has no effect: only the command line turns it on.
  fs::remove(root_ / "work/debug.log");
  userFile("debug = true\n");
  ASSERT_EQ(run({}).status, 0);
  EXPECT_FALSE(fs::exists(root_ / "work/debug.log"));
}

// Failing to open the log ends with status 1, unlike the 2 of flag and configuration errors.
TEST_F(StartUp, UnwritableDebugLogShutsDown) {
  // Nothing can be created in /proc, not even by root.
  auto r = run({"--debug"}, "/proc");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("level=ERROR msg=\"shutting down\" error=\"open /proc/debug.log: "),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace vantle
