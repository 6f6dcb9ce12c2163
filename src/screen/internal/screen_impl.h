// The screen's state and the steps its files share. The files of the unit:
// screen.cc the buffers and the public calls, screen_output.cc the output
// layer, screen_title.cc the window title, screen_modes.cc raw mode and its
// undoing, screen_input.cc input events and resizes.
#pragma once

#include <termios.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "screen/key_decoder.h"
#include "screen/palette.h"
#include "screen/screen.h"

namespace vantle::screen::internal {

// Sent once by init(): alternate screen, cursor hidden, clear, mouse
// reporting of every motion in the SGR form, bracketed paste.
inline constexpr std::string_view kInitSequence =
    "\x1b[?1049h\x1b[?25l\x1b[0m\x1b[H\x1b[2J"
    "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1006h\x1b[?2004h";
// Undoes it. Starts with CAN, which ends any sequence a cut-off write left
// unfinished, so the rest is read as intended.
inline constexpr char kRestoreSequence[] =
    "\x18\x1b[0m\x1b[?2004l\x1b[?1006l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?25h\x1b[?1049l";

// xterm's title stack: the terminal's own title is saved before the first
// one of ours and put back at the end.
inline constexpr std::string_view kTitlePush = "\x1b[22;0t";
inline constexpr char kTitlePop[] = "\x1b[23;0t";

// What the terminal shows in one cell, as far as the output layer knows.
struct Drawn {
  enum Kind : std::uint8_t { kNarrow, kWideLeft, kWideRight, kUnknown };
  char32_t ch = U' ';
  Style style;
  Kind kind = kNarrow;
  Marks marks{};  // as sent after ch
  bool operator==(const Drawn& o) const {
    return ch == o.ch && kind == o.kind && style == o.style && sameMarks(marks, o.marks);
  }
};

}  // namespace vantle::screen::internal

namespace vantle::screen {

struct Screen::Impl {
  // Set-up.
  int in_fd = -1, out_fd = -1;
  std::function<void(std::string_view)> sink;  // set for a sink screen
  int width = 80, height = 24;

  // Buffers, row-major, width × height. `back` is what the UI wrote;
  // `front` what the terminal shows.
  std::vector<Cell> back;
  std::vector<internal::Drawn> front;
  // Per cell: the back cell that front[] was last made to match, and the
  // columns it took. Lets show() pass unchanged cells with one compare.
  // Invalid wherever front[] changed by other means.
  struct Memo {
    Cell src;
    std::uint8_t cells = 1;
    bool valid = false;
  };
  std::vector<Memo> memo;

  PaletteCache palette;  // the colour depth and its mapping

  // Window title: what the UI wants, what the terminal was last sent.
  bool title_support = false;
  std::string title_want, title_sent;
  bool title_known = true;  // title_sent is what the terminal shows
  std::atomic<bool> title_pushed{false};  // fini() pops the stack

  // Terminal state as last sent; -1 / false when unknown.
  int cur_x = -1, cur_y = -1;
  bool sgr_known = false;
  Style sgr;
  bool cursor_shown = false;

  // What show() should leave: the cursor's place and visibility.
  bool want_cursor = false;
  int want_x = 0, want_y = 0;

  // Set when the terminal's content is not known (bytes dropped, resize):
  // the next show() clears and repaints everything.
  bool repaint = true;

  std::string out;  // bytes of the show() in progress

  // Terminal modes to put back.
  termios saved_termios{};
  bool have_termios = false;
  int saved_flags = -1;
  bool registered = false;
  std::atomic<bool> active{false};  // init() done, fini() not yet
  // fini() ran: input stops too, since the descriptor may be blocking again.
  std::atomic<bool> finished{false};

  // Input, once start() ran.
  boost::asio::io_context* io = nullptr;
  std::unique_ptr<boost::asio::posix::stream_descriptor> input;
  std::unique_ptr<boost::asio::signal_set> winch;
  std::unique_ptr<boost::asio::steady_timer> esc_timer;
  std::unique_ptr<boost::asio::steady_timer> redraw_timer;
  std::function<void(const Event&)> handler;
  KeyDecoder decoder;
  std::array<char, 4096> read_buf{};
  std::chrono::milliseconds esc_delay{25};
  // Silence inside a paste after which its end marker is taken as lost.
  static constexpr std::chrono::milliseconds kPasteIdleLimit{1000};
  // Handlers hold a weak reference; they do nothing once the screen is gone.
  std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);

  std::size_t index(int x, int y) const { return static_cast<std::size_t>(y) * width + x; }


  // Buffers (screen.cc).
  void resizeBuffers(int w, int h);
  bool querySize(int& w, int& h) const;

  // Output (screen_output.cc): render() brings `out` to what the back
  // buffer holds, flush() writes it.
  void render();
  void flush();
  void scheduleRedraw();
  void moveTo(int x, int y);
  std::optional<std::string> rewriteGap(int from, int to, int y) const;
  void setStyle(const Style& st);
  void breakWide(int x, int y);
  void draw(int x, int y, const internal::Drawn& want, int cells);
  // Two styles of a blank look the same when only the (unseen) foreground
  // differs.
  static bool looksSame(const Style& a, const Style& b) { return !a.reverse && !b.reverse && a.bg == b.bg; }

  // The title, when it changed (screen_title.cc).
  void appendTitle();

  // Terminal modes (screen_modes.cc).
  void writeAll(const char* p, std::size_t left) const;
  void fini();

  // Input (screen_input.cc).
  void deliver(const Event& e);
  void startRead();
  void onRead(const boost::system::error_code& ec, std::size_t n);
  void startWinch();
  void onWinch();
};

}  // namespace vantle::screen
