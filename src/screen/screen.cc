// The screen's buffers and its public calls. What reaches the terminal is
// decided in screen_output.cc; raw mode, the title and input have files of
// their own (internal/screen_impl.h lists them).
#include "screen/screen.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <limits>

#include "base/shutdown.h"
#include "screen/char_width.h"
#include "screen/internal/screen_impl.h"

namespace vantle::screen {

using internal::Drawn;

namespace {

// Far beyond any real terminal; a bogus size report must not make the
// buffers huge. The screen is cut to this size.
constexpr int kMaxWidth = 1024, kMaxHeight = 512;

}  // namespace

void Screen::Impl::resizeBuffers(int w, int h) {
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

bool Screen::Impl::querySize(int& w, int& h) const {
  winsize ws{};
  int fd = out_fd >= 0 ? out_fd : in_fd;
  if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return false;
  w = ws.ws_col;
  h = ws.ws_row;
  return true;
}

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

void Screen::setColourDepth(ColourDepth depth) {
  if (depth == impl_->palette.depth()) return;
  impl_->palette.reset(depth);
  std::fill(impl_->memo.begin(), impl_->memo.end(), Impl::Memo{});
}

ColourDepth Screen::colourDepth() const { return impl_->palette.depth(); }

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
