// What the user sees while Vantle starts, read through a real terminal
// emulator from a pseudo-terminal: the logo and the start-up line, and, for
// each way a first start can fail, one line saying why and what to do, on a
// terminal left as it was (no raw mode, no alternate screen, no byte but
// the message).
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "support/vterm_terminal.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 100, kHeight = 30;
const std::string kStartLine = "Starting Vantle v1.8.3, the modern text-based web browser.";

struct PtyRun {
  std::string output;
  int status = -1;
  bool canonical = false;  // the terminal's line discipline after the exit
  bool echoing = false;
};

struct PtyOptions {
  fs::path root;
  std::vector<std::string> args;
  std::vector<std::string> env;  // replaces the defaults of the same name
  int width = kWidth, height = kHeight;
  // Called with the output so far; returning true sends SIGTERM once.
  std::function<bool(const std::string&)> stopWhen;
};

PtyRun runInPty(const PtyOptions& o) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(o.width);
  ws.ws_row = static_cast<unsigned short>(o.height);
  // root/bin comes first: its `ps` lists nothing, so a headless Firefox of
  // another run on this machine does not end the start as "already running".
  std::vector<std::string> env = {"HOME=" + o.root.string(), "XDG_CONFIG_HOME=" + (o.root / "xdg").string(),
                                  "TMPDIR=" + o.root.string(), "PATH=" + (o.root / "bin").string() + ":/usr/bin:/bin",
                                  "TERM=xterm-256color"};
  for (const std::string& e : o.env) {
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& d) { return d.starts_with(name); });
    env.push_back(e);
  }
  std::vector<std::string> args = {"vantle"};
  args.insert(args.end(), o.args.begin(), o.args.end());
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    if (::chdir(o.root.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(VANTLE_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  PtyRun r;
  if (pid < 0) return r;
  bool stopped = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200))) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child and its terminal are gone
    r.output.append(buf, static_cast<std::size_t>(n));
    if (!stopped && o.stopWhen && o.stopWhen(r.output)) {
      ::kill(pid, SIGTERM);
      stopped = true;
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The master reports the modes the program left on its terminal.
  termios modes{};
  if (::tcgetattr(master, &modes) == 0) {
    r.canonical = (modes.c_lflag & ICANON) != 0;
    r.echoing = (modes.c_lflag & ECHO) != 0;
  }
  ::close(master);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

class StartScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantle-start-screen-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    script("bin/ps", "exit 0");
  }
  void TearDown() override {
    std::error_code ignored;
    for (const auto& p : fs::recursive_directory_iterator(root_, ignored)) {
      fs::permissions(p.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(root_, ignored);
  }
  // An executable shell script at root/name.
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = root_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  fs::path root_;
};

TEST_F(StartScreen, LogoAndLineThenTerminalRestored) {
  // A stand-in that passes the version check and then idles: the run gets
  // past the first-run checks, shows the start screen, and quits on SIGTERM.
  fs::path ff = script("ff/firefox", "[ \"$1\" = --version ] && { echo Mozilla Firefox 115.0; exit 0; }\nexec /bin/sleep 30");
  PtyRun run = runInPty({.root = root_,
                         .args = {"--firefox.path=" + ff.string()},
                         .stopWhen = [](const std::string& out) {
                           return out.find("Waiting for Firefox to connect...") != std::string::npos;
                         }});
  // 0 when quitting on the signal; 1 if another headless Firefox on this
  // machine is seen first. Either way the screen was shown and put back.
  EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status;

  // Replay the output one byte at a time and keep the screen as it was when
  // the start-up line had just been drawn, before the exit cleared it.
  testing::VtermTerminal term(kWidth, kHeight);
  std::optional<std::vector<std::string>> rows;
  for (char c : run.output) {
    term.feed(std::string_view(&c, 1));
    if (!rows && term.rowText(15) == kStartLine) {
      rows.emplace();
      for (int y = 0; y < kHeight; ++y) rows->push_back(term.rowText(y));
    }
  }
  ASSERT_TRUE(rows.has_value()) << "start-up line never shown\n" << term.dump();
  EXPECT_EQ((*rows)[0], "");
  for (int y = 1; y <= 13; ++y) {
    SCOPED_TRACE(y);
    const std::string& row = (*rows)[y];
    EXPECT_FALSE(row.empty());
    ASSERT_GE(row.size(), 2u);
    EXPECT_EQ(row[0], ' ') << "the logo starts at column 1";
    EXPECT_NE(row[1], ' ') << "the logo starts at column 1";
    EXPECT_LE(row.size(), 1u + 28u);
  }
  EXPECT_EQ((*rows)[14], "");

  // Shutdown restored the terminal: main screen back, cursor shown, modes
  // as they were.
  EXPECT_FALSE(term.altScreen());
  EXPECT_TRUE(term.cursorVisible());
  EXPECT_TRUE(run.canonical && run.echoing);
}

TEST_F(StartScreen, FirstRunProblemsSayWhyOnAnUntouchedTerminal) {
  fs::path noFirefoxPath = root_ / "bin-without-firefox";
  fs::create_directories(noFirefoxPath);
  fs::path old = script("old/firefox", "echo Mozilla Firefox 56.0.2");
  // A configuration home nobody can write to; root writes through modes, but
  // not into /proc.
  fs::path readOnly = root_ / "read-only";
  fs::create_directories(readOnly);
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
  const std::string unwritable = ::geteuid() == 0 ? "/proc/vantle-test-nowhere" : readOnly.string();

  struct Case {
    std::string name;
    PtyOptions options;
    std::string message;  // the whole line, up to "..." where it goes on
  };
  const Case cases[] = {
      {"no Firefox on the search path",
       {.args = {}, .env = {"PATH=" + noFirefoxPath.string()}},
       "vantle: Firefox is not installed: neither firefox nor firefox-esr is on the search path. Install it (on "
       "Debian: apt install firefox-esr), or set firefox.path in " + (root_ / "xdg/vantle/config.toml").string() + "."},
      {"a configured Firefox that is not there",
       {.args = {"--firefox.path=/nonexistent/vantle-test/firefox"}},
       "vantle: Firefox binary not found: /nonexistent/vantle-test/firefox. Install Firefox, or correct "
       "firefox.path in " + (root_ / "xdg/vantle/config.toml").string() + "."},
      {"a Firefox too old",
       {.args = {"--firefox.path=" + old.string()}},
       "vantle: Installed Firefox version 56.0.2 is too old. Firefox 57 or newer is needed. Install a newer one (on "
       "Debian: apt install firefox-esr), or point firefox.path in " + (root_ / "xdg/vantle/config.toml").string() +
           " at one."},
      {"a terminal too narrow", {.width = 19, .height = 24},
       "vantle: the terminal is 19x24 cells, smaller than the 20x6 Vantle needs: make the window larger and start "
       "Vantle again"},
      {"a terminal too low", {.width = 80, .height = 5},
       "vantle: the terminal is 80x5 cells, smaller than the 20x6 Vantle needs: make the window larger and start "
       "Vantle again"},
      {"no writable configuration directory",
       {.env = {"XDG_CONFIG_HOME=" + unwritable}},
       "vantle: cannot create the configuration directory " + unwritable + "/vantle/: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyOptions o = c.options;
    o.root = root_;
    PtyRun run = runInPty(o);
    EXPECT_EQ(run.status, 1);
    // One line; the terminal turns its line end into CR LF.
    ASSERT_TRUE(run.output.ends_with("\r\n")) << run.output;
    const std::string line = run.output.substr(0, run.output.size() - 2);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(line.starts_with(c.message.substr(0, c.message.size() - 3))) << line;
    } else {
      EXPECT_EQ(line, c.message);
    }
    // Nothing but the message reached the terminal, and its modes are as
    // they were.
    EXPECT_EQ(run.output.find('\x1b'), std::string::npos) << run.output;
    EXPECT_TRUE(run.canonical && run.echoing);
    testing::VtermTerminal term(o.width, o.height);
    term.feed(run.output);
    EXPECT_FALSE(term.altScreen());
    EXPECT_TRUE(term.cursorVisible());
  }
  // The unwritable home's message says what would help.
  PtyRun run = runInPty({.root = root_, .env = {"XDG_CONFIG_HOME=" + unwritable}});
  EXPECT_NE(run.output.find("or set XDG_CONFIG_HOME to a directory you can write to."), std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace vantle
