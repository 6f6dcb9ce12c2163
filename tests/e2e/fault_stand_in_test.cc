// Faults at the program's outer edges, driven without Firefox: build/vantle
// attaches to "an existing Firefox" (firefox.use-existing), whose Marionette
// port is a listener of this test, and the extension is a stand-in on the
// real WebSocket. So the drops, the garbage and the full disk come exactly
// when the test wants them.
//
// Root is needed for the read-only and full file systems: they are mounted
// in a private mount namespace of the test's own thread, so the host never
// sees them. Without root those cases fall back to permissions or skip.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "e2e/support/http_get.h"
#include "e2e/support/vantle_session.h"
#include "support/vterm_terminal.h"
#include "support/ws_client.h"

namespace vantle::e2e {
namespace {

using vantle::testing::WsClient;

// The three port numbers are fixed because both sides must agree on them: the program under test
// connects to or listens on these same ports. Two runs sharing one network would therefore
// collide. SetUp turns a taken Marionette port into a skip.
constexpr unsigned short kMarionettePort = 2828;
constexpr unsigned short kWebSocketPort = 3334;
constexpr int kServicePort = 4333;
const std::string kOrigin = "moz-extension://5f0c2a9e-fault-test";
const std::string kCtrlQ = "\x11";

// Accepts Marionette connections on 127.0.0.1:2828, answers each with a
// greeting that is not Marionette's, and reads whatever is sent.
class FakeMarionette {
 public:
  // A failure to listen is kept in error_ rather than thrown, so that SetUp can skip the test with
  // the reason. In that case no thread is started, which is why the destructor asks joinable()
  // first.
  FakeMarionette() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each test opens this port anew. Connections of the previous test may still linger in
    // TIME_WAIT, and without SO_REUSEADDR they would make the next bind fail.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kMarionettePort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      error_ = std::string("cannot listen on 2828: ") + std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { loop(); });
  }
  // The thread is joined before any descriptor is closed. clients_ and fd_ have no lock, and the
  // join is what hands them over from the loop to this destructor. Closing first could also let
  // the loop poll a number that the process has already reused.
  ~FakeMarionette() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  const std::string& error() const { return error_; }
  std::size_t bytesRead() const { return bytes_; }

 private:
  void loop() {
    while (!stop_) {
      // The set is rebuilt on each round so that newly accepted clients are included. Index 0 is
      // the listener and the clients follow from index 1, an order both checks below rely on.
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : clients_) fds.push_back({c, POLLIN, 0});
      // The 50 ms limit bounds how long the destructor waits, since stop_ is looked at only
      // between polls. A time-out and an error both just start the next round.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          // Garbage where the greeting belongs: replies are only ever logged.
          const char junk[] = "\xff\xfe not marionette \x00\x01 50:{\"broken\":";
          // The size is taken with sizeof, not strlen, because the text holds a NUL in its middle.
          // The literal's own final NUL goes out as well.
          [[maybe_unused]] auto w = ::write(c, junk, sizeof junk);
          // The new client is not in fds yet, so the loop below, bounded by fds.size(), leaves it
          // for the next round.
          clients_.push_back(c);
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buffer[8192];
        // The socket is a blocking one, but poll has just reported it, so this read does not hold
        // up the loop.
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) bytes_ += static_cast<std::size_t>(n);
      }
    }
  }

  int fd_ = -1;
  std::string error_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;
  std::atomic<std::size_t> bytes_{0};
};

// A configuration base directory (XDG_CONFIG_HOME) holding vantle/config.toml.
void writeConfig(const std::filesystem::path& base, const std::string& extra) {
  std::filesystem::create_directories(base / "vantle");
  // The extra text lands after the [firefox] table, so it must open a table of its own, as
  // "[http-server]\ntimeout = 2\n" does, or its keys would count as Firefox settings. The
  // temporary stream is closed at the end of the statement, so the file is complete before a
  // program is started on it.
  std::ofstream(base / "vantle" / "config.toml") << "[firefox]\nuse-existing = true\n" << extra;
}

// Tries again every 100 ms because the program, just started, may not be listening yet. Once the
// deadline has passed the last client is returned even if it failed, so callers must check ok()
// and can print its error(). One attempt may take 2 s, so the total can run somewhat past the
// timeout.
std::unique_ptr<WsClient> connectExtension(std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto c = WsClient::connect(kWebSocketPort, kOrigin, 2s);
    if (c->ok() || std::chrono::steady_clock::now() >= deadline) return c;
    std::this_thread::sleep_for(100ms);
  }
}

// A string shorter than the prefix is compared with the characters it has and comes out unequal,
// so no length check is needed. "/config" does not start with "/config,".
bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Every message that arrives within `quiet` of the previous one.
std::vector<std::string> drain(WsClient& c, std::chrono::milliseconds quiet) {
  // The quiet period begins again after each message. The call therefore lasts at least that long,
  // and a sender that never paused would keep it from returning.
  std::vector<std::string> seen;
  while (auto m = c.read(quiet)) seen.push_back(*m);
  return seen;
}

// The commands of the start-up sequence, in arrival order, with the
// argument of each "/new_tab"; everything else (preferences travel over
// Marionette, not here) is ignored.
std::vector<std::string> startupSequence(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    // The arguments of "/config" and "/tty_size" are cut off because they depend on settings and
    // on the terminal, while the callers compare the result with a fixed list. A tab's address is
    // kept, since which tab comes when is the very point of that comparison.
    if (startsWith(m, "/config,")) out.push_back("/config");
    if (startsWith(m, "/tty_size,")) out.push_back("/tty_size");
    if (startsWith(m, "/new_tab,")) out.push_back(m);
  }
  return out;
}

// The last lines of the session's debug log, for failure messages.
std::string logTail(const VantleSession& s, std::size_t lines = 15) {
  std::ifstream in(s.home() / "debug.log");
  std::vector<std::string> all;
  // Lines are cut at 400 characters because the garbage test sends a message of a mebibyte, which
  // could otherwise flood the failure report.
  for (std::string line; std::getline(in, line);) all.push_back(line.substr(0, 400));
  std::string out = "debug.log:\n";
  // The sizes are unsigned, so the subtraction is made only when there are more lines than wanted.
  // With 40 lines and a limit of 15 the output starts at index 25; with 10 lines it starts at 0
  // instead of wrapping round. If the log cannot be opened, only the heading is returned.
  for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

std::string base64(std::string_view bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Three bytes become one 24-bit number that is read out six bits at a time: "abc" is 0x616263,
    // giving 24, 22, 9 and 35, or "YWJj". The casts matter for bytes of 0x80 and above, which as
    // signed characters would set all the higher bits of v.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(digits[v >> s & 63]);
  }
  // One or two bytes are left over. They are padded with zero bits, and '=' fills the group to
  // four characters: a single "a" gives 24 and 16, so "YQ==". With two bytes left the third
  // character is a digit as well.
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(digits[v >> 18 & 63]);
    out.push_back(digits[v >> 12 & 63]);
    out.push_back(i + 1 < bytes.size() ? digits[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Mounts happen in a mount namespace of this thread alone (children forked
// from it inherit it), with propagation cut, so nothing leaks to the host.
bool privateMounts() {
  // The flag belongs to the thread because unshare moves only the calling thread into the new
  // namespace. A flag shared by the process would tell another thread that its mounts are private
  // while it still sits in the host's namespace.
  static thread_local bool done = false;
  if (done) return true;
  if (geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // A new namespace starts as a copy, and mounts copied from a shared one still pass changes on to
  // it. Until this succeeds nothing may be mounted, so a failure here is reported as false even
  // though unshare has already worked.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  done = true;
  return true;
}

// Two calls are needed because a plain bind ignores the read-only flag; only a remount of the bind
// applies it. Binding the directory onto itself makes it a mount of its own, so the remount
// affects that directory and not the whole file system it lies on.
bool bindReadOnly(const std::filesystem::path& dir) {
  return ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// ---------------------------------------------------------------------------
// The terminal after the program ends, however it ends. VantleSession cannot
// see the terminal's modes once the program is gone, so this runs the program
// under a small parent on the same pseudo-terminal that reports them after
// the program's exit.

struct EndedRun {
  // Stays -1 when the program has not ended in time, a value that no exit code and no signal can
  // produce.
  int status = -1;  // the program's exit status, 128 + signal if killed
  std::string modes;  // "icanon=1 echo=1 isig=1 opost=1" as left behind
  // Starts as true so that a run that timed out fails expectRestored rather than passing on
  // default values. The empty modes string does the same.
  bool altScreen = true;
  // Each value is what the emulator reports for the mode. An empty one passes expectRestored,
  // which objects only to a mode known to be in the wrong state.
  std::optional<bool> cursorShown, mouseAll, sgrMouse, paste;
  std::string screen;
};

// Three processes take part: the test, a small parent that leads the pseudo-terminal's session,
// and the program as that parent's child. The parent has no channel to the test but the terminal,
// so it writes @@PID and @@END markers among the program's output. A reader thread collects all of
// it in raw_, feeds the same bytes to the emulator, and wakes whoever waits on cv_.
class TerminalRun {
 public:
  TerminalRun(std::vector<std::string> args, const std::filesystem::path& configBase, const std::filesystem::path& home)
      : term_(100, 30) {
    // The kernel's idea of the size has to match the 100 by 30 emulator above, or the program
    // would draw for a screen other than the one being inspected.
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      // The second fork is what keeps the terminal alive past the program: the parent still holds
      // it open and can read the modes before the pseudo-terminal goes away.
      pid_t program = fork();
      if (program == 0) {
        // Set in the forked child, so the test's own environment is unchanged. Home, configuration
        // and temporary files all point into directories of the test, which keeps the program away
        // from those of the user running it.
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", configBase.c_str(), 1);
        setenv("TMPDIR", home.c_str(), 1);
        setenv("TERM", "xterm-256color", 1);
        // _exit rather than exit, here and below, because this is a copy of the test process: exit
        // would run its exit handlers and flush its buffered output a second time. The codes 126
        // and 127 reach the test through the @@END marker and so tell a failed start from a
        // failing program.
        if (chdir(home.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        std::string binary = VANTLE_BINARY;
        argv.push_back(binary.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
      }
      // The program is already running by now and may have written first, so the reader searches
      // for this marker anywhere in the output rather than at its start.
      char line[64];
      int n = snprintf(line, sizeof line, "@@PID %d@@", program);
      [[maybe_unused]] auto w = write(STDOUT_FILENO, line, static_cast<std::size_t>(n));
      // Pass the signals a user's shell would leave to the program.
      signal(SIGINT, SIG_IGN);
      // These come after the fork because an ignored signal stays ignored across execv. Set
      // earlier, they would make the program deaf to the very signals some cases send it.
      signal(SIGTERM, SIG_IGN);
      int status = 0;
      while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
      }
      // A death by signal is folded into the same number, as shells do: SIGSEGV, 11, becomes 139
      // and SIGABRT, 6, becomes 134. The expected values in the test cases are written the same
      // way.
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      termios t{};
      // This must follow waitpid, so that it sees what the program finally left. If the call
      // fails, t stays all zero, the marker reports every mode as 0 and the check fails.
      tcgetattr(STDIN_FILENO, &t);
      // The !! turns a masked bit, whatever its value, into 0 or 1, since the pattern in ended()
      // accepts exactly one digit for each mode.
      n = snprintf(line, sizeof line, "@@END %d icanon=%d echo=%d isig=%d opost=%d@@", code, !!(t.c_lflag & ICANON),
                   !!(t.c_lflag & ECHO), !!(t.c_lflag & ISIG), !!(t.c_oflag & OPOST));
      w = write(STDOUT_FILENO, line, static_cast<std::size_t>(n));
      _exit(0);
    }
    // The constructor returns only once the program's id is known, or after 10 s without it. In
    // the latter case program_ is still -1, which is why the tests assert that program() is above
    // 0 before they send a signal.
    reader_ = std::thread([this] { readLoop(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return program_ > 0; });
  }
  // The order matters. Both processes must be gone before the join, because the reader leaves its
  // loop only when the last holder of the terminal has closed it. The master is closed last, since
  // the reader polls it until then.
  ~TerminalRun() {
    if (program_ > 0) kill(program_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    if (reader_.joinable()) reader_.join();
    close(master_);
  }

  pid_t program() const { return program_; }
  // May be given far more than the terminal takes at once, as with the 64 KiB of noise, so it goes
  // on after partial writes. The reader thread empties the output meanwhile; without it a program
  // stalled on its output would stop reading its input. Errors other than EINTR and EAGAIN end the
  // call silently.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t w = write(master_, bytes.data(), bytes.size());
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(w));
    }
  }
  // The terminal changes size, as a window does; the program gets SIGWINCH.
  void resize(int width, int height) {
    {
      std::lock_guard lock(mu_);
      // The emulator is left as it was for a size of zero, while the kernel below is still told of
      // it, so the program does meet 0 by 0.
      if (width > 0 && height > 0) term_.resize(width, height);
    }
    winsize size{};
    size.ws_col = static_cast<unsigned short>(width);
    size.ws_row = static_cast<unsigned short>(height);
    // The kernel sends SIGWINCH only when the size really differs from the one before, so setting
    // the same size twice goes unnoticed by the program.
    ioctl(master_, TIOCSWINSZ, &size);
  }
  bool waitForScreen(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (int y = 0; y < term_.height(); ++y) {
        if (term_.rowText(y).find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::string dump() {
    std::lock_guard lock(mu_);
    return term_.dump();
  }
  // Waits for the program to end and reads what it left behind.
  EndedRun ended(std::chrono::milliseconds timeout) {
    EndedRun r;
    std::unique_lock lock(mu_);
    static const std::regex end(R"(@@END (\d+) (icanon=\d echo=\d isig=\d opost=\d)@@)");
    std::smatch m;
    // m holds iterators into raw_, so they are good only while raw_ stays put. The lock is held
    // until the return, which keeps the reader from appending to it in between.
    if (!cv_.wait_for(lock, timeout, [&] { return std::regex_search(raw_, m, end); })) {
      r.screen = term_.dump();
      return r;
    }
    r.status = std::stoi(m[1]);
    r.modes = m[2];
    // The emulator has been fed the bytes of raw_ under the same lock, and the marker is written
    // after the program has ended. Once the marker is found, everything the program wrote to
    // restore the terminal has been taken into account.
    r.altScreen = term_.altScreen();
    // These are the DEC private mode numbers: 25 shows the cursor, 1003 reports all mouse
    // movement, 1006 selects the SGR form of those reports, and 2004 turns on bracketed paste.
    r.cursorShown = term_.decMode(25);
    r.mouseAll = term_.decMode(1003);
    r.sgrMouse = term_.decMode(1006);
    r.paste = term_.decMode(2004);
    r.screen = term_.dump();
    return r;
  }

 private:
  void readLoop() {
    char buffer[65536];
    for (;;) {
      pollfd fd{master_, POLLIN, 0};
      int ready = poll(&fd, 1, 100);
      if (ready < 0) return;
      if (ready == 0) continue;
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) return;  // the last process on the terminal has gone
      std::lock_guard lock(mu_);
      std::string_view bytes(buffer, static_cast<std::size_t>(n));
      raw_.append(bytes);
      term_.feed(bytes);
      // Programs ask a terminal questions, such as where the cursor is, and may wait for the
      // reply. The emulator's answers are written back as if typed, which is how a real terminal
      // gives them.
      std::string replies = term_.takeReplies();
      if (!replies.empty()) [[maybe_unused]] auto w = write(master_, replies.data(), replies.size());
      static const std::regex pid(R"(@@PID (\d+)@@)");
      std::smatch m;
      // Searched only until the id is known. The test on program_ comes first, so the ever longer
      // raw_ is not scanned again for each block of output.
      if (program_ <= 0 && std::regex_search(raw_, m, pid)) program_ = std::stoi(m[1]);
      cv_.notify_all();
    }
  }

  int master_ = -1;
  pid_t pid_ = -1;
  pid_t program_ = -1;
  // Guards raw_, term_ and program_ between the reader and the test's thread. Waiters on cv_ look
  // at these under the same lock.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string raw_;
  testing::VtermTerminal term_;
  std::thread reader_;
};

// The four modes must be on exactly as in an ordinary shell session. The emulator's modes are
// compared with the bad value only, so a mode the program never touched, and which may be empty,
// is accepted.
void expectRestored(const EndedRun& r) {
  EXPECT_EQ(r.modes, "icanon=1 echo=1 isig=1 opost=1") << "terminal modes left behind\n" << r.screen;
  EXPECT_FALSE(r.altScreen) << r.screen;
  EXPECT_NE(r.cursorShown, std::optional<bool>(false)) << "cursor left hidden";
  EXPECT_NE(r.mouseAll, std::optional<bool>(true)) << "mouse reporting left on";
  EXPECT_NE(r.sgrMouse, std::optional<bool>(true)) << "SGR mouse left on";
  EXPECT_NE(r.paste, std::optional<bool>(true)) << "bracketed paste left on";
}

// The program and the extension are locals of each test body, so they are gone before the listener
// and the directory held here are destroyed.
class StandInFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    marionette_ = std::make_unique<FakeMarionette>();
    // Skipping in SetUp keeps the test body from running at all. Without the port the program
    // could reach a real Firefox, or nothing, and the result would say little about the program.
    if (!marionette_->error().empty()) GTEST_SKIP() << marionette_->error() << " (run under tools/isolated.sh)";
  }
  std::unique_ptr<FakeMarionette> marionette_;
  TempDir dir_;
};

TEST_F(StandInFaultTest, TerminalIsRestoredHoweverTheProgramEnds) {
  // Each case brings the program to its end in its own way. The loop below does the starting, the
  // waiting and the checking, so a new way of ending needs one more entry only.
  struct Case {
    const char* name;
    std::function<void(TerminalRun&, WsClient&)> end;
    int status;
  };
  const std::string tabSeven =
      R"(/tab_state,{"id":7,"active":true,"title":"Seven","uri":"http://127.0.0.1:9/start","page_state":"parsing_complete","status_message":""})";
  const Case cases[] = {
      {"Ctrl+Q", [](TerminalRun& t, WsClient&) { t.send(kCtrlQ); }, 0},
      {"SIGTERM", [](TerminalRun& t, WsClient&) { kill(t.program(), SIGTERM); }, 0},
      {"SIGINT", [](TerminalRun& t, WsClient&) { kill(t.program(), SIGINT); }, 0},
      {"SIGHUP", [](TerminalRun& t, WsClient&) { kill(t.program(), SIGHUP); }, 0},
      {"the last tab closed with Ctrl+W",
       [&](TerminalRun& t, WsClient& ext) {
         ext.send(tabSeven);
         // Answered in order: once this is saved, the tab is registered.
         ext.send("/screenshot,QUJD");
         ASSERT_TRUE(ext.readUntil([](const std::string& m) { return startsWith(m, "/status,"); }, 10s));
         // Ctrl+W. Should the assertion before it fail, it leaves only this lambda, not the test;
         // the key is then not sent, and the missed exit shows up in the checks after ended().
         t.send("\x17");
       },
       0},
      // Fatal errors end through the shutdown routine.
      {"a tab state that is not JSON", [](TerminalRun&, WsClient& ext) { ext.send("/tab_state,{\"id\":"); }, 1},
      {"a text frame that is not JSON", [](TerminalRun&, WsClient& ext) { ext.send("/frame_text,[[["); }, 1},
      // A crash still puts the terminal back before the signal ends the process.
      {"SIGSEGV", [](TerminalRun& t, WsClient&) { kill(t.program(), SIGSEGV); }, 128 + SIGSEGV},
      {"SIGABRT", [](TerminalRun& t, WsClient&) { kill(t.program(), SIGABRT); }, 128 + SIGABRT},
  };
  writeConfig(dir_.path() / "cfg", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalRun run({"http://127.0.0.1:9/start"}, dir_.path() / "cfg", dir_.path());
    ASSERT_GT(run.program(), 0);
    auto ext = connectExtension();
    ASSERT_TRUE(ext->ok()) << ext->error();
    // The tab request shows that start-up has got as far as talking to the extension. Ending the
    // program sooner might catch it before it had changed the terminal, and there would be nothing
    // to restore.
    ASSERT_TRUE(ext->readUntil([](const std::string& m) { return startsWith(m, "/new_tab,"); }, 10s));
    c.end(run, *ext);
    auto r = run.ended(20s);
    EXPECT_EQ(r.status, c.status) << r.screen;
    expectRestored(r);
  }
}

// Whatever the terminal sends, and whatever size it claims, the program goes
// on, and Ctrl+Q still ends it cleanly.
TEST_F(StandInFaultTest, TerminalGarbageAndOddSizesAreSurvived) {
  // The seed is fixed, and the output of mt19937 is laid down by the standard, so the same 64 KiB
  // come on each run and a failure can be repeated.
  std::mt19937 rng(20261220);
  std::string noise;
  while (noise.size() < 64 * 1024) {
    char c = static_cast<char>(rng() & 0xff);
    // Ctrl+Q and Ctrl+W (closing the only tab) quit, by design.
    if (c != '\x11' && c != '\x17') noise.push_back(c);
  }
  struct Input {
    const char* name;
    std::string bytes;
    std::vector<std::pair<int, int>> sizes;  // terminal sizes set afterwards
  };
  const Input inputs[] = {
      {"cut and unfinished escape sequences",
       "\x1b[\x1b[1;\x1b[<0;\x1bO\x1b]0;title\x1b[999999999999;999999999999H\x1b[<65;0;0M", {}},
      {"mouse far outside the screen", "\x1b[<0;65000;65000M\x1b[<0;65000;65000m\x1b[<64;1;1M\x1b[<65;1;999M", {}},
      {"invalid UTF-8", "\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80\xff\xfe\xe2\x82", {}},
      {"random bytes", noise, {}},
      {"odd sizes", "", {{0, 0}, {1, 1}, {2, 3}, {1, 200}, {400, 2}, {1000, 600}, {100, 30}}},
  };
  writeConfig(dir_.path() / "cfg", "");
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.name);
    TerminalRun run({"http://127.0.0.1:9/start"}, dir_.path() / "cfg", dir_.path());
    ASSERT_GT(run.program(), 0);
    auto ext = connectExtension();
    ASSERT_TRUE(ext->ok()) << ext->error();
    drain(*ext, 500ms);
    ext->send(R"(/tab_state,{"id":3,"active":true,"title":"Three","uri":"http://127.0.0.1:9/start","page_state":"parsing_complete","status_message":""})");
    run.send(in.bytes);
    // The sizes follow one another without a pause, so the program may meet several changes in one
    // go. The list ends at 100 by 30, the size the run began with.
    for (auto [w, h] : in.sizes) run.resize(w, h);
    // The extension's side still works: answered after everything the
    // input made the program send.
    ext->send("/screenshot,QUJD");
    EXPECT_TRUE(ext->readUntil([](const std::string& m) { return startsWith(m, "/status,Screenshot saved"); }, 30s));
    // Signal 0 delivers nothing and only asks whether the process exists. A program that had ended
    // would have been reaped by its parent, which sits in waitpid, so it would not count as
    // present.
    EXPECT_EQ(kill(run.program(), 0), 0) << "the program ended";
    // ...and so do the keys.
    run.send(kCtrlQ);
    auto r = run.ended(10s);
    EXPECT_EQ(r.status, 0) << r.screen;
    expectRestored(r);
  }
}

// A paste whose end marker never comes (a dropped connection, a cut
// sequence) must not turn every later key, Ctrl+Q included, into pasted text
// for good.
TEST_F(StandInFaultTest, CutBracketedPasteDoesNotSwallowTheQuitKeyForGood) {
  writeConfig(dir_.path() / "cfg", "");
  TerminalRun run({"http://127.0.0.1:9/start"}, dir_.path() / "cfg", dir_.path());
  ASSERT_GT(run.program(), 0);
  auto ext = connectExtension();
  ASSERT_TRUE(ext->ok()) << ext->error();
  drain(*ext, 500ms);
  ext->send(R"(/tab_state,{"id":3,"active":true,"title":"Three","uri":"http://127.0.0.1:9/start","page_state":"parsing_complete","status_message":""})");
  // ESC [200~ opens a bracketed paste and ESC [201~ would close it. The final ~ is left off, so
  // the end marker is begun but not finished.
  run.send("\x1b[200~pasted text\x1b[201");
  // The user waits, sees nothing happen, and quits.
  std::this_thread::sleep_for(2s);
  // Sent after the pause, so the program has had two seconds in which to give up on the unfinished
  // marker. Sent at once, the key would arrive as part of the same burst of input.
  run.send(kCtrlQ);
  auto r = run.ended(10s);
  EXPECT_EQ(r.status, 0) << "Ctrl+Q was taken as pasted text\n" << r.screen;
  expectRestored(r);
}

TEST_F(StandInFaultTest, ReconnectingExtensionGetsEachStartUpTabOnceMore) {
  struct Drop {
    const char* name;
    std::function<void(WsClient&)> drop;
  };
  const Drop drops[] = {
      {"close 1001 (going away)", [](WsClient& c) { c.close(1001); }},
      {"close 1000", [](WsClient& c) { c.close(1000); }},
      {"TCP dropped without a close", [](WsClient& c) { c.abort(); }},
      // Text messages must be UTF-8: the library closes the connection.
      {"a text message that is not UTF-8", [](WsClient& c) { c.send("bad \xc0\x80 bytes"); c.read(2s); }},
      {"a binary message, then the TCP dropped", [](WsClient& c) { c.sendBinary(std::string(1, '\0')); c.abort(); }},
  };
  writeConfig(dir_.path() / "cfg", "");
  // The second address contains commas, the character that also parts a command from its argument.
  // It has to come back whole.
  const std::string a = "http://127.0.0.1:9/first", b = "http://127.0.0.1:9/second,with,commas";
  VantleSession vantle({a, b}, {.extraEnv = {"XDG_CONFIG_HOME=" + (dir_.path() / "cfg").string()}});
  // Compared as a whole list, so a tab that is lost, sent twice or out of order fails, as does one
  // that arrives before the configuration.
  const std::vector<std::string> expected{"/config", "/tty_size", "/new_tab," + a, "/new_tab," + b};

  auto ext = connectExtension();
  ASSERT_TRUE(ext->ok()) << ext->error();
  EXPECT_EQ(startupSequence(drain(*ext, 1500ms)), expected);
  for (const auto& d : drops) {
    SCOPED_TRACE(d.name);
    d.drop(*ext);
    // Keys typed while no extension listens go nowhere and hang nothing.
    vantle.send("\x1b[B\x1b[A");
    // Assigning the new client also destroys the old one, so each round starts from a single live
    // connection and drops exactly that one.
    ext = connectExtension();
    ASSERT_TRUE(ext->ok()) << ext->error();
    EXPECT_EQ(startupSequence(drain(*ext, 1500ms)), expected);
    // A wait of 0 ms is a mere look: -1 stands for a program that is still running.
    EXPECT_EQ(vantle.waitExit(0ms), -1) << "the program ended\n" << vantle.dump();
  }
  // Two extensions at once: the second neither blocks nor steals the first's tabs.
  auto second = connectExtension();
  ASSERT_TRUE(second->ok()) << second->error();
  EXPECT_EQ(startupSequence(drain(*second, 1500ms)), expected);
  second->close(1001);

  vantle.send(kCtrlQ);
  EXPECT_EQ(vantle.waitExit(20s), 0) << vantle.dump();
}

TEST_F(StandInFaultTest, GarbageFromTheExtensionIsDroppedAndTheSessionGoesOn) {
  writeConfig(dir_.path() / "cfg", "");
  VantleSession vantle({"--debug", "http://127.0.0.1:9/start"},
                       {.extraEnv = {"XDG_CONFIG_HOME=" + (dir_.path() / "cfg").string()}});
  auto ext = connectExtension();
  ASSERT_TRUE(ext->ok()) << ext->error();
  drain(*ext, 1000ms);
  const std::string garbage[] = {
      "",
      ",",
      ",,,,,,",
      "/frame_text,{\"id\":7,\"sub_left\":-5,\"sub_top\":99999999,\"sub_width\":-1,\"sub_height\":1e300}",
      "/screenshot",
      "/screenshot,!!!not base64!!!",
      "/screenshot,QUJD=extra",
      "/raw_text,{\"request_id\":\"nobody\",\"json\":\"{}\"}",
      "/stdin,{\"key\":13}",
      std::string(1 << 20, 'x'),
      "/unknown_command,with,commas," + std::string(100000, ','),
  };
  for (const auto& g : garbage) {
    // Cut to 60 characters, since two of the messages are very long and the trace is printed with
    // any failure.
    SCOPED_TRACE(g.substr(0, 60));
    ASSERT_TRUE(ext->send(g)) << "connection dropped after an earlier message\n" << logTail(vantle);
  }
  // Binary messages are taken as text, so any bytes at all may come.
  ASSERT_TRUE(ext->sendBinary(std::string("\xff\xfe\xc0\x80 not UTF-8 \xed\xa0\x80,\x00,", 21)));
  // The length is spelt out because the bytes contain a NUL: 13 characters of command and comma
  // plus three more make 16. Built from the bare literal, the string would stop after the first of
  // those three.
  ASSERT_TRUE(ext->sendBinary(std::string("/tab_command,\xff\x00\x01", 16)));
  // Answered in order, so this round trip means every message above was handled.
  ext->send("/screenshot," + base64("after the garbage"));
  auto saved = ext->readUntil([](const std::string& m) { return startsWith(m, "/status,Screenshot saved to "); }, 10s);
  EXPECT_TRUE(saved) << logTail(vantle);
  EXPECT_EQ(vantle.waitExit(0ms), -1) << "the program ended\n" << logTail(vantle);
  vantle.send(kCtrlQ);
  EXPECT_EQ(vantle.waitExit(20s), 0) << vantle.dump();
}

TEST_F(StandInFaultTest, WebSocketPortRefusesWhatIsNotTheExtension) {
  writeConfig(dir_.path() / "cfg", "");
  VantleSession vantle({"http://127.0.0.1:9/start"}, {.extraEnv = {"XDG_CONFIG_HOME=" + (dir_.path() / "cfg").string()}});
  // A genuine connection is made first and held, so the end of the test can show that the refused
  // attempts did it no harm.
  auto ext = connectExtension();
  ASSERT_TRUE(ext->ok()) << ext->error();
  drain(*ext, 1000ms);
  struct Case {
    const char* name;
    std::function<int()> attempt;  // the HTTP status seen
  };
  const Case cases[] = {
      {"a web page's origin", [] { return WsClient::connect(kWebSocketPort, "http://evil.example", 5s)->status(); }},
      {"no origin", [] { return WsClient::connect(kWebSocketPort, "", 5s)->status(); }},
      {"a plain GET", [] { return httpGet(kWebSocketPort, "/", {}, std::chrono::seconds(5)).status; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = c.attempt();
    // An accepted WebSocket handshake answers 101, which would fail here as well as a normal page
    // would.
    EXPECT_GE(status, 400) << "not refused";
    // Waits half a second rather than merely looking, so that a program brought down a moment
    // after the refusal is noticed too.
    EXPECT_EQ(vantle.waitExit(500ms), -1) << "the program ended\n" << vantle.dump();
  }
  // The extension that was there is undisturbed.
  ASSERT_TRUE(ext->send("/screenshot," + base64("still here")));
  EXPECT_TRUE(ext->readUntil([](const std::string& m) { return startsWith(m, "/status,Screenshot saved to "); }, 10s));
  vantle.send(kCtrlQ);
  EXPECT_EQ(vantle.waitExit(20s), 0) << vantle.dump();
}

TEST_F(StandInFaultTest, ScreenshotOnAFullDiskIsAClearErrorAndTheSessionGoesOn) {
  if (!privateMounts()) GTEST_SKIP() << "needs root for a small file system";
  auto full = dir_.path() / "full";
  std::filesystem::create_directories(full);
  ASSERT_EQ(::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k,mode=0777"), 0) << std::strerror(errno);
  // Declared before the session, so it is destroyed after it, when the program no longer uses the
  // file system, and before the fixture removes the directory. MNT_DETACH lets the unmount go
  // through even if something still has it open.
  struct Unmount {
    std::filesystem::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{full};
  {
    std::ofstream filler(full / "filler", std::ios::binary);
    std::string block(4096, 'f');
    // Up to 64 blocks of 4 KiB, or 256 KiB, are offered to a file system of 64 KiB, so the loop
    // stops on a failed write and not on its count. The enclosing block closes the stream before
    // the program starts.
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) {
    }
  }
  writeConfig(dir_.path() / "cfg", "");
  VantleSession vantle({"http://127.0.0.1:9/start"},
                       {.extraEnv = {"XDG_CONFIG_HOME=" + (dir_.path() / "cfg").string(), "TMPDIR=" + full.string()}});
  auto ext = connectExtension();
  ASSERT_TRUE(ext->ok()) << ext->error();
  drain(*ext, 1000ms);

  std::string picture(32 * 1024, '\0');
  // The bytes run 3, 10, 17 and so on. As 7 is odd, each stretch of 256 bytes holds every value
  // once, so a byte that is dropped, shifted or changed as text shows in the comparison. At 32 KiB
  // the picture fits once the filler is gone.
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 7 + 3);
  ASSERT_TRUE(ext->send("/screenshot," + base64(picture)));
  // The pattern stops before "failed" or "saved", so a wrong outcome is caught and printed by the
  // next check instead of ending in a time-out.
  auto failed = ext->readUntil([](const std::string& m) { return startsWith(m, "/status,Screenshot "); }, 10s);
  ASSERT_TRUE(failed) << vantle.dump();
  EXPECT_TRUE(startsWith(*failed, "/status,Screenshot failed: ")) << *failed;
  EXPECT_NE(failed->find("No space left on device"), std::string::npos) << *failed;
  EXPECT_TRUE(vantle.waitForText("Screenshot failed", 5s)) << vantle.dump();
  for (const auto& entry : std::filesystem::directory_iterator(full)) {
    EXPECT_EQ(entry.path().filename(), "filler") << "a partial screenshot was left behind";
  }
  EXPECT_EQ(vantle.waitExit(0ms), -1) << "the program ended\n" << vantle.dump();

  // Room again: the next screenshot is saved whole.
  std::filesystem::remove(full / "filler");
  ASSERT_TRUE(ext->send("/screenshot," + base64(picture)));
  auto saved = ext->readUntil([](const std::string& m) { return startsWith(m, "/status,Screenshot "); }, 10s);
  ASSERT_TRUE(saved);
  std::smatch m;
  // The match results point into the string they were made from, so it needs a named copy that
  // outlives their use below.
  std::string savedText = *saved;
  ASSERT_TRUE(std::regex_match(savedText, m, std::regex("/status,Screenshot saved to (.*/vantle-screenshot\\d+\\.jpg)")))
      << savedText;
  std::ifstream in(m[1].str(), std::ios::binary);
  // Stream-buffer iterators hand over the bytes as they are, without skipping white space as
  // formatted reading would. The extra parentheses keep the line from being parsed as a function
  // declaration.
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, picture);
  // Only the owner may read and write the file, mode 0600, although the directory itself is open
  // to everyone with 0777.
  EXPECT_EQ(std::filesystem::status(m[1].str()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  vantle.send(kCtrlQ);
  EXPECT_EQ(vantle.waitExit(20s), 0) << vantle.dump();
}

TEST_F(StandInFaultTest, ConfigurationDirectoryThatCannotBeWritten) {
  bool mounts = privateMounts();
  // Root writes through permissions, so a read-only mount stands in for them.
  auto makeReadOnly = [&](const std::filesystem::path& p) {
    if (mounts) return bindReadOnly(p);
    // Read and search permission stay, so the program can still look into the directory and open
    // files there; only creating or replacing entries is refused.
    std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    return true;
  };
  if (!mounts && geteuid() == 0) GTEST_SKIP() << "root without mount rights cannot be refused a write";

  {
    SCOPED_TRACE("no configuration yet, and its directory cannot be made");
    auto base = dir_.path() / "ro-empty";
    std::filesystem::create_directories(base);
    ASSERT_TRUE(makeReadOnly(base));
    TerminalRun run({"http://127.0.0.1:9/start"}, base, dir_.path());
    auto r = run.ended(20s);
    // No extension is connected here, because the program is expected to give up on its own.
    // Running it in TerminalRun also checks that this early exit leaves the terminal in order.
    EXPECT_EQ(r.status, 1) << r.screen;
    expectRestored(r);
    EXPECT_FALSE(std::filesystem::exists(base / "vantle"));
  }
  {
    SCOPED_TRACE("the user's own file in a directory that cannot be written");
    auto base = dir_.path() / "ro-kept";
    writeConfig(base, "[tty]\nsmall_pixel_frame_rate = 777\n");
    // Only the inner directory is made read-only, and after the file has been written into it.
    ASSERT_TRUE(makeReadOnly(base / "vantle"));
    VantleSession vantle({"http://127.0.0.1:9/start"}, {.extraEnv = {"XDG_CONFIG_HOME=" + base.string()}});
    auto ext = connectExtension();
    ASSERT_TRUE(ext->ok()) << ext->error() << vantle.dump();
    auto config = ext->readUntil([](const std::string& m) { return startsWith(m, "/config,"); }, 10s);
    ASSERT_TRUE(config);
    // 777 is the value written above, so finding it in the "/config" message shows that the file
    // was read and passed on even though its directory refuses writes.
    EXPECT_NE(config->find("777"), std::string::npos) << "the user's file was not read";
    vantle.send(kCtrlQ);
    EXPECT_EQ(vantle.waitExit(20s), 0) << vantle.dump();
  }
}

// Sends raw bytes to the service and returns its status line ("" when it
// closed without one or said nothing within the deadline).
std::string rawExchange(const std::string& bytes, std::chrono::milliseconds timeout = 5s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kServicePort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      // MSG_NOSIGNAL makes a connection closed by the service an error to be handled here.
      // Otherwise SIGPIPE would end the whole test process.
      ssize_t w = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (w <= 0) break;  // the service may refuse before reading it all
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (answer.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Waits in steps of 100 ms so that the deadline is looked at again even if the service says
      // nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // Without a line end, find gives npos and substr returns all that was received, which is empty
  // if nothing came.
  return answer.substr(0, answer.find("\r\n"));
}

TEST_F(StandInFaultTest, HttpServiceSurvivesBrokenRequests) {
  // The short limit serves two ends: requests that no extension can answer end after 2 s, and the
  // time-out text compared below names that figure.
  writeConfig(dir_.path() / "cfg", "[http-server]\ntimeout = 2\n");
  VantleSession vantle({"--http-server-mode"}, {.extraEnv = {"XDG_CONFIG_HOME=" + (dir_.path() / "cfg").string()}});
  bool up = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; !up && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(100ms)) {
    // This page is served without an extension, so it tells whether the service itself is up. The
    // cases below use it for the same purpose.
    up = httpGet(kServicePort, "/robots.txt", {}, std::chrono::seconds(2)).status == 200;
  }
  ASSERT_TRUE(up) << vantle.dump();

  // Connections that send nothing, or half a request, and stay open.
  std::vector<int> idle;
  // All are connected, but only those with an odd number send anything, so 100 stay silent and 100
  // stop partway. They are kept open during every case below, which must be answered in spite of
  // them.
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kServicePort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && i % 2) {
      ::send(fd, "GET /robots.txt HTTP/1.1\r\nHo", 29, MSG_NOSIGNAL);
    }
    idle.push_back(fd);
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;  // the status line's start; "" for "any answer or none"
  };
  const Case cases[] = {
      {"not HTTP", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"a NUL in the target", std::string("GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n", 33), "HTTP/1.1 400"},
      {"HTTP/0.9", "GET /\r\n\r\n", "HTTP/1.1 400"},
      {"headers beyond the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'b') + "\r\n\r\n", "HTTP/1.1 4"},
      {"a body beyond the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\nabc", "HTTP/1.1 4"},
      {"a bad chunked body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400"},
      {"a bad percent escape", "GET /http://x/%ZZ%%% HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
      {"a target of 60 000 bytes", "GET /http://x/" + std::string(60000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"control characters in headers", "GET /robots.txt HTTP/1.1\r\nHost: \x01\x02\r\nUser-Agent: \x7f\xff\r\n\r\n", ""},
      {"a forwarded address that is not one", "GET /robots.txt HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: ,,, \xff\r\n\r\n", "HTTP/1.1 200"},
      {"pipelined requests", "GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = rawExchange(c.bytes);
    // Only the start of the line is compared, so "HTTP/1.1 4" accepts any 4xx answer. With an
    // empty expectation the case checks merely that the service still answers afterwards.
    if (*c.status) EXPECT_EQ(line.substr(0, std::strlen(c.status)), c.status) << line;
    EXPECT_EQ(httpGet(kServicePort, "/robots.txt", {}, std::chrono::seconds(5)).status, 200) << "the service stopped answering";
  }
  for (int fd : idle) ::close(fd);
  {
    SCOPED_TRACE("clients that leave while their page is awaited");
    // With 10 ms to wait and an answer that takes up to 2 s, the clients are normally gone before
    // there is anything to send them.
    for (int i = 0; i < 20; ++i) rawExchange("GET /http://127.0.0.1:9/gone" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n", 10ms);
    // Their answers (the time-out text) are written into closed connections.
    auto r = httpGet(kServicePort, "/http://127.0.0.1:9/stays", {}, std::chrono::seconds(10));
    EXPECT_EQ(r.body, "Vantle rendering aborted after 2s timeout.");
    EXPECT_EQ(httpGet(kServicePort, "/robots.txt", {}, std::chrono::seconds(5)).status, 200);
  }
  EXPECT_EQ(vantle.waitExit(0ms), -1) << "the program ended";
  vantle.signal(SIGTERM);
  EXPECT_EQ(vantle.waitExit(20s), 0);
}

// HTTP mode: requests that cannot be answered end with the time-out text,
// nothing is left waiting, and the service answers again once an extension
// is back.
TEST_F(StandInFaultTest, HttpServiceAcrossALostExtension) {
  writeConfig(dir_.path() / "cfg", "[http-server]\ntimeout = 2\n");
  VantleSession vantle({"--debug", "--http-server-mode"}, {.extraEnv = {"XDG_CONFIG_HOME=" + (dir_.path() / "cfg").string()}});
  const std::string timeoutText = "Vantle rendering aborted after 2s timeout.";
  auto ready = [&] {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (httpGet(kServicePort, "/robots.txt", {}, std::chrono::seconds(2)).status == 200) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  ASSERT_TRUE(ready()) << vantle.dump();

  {
    SCOPED_TRACE("before any extension connected");
    auto r = httpGet(kServicePort, "/http://127.0.0.1:9/early", {}, std::chrono::seconds(10));
    EXPECT_EQ(r.status, 504) << r.error;
    EXPECT_EQ(r.body, timeoutText);
  }

  // Answers the request for `url`; others (held while no extension was
  // there) are skipped.
  auto answerOne = [](WsClient& ext, const std::string& url, const std::string& body) {
    auto req = ext.readUntil(
        [&](const std::string& m) {
          // The size is checked before the subtraction, which on unsigned numbers would wrap round
          // for a message shorter than the address.
          return startsWith(m, "/raw_text_request,") && m.size() > url.size() &&
                 m.compare(m.size() - url.size(), url.size(), url) == 0;
        },
        10s);
    if (!req) return std::string();
    std::string id = req->substr(std::strlen("/raw_text_request,"));
    id = id.substr(0, id.find(','));
    // The page is JSON carried as a string inside other JSON, so its quotes need a backslash in
    // the message itself, and that backslash is escaped once more in the source.
    std::string page = "{\\\"body\\\":\\\"" + body + "\\\",\\\"page_load_duration\\\":1,\\\"parsing_duration\\\":1}";
    ext.send("/raw_text,{\"request_id\":\"" + id + "\",\"json\":\"" + page + "\"}");
    return id;
  };

  auto ext = connectExtension();
  ASSERT_TRUE(ext->ok()) << ext->error();
  {
    SCOPED_TRACE("with the extension");
    // httpGet blocks until the page is there, and the page comes from this thread in its role as
    // the extension. The request therefore has to run on a thread of its own, or both would wait
    // for each other.
    auto pending = std::async(std::launch::async, [] { return httpGet(kServicePort, "/http://127.0.0.1:9/one"); });
    EXPECT_FALSE(answerOne(*ext, "/one", "page one").empty());
    auto r = pending.get();
    EXPECT_EQ(r.body, "page one");
  }
  // Kept outside the block because the reply to this request is sent much later, over the next
  // connection.
  std::string lostId;
  {
    SCOPED_TRACE("the extension drops while a request waits");
    auto pending = std::async(std::launch::async, [] { return httpGet(kServicePort, "/http://127.0.0.1:9/lost"); });
    auto req = ext->readUntil([](const std::string& m) { return startsWith(m, "/raw_text_request,"); }, 10s);
    ASSERT_TRUE(req);
    lostId = req->substr(std::strlen("/raw_text_request,"));
    lostId = lostId.substr(0, lostId.find(','));
    // Dropped only after the request has been received, so it is truly under way and known to the
    // lost extension. It then has to end by its time limit.
    ext->abort();
    auto r = pending.get();
    EXPECT_EQ(r.status, 504) << r.error;
    EXPECT_EQ(r.body, timeoutText);
  }
  {
    SCOPED_TRACE("while no extension is there");
    auto r = httpGet(kServicePort, "/http://127.0.0.1:9/nobody", {}, std::chrono::seconds(15));
    EXPECT_EQ(r.body, timeoutText);
    EXPECT_EQ(httpGet(kServicePort, "/robots.txt").status, 200);
  }
  ext = connectExtension();
  ASSERT_TRUE(ext->ok()) << ext->error();
  {
    SCOPED_TRACE("a new extension: late and doubled replies are dropped, new requests answered");
    std::string page = "{\\\"body\\\":\\\"too late\\\"}";
    // This id was real, but its request has already ended with the time-out text. The next message
    // has an empty id. Neither may end up as the answer to the request made after them.
    ext->send("/raw_text,{\"request_id\":\"" + lostId + "\",\"json\":\"" + page + "\"}");
    ext->send("/raw_text,{\"request_id\":\"\",\"json\":\"" + page + "\"}");
    auto pending = std::async(std::launch::async, [] { return httpGet(kServicePort, "/http://127.0.0.1:9/two"); });
    std::string id = answerOne(*ext, "/two", "page two");
    ASSERT_FALSE(id.empty());
    std::string again = "{\\\"body\\\":\\\"page two again\\\"}";
    // A second reply with an id that has already been answered. The first one must stand, and the
    // following request shows that the extra reply did not disturb the service.
    ext->send("/raw_text,{\"request_id\":\"" + id + "\",\"json\":\"" + again + "\"}");
    auto r = pending.get();
    EXPECT_EQ(r.body, "page two") << logTail(vantle, 30);
    auto next = std::async(std::launch::async, [] { return httpGet(kServicePort, "/http://127.0.0.1:9/three"); });
    EXPECT_FALSE(answerOne(*ext, "/three", "page three").empty());
    EXPECT_EQ(next.get().body, "page three");
  }
  EXPECT_EQ(vantle.waitExit(0ms), -1) << "the program ended\n" << vantle.dump();
  vantle.signal(SIGTERM);
  EXPECT_EQ(vantle.waitExit(20s), 0);
}

}  // namespace
}  // namespace vantle::e2e
