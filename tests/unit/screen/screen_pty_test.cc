// The screen on a real pseudo-terminal: modes set and put back on every way
// out, and input typed into the terminal arriving as events.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "screen/screen.h"
#include "support/vterm_terminal.h"
#include "unit/screen/screen_model.h"

namespace {

using vantle::testing::TermColour;
using vantle::testing::VtermTerminal;
using Clock = std::chrono::steady_clock;

// Runs a child program on a pseudo-terminal and plays the terminal for it: the child's output is
// read from the master side and fed to a terminal model, and tests write key and mouse bytes into
// the same master. The child's output is read only inside pumpUntil(), so the model moves on only
// while a test waits there, directly or through showsRow() or wait(). Tests check started() first
// and call wait() before judging what the child left behind. The last test needs no child: it
// drives a Screen on an openpty() pair, with a thread as the terminal that reads.
class PtyChild {
 public:
  PtyChild(const char* mode, int width = 80, int height = 24) : term(width, height) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(width);
    ws.ws_row = static_cast<unsigned short>(height);
    // forkpty() returns twice: 0 in the child, whose standard streams are the slave side, and the
    // child's pid here, with the master in master_. The size is set from the start, so the child
    // never sees a 0x0 terminal.
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::setenv("TERM", "xterm-truecolor", 1);
      ::execl(SCREEN_PTY_CHILD, SCREEN_PTY_CHILD, mode, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~PtyChild() {
    // A pid already collected by wait() may belong to another process by now, so it must not be
    // signalled again. Otherwise a test that stopped early would leave the child running, or a
    // zombie behind.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  bool started() const { return pid_ > 0; }

  // Feeds the terminal with the child's output until `done` holds or the
  // deadline passes.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The deadline is fixed once, so a child that keeps writing cannot stretch the wait.
    auto deadline = Clock::now() + limit;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      // A timeout and an interrupted poll() both go round again; the check of the time left is
      // what ends the loop.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return done();  // the child is gone
      term.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    return true;
  }

  bool showsRow(int y, const std::string& text) {
    return pumpUntil([&] { return term.rowText(y) == text; });
  }

  // ASSERT_EQ returns from type() only. A short write is recorded as a failure, but the calling
  // test goes on.
  void type(std::string_view bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

  void resize(int width, int height) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(width);
    ws.ws_row = static_cast<unsigned short>(height);
    // The model and the kernel each keep a size, so both are changed. Setting the kernel's makes
    // it signal SIGWINCH to the foreground process group of the terminal.
    term.resize(width, height);
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }

  // Reads what is left, then the exit status.
  int wait() {
    int status = 0;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // WNOHANG gives 0 while the child runs. The output is pumped between the checks, because a
    // child blocked on a full pty buffer could never reach its exit.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "the child did not end";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      pumpUntil([] { return false; }, std::chrono::milliseconds(20));
    }
    reaped_ = true;
    // The pty hands output to this side asynchronously: read until it
    // reports the other side closed, so the last bytes are not missed.
    pumpUntil([] { return false; }, std::chrono::seconds(5));
    return status;
  }

  // Both ends of a Linux pty share one set of line settings, so the master shows what the child
  // set, even after the child has ended.
  termios modes() const {
    termios t{};
    ::tcgetattr(master_, &t);
    return t;
  }

  VtermTerminal term;

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  // Set once wait() has collected the child, which tells the destructor to leave the pid alone.
  bool reaped_ = false;
};

// Call it after wait(), which has fed the child's last bytes to the model; earlier, the restoring
// sequences could still be unread.
void expectRestored(PtyChild& child) {
  EXPECT_FALSE(child.term.altScreen()) << child.term.dump();
  EXPECT_TRUE(child.term.cursorVisible());
  EXPECT_EQ(child.term.mouseMode(), 0);
  EXPECT_EQ(child.term.decMode(1006), false);
  EXPECT_EQ(child.term.decMode(2004), false);
  termios t = child.modes();
  EXPECT_TRUE(t.c_lflag & ICANON) << "line mode back";
  EXPECT_TRUE(t.c_lflag & ECHO) << "echo back";
}

TEST(ScreenPty, ModesAreSetThenRestoredOnEveryExit) {
  struct Case {
    const char* mode;
    std::function<void(int status)> checkStatus;
  };
  // The crash case must still end by SIGSEGV: putting the terminal back may not turn the crash
  // into an ordinary exit.
  const Case cases[] = {
      {"fini", [](int s) { EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0) << s; }},
      {"shutdown", [](int s) { EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 1) << s; }},
      {"segv", [](int s) { EXPECT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGSEGV) << s; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    PtyChild child(c.mode);
    ASSERT_TRUE(child.started());
    // Waiting for the alternate screen alone would let the cell check below run before the first
    // drawing has arrived.
    ASSERT_TRUE(child.pumpUntil([&] { return child.term.altScreen() && child.term.rowText(0) == "ready"; }))
        << child.term.dump();
    EXPECT_EQ(child.term.cell(0, 0).fg, TermColour::rgb(255, 0, 0));
    EXPECT_EQ(child.term.mouseMode(), 3);
    EXPECT_FALSE(child.term.cursorVisible());
    child.type("x");
    c.checkStatus(child.wait());
    expectRestored(child);
  }
}

TEST(ScreenPty, TypedInputArrivesAsEvents) {
  PtyChild child("input");
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.showsRow(0, "ready")) << child.term.dump();
  termios t = child.modes();
  // One bit left set fails this. With ISIG on, the bytes 0x03 and 0x1c below would become signals
  // instead of keys.
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG)) << "raw mode";

  struct Step {
    const char* name;
    std::string bytes;
    std::string line;
  };
  // The steps share one child and run in order. The last leaves a paste open with half its end
  // marker sent, and the code after the loop relies on that.
  const Step steps[] = {
      {"letter", "a", "key 256 ch 97 mod 0"},
      {"Alt+m", "\x1bm", "key 256 ch 109 mod 4"},
      {"lone Esc after the delay", "\x1b", "key 27 ch 27 mod 0"},
      {"Ctrl+backslash", "\x1c", "key 28 ch 28 mod 2"},
      {"F6", "\x1b[17~", "key 284 ch 0 mod 0"},
      {"Ctrl+C is a key in raw mode", "\x03", "key 3 ch 3 mod 2"},
      {"left click", "\x1b[<0;5;3M", "mouse 4,2 b 1 mod 0"},
      {"pasted Esc", "\x1b[200~\x1b\x1b[201~", "key 256 ch 27 mod 0 pasted"},
      {"input goes on after the handler threw", "Tb", "key 256 ch 98 mod 0"},
      {"paste end marker cut across reads", "\x1b[200~p\x1b[2", "key 256 ch 112 mod 0 pasted"},
  };
  // Row 0 holds "ready", so events start at row 1. Ten steps fill rows 1 to 10, and the held
  // marker is watched on row 11.
  int line = 1;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    child.type(s.bytes);
    EXPECT_TRUE(child.showsRow(line, s.line)) << child.term.dump();
    ++line;
  }

  // The rest of the marker comes later than the escape delay (1 ms in the
  // child): in that time nothing may come out of the held bytes. Then the
  // paste ends, and the next key is not pasted.
  EXPECT_FALSE(child.pumpUntil([&] { return child.term.rowText(line) != ""; }, std::chrono::milliseconds(50)))
      << child.term.dump();
  // The held "\x1b[2" and this "01~" join into "\x1b[201~", the end of the paste, and q follows as
  // a plain key.
  child.type("01~q");
  EXPECT_TRUE(child.showsRow(line, "key 256 ch 113 mod 0")) << child.term.dump();
  ++line;

  child.resize(100, 30);
  EXPECT_TRUE(child.showsRow(line, "resize 100x30")) << child.term.dump();

  child.type("\x11");
  int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  expectRestored(child);
}

TEST(ScreenPty, SlowTerminalDropsTheBacklogThenRepaints) {
  using namespace vantle::screen;
  vantle::log::setupLogging(false);
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  std::string seen;
  {
    // The inner scope destroys the Screen before its descriptor is closed. The slave becomes
    // non-blocking after init(), so a full buffer fails a write instead of hanging this thread.
    Screen screen(slave, slave);
    ASSERT_EQ(screen.init(), "");
    ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK);
    // The frame number enters the letter and both colours, so each frame changes all 1920 cells:
    // cell (0, 0) goes from 'a' in frame 0 to 'b' in frame 1.
    auto paint = [&](int frame) {
      for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 80; ++x)
          screen.setCell(x, y, U'a' + static_cast<char32_t>((x + y + frame) % 26),
                         {rgb(x * 3, y * 10, frame), rgb(frame, x, y), false});
    };
    // Nobody reads the terminal: full redraws in 24-bit colour overflow the
    // pty's buffer, and show() gives up instead of queueing.
    for (int frame = 0; frame < 3; ++frame) {
      paint(frame);
      screen.show();
    }

    // Now the terminal reads again, and the next show() repaints everything.
    std::atomic<bool> stop{false};
    // Guards `seen` while the reader thread runs; `more` reports that it has grown.
    std::mutex mu;
    std::condition_variable more;
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    std::thread reader([&] {
      while (!stop.load()) {
        pollfd p{master, POLLIN, 0};
        // The 20 ms limit lets the thread notice `stop` when no output comes.
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[8192];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> lock(mu);
        seen.append(buf, static_cast<std::size_t>(n));
        more.notify_all();
      }
    });
    paint(3);
    screen.show();

    // The pty passes bytes on asynchronously: wait, with a deadline, until
    // the terminal shows the buffer.
    VtermTerminal term(80, 24);
    // Bytes of `seen` already fed. With 8192 fed and 12288 read, the next pass feeds only the last
    // 4096.
    std::size_t fed = 0;
    std::string diff = "nothing read";
    auto deadline = Clock::now() + std::chrono::seconds(10);
    {
      std::unique_lock<std::mutex> lock(mu);
      for (;;) {
        term.feed(std::string_view(seen).substr(fed));
        fed = seen.size();
        diff = vantle::screen::model::compare(screen, term);
        // wait_until() releases the mutex so the reader can append, and returns false when the
        // deadline passes with nothing new. `diff` then still holds the last mismatch for the
        // check below.
        if (diff.empty() || !more.wait_until(lock, deadline, [&] { return seen.size() > fed; })) break;
      }
    }
    stop.store(true);
    // After the join `seen` can be read without the lock. Destroying a thread that is still
    // joinable would end the program.
    reader.join();
    EXPECT_EQ(diff, "");
    // CAN cancels an escape sequence in progress, so the repaint's first bytes are not taken as
    // the rest of a sequence that was cut off.
    EXPECT_NE(seen.find('\x18'), std::string::npos) << "a cut-off write is ended with CAN";
  }
  ::close(master);
  ::close(slave);
}

}  // namespace
