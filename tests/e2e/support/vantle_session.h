// Runs build/vantle the way a user does: in a pseudo-terminal, with its own
// home directory, and reads the screen through a terminal emulator.
//
//   FixtureSite site;                       // serves tests/fixtures/site
//   VantleSession vantle({site.url("index.html")});
//   ASSERT_TRUE(vantle.waitForText("Welcome", 60s)) << vantle.dump();
//   vantle.send("\x11");                    // Ctrl+Q
//   EXPECT_EQ(vantle.waitExit(20s), 0);
//
// Every process the session started, Firefox included, is killed when it is
// destroyed, however the test ended. Its own configuration lets the HTTP
// service render pages on loopback (kAllowLoopbackTargets); a test that
// brings its own XDG_CONFIG_HOME writes that itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/vterm_terminal.h"

namespace vantle::e2e {

using namespace std::chrono_literals;

// A private directory tree removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The test pages are served on loopback, which the HTTP service refuses to
// render unless the configuration lets it: the [http-server] line for that.
inline constexpr char kAllowLoopbackTargets[] = "allowed-private-targets = [\"127.0.0.0/8\", \"::1/128\"]\n";

struct SessionOptions {
  int width = 100;
  int height = 30;
  std::vector<std::string> extraEnv;  // "NAME=value"
  std::filesystem::path workDir;      // default: the session's own home
  std::filesystem::path binary;       // default: this build's vantle
};

class VantleSession {
 public:
  explicit VantleSession(std::vector<std::string> args, SessionOptions options = {});
  ~VantleSession();
  VantleSession(const VantleSession&) = delete;
  VantleSession& operator=(const VantleSession&) = delete;

  // Bytes as the terminal would send them for the user's keys.
  void send(std::string_view bytes);
  // SGR mouse press and release of the left button at column x, row y.
  void click(int x, int y);

  // Waits until `ready` holds for the screen, or the deadline passes; the
  // screen is looked at every `poll`.
  bool waitFor(const std::function<bool(const testing::VtermTerminal&)>& ready,
               std::chrono::milliseconds timeout, std::chrono::milliseconds poll = 50ms);
  // Text as a reader sees it: half-block pixels between words read as blanks.
  bool waitForText(const std::string& text, std::chrono::milliseconds timeout,
                   std::chrono::milliseconds poll = 50ms);
  // Row y's text as seen, trimmed.
  std::string row(int y);
  // Finds text as seen on the screen: column and row of its first character.
  std::optional<std::pair<int, int>> find(const std::string& text);
  testing::TermCell cell(int x, int y);
  std::string dump();

  // Exit status, or -1 if the program did not end in time.
  int waitExit(std::chrono::milliseconds timeout);
  void signal(int sig);
  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const { return home_.path(); }

 private:
  void readLoop();
  void killAll();

  TempDir home_;
  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mutex_;  // guards term_
  testing::VtermTerminal term_;
  std::thread reader_;
  bool stop_ = false;
};

// Serves a directory (by default tests/fixtures/site) on a loopback port with
// python3's http.server.
class FixtureSite {
 public:
  explicit FixtureSite(std::filesystem::path root = VANTLE_FIXTURE_SITE);
  ~FixtureSite();
  FixtureSite(const FixtureSite&) = delete;
  FixtureSite& operator=(const FixtureSite&) = delete;
  std::string url(const std::string& page) const;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Firefox processes whose command line mentions `marker` (a session's home).
std::vector<pid_t> firefoxProcessesMentioning(const std::string& marker);

}  // namespace vantle::e2e
