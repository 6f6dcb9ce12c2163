// The real firefox-esr, headless: launched with our command line and a fresh
// profile, driven over Marionette by our client, then quit. Replies are only
// ever logged by the client, so the test reads them back from debug.log.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "firefox/firefox.h"
#include "firefox/launch.h"
#include "firefox/marionette.h"
#include "unit/firefox/marionette_peer.h"
#include "support/files.h"

// Each run builds a throwaway directory tree, points the environment into it and works from its
// run subdirectory, where debug.log is read back. The test writes a port into the profile, spawns
// the browser, connects, sends commands and polls the log for text the replies must contain. The
// root path doubles as a tag: processes with it on their command line belong to this run and are
// swept up at the end. The environment has to be set before the launch, and the session reply seen
// before further commands are sent.
extern char** environ;

namespace vantle::firefox {
namespace {

namespace fs = std::filesystem;

// The same id goes into the manifest, is searched for in the install reply and is looked up in
// Firefox, so the three have to agree.
constexpr const char* kAddonId = "vantle-e2e@example.invalid";

using ::vantle::testsupport::readFile;

// Pids of processes whose command line mentions `needle`.
std::vector<pid_t> processesMentioning(const std::string& needle) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  // An unreadable /proc gives an empty list, which callers can't tell from no match.
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    // atoi gives 0 for entries such as "self" or "meminfo", so the next test drops them. It also
    // drops this process, because TearDown kills each pid returned.
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    std::string cmdline = readFile(fs::path("/proc") / e->d_name / "cmdline");
    if (cmdline.find(needle) != std::string::npos) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// Finds args[0] through PATH, runs it in cwd and waits for it. The result is the exit code, or -1
// when the spawn failed or a signal ended the child. args must hold at least the program name.
int run(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the child changes directory. The test process has to stay in its run directory.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The smallest add-on Firefox accepts: a manifest with an id, zipped.
std::string minimalArchive(const fs::path& dir) {
  fs::path src = dir / "addon-src";
  fs::create_directories(src);
  // The stream is a temporary, closed at the end of this statement, so the manifest is complete on
  // disk before zip reads it.
  std::ofstream(src / "manifest.json") << R"({"manifest_version": 2, "name": "vantle e2e", "version": "1.0",
    "browser_specific_settings": {"gecko": {"id": ")" << kAddonId << R"("}}})";
  // The output path is absolute because zip runs inside src, while the bare manifest.json puts the
  // manifest at the archive's root. EXPECT rather than ASSERT, since ASSERT can't be used in a
  // function that returns a value.
  EXPECT_EQ(run({"zip", "-q", "-X", (dir / "addon.xpi").string(), "manifest.json"}, src), 0);
  return readFile(dir / "addon.xpi");
}

class RealFirefox : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real name afterwards.
    std::string made = (fs::temp_directory_path() / "vantle-ff-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(made.data()), nullptr);
    root_ = made;
    for (const char* d : {"home", "config", "tmp", "profile", "run"}) fs::create_directories(root_ / d);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    // Comes before logging is set up, as the log is expected in run/debug.log.
    fs::current_path(root_ / "run");
    log::setupLogging(true);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::istringstream lines(readFile(root_ / "run" / "debug.log"));
      for (std::string line; std::getline(lines, line);) {
        if (line.find("FF-MRNT") != std::string::npos || line.find("level=ERROR") != std::string::npos) {
          std::cerr << line.substr(0, 600) << "\n";
        }
      }
    }
    // Whatever happened, leave no Firefox behind.
    if (pid_ > 0 && firefoxAlive()) ::kill(pid_, SIGKILL);
    // Killing the main process alone could leave its children, which have pids of their own; those
    // naming the root are found here.
    for (pid_t p : processesMentioning(root_.string())) ::kill(p, SIGKILL);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (firefoxAlive() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Step out of the tree before it is deleted, or the process would be left in a directory that
    // no longer exists. The error_code overload below keeps a failed removal from throwing.
    fs::current_path(fs::temp_directory_path());
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Waits for a reply record holding `text`; returns the log so far.
  bool logShows(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // Rereads the whole log every 20 ms, so a reply that arrived before the call is found too. The
    // text must therefore be one that no earlier client record contains.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string log = readFile(root_ / "run" / "debug.log");
      std::istringstream lines(log);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("msg=FF-MRNT") != std::string::npos && line.find(text) != std::string::npos) return true;
      }
      // Checked after the scan, so a reply logged just before Firefox ended still counts. A dead
      // browser ends the wait early instead of using up the limit.
      if (!firefoxAlive()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  fs::path root_;
  pid_t pid_ = -1;
};

// Code points keep the check free of how the log escapes non-ASCII text.
std::string codePointList(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) out += (out.empty() ? "" : ",") + std::to_string(static_cast<unsigned>(c));
  return out;
}

TEST_F(RealFirefox, LaunchInstallSetPreferencesQuit) {
  // Our own Marionette port, so another Firefox on 2828 cannot answer for
  // this one.
  std::uint16_t port;
  {
    // The probe lives only in this block, so it is gone before Firefox is told to use its port.
    testing::MarionettePeer probe;
    port = probe.port();
  }
  // Firefox reads user.js at startup, so this has to be written before the spawn.
  std::ofstream(root_ / "profile" / "user.js") << "user_pref(\"marionette.port\", " << port << ");\n";

  std::string path = ensureFirefoxBinary("firefox");
  ensureFirefoxVersion(path);
  pid_ = spawnFirefox(path, firefoxArguments(false, std::string(kOwnProfile), (root_ / "profile").string()));
  ASSERT_TRUE(firefoxAlive());

  firefoxMarionette(port);
  ASSERT_TRUE(marionetteConnected());
  ASSERT_TRUE(logShows("sessionId")) << "no session";

  installWebextension(minimalArchive(root_));
  setFFPreference("vantle.e2e.number", "4242");
  // The inner quotes make the value a string, while 4242 above is read back as an integer. The
  // percent sign, the colon and the two non-ASCII characters must arrive unchanged.
  setFFPreference("vantle.e2e.text", "'50% off: \u00fc \u2713'");
  // Configured after the default of the same name, so it wins.
  setPreferences({"browser.reader.detectedFirstArticle=false"});

  // Services and AddonManager are reachable only from the chrome context, not from a page's.
  sendFirefoxCommand("Marionette:SetContext", {{"value", "chrome"}});
  sendFirefoxCommand("WebDriver:ExecuteScript",
                     {{"script",
                       "const text = Services.prefs.getStringPref('vantle.e2e.text');"
                       "return 'prefs:' + Services.prefs.getIntPref('vantle.e2e.number') + ':' +"
                       "  Array.from(text).map(c => c.codePointAt(0)).join(',') + ':' +"
                       "  Services.prefs.getBoolPref('browser.reader.detectedFirstArticle') + ':' +"
                       "  Services.prefs.getCharPref('browser.selfsupport.url');"}});
  // The text part must read 53,48,37,32,111,102,102,58,32,252,32,10003. The script joins its
  // answer from pieces, so its own source text could not match this.
  EXPECT_TRUE(logShows("prefs:4242:" + codePointList(U"50% off: \u00fc \u2713") +
                       ":false:https://localhost/selfrepair"));

  // Firefox answers the install when it is done, after later commands.
  ASSERT_TRUE(logShows(std::string("\\\"value\\\":\\\"") + kAddonId + "\\\"")) << "install not answered";
  sendFirefoxCommand("WebDriver:ExecuteScript",
                     {{"script",
                       "const { AddonManager } = ChromeUtils.importESModule('resource://gre/modules/AddonManager.sys.mjs');"
                       "return AddonManager.getAddonByID('" + std::string(kAddonId) + "').then(a =>"
                       "  a ? 'addon:' + a.id + ':' + a.isActive + ':' + a.temporarilyInstalled : 'addon:none');"}});
  EXPECT_TRUE(logShows(std::string("addon:") + kAddonId + ":true:true"));

  quitFirefox();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (firefoxAlive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(firefoxAlive()) << "Firefox did not quit";
  // Signal 0 delivers nothing and only tests that the pid exists. An exited child that was not yet
  // reaped would still count as existing, so this also shows it was reaped.
  EXPECT_EQ(::kill(pid_, 0), -1);
  // Content processes go with it.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!processesMentioning(root_.string()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(processesMentioning(root_.string()).empty());
}

}  // namespace
}  // namespace vantle::firefox
