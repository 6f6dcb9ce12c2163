#include "input_box/input_box.h"

#include <algorithm>
#include <limits>

#include "comms/comms.h"
#include "screen/char_width.h"

namespace vantle::input_box {

namespace {

constexpr char32_t kBlackCircle = U'\u25CF';
constexpr char32_t kReplacement = U'\uFFFD';

std::shared_ptr<InputBox> makeURLBarBox() {
  auto box = std::make_shared<InputBox>();
  box->X = 0;
  box->Y = 1;
  box->Height = 1;
  box->FgColour = {255, 255, 255};
  box->bgColour = {-1, -1, -1};
  return box;
}

std::shared_ptr<InputBox>& urlBarSlot() {
  static std::shared_ptr<InputBox> box = makeURLBarBox();
  return box;
}

std::shared_ptr<InputBox>& activeSlot() {
  static std::shared_ptr<InputBox> box;
  return box;
}

std::function<void(std::string)>& senderSlot() {
  static std::function<void(std::string)> send;
  return send;
}

void send(std::string message) {
  if (const auto& s = senderSlot()) {
    s(std::move(message));
  } else {
    comms::sendMessageToWebExtension(std::move(message));
  }
}

bool isScalarValue(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

int length(const std::u32string& text) {
  return static_cast<int>(std::min<std::size_t>(text.size(), std::numeric_limits<int>::max()));
}

// The width the wrapping works with: the page never reports a zero width, and
// a nonsensical one must not stall the wrapping.
int wrapWidth(std::int64_t width) {
  return static_cast<int>(std::clamp<std::int64_t>(width, 1, std::numeric_limits<int>::max()));
}

// Box geometry comes from the page and may be anything; positions this far
// out are off every screen and page alike, and arithmetic on them cannot
// overflow.
constexpr std::int64_t kCoordLimit = std::int64_t{1} << 40;
std::int64_t coord(std::int64_t v) { return std::clamp(v, -kCoordLimit, kCoordLimit); }

// What a cell shows for a code point of the box: line breaks and other control
// characters as blanks, so nothing but printable text reaches the terminal.
char32_t printable(char32_t c) { return isControl(c) ? U' ' : c; }

// Writes c as UTF-8 at p; returns the end. Not a scalar value: U+FFFD.
char* putUTF8(char* p, char32_t c) {
  if (!isScalarValue(c)) c = kReplacement;
  if (c < 0x80) {
    *p++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<char>(0xC0 | (c >> 6));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (c >> 12));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (c >> 18));
    *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return p;
}

// A JSON string as the rest of the program writes them: '<', '>' and '&'
// (and U+2028, U+2029) as \u escapes, so the text is safe inside HTML too.
void appendJSONString(std::string& out, std::u32string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.resize(start + 2 + s.size() * 6);  // the longest form of one code point is 6 bytes
  char* p = out.data() + start;
  const auto escape = [&p](char32_t c) {
    *p++ = '\\';
    *p++ = 'u';
    for (int shift = 12; shift >= 0; shift -= 4) *p++ = kHex[(c >> shift) & 0xF];
  };
  *p++ = '"';
  for (char32_t c : s) {
    switch (c) {
      case U'"': *p++ = '\\'; *p++ = '"'; break;
      case U'\\': *p++ = '\\'; *p++ = '\\'; break;
      case U'\n': *p++ = '\\'; *p++ = 'n'; break;
      case U'\r': *p++ = '\\'; *p++ = 'r'; break;
      case U'\t': *p++ = '\\'; *p++ = 't'; break;
      case U'<': case U'>': case U'&': case 0x2028: case 0x2029: escape(c); break;
      default:
        if (c < 0x20) {
          escape(c);
        } else {
          p = putUTF8(p, c);
        }
    }
  }
  *p++ = '"';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

void reverseCell(screen::Screen& s, std::int64_t x, std::int64_t y) {
  const auto [w, h] = s.size();
  if (x < 0 || y < 0 || x >= w || y >= h) return;
  const int cx = static_cast<int>(x), cy = static_cast<int>(y);
  screen::Cell cell = s.cell(cx, cy);
  cell.style.reverse = true;
  s.setCell(cx, cy, cell.ch, cell.marks, cell.style);
}

}  // namespace

// --- focus ---------------------------------------------------------------

const std::shared_ptr<InputBox>& urlBarBox() { return urlBarSlot(); }
bool urlBarHasFocus() { return urlBarSlot()->isActive; }
const std::shared_ptr<InputBox>& activeInputBox() { return activeSlot(); }
void setActiveInputBox(std::shared_ptr<InputBox> box) { activeSlot() = std::move(box); }
void clearActiveInputBox() { activeSlot().reset(); }

std::shared_ptr<InputBox> newInputBox(std::string id) {
  auto box = std::make_shared<InputBox>();
  box->ID = std::move(id);
  return box;
}

void focusURLBar(std::string_view uri) {
  const auto& box = urlBarSlot();
  setActiveInputBox(box);
  box->isActive = true;
  box->xScroll = 0;
  box->text = decodeUTF8(uri);
  box->putCursorAtEnd();
  box->selectAll();
}

void unfocusURLBar() {
  clearActiveInputBox();
  urlBarSlot()->isActive = false;
  urlBarSlot()->selectionOff();
}

void resetForTests() {
  urlBarSlot() = makeURLBarBox();
  clearActiveInputBox();
}

void setSender(std::function<void(std::string)> s) { senderSlot() = std::move(s); }

// --- editing -------------------------------------------------------------

bool InputBox::isURLBarBox() const { return this == urlBarSlot().get(); }

int InputBox::columnsOf(char32_t c) const {
  if (Type == "password") return 1;  // every character shows as one circle
  return multiline::columns(c);
}

std::int64_t InputBox::columnsBetween(int from, int to) const {
  const int len = length(text);
  from = std::clamp(from, 0, len);
  to = std::clamp(to, 0, len);
  std::int64_t n = 0;
  for (int i = from; i < to; ++i) n += columnsOf(text[static_cast<std::size_t>(i)]);
  return n;
}

int InputBox::cursorColumns() const {
  // The cursor's cell: the character under it, or the blank after the text.
  if (textCursor < 0 || textCursor >= length(text)) return 1;
  return std::max(columnsOf(text[static_cast<std::size_t>(textCursor)]), 1);
}

bool InputBox::isMultiLine() const {
  return !urlBarHasFocus() && (TagName == "TEXTAREA" || Type == "textbox");
}

void InputBox::putCursorAtEnd() { textCursor = length(text); }
void InputBox::selectAll() {
  selectionStart = 0;
  selectionEnd = length(text);
}
void InputBox::selectionOff() { selectionStart = selectionEnd = 0; }

void InputBox::cursorInsertRune(char32_t c) {
  if (!isScalarValue(c)) return;
  limitTextCursor();
  text.insert(text.begin() + textCursor, c);
  ++xCursor;
  ++textCursor;
  updateAllCursors();
  sendInputBoxToBrowser();
}

void InputBox::pasteRune(char32_t c) {
  // Terminals paste line ends as CR; a CR LF pair is still one line end.
  if (c == U'\n' && afterPastedCR_) {
    afterPastedCR_ = false;
    return;
  }
  afterPastedCR_ = c == U'\r';
  if (multiline::isLineBreak(c)) {
    // A single-line field cannot hold a line break; the browser pastes a
    // blank in its place.
    c = isMultiLine() ? U'\n' : U' ';
  } else if (c != U'\t' && isControl(c)) {
    return;
  }
  cursorInsertRune(c);
}

void InputBox::cursorBackspace() {
  limitTextCursor();
  if (text.empty() || textCursor <= 0) return;
  text.erase(static_cast<std::size_t>(textCursor - 1), 1);
  --xCursor;
  --textCursor;
  updateAllCursors();
  sendInputBoxToBrowser();
}

void InputBox::removeSelectedText() {
  const int end = std::clamp(selectionEnd, 0, length(text));
  const int start = std::clamp(selectionStart, 0, end);
  if (selectionEnd - selectionStart > 0 && end > start) {
    text.erase(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    textCursor = start;
    updateXYCursors();
  }
  selectionOff();
}

void InputBox::cursorUp() {
  if (isMultiLine()) multiLiner.moveYCursorBy(text, wrapWidth(Width), {textCursor, xCursor, yCursor}, -1);
  updateAllCursors();
}

void InputBox::cursorDown() {
  if (isMultiLine()) multiLiner.moveYCursorBy(text, wrapWidth(Width), {textCursor, xCursor, yCursor}, +1);
  updateAllCursors();
}

void InputBox::cursorLeft() {
  --xCursor;
  --textCursor;
  updateAllCursors();
}

void InputBox::cursorRight() {
  ++xCursor;
  ++textCursor;
  updateAllCursors();
}

void InputBox::handleEnterKey(int mod, bool newEmptyTabExists) {
  if (urlBarHasFocus()) {
    send((newEmptyTabExists ? "/new_tab," : "/url_bar,") + encodeUTF8(text));
    unfocusURLBar();
  }
  const bool multi = isMultiLine();
  if (multi && mod != screen::kModAlt) {
    cursorInsertRune(U'\n');
  } else {
    isActive = false;
  }
  // Alt+Enter went to the page, which acts on it; the local text starts
  // again without telling the page.
  if (multi && mod == screen::kModAlt) {
    text.clear();
    isActive = true;
  }
  updateAllCursors();
}

// --- cursor and scroll bookkeeping -----------------------------------------

void InputBox::updateAllCursors() {
  // The four checks look at the cursor before it is limited, and each moves
  // a scroll by at most one.
  updateXYCursors();
  const std::int64_t len = length(text);
  if (isMultiLine()) {
    if (textCursor - xScroll < 0 || Width > len - xScroll) xScrollBy(-1);
  } else {
    // In columns: the view holds less than Width columns of text.
    if (textCursor < xScroll || Width > columnsBetween(xScroll, length(text))) xScrollBy(-1);
  }
  if (yCursor - yScroll < 0) yScrollBy(-1);
  if (isMultiLine()) {
    if (textCursor - xScroll >= Width) xScrollBy(+1);
  } else {
    // The cursor's cell no longer fits the box.
    if (textCursor >= xScroll && columnsBetween(xScroll, textCursor) + cursorColumns() > Width) xScrollBy(+1);
  }
  if (yCursor - yScroll > Height) yScrollBy(+1);
  limitTextCursor();
  updateXYCursors();
  keepCursorInView();
}

// The one-step scrolls above follow typing and deleting at the cursor; a
// cursor that lands far away (Left from the end of a long address that the
// URL bar shows from its start) would stay out of sight for many keys.
void InputBox::keepCursorInView() {
  if (isMultiLine()) {
    const int height = static_cast<int>(std::clamp<std::int64_t>(Height, 0, std::numeric_limits<int>::max()));
    if (yCursor < yScroll) yScroll = yCursor;
    if (static_cast<std::int64_t>(yCursor) - yScroll > height) yScroll = yCursor - height;
    limitScroll();
    return;
  }
  const int width = wrapWidth(Width);
  if (textCursor < xScroll) xScroll = textCursor;
  // The first text position from which the cursor's cell still fits.
  std::int64_t used = cursorColumns();
  int start = textCursor;
  while (start > 0 && used + columnsOf(text[static_cast<std::size_t>(start - 1)]) <= width) {
    used += columnsOf(text[static_cast<std::size_t>(start - 1)]);
    --start;
  }
  if (xScroll < start) xScroll = start;
  limitScroll();
}

void InputBox::updateXYCursors() {
  if (isMultiLine()) multiLiner.updateCursor(text, wrapWidth(Width), {textCursor, xCursor, yCursor});
}

void InputBox::xScrollBy(int n) {
  if (!isMultiLine()) handleSingleLineScroll(n);
  limitScroll();
}

void InputBox::yScrollBy(int n) {
  if (isMultiLine()) yScroll += n;
  limitScroll();
}

void InputBox::handleSingleLineScroll(int n) {
  // Counted in columns, so that a wide character takes the room it is drawn in.
  const std::int64_t len = length(text);
  if (columnsBetween(0, static_cast<int>(len)) + (n < 0 ? 1 : 0) < Width) return;  // the text fits the box
  const std::int64_t p = textCursor < xScroll ? -1 : columnsBetween(xScroll, textCursor);
  const bool cursorAtEdge = n < 0 ? p >= coord(Width) - 2 : p + cursorColumns() > Width;
  if (p < 0 || cursorAtEdge || columnsBetween(xScroll, static_cast<int>(len)) < Width) xScroll += n;
}

void InputBox::limitScroll() {
  xScroll = std::clamp(xScroll, 0, length(text));
  if (!isMultiLine()) return;
  if (yScroll < 0) yScroll = 0;
  const std::int64_t lines = multiLiner.lineCount();
  if (yScroll > lines - 1) {
    yScroll = static_cast<int>(std::clamp<std::int64_t>(lines - coord(Height) - 1, 0, std::numeric_limits<int>::max()));
  }
}

void InputBox::limitTextCursor() { textCursor = std::clamp(textCursor, 0, length(text)); }

// --- drawing -------------------------------------------------------------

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

void InputBox::sendInputBoxToBrowser() const {
  send("/tab_command,/input_box," + inputBoxJSON(ID, text));
}

// --- key handling ----------------------------------------------------------

void handleInputBoxInput(const screen::KeyEvent& ev, const EditContext& ctx) {
  // Held here: Enter in the URL bar clears the active input box.
  const std::shared_ptr<InputBox> box = activeInputBox();
  if (!box) return;
  if (ev.pasted) {
    if (ev.ch != 0) {
      box->removeSelectedText();
      box->pasteRune(ev.ch);
    }
  } else {
    box->afterPastedCR_ = false;
    switch (ev.key) {
      case screen::kKeyBackspace:
      case screen::kKeyBackspace2:
        box->removeSelectedText();
        box->cursorBackspace();
        break;
      case screen::kKeyEnter:
        box->removeSelectedText();
        box->handleEnterKey(ev.mod, ctx.newEmptyTabExists);
        break;
      case screen::kKeyRune:
        // Alt+m, Alt+p and the like are commands, not text for the field.
        if (ev.mod & (screen::kModCtrl | screen::kModAlt | screen::kModMeta)) break;
        box->removeSelectedText();
        if (!isControl(ev.ch)) box->cursorInsertRune(ev.ch);
        break;
      case screen::kKeyUp:
        box->selectionOff();
        box->cursorUp();
        break;
      case screen::kKeyDown:
        box->selectionOff();
        box->cursorDown();
        break;
      case screen::kKeyRight:
        box->selectionOff();
        box->cursorRight();
        break;
      case screen::kKeyLeft:
        box->selectionOff();
        box->cursorLeft();
        break;
      default:
        break;
    }
  }
  const auto& redraw = urlBarHasFocus() ? ctx.renderURLBar : ctx.renderCurrentTabWindow;
  if (redraw) redraw();
}

// --- text forms ----------------------------------------------------------

std::string inputBoxJSON(std::string_view id, std::u32string_view text) {
  std::string out;
  out.reserve(id.size() + text.size() + 32);
  out += "{\"id\":";
  appendJSONString(out, decodeUTF8(id));
  out += ",\"text\":";
  appendJSONString(out, text);
  out += '}';
  return out;
}

std::u32string decodeUTF8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out += static_cast<char32_t>(b0);
      ++i;
      continue;
    }
    int need = 0;
    char32_t cp = 0, min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; cp = b0 & 0x1F; min = 0x80; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { need = 2; cp = b0 & 0x0F; min = 0x800; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { need = 3; cp = b0 & 0x07; min = 0x10000; }
    else { out += kReplacement; ++i; continue; }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
    }
    if (!ok || cp < min || !isScalarValue(cp)) {
      out += kReplacement;
      i = ok ? j : std::max(j, i + 1);
      continue;
    }
    out += cp;
    i = j;
  }
  return out;
}

std::string encodeUTF8(std::u32string_view s) {
  std::string out(s.size() * 4, '\0');
  char* p = out.data();
  for (char32_t c : s) p = putUTF8(p, c);
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

}  // namespace vantle::input_box
