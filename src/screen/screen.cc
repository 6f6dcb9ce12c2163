#include "screen/screen.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
#include "base/shutdown.h"
#include "base/utf8.h"
#include "screen/char_width.h"
#include "screen/key_decoder.h"
#include "screen/palette.h"

namespace vantle::screen {

namespace {

// Sent once by init(): alternate screen, cursor hidden, clear, mouse
// reporting of every motion in the SGR form, bracketed paste.
constexpr std::string_view kInitSequence =
    "\x1b[?1049h\x1b[?25l\x1b[0m\x1b[H\x1b[2J"
    "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1006h\x1b[?2004h";
// Undoes it. Starts with CAN, which ends any sequence a cut-off write left
// unfinished, so the rest is read as intended.
constexpr char kRestoreSequence[] =
    "\x18\x1b[0m\x1b[?2004l\x1b[?1006l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?25h\x1b[?1049l";

// xterm's title stack: the terminal's own title is saved before the first
// one of ours and put back at the end.
constexpr std::string_view kTitlePush = "\x1b[22;0t";
constexpr char kTitlePop[] = "\x1b[23;0t";
constexpr std::size_t kMaxTitleChars = 256;
constexpr char32_t kLowerHalfBlock = U'\u2584';

// The longest a single flush may wait for a slow terminal before the rest is
// dropped and a full redraw is scheduled instead.
constexpr int kWriteBudgetMs = 200;
constexpr auto kRedrawRetry = std::chrono::milliseconds(50);

// Far beyond any real terminal; a bogus size report must not make the
// buffers huge. The screen is cut to this size.
constexpr int kMaxWidth = 1024, kMaxHeight = 512;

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

void appendUtf8(std::string& out, char32_t cp) {
  char buf[4];
  std::size_t n;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
    return;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xc0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3f));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xe0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3f));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xf0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3f));
    n = 4;
  }
  out.append(buf, n);
}

// Decimal forms of 0..255, the numbers colours are made of: a full-screen
// repaint writes six of them per cell.
struct Decimal {
  char text[3];
  std::uint8_t size;
};
constexpr std::array<Decimal, 256> kDecimals = [] {
  std::array<Decimal, 256> table{};
  for (int v = 0; v < 256; ++v) {
    Decimal& d = table[static_cast<std::size_t>(v)];
    if (v >= 100) d.text[d.size++] = static_cast<char>('0' + v / 100);
    if (v >= 10) d.text[d.size++] = static_cast<char>('0' + v / 10 % 10);
    d.text[d.size++] = static_cast<char>('0' + v % 10);
  }
  return table;
}();

char* putByte(char* p, int v) {
  const Decimal& d = kDecimals[static_cast<std::size_t>(v & 0xff)];
  std::memcpy(p, d.text, 3);
  return p + d.size;
}

void appendInt(std::string& out, int v) {
  if (v >= 0 && v < 256) {
    const Decimal& d = kDecimals[static_cast<std::size_t>(v)];
    out.append(d.text, d.size);
    return;
  }
  char buf[12];
  int n = 0;
  unsigned u = static_cast<unsigned>(v < 0 ? 0 : v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  while (n > 0) out += buf[--n];
}

// The character a cell may send to the terminal. Control characters (C0,
// DEL and C1, which some terminals obey even UTF-8 encoded) would move the
// cursor or start sequences, invisible ones would break the column count:
// they show as blanks. Values that are not Unicode scalars show as U+FFFD.
char32_t printable(char32_t ch) {
  if (ch < 0x20 || (ch >= 0x7f && ch < 0xa0)) return U' ';
  // Line and paragraph separators: some terminals break the line.
  if (ch == 0x2028 || ch == 0x2029) return U' ';
  if (ch > 0x10ffff || (ch >= 0xd800 && ch <= 0xdfff)) return U'\uFFFD';
  if (charWidth(ch) == 0) return U' ';
  return ch;
}

// The marks of a cell that go to the terminal, packed to the front. None
// over a base that could not be shown as it is.
Marks printableMarks(const Marks& marks, bool baseShown) {
  Marks out{};
  if (!baseShown) return out;
  std::size_t n = 0;
  for (char32_t m : marks) {
    if (m != 0 && isDrawnMark(m)) out[n++] = m;
  }
  return out;
}

// SGR parameters for one colour; `base` is 30 (foreground) or 40.
void appendColour(std::string& out, Colour c, int base) {
  if (c < 0) {
    appendInt(out, base + 9);
  } else if (c & 0x01000000) {
    char buf[20];
    char* p = putByte(buf, base + 8);
    std::memcpy(p, ";2;", 3);
    p = putByte(p + 3, (c >> 16) & 0xff);
    *p++ = ';';
    p = putByte(p, (c >> 8) & 0xff);
    *p++ = ';';
    p = putByte(p, c & 0xff);
    out.append(buf, static_cast<std::size_t>(p - buf));
  } else if ((c & 0xff) < 8) {
    appendInt(out, base + (c & 0xff));
  } else if ((c & 0xff) < 16) {
    // aixterm's bright colours: 97 is palette white in xterm and libvterm.
    appendInt(out, base + 60 + (c & 0xff) - 8);
  } else {
    appendInt(out, base + 8);
    out += ";5;";
    appendInt(out, c & 0xff);
  }
}

// Colours outside the documented forms are cut to something the terminal
// understands rather than sent as nonsense.
Colour normalColour(Colour c) {
  if (c < 0) return kDefault;
  if (c & 0x01000000) return c & 0x01ffffff;
  return c & 0xff;
}

}  // namespace

struct Screen::Impl {
  // Set-up.
  int in_fd = -1, out_fd = -1;
  std::function<void(std::string_view)> sink;  // set for a sink screen
  int width = 80, height = 24;

  // Buffers, row-major, width × height. `back` is what the UI wrote;
  // `front` what the terminal shows.
  std::vector<Cell> back;
  std::vector<Drawn> front;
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

  void resizeBuffers(int w, int h) {
    w = std::clamp(w, 1, kMaxWidth);
    h = std::clamp(h, 1, kMaxHeight);
    std::vector<Cell> nb(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < std::min(h, height); ++y) {
      for (int x = 0; x < std::min(w, width); ++x) {
        if (!back.empty()) nb[static_cast<std::size_t>(y) * w + x] = back[static_cast<std::size_t>(y) * width + x];
      }
    }
    back = std::move(nb);
    width = w;
    height = h;
    front.assign(back.size(), Drawn{});
    memo.assign(back.size(), Memo{});
    repaint = true;
    decoder.setScreenSize(w, h);
  }

  bool querySize(int& w, int& h) const {
    winsize ws{};
    int fd = out_fd >= 0 ? out_fd : in_fd;
    if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return false;
    w = ws.ws_col;
    h = ws.ws_row;
    return true;
  }

  std::size_t index(int x, int y) const { return static_cast<std::size_t>(y) * width + x; }

  // --- output ---------------------------------------------------------

  void moveTo(int x, int y) {
    if (cur_x == x && cur_y == y) return;
    // Absolute: CSI row ";" column "H", defaults left out.
    std::string best = "\x1b[";
    if (y > 0) appendInt(best, y + 1);
    if (x > 0) {
      best += ';';
      appendInt(best, x + 1);
    }
    best += 'H';
    if (cur_x >= 0 && cur_y >= 0) {
      auto consider = [&best](std::optional<std::string> s) {
        if (s && s->size() < best.size()) best = std::move(*s);
      };
      auto rel = [](int n, char dir) {
        std::string s = "\x1b[";
        if (n > 1) appendInt(s, n);
        s += dir;
        return s;
      };
      if (y == cur_y) {
        if (x > cur_x) consider(rel(x - cur_x, 'C'));
        if (x < cur_x) {
          consider(x == cur_x - 1 ? std::string("\b") : rel(cur_x - x, 'D'));
          consider(x == 0 ? std::string("\r") : "\r" + rel(x, 'C'));
        }
        if (x > cur_x) consider(rewriteGap(cur_x, x, y));
      } else if (x == cur_x) {
        consider(rel(std::abs(y - cur_y), y > cur_y ? 'B' : 'A'));
      } else if (x == 0 && y > cur_y) {
        // Raw mode leaves "\n" a bare line feed; y is on screen, so it never scrolls.
        consider(y == cur_y + 1 ? std::string("\r\n") : "\r" + rel(y - cur_y, 'B'));
      }
    }
    out += best;
    cur_x = x;
    cur_y = y;
  }

  // Moving right over cells the terminal already shows correctly in the
  // current style can be done by sending them again; worth it for short
  // gaps of plain ASCII. Nothing when that is not possible.
  std::optional<std::string> rewriteGap(int from, int to, int y) const {
    if (to - from > 4 || !sgr_known) return std::nullopt;
    std::string s;
    for (int x = from; x < to; ++x) {
      const Drawn& d = front[index(x, y)];
      if (d.kind != Drawn::kNarrow || d.ch >= 0x80 || d.marks[0] != 0) return std::nullopt;
      if (d.style != sgr && !(d.ch == U' ' && looksSame(d.style, sgr))) return std::nullopt;
      s += static_cast<char>(d.ch);
    }
    return s;
  }

  // Two styles of a blank look the same when only the (unseen) foreground
  // differs.
  static bool looksSame(const Style& a, const Style& b) { return !a.reverse && !b.reverse && a.bg == b.bg; }

  void setStyle(const Style& st) {
    if (sgr_known && st == sgr) return;
    out += "\x1b[";
    bool first = true;
    auto sep = [&] {
      if (!first) out += ';';
      first = false;
    };
    if (!sgr_known) {
      out += '0';
      first = false;
      sgr = Style{};
    }
    if (st.reverse != sgr.reverse) {
      sep();
      out += st.reverse ? "7" : "27";
    }
    if (st.fg != sgr.fg) {
      sep();
      appendColour(out, st.fg, 30);
    }
    if (st.bg != sgr.bg) {
      sep();
      appendColour(out, st.bg, 40);
    }
    out += 'm';
    sgr = st;
    sgr_known = true;
  }

  // Forgets a wide character of which one half was overwritten: the
  // terminal blanks the other half.
  void breakWide(int x, int y) {
    if (x < 0 || x >= width) return;
    Drawn& d = front[index(x, y)];
    if (d.kind == Drawn::kWideLeft && x + 1 < width) {
      front[index(x + 1, y)].kind = Drawn::kUnknown;
      memo[index(x + 1, y)].valid = false;
    }
    if (d.kind == Drawn::kWideRight && x > 0) {
      front[index(x - 1, y)].kind = Drawn::kUnknown;
      memo[index(x - 1, y)].valid = false;
    }
  }

  void draw(int x, int y, const Drawn& want, int cells) {
    moveTo(x, y);
    setStyle(want.style);
    breakWide(x, y);
    if (cells == 2) breakWide(x + 1, y);
    appendUtf8(out, want.ch);
    for (char32_t m : want.marks) {
      if (m != 0) appendUtf8(out, m);
    }
    front[index(x, y)] = want;
    if (cells == 2) {
      front[index(x + 1, y)] = Drawn{want.ch, want.style, Drawn::kWideRight};
      memo[index(x + 1, y)].valid = false;
    }
    cur_x = x + cells;
    // A terminal whose Unicode is older than ours may give a mark a column
    // of its own, over the next cell: that cell is drawn again after it.
    const bool marked = want.marks[0] != 0;
    if (marked && cur_x < width) {
      front[index(cur_x, y)].kind = Drawn::kUnknown;
      memo[index(cur_x, y)].valid = false;
    }
    // At the right margin the terminal's cursor waits in a "pending wrap"
    // state; after a character whose width terminals disagree on, its column
    // is a guess. Either way the next move must be absolute.
    if (cur_x >= width || marked || !widthCertain(want.ch)) cur_x = cur_y = -1;
  }

  void render() {
    if (repaint) {
      // Clear first so cells never drawn are blank in the default style.
      out += "\x1b[0m\x1b[H\x1b[2J";
      sgr_known = true;
      sgr = Style{};
      cur_x = cur_y = 0;
      std::fill(front.begin(), front.end(), Drawn{});
      std::fill(memo.begin(), memo.end(), Memo{});
      repaint = false;
    }
    bool hid = false;
    const bool truecolour = palette.depth() == ColourDepth::kTrueColour;
    Style last_src{kDefault, kDefault, false};
    Style last_mapped = last_src;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width;) {
        const std::size_t i = index(x, y);
        const Cell& c = back[i];
        if (memo[i].valid && memo[i].src == c) {
          x += memo[i].cells;
          continue;
        }
        Style st{normalColour(c.style.fg), normalColour(c.style.bg), c.style.reverse};
        if (!truecolour) {
          // Runs of one style are the rule (a page's text, its background).
          if (!(c.style == last_src)) {
            last_src = c.style;
            last_mapped = {palette.map(st.fg), palette.map(st.bg), st.reverse};
          }
          st = last_mapped;
        }
        char32_t ch = printable(c.ch);
        // The same colour above and below: a space shows it with one byte,
        // and copies as the page's blank rather than a block.
        if (ch == kLowerHalfBlock && st.fg == st.bg) ch = U' ';
        int cells = charWidth(ch);
        if (cells == 2 && x + 1 >= width) ch = U' ', cells = 1;  // no room for it
        Drawn want{ch, st, cells == 2 ? Drawn::kWideLeft : Drawn::kNarrow,
                   c.marks[0] == 0 ? Marks{} : printableMarks(c.marks, ch == c.ch)};
        bool same;
        if (ch == U' ' && !st.reverse && want.marks[0] == 0) {
          // A blank's foreground is never seen: whatever is current will do.
          const Drawn& f = front[index(x, y)];
          same = f.kind == Drawn::kNarrow && f.ch == U' ' && f.marks[0] == 0 && looksSame(f.style, st);
          if (sgr_known && looksSame(sgr, st)) want.style.fg = sgr.fg;
        } else {
          same = front[index(x, y)] == want &&
                 (cells == 1 || front[index(x + 1, y)] == Drawn{ch, st, Drawn::kWideRight});
        }
        if (!same) {
          if (cursor_shown && !hid) {
            out += "\x1b[?25l";
            hid = true;
          }
          draw(x, y, want, cells);
        }
        // Field by field: a whole Memo built first goes through the stack
        // with a stalled copy.
        Memo& m = memo[i];
        m.src = c;
        m.cells = static_cast<std::uint8_t>(cells);
        m.valid = true;
        x += cells;
      }
    }
    if (hid) cursor_shown = false;
    if (title_support && (!title_known || title_want != title_sent)) {
      if (!title_pushed.load()) {
        out += kTitlePush;
        title_pushed.store(true);
      }
      out += "\x1b]2;";
      out += title_want;
      out += '\a';
      title_sent = title_want;
      title_known = true;
    }
    if (want_cursor) {
      moveTo(std::clamp(want_x, 0, width - 1), std::clamp(want_y, 0, height - 1));
      if (!cursor_shown) out += "\x1b[?25h";
      cursor_shown = true;
    } else if (cursor_shown) {
      out += "\x1b[?25l";
      cursor_shown = false;
    }
  }

  void flush() {
    if (out.empty()) return;
    if (sink) {
      sink(out);
      out.clear();
      return;
    }
    if (out_fd < 0 || !active.load()) {
      out.clear();
      return;
    }
    std::size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteBudgetMs);
    while (done < out.size() && active.load()) {
      ssize_t n = ::write(out_fd, out.data() + done, out.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() > 0) {
          pollfd p{out_fd, POLLOUT, 0};
          ::poll(&p, 1, static_cast<int>(left.count()));
          continue;
        }
      }
      break;  // terminal gone or too slow
    }
    if (done < out.size()) {
      // The terminal fell behind: drop the rest rather than queue it, and
      // repaint everything once it has caught up. CAN ends a sequence that
      // was cut in the middle.
      log::warn("Terminal output fell behind; repainting", {{"dropped_bytes", out.size() - done}});
      out.clear();
      out += '\x18';
      repaint = true;
      cur_x = cur_y = -1;
      sgr_known = false;
      title_known = false;
      scheduleRedraw();
      return;
    }
    out.clear();
  }

  void scheduleRedraw() {
    if (io == nullptr || !redraw_timer) return;
    redraw_timer->expires_after(kRedrawRetry);
    redraw_timer->async_wait([weak = std::weak_ptr<Impl*>(self)](const boost::system::error_code& ec) {
      auto s = weak.lock();
      if (ec || !s) return;
      (*s)->render();
      (*s)->flush();
    });
  }

  // --- terminal modes ---------------------------------------------------

  void writeAll(const char* p, std::size_t left) const {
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
  void fini() {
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
    if (have_termios) ::tcsetattr(in_fd, TCSAFLUSH, &saved_termios);
    if (saved_flags >= 0) ::fcntl(out_fd, F_SETFL, saved_flags);
  }

  // --- input ------------------------------------------------------------

  // An exception from the handler must not end the input loop: it is
  // logged and the next event is read as usual.
  void deliver(const Event& e) {
    if (!handler) return;
    try {
      handler(e);
    } catch (const std::exception& ex) {
      log::error("Terminal event handler failed", {{"error", ex.what()}});
    }
  }

  void startRead() {
    input->async_read_some(
        boost::asio::buffer(read_buf),
        [weak = std::weak_ptr<Impl*>(self)](const boost::system::error_code& ec, std::size_t n) {
          auto s = weak.lock();
          if (!s) return;
          (*s)->onRead(ec, n);
        });
  }

  void onRead(const boost::system::error_code& ec, std::size_t n) {
    if (finished.load()) return;
    if (ec) {
      // End of input or a read error: nothing more will come from this
      // terminal. Held bytes are decided now.
      decoder.flush([this](const Event& e) { deliver(e); });
      return;
    }
    esc_timer->cancel();
    const std::size_t dropped_before = decoder.droppedBytes();
    decoder.feed(std::string_view(read_buf.data(), n), [this](const Event& e) { deliver(e); });
    // Only the count: the bytes may be typed text.
    if (decoder.droppedBytes() != dropped_before) {
      log::warn("Dropped unrecognised terminal input", {{"bytes", decoder.droppedBytes() - dropped_before}});
    }
    if (finished.load()) return;  // a handler ended the screen
    // A terminal sends a paste in one burst. Inside one, held bytes can only
    // be the start of its end marker: wait for the rest, but not for ever. A
    // paste whose end never comes (a link cut mid-paste) would otherwise take
    // every later key, Ctrl+Q included, as text.
    if (decoder.inPaste()) {
      esc_timer->expires_after(kPasteIdleLimit);
      esc_timer->async_wait([weak = std::weak_ptr<Impl*>(self)](const boost::system::error_code& tec) {
        auto s = weak.lock();
        if (tec || !s) return;
        log::warn("A paste never ended; taking keys as keys again");
        (*s)->decoder.endPaste([impl = *s](const Event& e) { impl->deliver(e); });
      });
    } else if (decoder.waiting()) {
      esc_timer->expires_after(esc_delay);
      esc_timer->async_wait([weak = std::weak_ptr<Impl*>(self)](const boost::system::error_code& tec) {
        auto s = weak.lock();
        if (tec || !s) return;
        (*s)->decoder.flush([impl = *s](const Event& e) { impl->deliver(e); });
      });
    }
    startRead();
  }

  void startWinch() {
    winch->async_wait([weak = std::weak_ptr<Impl*>(self)](const boost::system::error_code& ec, int) {
      auto s = weak.lock();
      if (ec || !s) return;
      (*s)->onWinch();
    });
  }

  void onWinch() {
    int w = 0, h = 0;
    if (querySize(w, h) && (w != width || h != height)) {
      resizeBuffers(w, h);
      deliver(ResizeEvent{width, height});
    }
    startWinch();
  }
};

Screen::Screen(int in_fd, int out_fd) : impl_(std::make_unique<Impl>()) {
  impl_->in_fd = in_fd;
  impl_->out_fd = out_fd;
  int w = 80, h = 24;
  impl_->querySize(w, h);
  impl_->resizeBuffers(w, h);
}

Screen::Screen(int width, int height, std::function<void(std::string_view)> sink)
    : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  if (!impl_->sink) impl_->sink = [](std::string_view) {};
  impl_->resizeBuffers(width, height);
}

Screen::~Screen() {
  fini();
  if (impl_->registered) setScreenFinaliser({});
}

std::string Screen::init() {
  Impl& s = *impl_;
  if (s.active.load()) return "";
  if (!s.sink) {
    if (!::isatty(s.in_fd) || !::isatty(s.out_fd)) return "terminal not found: standard input and output must be a terminal";
    if (::tcgetattr(s.in_fd, &s.saved_termios) != 0) return std::string("cannot read the terminal's modes: ") + std::strerror(errno);
    s.have_termios = true;
    termios raw = s.saved_termios;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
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

void Screen::start(boost::asio::io_context& io, std::function<void(const Event&)> handler) {
  Impl& s = *impl_;
  s.handler = std::move(handler);
  if (s.io != nullptr) return;
  s.io = &io;
  s.esc_timer = std::make_unique<boost::asio::steady_timer>(io);
  s.redraw_timer = std::make_unique<boost::asio::steady_timer>(io);
  if (s.in_fd >= 0) {
    int fd = ::dup(s.in_fd);
    if (fd >= 0) {
      s.input = std::make_unique<boost::asio::posix::stream_descriptor>(io, fd);
      s.startRead();
    }
    s.winch = std::make_unique<boost::asio::signal_set>(io, SIGWINCH);
    s.startWinch();
    // A resize between init() and now sent its signal to nobody.
    boost::asio::post(io, [weak = std::weak_ptr<Impl*>(s.self)] {
      if (auto p = weak.lock()) {
        Impl& impl = **p;
        int w = 0, h = 0;
        if (impl.querySize(w, h) && (w != impl.width || h != impl.height)) {
          impl.resizeBuffers(w, h);
          impl.deliver(ResizeEvent{impl.width, impl.height});
        }
      }
    });
  }
}

void Screen::setEscapeDelay(std::chrono::milliseconds delay) { impl_->esc_delay = delay; }

void Screen::setColourDepth(ColourDepth depth) {
  if (depth == impl_->palette.depth()) return;
  impl_->palette.reset(depth);
  std::fill(impl_->memo.begin(), impl_->memo.end(), Impl::Memo{});
}

ColourDepth Screen::colourDepth() const { return impl_->palette.depth(); }

void Screen::setTitleSupport(bool on) { impl_->title_support = on; }

void Screen::setTitle(std::string_view utf8) {
  Impl& s = *impl_;
  if (!s.title_support) return;
  // Page text: a control character could end the sequence and start another.
  std::string t;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < utf8.size() && chars < kMaxTitleChars;) {
    char32_t cp = 0;
    const std::size_t n = decodeUtf8(utf8, i, cp);
    if (n == 0) {
      ++i;  // a stray byte: dropped
      continue;
    }
    if (cp >= 0x20 && !(cp >= 0x7f && cp < 0xa0)) {
      t.append(utf8.substr(i, n));
      ++chars;
    }
    i += n;
  }
  s.title_want = std::move(t);
}

std::pair<int, int> Screen::size() const { return {impl_->width, impl_->height}; }

void Screen::setCell(int x, int y, char32_t ch, Style style) { setCell(x, y, ch, Marks{}, style); }

void Screen::setCell(int x, int y, char32_t ch, const Marks& marks, Style style) {
  setCell(x, y, Cell{ch, marks, style});
}

void Screen::setCell(int x, int y, const Cell& cell) {
  Impl& s = *impl_;
  if (x < 0 || y < 0 || x >= s.width || y >= s.height) return;
  s.back[s.index(x, y)] = cell;
}

int Screen::writeText(int x, int y, std::u32string_view text, Style style, int maxColumns) {
  Impl& s = *impl_;
  const long long end = static_cast<long long>(x) + std::max(maxColumns, 0);
  long long col = x;
  long long base = -1;  // column of the last character written, which marks join
  for (char32_t c : text) {
    const int w = charWidth(c);
    if (w == 0) {
      if (base < 0 || base >= s.width || y < 0 || y >= s.height) continue;  // nothing to join
      Marks& marks = s.back[s.index(static_cast<int>(base), y)].marks;
      for (char32_t& m : marks) {
        if (m == 0) {
          m = c;
          break;
        }
      }
      continue;
    }
    if (col + w > end) {
      if (col < end) setCell(static_cast<int>(col++), y, U' ', style);  // half a wide character
      break;
    }
    setCell(static_cast<int>(col), y, c, style);
    // The column a wide character covers holds a blank, not what was there.
    if (w == 2) setCell(static_cast<int>(col + 1), y, U' ', style);
    base = col;
    col += w;
  }
  return static_cast<int>(std::min<long long>(col, std::numeric_limits<int>::max()));
}

Cell Screen::cell(int x, int y) const {
  const Impl& s = *impl_;
  if (x < 0 || y < 0 || x >= s.width || y >= s.height) return Cell{};
  return s.back[s.index(x, y)];
}

void Screen::clear() { std::fill(impl_->back.begin(), impl_->back.end(), Cell{}); }

void Screen::show() {
  impl_->render();
  impl_->flush();
}

void Screen::sync() {
  impl_->repaint = true;
  impl_->cur_x = impl_->cur_y = -1;
  impl_->sgr_known = false;
  show();
}

void Screen::showCursor(int x, int y) {
  impl_->want_cursor = true;
  impl_->want_x = x;
  impl_->want_y = y;
}

void Screen::hideCursor() { impl_->want_cursor = false; }

void Screen::resize(int width, int height) {
  if (width == impl_->width && height == impl_->height) return;
  impl_->resizeBuffers(width, height);
}

}  // namespace vantle::screen
