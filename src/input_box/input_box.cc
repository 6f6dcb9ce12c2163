// Input boxes as a model: focus, editing, the cursor and scroll that follow
// it, and the keys. Drawing a box is in input_box_draw.cc, its text on the
// wire in input_box_wire.cc.
#include "input_box/input_box.h"

#include <algorithm>
#include <limits>

#include "comms/comms.h"
#include "input_box/internal/input_box_internal.h"
#include "screen/char_width.h"

namespace vantle::input_box {

namespace {

using internal::coord;
using internal::isControl;
using internal::isScalarValue;
using internal::length;
using internal::wrapWidth;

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

}  // namespace vantle::input_box
