// The terminal cell screen: raw mode and the alternate screen, a back buffer
// of cells written by the UI, and show(), which sends only the cells that
// differ from what the terminal already has. Input bytes are decoded into key,
// mouse and resize events (numbering in keys.h).
//
//   screen::Screen s(STDIN_FILENO, STDOUT_FILENO);
//   if (auto cause = s.init(); !cause.empty()) { ... }
//   s.setCell(0, 0, U'A', {.fg = screen::rgb(255, 0, 0)});
//   s.show();
//
// Every call belongs on one thread, the main loop's, except fini(), which
// any thread or a fatal-signal handler may call. The sequences sent and
// understood are xterm's; terminfo.h only tells the colour depth and
// whether titles work.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "screen/keys.h"

namespace vantle::screen {

// -1 is the terminal's default colour; 0 and 15 the palette's black and
// white; 0x01000000 | r<<16 | g<<8 | b a 24-bit colour.
using Colour = std::int32_t;
inline constexpr Colour kDefault = -1;
inline constexpr Colour kBlack = 0;
inline constexpr Colour kWhite = 15;
constexpr Colour rgb(int r, int g, int b) {
  return 0x01000000 | ((r & 0xff) << 16) | ((g & 0xff) << 8) | (b & 0xff);
}

// How many colours the terminal shows. Below kTrueColour every 24-bit colour
// is drawn as the nearest palette entry (palette.h).
enum class ColourDepth { kTrueColour, k256, k16 };

struct Style {
  Colour fg = kDefault;
  Colour bg = kDefault;
  bool reverse = false;
  bool operator==(const Style&) const = default;
};

// Zero-width characters (combining marks) drawn in a cell after its base
// character, in order; unused places at the end are 0. More than a base
// needs in practice; further ones are dropped.
inline constexpr std::size_t kMaxMarks = 3;
using Marks = std::array<char32_t, kMaxMarks>;
static_assert(kMaxMarks == 3, "sameMarks compares three places");

// Equal marks, element by element: std::array's own comparison calls
// memcmp, which costs more than the rest of a cell's comparison.
constexpr bool sameMarks(const Marks& a, const Marks& b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

struct Cell {
  char32_t ch = U' ';
  Marks marks{};
  Style style;
  bool operator==(const Cell& o) const { return ch == o.ch && style == o.style && sameMarks(marks, o.marks); }
};

struct KeyEvent {
  int key = 0;        // keys.h numbering
  char32_t ch = 0;    // the character for kRune and control keys, else 0
  int mod = 0;        // kModShift | kModCtrl | kModAlt | kModMeta
  bool pasted = false;  // part of a bracketed paste: text, never a binding
};
struct MouseEvent {
  int x = 0, y = 0;   // terminal column and row, 0-based
  int buttons = 0;    // kButton* mask; 0 for motion without button or release
  int mod = 0;
};
struct ResizeEvent {
  int width = 0, height = 0;
};
using Event = std::variant<KeyEvent, MouseEvent, ResizeEvent>;

class Screen {
 public:
  // A screen on a real terminal.
  Screen(int in_fd, int out_fd);
  // A screen of a fixed size whose output goes to `sink` (tests, benchmarks).
  Screen(int width, int height, std::function<void(std::string_view)> sink);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Raw mode, alternate screen, mouse reporting with motion, bracketed paste,
  // cursor hidden. Returns "" on success, else the reason.
  std::string init();
  // Restores the terminal; idempotent, safe from a signal handler's path.
  void fini();

  // Reads input on `io` and calls `handler` there for every event. A
  // terminal resize (SIGWINCH) resizes the buffers, then delivers a
  // ResizeEvent; the next show() repaints everything.
  void start(boost::asio::io_context& io, std::function<void(const Event&)> handler);
  // How long a lone Esc waits for the rest of a sequence before it counts
  // as the Esc key (25 ms unless set).
  void setEscapeDelay(std::chrono::milliseconds delay);

  // The terminal's colour depth (kTrueColour unless set); the next show()
  // repaints everything in it.
  void setColourDepth(ColourDepth depth);
  ColourDepth colourDepth() const;
  // Whether the terminal takes xterm's window title sequences (off unless
  // set). Off, setTitle() does nothing.
  void setTitleSupport(bool on);
  // The window title, sent by the next show() when it changed. The first one
  // saves the terminal's own title on its title stack; fini() puts it back.
  // Control characters are dropped and the text is cut to 256 characters.
  void setTitle(std::string_view utf8);

  std::pair<int, int> size() const;  // width, height
  // Ignored off screen. A lower half block "\u2584" whose two colours are
  // the same (after palette mapping) is sent as a space: it looks the same
  // and copies as one. A blank's foreground is not seen, so it is not sent
  // either (without reverse video). A wide (East Asian) character covers the next column
  // too, whose own cell is then not shown; with no room at the right edge it
  // shows as a blank. Control and invisible characters show as blanks. The
  // marks are drawn over the base (see isDrawnMark; others are left out).
  void setCell(int x, int y, char32_t ch, Style style);
  void setCell(int x, int y, char32_t ch, const Marks& marks, Style style);
  void setCell(int x, int y, const Cell& cell);
  // Writes `text` from column x of row y, each character in as many columns
  // as it takes and zero-width ones as marks of the cell before them, up to
  // `maxColumns` columns (a wide character that would cross the limit is a
  // blank). Returns the column after the text.
  int writeText(int x, int y, std::u32string_view text, Style style, int maxColumns);
  Cell cell(int x, int y) const;
  void clear();        // back buffer to blanks in the default style
  void show();         // sends the difference
  void sync();         // forgets what the terminal has and repaints all
  // The terminal cursor, placed and shown by the next show(); hidden by
  // default.
  void showCursor(int x, int y);
  void hideCursor();
  // New buffer size for a sink screen (a terminal screen follows SIGWINCH
  // itself). Cells inside both sizes are kept; the next show() repaints all.
  void resize(int width, int height);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantle::screen
