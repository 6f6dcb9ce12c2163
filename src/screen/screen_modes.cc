// Raw mode and the alternate screen, and putting the terminal back: fini()
// runs on any thread and from fatal-signal handlers, so it only writes and
// resets modes.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/shutdown.h"
#include "screen/internal/screen_impl.h"

namespace vantle::screen {

using internal::kInitSequence;
using internal::kRestoreSequence;
using internal::kTitlePop;

// Returns an empty string on success, or at once if already active; any other text is the error.
// With a sink set, no terminal is checked or changed.
std::string Screen::init() {
  Impl& s = *impl_;
  if (s.active.load()) return "";
  if (!s.sink) {
    if (!::isatty(s.in_fd) || !::isatty(s.out_fd)) return "terminal not found: standard input and output must be a terminal";
    if (::tcgetattr(s.in_fd, &s.saved_termios) != 0) return std::string("cannot read the terminal's modes: ") + std::strerror(errno);
    s.have_termios = true;
    termios raw = s.saved_termios;
    // Clearing ICRNL lets Enter arrive as a carriage return, and clearing ISIG below makes Ctrl+C
    // a plain byte instead of a signal.
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    // Without OPOST a line feed no longer returns to column 0, which is why moveTo() sends "\r\n"
    // to reach the start of the next row.
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(s.in_fd, TCSAFLUSH, &raw) != 0) return std::string("cannot set the terminal's modes: ") + std::strerror(errno);
    s.saved_flags = ::fcntl(s.out_fd, F_GETFL);
    int w = 0, h = 0;
    if (s.querySize(w, h)) s.resizeBuffers(w, h);
  }
  s.finished.store(false);
  // Must come before flush(), which discards output for a real terminal while inactive.
  s.active.store(true);
  s.out.append(kInitSequence);
  s.repaint = true;
  s.cursor_shown = false;
  s.render();
  s.flush();
  if (!s.sink) {
    Impl* impl = impl_.get();
    setScreenFinaliser([impl] { impl->fini(); });
    s.registered = true;
  }
  return "";
}

void Screen::fini() { impl_->fini(); }

void Screen::Impl::writeAll(const char* p, std::size_t left) const {
  // Partial writes, EINTR and EAGAIN each use up a try, so a stuck terminal cannot hold fini() in
  // this loop for ever.
  for (int tries = 0; left > 0 && tries < 1000; ++tries) {
    ssize_t n = ::write(out_fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      break;
    }
  }
}

// Async-signal-safe: write, tcsetattr and fcntl only, nothing allocated.
void Screen::Impl::fini() {
  // The exchange lets one caller through: a second fini(), even from another thread, returns here.
  if (!active.exchange(false)) return;
  finished.store(true);
  const bool pop = title_pushed.exchange(false);
  if (sink) {
    sink(std::string_view(kRestoreSequence, sizeof kRestoreSequence - 1));
    if (pop) sink(std::string_view(kTitlePop, sizeof kTitlePop - 1));
    return;
  }
  writeAll(kRestoreSequence, sizeof kRestoreSequence - 1);
  if (pop) writeAll(kTitlePop, sizeof kTitlePop - 1);
  // TCSAFLUSH waits for the restore sequence to go out and discards unread input.
  if (have_termios) ::tcsetattr(in_fd, TCSAFLUSH, &saved_termios);
  if (saved_flags >= 0) ::fcntl(out_fd, F_SETFL, saved_flags);
}

}  // namespace vantle::screen
