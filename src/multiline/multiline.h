// Word wrapping of a multi-line input box: turns the box's text into lines no
// wider than the box, and maps the cursor between a position in the text and
// a column and line of the wrapped text.
//
// Every call wraps the text it is given, so the caller never has to say that
// the text changed. The object keeps the last wrapping (`finalText`,
// `userAddedLines`) for the caller to read, and reuses it when called again
// with the same text and width: a key press in a text area asks for the
// wrapping several times.
//
//   multiline::MultiLine wrap;
//   wrap.convert(U"hello world", 5);   // U"hello\n \nworld\n "
//   int text = 6, x = 0, y = 0;
//   wrap.updateCursor(U"hello world", 5, {text, x, y});  // x 0, y 2
//
// Positions and lengths are in code points; widths in terminal columns
// (screen::charWidth: two for a wide character, none for a mark).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::multiline {

// Unicode White_Space: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0 and the other code points with the property.
bool isWhitespace(char32_t c);
// A line feed or a carriage return.
bool isLineBreak(char32_t c);
// Terminal columns of a character as a box draws it (a control character is
// a blank), and of a run of text.
int columns(char32_t c);
std::size_t columns(std::u32string_view text);

// The three cursors of a box, which the wrapping reads and writes.
struct CursorRef {
  int& textCursor;  // position in the text, 0 to its length
  int& xCursor;     // place in the wrapped line
  int& yCursor;     // wrapped line
};

class MultiLine {
 public:
  // Wraps `text` (a blank is appended: the cursor's place at the end of the
  // text) into lines of at most `Width` columns, word by word (a character
  // wider than `Width` still gets a line). A `Width`
  // below 1 counts as 1. Returns the lines joined with line feeds.
  std::u32string convert(std::u32string_view text, int Width);
  // The same wrapping without joining the lines; read them with line().
  // Reuses the last wrapping when the text and width are the same.
  void wrap(std::u32string_view text, int Width);

  // Sets xCursor and yCursor from textCursor. A textCursor outside
  // 0..length leaves them as they were.
  void updateCursor(std::u32string_view text, int Width, CursorRef cursor);
  // Moves the cursor n wrapped lines down (up for n < 0), keeping the
  // screen column where the target line is long enough, and sets all three
  // cursors.
  void moveYCursorBy(std::u32string_view text, int Width, CursorRef cursor, int n);
  // Sets textCursor from xCursor and yCursor, then the other two from it.
  void convertXYCursorToTextCursor(std::u32string_view text, int Width, CursorRef cursor);

  void reset();

  // The result of the last wrapping: the lines, without line breaks.
  std::vector<std::u32string> finalText() const;
  std::u32string_view line(int i) const;
  int lineLength(int i) const;
  // The screen column of place x (a count of code points) in line i.
  int columnOf(int i, int x) const;
  // Positions of the lines that the user ended with a line break, ascending.
  const std::vector<int>& userAddedLines() const { return userAddedLines_; }
  int lineCount() const { return static_cast<int>(lines_.size()); }
  bool isUserAddedLine(int line) const;

 private:
  // Each wrapped line is a run of the text and its end blank: wrapping only
  // drops line breaks, it never reorders. So a line is kept as a span.
  struct Span {
    std::size_t start = 0, length = 0;
    bool userAdded = false;  // ended by the user's line break
  };

  void addWordish(bool naturalEnding);
  void addLine(bool userAdded);

  std::u32string seq_;  // the text of the last wrapping and its end blank
  bool wrapped_ = false;
  int width_ = 1;
  // currentLine and currentWordish of the wrapping, as spans of seq_; the
  // word always follows the line directly.
  std::size_t lineStart_ = 0, lineLength_ = 0;
  std::size_t wordStart_ = 0, wordLength_ = 0;
  std::size_t lineColumns_ = 0, wordColumns_ = 0;  // their widths

  std::vector<Span> lines_;
  std::vector<int> userAddedLines_;
};

}  // namespace vantle::multiline
