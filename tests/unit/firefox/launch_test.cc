// Finding, checking and starting Firefox, with small shell scripts standing
// in for the executable: real processes, real pipes, real exit statuses.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "firefox/firefox.h"
#include "firefox/launch.h"
#include "support/files.h"
#include "support/processes.h"

// POSIX leaves this declaration to the program. It hands the test's own environment on to
// posix_spawn.
extern char** environ;

namespace vantle::firefox {
namespace {

namespace fs = std::filesystem;

using ::vantle::testsupport::readFile;

// Polls every 2 ms and returns as soon as the condition holds, so a long limit costs time only on
// failure. The steady clock keeps the limit unaffected by changes of the system time.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

class FakeFirefox : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    if (dir_) return;  // set up already by a suite before
    // Death tests re-run this in a child process: share the parent's directory.
    if (const char* shared = std::getenv("VANTLE_LAUNCH_TEST_DIR")) {
      dir_ = new fs::path(shared);
      // A death test's child must not delete the directory its parent is still using.
      owner_ = false;
    } else {
      std::string made = (fs::temp_directory_path() / "vantle-launch-XXXXXX").string();
      ASSERT_NE(::mkdtemp(made.data()), nullptr);
      dir_ = new fs::path(made);
      ::setenv("VANTLE_LAUNCH_TEST_DIR", made.c_str(), 1);
      owner_ = true;
    }
  }
  // Also runs for the derived suite, which has none of its own. Clearing the variable and dir_
  // makes the next suite create a new directory instead of taking the removed one.
  static void TearDownTestSuite() {
    if (owner_) {
      // The derived suite works inside this directory, so the process steps out before it is
      // removed.
      fs::current_path(fs::temp_directory_path());
      fs::remove_all(*dir_);
      ::unsetenv("VANTLE_LAUNCH_TEST_DIR");
      delete dir_;
      dir_ = nullptr;
    }
  }

  // An executable shell script at dir/name.
  static fs::path script(const std::string& name, const std::string& body) {
    fs::path path = *dir_ / name;
    fs::create_directories(path.parent_path());
    // The file is closed at the end of this statement. A script still open for writing could not
    // be run: exec fails with "text file busy".
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  static inline fs::path* dir_ = nullptr;
  static inline bool owner_ = false;
};

using ::vantle::testsupport::liveInGroup;

// 57.0 is the lowest version accepted. 100.0 shows that the numbers are compared as numbers, since
// as text "100" sorts before "57".
TEST_F(FakeFirefox, VersionsFromFiftySevenPass) {
  for (std::string version : {"57.0", "100.0", "115.0.1", "153.0esr"}) {
    SCOPED_TRACE(version);
    auto path = script("v" + version + "/firefox", "echo Mozilla Firefox " + version);
    ensureFirefoxVersion(path.string());  // returns instead of ending the program
  }
}

TEST_F(FakeFirefox, OldVersionEndsProgram) {
  auto path = script("old/firefox", "echo Mozilla Firefox 56.0.2");
  EXPECT_EXIT(ensureFirefoxVersion(path.string()), ::testing::ExitedWithCode(1),
              "Installed Firefox version 56.0.2 is too old. Firefox 57 or newer is needed. Install a newer one");
}

// The reason in the message is what the script printed on standard output. The pattern's ".*"
// stands for the temporary directory.
TEST_F(FakeFirefox, FailingVersionCommandEndsProgramNamingIt) {
  auto path = script("broken/firefox", "echo no display; exit 1");
  EXPECT_EXIT(ensureFirefoxVersion(path.string()), ::testing::ExitedWithCode(1),
              "Vantle tried to run `.*broken/firefox --version` but failed with: no display");
}

TEST_F(FakeFirefox, MissingBinaryEndsProgram) {
  EXPECT_EXIT(ensureFirefoxBinary("/nonexistent/firefox"), ::testing::ExitedWithCode(1),
              "Firefox binary not found: /nonexistent/firefox. Install Firefox, or correct firefox.path in ");
}

// Three search paths: one with firefox-esr only, one where an empty-handed directory comes before
// one with both names, and one with neither. Plain firefox wins where both exist.
TEST_F(FakeFirefox, SearchPathLookUp) {
  fs::path onlyEsr = *dir_ / "path-esr";
  auto esr = script("path-esr/firefox-esr", "exit 0");
  fs::path both = *dir_ / "path-both";
  auto plain = script("path-both/firefox", "exit 0");
  script("path-both/firefox-esr", "exit 0");
  fs::path none = *dir_ / "path-none";
  fs::create_directories(none);
  std::error_code ignored;
  // Keeps `which` within reach when PATH is only this directory. The error is ignored because the
  // death test's child runs this body again in the same directory, where the link already exists.
  fs::create_symlink("/usr/bin/which", none / "which", ignored);

  const char* saved = std::getenv("PATH");
  // Copied at once, because setenv may invalidate the pointer from getenv. PATH belongs to the
  // whole process and is put back for the tests that follow.
  std::string savedPath = saved ? saved : "";
  ::setenv("PATH", onlyEsr.c_str(), 1);
  EXPECT_EQ(ensureFirefoxBinary("firefox"), esr.string());
  ::setenv("PATH", (none.string() + ":" + both.string()).c_str(), 1);
  EXPECT_EQ(ensureFirefoxBinary("firefox"), plain.string());
  ::setenv("PATH", none.c_str(), 1);
  EXPECT_EXIT(ensureFirefoxBinary("firefox"), ::testing::ExitedWithCode(1),
              "Firefox is not installed: neither firefox nor firefox-esr is on the search path. Install it "
              "\\(on Debian: apt install firefox-esr\\), or set firefox.path in .*config.toml.");
  ::setenv("PATH", savedPath.c_str(), 1);
}

// The default profile is passed as a directory with --profile, while another one goes by name with
// -P and the directory is not used.
TEST(FirefoxArguments, ByWindowAndProfile) {
  using V = std::vector<std::string>;
  struct Case {
    bool withGui;
    std::string profile;
    V expected;
  } cases[] = {
      {false, "vantle-default", V{"--marionette", "-remote-allow-system-access", "--headless", "--profile", "/p/firefox_profile"}},
      {true, "vantle-default", V{"--marionette", "-remote-allow-system-access", "--profile", "/p/firefox_profile"}},
      {false, "work", V{"--marionette", "-remote-allow-system-access", "--headless", "-P", "work"}},
      {true, "work", V{"--marionette", "-remote-allow-system-access", "-P", "work"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + (c.withGui ? " with window" : " headless"));
    EXPECT_EQ(firefoxArguments(c.withGui, c.profile, "/p/firefox_profile"), c.expected);
  }
}

// The spawned child and its output, with the log written to a file.
class SpawnedFirefox : public FakeFirefox {
 protected:
  // Hides the base's set-up, so it has to call that first: dir_ is needed for the log directory.
  static void SetUpTestSuite() {
    FakeFirefox::SetUpTestSuite();
    // Each process its own log: a death test's child starts its own.
    logDir_ = new fs::path(*dir_ / ("log-" + std::to_string(::getpid())));
    fs::create_directories(*logDir_);
    // The log is opened as debug.log in the working directory, so this comes before logging is set
    // up.
    fs::current_path(*logDir_);
    log::setupLogging(true);
  }
  void TearDown() override {
    // The check on pid_ matters: kill with -1 would signal every process the test may reach.
    if (firefoxAlive() && pid_ > 0) ::kill(pid_, SIGKILL);
    // Whether Firefox is alive is state of the whole process, so the next test must not begin
    // before this one's child is reaped.
    EXPECT_TRUE(waitFor([] { return !firefoxAlive(); }));
  }
  std::string log() { return readFile(*logDir_ / "debug.log"); }

  static inline fs::path* logDir_ = nullptr;
  pid_t pid_ = -1;
};

// The script covers a carriage return before the line end, standard error, an over-long line and a
// last line without an end. Of the 70000 x's, 65536 are logged, and the line break in the searched
// text shows that the cut is exact.
TEST_F(SpawnedFirefox, OutputIsLoggedLineByLineAndExitNoticed) {
  auto path = script("out/firefox",
                     "printf 'hello\\r\\nsecond line\\n'\n"
                     "echo 'to stderr' >&2\n"
                     "head -c 70000 /dev/zero | tr '\\0' x; echo\n"
                     "echo after\n"
                     "printf 'no line end'\n"
                     "exit 3");
  pid_ = spawnFirefox(path.string(), {});
  ASSERT_TRUE(waitFor([] { return !firefoxAlive(); }));
  // The reader marks Firefox gone as it reaps it, a moment before it logs why.
  const std::string exited = "msg=\"Firefox has exited\" status=\"exit status 3\"";
  EXPECT_TRUE(waitFor([&] { return log().find(exited) != std::string::npos; }));
  // Read only after the exit line has appeared, so that the output lines before it are in the
  // file.
  std::string text = log();
  EXPECT_NE(text.find("msg=FF-CONSOLE stdout=hello\n"), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find("msg=FF-CONSOLE stdout=\"second line\"\n"), std::string::npos);
  EXPECT_NE(text.find("msg=FF-CONSOLE stdout=" + std::string(64 * 1024, 'x') + "\n"), std::string::npos)
      << "an over-long line is logged cut at 64 KiB";
  EXPECT_NE(text.find("msg=FF-CONSOLE stdout=after\n"), std::string::npos) << "reading goes on after a long line";
  EXPECT_NE(text.find("msg=FF-CONSOLE stdout=\"no line end\"\n"), std::string::npos);
  EXPECT_EQ(text.find("to stderr"), std::string::npos);
}

// The script writes one argument per line, so the space in "/home/a user" would show if an
// argument were split. Its read fails at once on empty input, which gives stdin=1.
TEST_F(SpawnedFirefox, ArgumentsAndDescriptorsAsGiven) {
  fs::path argsFile = *dir_ / "args.txt";
  auto path = script("args/firefox",
                     "for a in \"$@\"; do echo \"$a\"; done > '" + argsFile.string() + "'\n"
                     "read line; echo \"stdin=$?\"\n"
                     "ls /proc/self/fd | tr '\\n' ' '; echo");
  std::vector<std::string> args = firefoxArguments(false, "vantle-default", "/home/a user/firefox_profile");
  pid_ = spawnFirefox(path.string(), args);
  ASSERT_TRUE(waitFor([] { return !firefoxAlive(); }));
  EXPECT_EQ(readFile(argsFile),
            "--marionette\n-remote-allow-system-access\n--headless\n--profile\n/home/a user/firefox_profile\n");
  std::string text = log();
  EXPECT_NE(text.find("stdout=\"stdin=1\""), std::string::npos) << "standard input is empty\n" << text;
  // ls holds 3 for the directory it lists; nothing else of ours may leak in.
  EXPECT_NE(text.find("stdout=\"0 1 2 3 \""), std::string::npos) << text;
}

// The first exec drops the script's last hold on the output pipe while the process lives on, and
// the second turns it into sleep under the same pid. The end of output alone must lead to the
// kill.
TEST_F(SpawnedFirefox, ClosedOutputKillsWhatIsLeft) {
  auto path = script("closer/firefox", "exec >/dev/null; exec sleep 60");
  pid_ = spawnFirefox(path.string(), {});
  ASSERT_TRUE(waitFor([] { return !firefoxAlive(); }));
  // Signal 0 only asks whether the process exists. A zombie would still answer, so -1 shows that
  // it was reaped as well.
  EXPECT_EQ(::kill(pid_, 0), -1) << "process still there";
  // The reader marks Firefox gone as it reaps it, a moment before it logs why.
  EXPECT_TRUE(waitFor([&] { return log().find("status=\"signal 9\"") != std::string::npos; })) << log();
}


// SIGKILL gives the probe no chance to clean up, so its Firefox has to end without the probe's
// help.
TEST(FirefoxChild, EndsWithTheProgramEvenWhenItIsKilled) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv{const_cast<char*>(QUIT_PROBE_PATH), const_cast<char*>("0"),
                          const_cast<char*>("spawn-and-hang"), nullptr};
  pid_t probe = 0;
  ASSERT_EQ(::posix_spawn(&probe, QUIT_PROBE_PATH, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  // Text that is no number gives 0, which the next check stops: the pid is used as a group id
  // below, and kill with 0 would signal the test's own group.
  pid_t firefox = static_cast<pid_t>(std::atoi(line.c_str()));
  ASSERT_GT(firefox, 0) << line;
  // Both must be seen running first, or an empty group after the kill would prove nothing.
  ASSERT_TRUE(waitFor([&] { return liveInGroup(firefox) == 2; })) << "the stand-in and its child";

  ::kill(probe, SIGKILL);
  ::waitpid(probe, nullptr, 0);
  EXPECT_TRUE(waitFor([&] { return liveInGroup(firefox) == 0; }, std::chrono::seconds(5)))
      << liveInGroup(firefox) << " left of the Firefox group";
  if (liveInGroup(firefox) != 0) ::kill(-firefox, SIGKILL);
}

TEST_F(SpawnedFirefox, AFirefoxLeftByADeadVantleOfThisProfileIsEnded) {
  // A stand-in with a Firefox's command line whose Vantle (a child already
  // reaped) is gone, and one of another profile.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  auto start = [&](const std::string& profile) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      std::string env = std::string(kParentVariable) + "=" + std::to_string(gone);
      char* envp[] = {env.data(), nullptr};
      ::execle("/bin/sh", "sh", "-c", "sleep 60 & wait", "--marionette", "--headless", "--profile",
               profile.c_str(), static_cast<char*>(nullptr), envp);
      ::_exit(127);
    }
    return pid;
  };
  std::string mine = (*dir_ / "profile-a").string(), other = (*dir_ / "profile-b").string();
  pid_t left = start(mine), foreign = start(other);
  ASSERT_TRUE(waitFor([&] { return liveInGroup(left) == 2 && liveInGroup(foreign) == 2; }));

  endFirefoxLeftByDeadVantle({"--profile", mine});
  ::waitpid(left, nullptr, 0);
  EXPECT_TRUE(waitFor([&] { return liveInGroup(left) == 0; })) << "the left Firefox and its child";
  EXPECT_EQ(liveInGroup(foreign), 2) << "another profile's Firefox is not ours to end";
  EXPECT_NE(log().find("Ending a Firefox left running by a Vantle that is gone"), std::string::npos);
  ::kill(-foreign, SIGKILL);
  ::waitpid(foreign, nullptr, 0);
}

TEST_F(SpawnedFirefox, MissingExecutableEndsProgram) {
  // The empty pattern accepts any output, so only the exit status is checked.
  EXPECT_EXIT(spawnFirefox((*dir_ / "nothing-here").string(), {}), ::testing::ExitedWithCode(1),
              "");
}

}  // namespace
}  // namespace vantle::firefox
