// What the user sees while Vantle starts: the logo and the start-up line,
// read through a real terminal emulator from a pseudo-terminal. Firefox is
// pointed at a missing program, so the run ends at the Firefox checks, and
// the terminal must be back to normal afterwards.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
};

PtyRun runInPty(const fs::path& root) {
  winsize ws{};
  ws.ws_col = kWidth;
  ws.ws_row = kHeight;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    ::chdir(root.c_str());
    std::string home = "HOME=" + root.string(), xdg = "XDG_CONFIG_HOME=" + (root / "xdg").string(),
                tmp = "TMPDIR=" + root.string();
    char* env[] = {home.data(), xdg.data(), tmp.data(), const_cast<char*>("PATH=/usr/bin:/bin"),
                   nullptr};
    char* argv[] = {const_cast<char*>("vantle"),
                    const_cast<char*>("--firefox.path=/nonexistent/vantle-test/firefox"), nullptr};
    ::execve(VANTLE_BINARY, argv, env);
    ::_exit(127);
  }
  PtyRun r;
  if (pid < 0) return r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child and its terminal are gone
    r.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

TEST(StartScreen, LogoAndLineThenTerminalRestored) {
  char tmpl[] = "/tmp/vantle-start-screen-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path root = tmpl;
  PtyRun run = runInPty(root);
  fs::remove_all(root);
  EXPECT_EQ(run.status, 1);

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

  // Shutdown restored the terminal: main screen back, cursor shown.
  EXPECT_FALSE(term.altScreen());
  EXPECT_TRUE(term.cursorVisible());
}

}  // namespace
}  // namespace vantle
