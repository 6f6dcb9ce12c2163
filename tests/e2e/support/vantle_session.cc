/*
 * Runs a program on a pseudo-terminal so that a test can type into it and look at its screen. A
 * reader thread feeds the program's output to the emulator term_ and writes the emulator's replies
 * back, while the test's thread sends keys and polls the screen; mutex_ guards both term_ and
 * stop_. Teardown kills the processes, joins the reader, then closes the master; home_ is removed
 * last, since its path is what identifies leftover Firefox processes. FixtureSite runs a python3
 * web server as a separate child and learns its port from the server's output.
 */
#include "e2e/support/vantle_session.h"
#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace vantle::e2e {
namespace {

using ::vantle::testsupport::readFile;

// What a reader sees on row y: the page's spaces are drawn as half-block
// pixels, which read as blanks.
struct SeenRow {
  std::string text;
  std::vector<int> columns;  // the cell of each byte of text
};

SeenRow seenRow(const testing::VtermTerminal& term, int y) {
  SeenRow row;
  for (int x = 0; x < term.width(); ++x) {
    auto cell = term.cell(x, y);
    if (cell.width == 0) continue;
    std::string text = cell.text == "\u2584" ? " " : cell.text;
    for (char c : text) {
      // Each byte of a cell records the same x, so a byte offset leads back to a cell. With "é" in
      // cell 4 after four ASCII letters, bytes 4 and 5 both map to 4, and byte 6 to cell 5.
      row.text.push_back(c);
      row.columns.push_back(x);
    }
  }
  return row;
}

// The topmost row wins, then the leftmost match in it. Rows are searched one by one, so text
// wrapped over two rows is not found.
std::optional<std::pair<int, int>> findOnScreen(const testing::VtermTerminal& term, const std::string& text) {
  for (int y = 0; y < term.height(); ++y) {
    auto row = seenRow(term, y);
    auto at = row.text.find(text);
    if (at != std::string::npos) return std::make_pair(row.columns[at], y);
  }
  return std::nullopt;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantle-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a file that cannot be deleted does not make the destructor throw.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

VantleSession::VantleSession(std::vector<std::string> args, SessionOptions options)
    : term_(options.width, options.height) {
  std::filesystem::create_directories(home_.path() / ".config" / "vantle");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child starts.
  std::ofstream(home_.path() / ".config" / "vantle" / "config.toml") << "[http-server]\n" << kAllowLoopbackTargets;
  std::filesystem::create_directories(home_.path() / "tmp");
  auto workDir = options.workDir.empty() ? home_.path() : options.workDir;

  winsize size{};
  size.ws_col = static_cast<unsigned short>(options.width);
  size.ws_row = static_cast<unsigned short>(options.height);
  // The child leads a new session and process group, so pid_ is also the group's id, which killAll
  // relies on. The size matches the emulator's, so both sides use the same grid.
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_.path() / ".config").c_str(), 1);
    setenv("TMPDIR", (home_.path() / "tmp").c_str(), 1);
    setenv("TERM", "xterm-256color", 1);
    // Tests check the pages' own colours; "COLORTERM=" in extraEnv leaves
    // the 256 colours that TERM names.
    setenv("COLORTERM", "truecolor", 1);
    // Applied last, so these entries override the ones above. putenv keeps the pointer itself,
    // hence the copy.
    for (const auto& entry : options.extraEnv) putenv(strdup(entry.c_str()));
    if (chdir(workDir.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    std::string binary = options.binary.empty() ? std::string(VANTLE_BINARY) : options.binary.string();
    argv.push_back(binary.data());
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    // Reached only if execv failed. waitExit then reports 127, or 126 when the working directory
    // could not be entered.
    _exit(127);
  }
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  reader_ = std::thread([this] { readLoop(); });
}

VantleSession::~VantleSession() {
  killAll();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // The reader sees stop_ after its current poll of at most 50 ms. Closing the master before the
  // join would leave it using a closed descriptor.
  if (reader_.joinable()) reader_.join();
  if (master_ >= 0) close(master_);
}

void VantleSession::readLoop() {
  char buffer[65536];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    pollfd fd{master_, POLLIN, 0};
    if (poll(&fd, 1, 50) <= 0) continue;
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) {
      // Once the program's side is closed, poll returns at once each time; the pause below keeps
      // this loop from spinning until stop_ is set.
      if (n < 0 && errno == EAGAIN) continue;
      // The program closed its terminal; keep the last screen.
      std::this_thread::sleep_for(20ms);
      continue;
    }
    std::string replies;
    {
      std::lock_guard lock(mutex_);
      term_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      replies = term_.takeReplies();
    }
    // Written after the lock is released, so the screen stays available to the test meanwhile.
    if (!replies.empty()) [[maybe_unused]] auto w = write(master_, replies.data(), replies.size());
  }
}

// Continues after short writes and waits while the terminal's input buffer is full. Any other
// error drops the remaining bytes without a report.
void VantleSession::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(master_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EAGAIN) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void VantleSession::click(int x, int y) {
  // SGR coordinates count from 1, screen cells from 0: click(2, 4) sends "3;5", ending in M for
  // the press and m for the release.
  auto at = std::to_string(x + 1) + ";" + std::to_string(y + 1);
  send("\x1b[<0;" + at + "M");
  std::this_thread::sleep_for(30ms);
  send("\x1b[<0;" + at + "m");
}

// `ready` runs with mutex_ held, so it must use only its argument: calling find, row, cell or dump
// from it would deadlock. It is tried at least once, even with a zero timeout.
bool VantleSession::waitFor(const std::function<bool(const testing::VtermTerminal&)>& ready,
                            std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ready(term_)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

bool VantleSession::waitForText(const std::string& text, std::chrono::milliseconds timeout,
                                std::chrono::milliseconds poll) {
  return waitFor([&](const testing::VtermTerminal& term) { return findOnScreen(term, text).has_value(); },
                 timeout, poll);
}

std::string VantleSession::row(int y) {
  std::lock_guard lock(mutex_);
  auto text = seenRow(term_, y).text;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::optional<std::pair<int, int>> VantleSession::find(const std::string& text) {
  std::lock_guard lock(mutex_);
  return findOnScreen(term_, text);
}

// Takes the lock separately from find, so the screen may change between finding a text and reading
// its cell.
testing::TermCell VantleSession::cell(int x, int y) {
  std::lock_guard lock(mutex_);
  return term_.cell(x, y);
}

std::string VantleSession::dump() {
  std::lock_guard lock(mutex_);
  return term_.dump();
}

int VantleSession::waitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so the first result is kept for later calls. A timeout stores
  // nothing and the wait can be repeated.
  if (status_) return *status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Death by a signal is reported as shells do: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return *status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(50ms);
  }
}

void VantleSession::signal(int sig) { kill(pid_, sig); }

void VantleSession::killAll() {
  // After reaping, the pid may belong to another process, so it is signalled only while no status
  // is known.
  if (!status_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitExit(5s);
  }
  // Firefox may have left the session's process group; find it by its profile.
  for (int round = 0; round < 50; ++round) {
    // Scanned afresh each round, because killed processes take a moment to go. The rounds are
    // bounded, so teardown ends even if one stays.
    auto left = firefoxProcessesMentioning(home_.path().string());
    if (left.empty()) break;
    for (pid_t pid : left) kill(pid, SIGKILL);
    std::this_thread::sleep_for(100ms);
  }
}

std::vector<pid_t> firefoxProcessesMentioning(const std::string& marker) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Skips the entries of /proc that are not processes, such as "self" and "meminfo".
    if (*end != '\0' || pid <= 0) continue;
    auto cmdline = readFile(std::filesystem::path("/proc") / entry->d_name / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    // Both must match, which spares a Firefox running outside this session.
    if (cmdline.find("firefox") != std::string::npos && cmdline.find(marker) != std::string::npos) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  return found;
}

FixtureSite::FixtureSite(std::filesystem::path root) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    // Port 0 lets the system choose a free port, and -u makes python print the line naming it at
    // once instead of buffering it for the pipe.
    execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
           root.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Without this the read below would never see end of file if the server died early.
  close(out[1]);
  std::string seen;
  std::regex portLine(R"(port (\d+))");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{out[0], POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char buffer[512];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    // Output may come in pieces, so the search runs over all of it; it also becomes the error text
    // if no port appears.
    seen.append(buffer, static_cast<std::size_t>(n));
    std::smatch match;
    if (std::regex_search(seen, match, portLine)) {
      port_ = std::stoi(match[1]);
      break;
    }
  }
  // The server's request log is not needed; stop reading it without blocking it.
  if (fork() == 0) {
    char sink[4096];
    // An undrained pipe would fill up and block the server. This child ends by itself when the
    // server's exit closes the last write end.
    while (read(out[0], sink, sizeof sink) > 0) {
    }
    _exit(0);
  }
  close(out[0]);
  if (port_ == 0) throw std::runtime_error("fixture server did not start: " + seen);
}

FixtureSite::~FixtureSite() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string FixtureSite::url(const std::string& page) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + page;
}

}  // namespace vantle::e2e
