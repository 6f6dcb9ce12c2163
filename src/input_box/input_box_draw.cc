// Drawing the boxes: a page box into the page's cells, the URL bar box onto
// its screen row, and the cursor or selection in reverse video over either.
// The editing that decides what is shown lives in input_box.cc.
#include "input_box/input_box.h"

#include <algorithm>
#include <limits>

#include "input_box/internal/input_box_internal.h"
#include "screen/char_width.h"

namespace vantle::input_box {

namespace {

using internal::coord;
using internal::isControl;
using internal::length;
using internal::wrapWidth;

constexpr char32_t kBlackCircle = U'\u25CF';

// What a cell shows for a code point of the box: line breaks and other control
// characters as blanks, so nothing but printable text reaches the terminal.
char32_t printable(char32_t c) { return isControl(c) ? U' ' : c; }

void reverseCell(screen::Screen& s, std::int64_t x, std::int64_t y) {
  const auto [w, h] = s.size();
  if (x < 0 || y < 0 || x >= w || y >= h) return;
  const int cx = static_cast<int>(x), cy = static_cast<int>(y);
  screen::Cell cell = s.cell(cx, cy);
  cell.style.reverse = true;
  s.setCell(cx, cy, cell.ch, cell.marks, cell.style);
}

}  // namespace

std::u32string InputBox::textToDisplay() {
  if (isMultiLine()) return multiLiner.convert(text, wrapWidth(Width));
  // textToDisplayForSingleLine: from xScroll, as many code points of the
  // text and its trailing blank as fill Width columns.
  const std::size_t start = static_cast<std::size_t>(std::clamp<std::int64_t>(xScroll, 0, static_cast<std::int64_t>(text.size())));
  const std::int64_t width = std::max<std::int64_t>(Width, 0);
  std::u32string out;
  std::int64_t used = 0;
  for (std::size_t j = start; j <= text.size(); ++j) {
    const char32_t c = j < text.size() ? text[j] : U' ';
    const int w = columnsOf(c);
    if (used + w > width) break;
    out += c;
    used += w;
  }
  return out;
}

bool InputBox::addCharacterToFrame(const cells::PageView& page, std::int64_t x, std::int64_t y,
                                   char32_t c, const cells::CellMarks& marks) {
  // A box is only drawn over page cells that have arrived, and never past the
  // page's right edge, where the index would run on into the next page row.
  if (!page.cells || x < 0 || y < 0 || x >= page.totalWidth) return false;
  if (y > (cells::kMaxCellIndex - x) / page.totalWidth) return false;
  const std::int64_t index = x + y * page.totalWidth;
  const auto stored = page.cells->load(index);
  if (!stored) return false;
  const cells::Cell cell{printable(c), cells::rgbFromPage(FgColour[0], FgColour[1], FgColour[2]),
                         stored->bg, marks};
  if (*stored == cell) return true;  // drawn already, as after every unchanged redraw
  return page.cells->store(index, cell);
}

bool InputBox::drewHere(const cells::PageView& page) const {
  return page.cells && drawn_.cells == page.cells.get() && drawn_.X == X && drawn_.Y == Y &&
         drawn_.Width == Width && drawn_.Height == Height && drawn_.totalWidth == page.totalWidth;
}

// Blanks the cells in `old` that are not in `now`; both ascending.
void InputBox::blankCells(const cells::PageView& page, const std::vector<std::int64_t>& old,
                          const std::vector<std::int64_t>& now) const {
  const auto colour = cells::rgbFromPage(FgColour[0], FgColour[1], FgColour[2]);
  auto keep = now.begin();
  for (const std::int64_t index : old) {
    while (keep != now.end() && *keep < index) ++keep;
    if (keep != now.end() && *keep == index) continue;
    if (const auto stored = page.cells->load(index)) page.cells->store(index, {U' ', colour, stored->bg});
  }
}

void InputBox::rememberPlace(const cells::PageView& page) {
  drawn_.cells = page.cells.get();
  drawn_.X = X;
  drawn_.Y = Y;
  drawn_.Width = Width;
  drawn_.Height = Height;
  drawn_.totalWidth = page.totalWidth;
}

void InputBox::resetCells(const cells::PageView& page) {
  if (drewHere(page)) blankCells(page, drawn_.indexes, {});
  rememberPlace(page);
  drawn_.indexes.clear();
}

void InputBox::setCells(const cells::PageView& page) {
  if (!page.cells || page.totalWidth <= 0) return;
  // The reset is done after drawing, on the cells the new text no longer
  // covers: the result is the same, and unchanged cells are written once.
  std::vector<std::int64_t> old;
  if (drewHere(page)) old.swap(drawn_.indexes);
  rememberPlace(page);
  drawn_.indexes.clear();

  const bool password = Type == "password";
  const auto draw = [&](std::int64_t x, std::int64_t y, char32_t c, const cells::CellMarks& marks) {
    if (addCharacterToFrame(page, x, y, c, marks)) drawn_.indexes.push_back(x + y * page.totalWidth);
  };
  // A character is drawn once its marks have been seen: they go into its
  // cell. A wide one covers the next cell too, which gets a blank so that
  // nothing of the page's or an older text is left under it.
  struct Pending {
    std::int64_t x = 0, y = 0;
    char32_t c = 0;  // 0: nothing waiting
    int columns = 1;
    cells::CellMarks marks{};
  } pending;
  const auto flush = [&] {
    if (pending.c == 0) return;
    draw(pending.x, pending.y, pending.c, pending.marks);
    if (pending.columns == 2) draw(pending.x + 1, pending.y, U' ', {});
    pending.c = 0;
  };
  // Puts c at (x, y) and returns the columns it takes; a mark joins the
  // character before it on the same row, or is dropped.
  const auto put = [&](std::int64_t x, std::int64_t y, char32_t c) {
    const int w = columnsOf(c);
    if (w == 0) {
      if (pending.c != 0 && pending.y == y) cells::addMark(pending.marks, c);
      return 0;
    }
    flush();
    pending = {x, y, c, w, {}};
    return w;
  };
  if (isMultiLine()) {
    // The wrapped lines from yScroll, Height + 1 of them at most, each
    // followed by its line break, which lands as a blank after the line.
    multiLiner.wrap(text, wrapWidth(Width));
    const int lines = multiLiner.lineCount();
    std::int64_t y = coord(Y);
    for (int i = std::max(yScroll, 0); i < lines; ++i, ++y) {
      const std::u32string_view line = multiLiner.line(i);
      const bool last = i == lines - 1;
      std::int64_t x = coord(X);
      for (std::size_t k = 0; k < line.size(); ++k) {
        // Mask every character of the text, never the cursor's blank after it.
        const bool isText = !(last && k + 1 == line.size());
        x += put(x, y, password && isText ? kBlackCircle : line[k]);
      }
      if (last) break;
      put(x, y, U'\n');
      flush();
      if (i - yScroll + 1 > Height) break;
    }
  } else {
    const std::u32string shown = textToDisplay();
    const std::size_t len = text.size();
    std::int64_t x = coord(X);
    const std::int64_t y = coord(Y);
    for (std::size_t j = 0; j < shown.size(); ++j) {
      const bool isText = j + static_cast<std::size_t>(std::max(xScroll, 0)) < len;
      x += put(x, y, password && isText ? kBlackCircle : shown[j]);
    }
  }
  flush();
  blankCells(page, old, drawn_.indexes);
}

std::pair<std::int64_t, std::int64_t> InputBox::getCoordsOfCursor(const cells::PageView& page) const {
  // In columns: a wide character before the cursor moves it two.
  std::int64_t column = coord(X);
  if (isMultiLine()) {
    column += multiLiner.columnOf(yCursor, xCursor) - xScroll;
  } else {
    column += textCursor >= xScroll ? columnsBetween(xScroll, textCursor) : textCursor - xScroll;
  }
  std::int64_t row = coord(Y) + yCursor - yScroll;
  if (!urlBarHasFocus()) {
    column -= coord(page.xScroll);
    row = row - coord(page.yScroll) + cells::headerRows;
  }
  return {column, row};
}

void InputBox::renderCursor(screen::Screen& s, const cells::PageView& page) const {
  if (!isActive) return;
  const bool focused = urlBarHasFocus();
  const int height = s.size().second;
  // A page box scrolled out of the window must not mark the tab bar, the URL
  // bar or anything below the screen.
  const auto inWindow = [&](std::int64_t row) {
    return focused || (row >= cells::headerRows && row < height);
  };
  const auto [column, row] = getCoordsOfCursor(page);
  if (!inWindow(row)) return;
  if (selectionStart > 0 || selectionEnd > 0) {
    // Each selected character's cell from the first one shown; a mark has
    // none of its own (it is drawn in its letter's).
    std::int64_t at = coord(X) - (focused ? 0 : coord(page.xScroll));
    for (int i = std::max(xScroll, 0); i < length(text); ++i) {
      const int w = columnsOf(text[static_cast<std::size_t>(i)]);
      if (selectionStart <= i && i < selectionEnd && w > 0) reverseCell(s, at, row);
      at += w;
    }
    return;
  }
  reverseCell(s, column, row);
}

int InputBox::renderURLBox(screen::Screen& s) {
  std::u32string shown = textToDisplay();
  for (char32_t& c : shown) c = printable(c);
  const screen::Style style{.fg = cells::rgbFromPage(FgColour[0], FgColour[1], FgColour[2])};
  const auto [w, h] = s.size();
  int end = static_cast<int>(std::clamp<std::int64_t>(coord(X), 0, w));
  if (Y >= 0 && Y < h && X >= 0 && X < w) {
    const int limit = static_cast<int>(std::clamp<std::int64_t>(Width, 0, w - X));
    end = s.writeText(static_cast<int>(X), static_cast<int>(Y), shown, style, limit);
    // A wide character that did not fit leaves its column free: nothing of
    // an earlier text may show there.
    const bool cut = static_cast<std::size_t>(std::max(xScroll, 0)) + shown.size() < text.size() + 1;
    if (cut) {
      for (int x = end; x < X + limit; ++x) s.setCell(x, static_cast<int>(Y), U' ', style);
    }
  }
  renderCursor(s, {});
  s.show();
  return end;
}

}  // namespace vantle::input_box
