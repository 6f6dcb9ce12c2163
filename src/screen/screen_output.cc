// The output layer: what the terminal shows (`front`) is brought to what the
// UI wrote (`back`) with the fewest bytes, and written without ever waiting
// long on a slow terminal.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "base/log.h"
#include "screen/char_width.h"
#include "screen/internal/screen_impl.h"

namespace vantle::screen {

using internal::Drawn;

namespace {

constexpr char32_t kLowerHalfBlock = U'\u2584';

// The longest a single flush may wait for a slow terminal before the rest is
// dropped and a full redraw is scheduled instead.
constexpr int kWriteBudgetMs = 200;
constexpr auto kRedrawRetry = std::chrono::milliseconds(50);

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

void Screen::Impl::moveTo(int x, int y) {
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
    auto rel = [](int n, char dir, std::string_view before = {}) {
      std::string s(before);
      s += "\x1b[";
      if (n > 1) appendInt(s, n);
      s += dir;
      return s;
    };
    if (y == cur_y) {
      if (x > cur_x) consider(rel(x - cur_x, 'C'));
      if (x < cur_x) {
        consider(x == cur_x - 1 ? std::string("\b") : rel(cur_x - x, 'D'));
        consider(x == 0 ? std::string("\r") : rel(x, 'C', "\r"));
      }
      if (x > cur_x) consider(rewriteGap(cur_x, x, y));
    } else if (x == cur_x) {
      consider(rel(std::abs(y - cur_y), y > cur_y ? 'B' : 'A'));
    } else if (x == 0 && y > cur_y) {
      // Raw mode leaves "\n" a bare line feed; y is on screen, so it never scrolls.
      consider(y == cur_y + 1 ? std::string("\r\n") : rel(y - cur_y, 'B', "\r"));
    }
  }
  out += best;
  cur_x = x;
  cur_y = y;
}

// Moving right over cells the terminal already shows correctly in the
// current style can be done by sending them again; worth it for short
// gaps of plain ASCII. Nothing when that is not possible.
std::optional<std::string> Screen::Impl::rewriteGap(int from, int to, int y) const {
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

void Screen::Impl::setStyle(const Style& st) {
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
void Screen::Impl::breakWide(int x, int y) {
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

void Screen::Impl::draw(int x, int y, const Drawn& want, int cells) {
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

void Screen::Impl::render() {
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
  appendTitle();
  if (want_cursor) {
    moveTo(std::clamp(want_x, 0, width - 1), std::clamp(want_y, 0, height - 1));
    if (!cursor_shown) out += "\x1b[?25h";
    cursor_shown = true;
  } else if (cursor_shown) {
    out += "\x1b[?25l";
    cursor_shown = false;
  }
}

void Screen::Impl::flush() {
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

void Screen::Impl::scheduleRedraw() {
  if (io == nullptr || !redraw_timer) return;
  redraw_timer->expires_after(kRedrawRetry);
  redraw_timer->async_wait([weak = std::weak_ptr<Impl*>(self)](const boost::system::error_code& ec) {
    auto s = weak.lock();
    if (ec || !s) return;
    (*s)->render();
    (*s)->flush();
  });
}

}  // namespace vantle::screen
