// Text input boxes: the page's editable fields and the URL bar, edited in the
// terminal. The text lives here; every change is copied into the page's field
// with "/tab_command,/input_box,{...}". A box is drawn over the page's cells
// (page boxes) or straight onto the URL bar row (the URL bar box), with its
// cursor, or its selection, in reverse video.
//
//   auto box = input_box::newInputBox("5c0f...");      // made by the frame
//   input_box::setActiveInputBox(box);                 // a click into it
//   input_box::handleInputBoxInput(key, {.renderCurrentTabWindow = redraw});
//   box->setCells(tab.frame.view());                   // inside every redraw
//   box->renderCursor(screen, tab.frame.view());
//
// Single-line boxes scroll horizontally under the cursor; text areas and
// "textbox" elements wrap word by word (multiline/multiline.h) and scroll by
// wrapped lines. While the URL bar has the focus every box is single-line.
//
// Text is a list of Unicode code points; positions (cursor, scroll,
// selection) count code points, and the drawing counts terminal columns: a
// wide character takes two, a combining mark none (it is drawn in the cell
// of the character before it). Everything here runs on the main event loop.
// The typed text is never logged.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cells/cells.h"
#include "multiline/multiline.h"
#include "screen/screen.h"

namespace vantle::input_box {

struct EditContext;
struct InputBox;
void handleInputBoxInput(const screen::KeyEvent& ev, const EditContext& ctx);

struct InputBox {
  // From the page with every text frame (y and height already in cell rows).
  // The URL bar box holds screen coordinates, a page box page coordinates.
  std::string ID;             // the field's data-vantle-id; "" for the URL bar
  std::int64_t X = 0;         // column where the field's text starts
  std::int64_t Y = 0;         // cell row where the field's text starts
  std::int64_t Width = 0;     // columns
  std::int64_t Height = 0;    // cell rows
  std::string TagName;        // "INPUT", "TEXTAREA", ...
  std::string Type;           // "text", "password", "textbox", or ""
  std::array<std::int32_t, 3> FgColour{};  // drawn with the low 8 bits of each
  std::array<std::int32_t, 3> bgColour{};  // read by nothing

  // Kept only here.
  bool isActive = false;        // the cursor is drawn
  multiline::MultiLine multiLiner;
  std::u32string text;
  int xCursor = 0;              // multi-line: place in the wrapped line
  int yCursor = 0;              // multi-line: wrapped line; single-line: 0
  int textCursor = 0;           // 0 to text.size()
  int xScroll = 0;              // single-line: first text position shown
  int yScroll = 0;              // multi-line: first wrapped line shown
  int selectionStart = 0;       // [start, end); none when both are 0
  int selectionEnd = 0;

  // Text areas and "textbox" elements, unless the URL bar has the focus.
  bool isMultiLine() const;
  bool isURLBarBox() const;

  // Editing. Insertions and deletions send the whole text to the page.
  // A code point that is not a Unicode scalar value is not inserted.
  void cursorInsertRune(char32_t c);
  void cursorBackspace();
  void cursorUp();
  void cursorDown();
  void cursorLeft();
  void cursorRight();
  // Enter with the key's modifier mask. In the URL bar box sends
  // "/new_tab,<text>" when `newEmptyTabExists`, else "/url_bar,<text>", and
  // takes the focus from the URL bar.
  void handleEnterKey(int mod, bool newEmptyTabExists);
  // A character of pasted text: inserted like a typed one, except that a
  // line break (CR, LF or CR LF) becomes one line feed in a multi-line box
  // and a blank in a single-line one, and other control characters but tab
  // are dropped. Never submits the URL bar.
  void pasteRune(char32_t c);
  // Removes the selected positions; sends nothing (the edit after it does).
  void removeSelectedText();

  void putCursorAtEnd();
  void selectAll();
  void selectionOff();

  // Cursor and scroll bookkeeping.
  void updateAllCursors();
  void updateXYCursors();
  void xScrollBy(int n);
  void yScrollBy(int n);
  void handleSingleLineScroll(int n);
  void limitScroll();
  void limitTextCursor();

  // What the box shows: multi-line, the wrapped lines joined by line feeds;
  // single-line, from xScroll as much of the text and a trailing blank as
  // fills Width columns. The blank holds the cursor's place at the end.
  std::u32string textToDisplay();

  // Writes the visible text into the page's cells, over the background each
  // cell already has. Cells that have not arrived stay absent; nothing is
  // drawn outside the page's width. No-op when the page has no cells.
  void setCells(const cells::PageView& page);
  // Blanks the cells the previous setCells wrote, when the box still has the
  // same place and size on the same cells; otherwise only forgets them.
  void resetCells(const cells::PageView& page);
  // Stores `c` and its marks at page column x, row y when that cell exists.
  bool addCharacterToFrame(const cells::PageView& page, std::int64_t x, std::int64_t y,
                           char32_t c, const cells::CellMarks& marks = {});

  // Screen column and row of the cursor. `page` gives the tab's scroll; it
  // is not used while the URL bar has the focus.
  std::pair<std::int64_t, std::int64_t> getCoordsOfCursor(const cells::PageView& page) const;
  // When isActive: the selection, or else the cursor cell, in reverse video.
  // A page box's cursor is drawn only inside the page window.
  void renderCursor(screen::Screen& s, const cells::PageView& page) const;
  // The URL bar box: its text at (X, Y) in FgColour over the default
  // background, then its cursor; shows. Returns the screen column after the
  // text drawn.
  int renderURLBox(screen::Screen& s);

  // "/tab_command,/input_box,{"id":...,"text":...}".
  void sendInputBoxToBrowser() const;

 private:
  // Where the last setCells wrote, so that resetCells can blank exactly the
  // box's own cells. Only valid for the same cells and geometry.
  struct Drawn {
    const cells::CellsMap* cells = nullptr;
    std::int64_t X = 0, Y = 0, Width = 0, Height = 0, totalWidth = 0;
    std::vector<std::int64_t> indexes;
  };
  Drawn drawn_;
  bool afterPastedCR_ = false;  // a pasted CR LF makes one line break
  friend void handleInputBoxInput(const screen::KeyEvent& ev, const EditContext& ctx);
  void keepCursorInView();
  bool drewHere(const cells::PageView& page) const;
  // Terminal columns of a character of the text as the box shows it, of the
  // text positions [from, to), and of the cursor's cell.
  int columnsOf(char32_t c) const;
  std::int64_t columnsBetween(int from, int to) const;
  int cursorColumns() const;
  void rememberPlace(const cells::PageView& page);
  void blankCells(const cells::PageView& page, const std::vector<std::int64_t>& old,
                  const std::vector<std::int64_t>& now) const;
};

// A page box with this ID, everything else empty and zero.
std::shared_ptr<InputBox> newInputBox(std::string id);

// The process-wide URL bar box: ID "", X 0, Y 1, Height 1, FgColour
// (255, 255, 255), bgColour (-1, -1, -1); its Width is the terminal's.
const std::shared_ptr<InputBox>& urlBarBox();
// Whether the URL bar box has the focus.
bool urlBarHasFocus();

// The box that receives the keys, or null.
const std::shared_ptr<InputBox>& activeInputBox();
void setActiveInputBox(std::shared_ptr<InputBox> box);
void clearActiveInputBox();

// Focus on: the URL bar box becomes the active input box with `uri` as its
// text, the cursor at the end, the whole text selected and no scroll.
void focusURLBar(std::string_view uri);
// Focus off: no active input box; the URL bar box's isActive and selection
// cleared.
void unfocusURLBar();

// What editing needs of the rest of the program.
struct EditContext {
  bool newEmptyTabExists = false;  // the new empty tab (ID -1) exists
  std::function<void()> renderURLBar;            // after an edit in the URL bar
  std::function<void()> renderCurrentTabWindow;  // after an edit in a page box
};

// Edits the active input box with one key: Backspace (8, 127), Enter (13),
// a character (256) typed without Ctrl, Alt or Meta, Up, Down, Right, Left;
// a pasted key inserts its character. Other keys change nothing. Then
// redraws through `ctx`. No-op without an active input box.
void handleInputBoxInput(const screen::KeyEvent& ev, const EditContext& ctx);

// The JSON of "/input_box": keys sorted, '<' '>' '&' escaped.
std::string inputBoxJSON(std::string_view id, std::u32string_view text);

// Where messages for the extension go: comms::sendMessageToWebExtension
// unless replaced (tests). An empty function restores it.
void setSender(std::function<void(std::string)> send);

// The URL bar box and the active input box back to their start (tests).
void resetForTests();

// UTF-8 <-> code points. Undecodable bytes become U+FFFD; code points that
// are not scalar values are written as U+FFFD.
std::u32string decodeUTF8(std::string_view s);
std::string encodeUTF8(std::u32string_view s);

}  // namespace vantle::input_box
