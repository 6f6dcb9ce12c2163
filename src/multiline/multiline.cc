#include "multiline/multiline.h"

#include <algorithm>
#include <cstring>

#include "screen/char_width.h"

namespace vantle::multiline {

bool isWhitespace(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isLineBreak(char32_t c) { return c == U'\n' || c == U'\r'; }

int columns(char32_t c) {
  // Control characters are drawn as blanks.
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 1;
  return screen::charWidth(c);
}

std::size_t columns(std::u32string_view text) {
  std::size_t n = 0;
  for (char32_t c : text) n += static_cast<std::size_t>(columns(c));
  return n;
}

void MultiLine::reset() {
  seq_.clear();
  wrapped_ = false;
  lines_.clear();
  userAddedLines_.clear();
  lineStart_ = lineLength_ = wordStart_ = wordLength_ = 0;
  lineColumns_ = wordColumns_ = 0;
}

void MultiLine::addLine(bool userAdded) {
  lines_.push_back({lineStart_, lineLength_, userAdded});
  if (userAdded) userAddedLines_.push_back(lineCount() - 1);
}

void MultiLine::addWordish(bool naturalEnding) {
  const auto width = static_cast<std::size_t>(width_);
  const auto placeWord = [this] {
    wordStart_ = lineStart_ + lineLength_;
    wordLength_ = 0;
    wordColumns_ = 0;
  };
  // Widths are in columns; with one column per character every branch
  // below is one of the three steps of the wrapping as written for code
  // points (a wide character adds the cases where one column is left).
  if (naturalEnding && lineColumns_ + wordColumns_ < width) {
    // appendWordToLine
    lineLength_ += wordLength_;
    lineColumns_ += wordColumns_;
    placeWord();
    return;
  }
  if (lineLength_ > 0) {
    // addLineButWrapWord: the line is closed; a finished word moves to the
    // next line whole, one still growing keeps collecting there.
    addLine(false);
    lineStart_ = wordStart_;
    lineLength_ = 0;
    lineColumns_ = 0;
    if (!naturalEnding || wordColumns_ < width) {
      if (naturalEnding) {
        lineLength_ = wordLength_;
        lineColumns_ = wordColumns_;
        placeWord();
      }
      return;
    }
  }
  // addLineWithTruncatedWordish: a word as long as the line, which is empty
  // here, fills it. A character wider than the box gets a line of its own.
  if (wordLength_ == 0) return;
  lineLength_ = wordLength_;
  addLine(false);
  lineStart_ += lineLength_;
  lineLength_ = 0;
  lineColumns_ = 0;
  placeWord();
}

void MultiLine::wrap(std::u32string_view text, int Width) {
  const int width = std::max(Width, 1);
  if (wrapped_ && width == width_ && seq_.size() == text.size() + 1 &&
      (text.empty() || std::memcmp(seq_.data(), text.data(), text.size() * sizeof(char32_t)) == 0)) {
    return;
  }
  reset();
  width_ = width;
  seq_.reserve(text.size() + 1);
  seq_.assign(text);
  seq_ += U' ';

  const auto lineWidth = static_cast<std::size_t>(width_);
  // The text's first character has no previous one, which counts as white
  // space.
  bool previousIsWhitespace = true;
  for (std::size_t index = 0; index < seq_.size(); ++index) {
    const char32_t c = seq_[index];
    const bool whitespace = isWhitespace(c);
    // A natural word ending is the first white-space character after a
    // non-white-space one. The word is also placed when what was collected
    // has filled the line, tested before the current character is added.
    const bool naturalEnding = !previousIsWhitespace && whitespace;
    const auto w = static_cast<std::size_t>(isLineBreak(c) ? 1 : columns(c));
    if (naturalEnding || lineColumns_ + wordColumns_ + w > lineWidth) {
      addWordish(naturalEnding);
      // A wide character may not fit beside the word that moved on either.
      if (!naturalEnding && lineColumns_ + wordColumns_ + w > lineWidth) addWordish(false);
    }
    if (whitespace) {
      if (isLineBreak(c)) {
        addLine(true);  // noteUserAddedLineIndex
        lineStart_ = index + 1;
        lineLength_ = 0;
        lineColumns_ = 0;
      } else {
        // addWhitespace; no word is pending after a blank. Only a wide blank
        // (U+3000) can find its line full here.
        if (lineLength_ > 0 && lineColumns_ + w > lineWidth) {
          addLine(false);
          lineStart_ = index;
          lineLength_ = 0;
          lineColumns_ = 0;
        }
        ++lineLength_;
        lineColumns_ += w;
      }
      wordStart_ = lineStart_ + lineLength_;
    } else {
      if (wordLength_ == 0) wordStart_ = lineStart_ + lineLength_;
      ++wordLength_;
      wordColumns_ += w;
    }
    previousIsWhitespace = whitespace;
  }
  addLine(false);  // finish
  wrapped_ = true;
}

std::u32string MultiLine::convert(std::u32string_view text, int Width) {
  wrap(text, Width);
  std::u32string joined;
  joined.reserve(seq_.size() + lines_.size());
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) joined += U'\n';
    joined.append(seq_, lines_[i].start, lines_[i].length);
  }
  return joined;
}

std::vector<std::u32string> MultiLine::finalText() const {
  std::vector<std::u32string> out;
  out.reserve(lines_.size());
  for (const Span& s : lines_) out.emplace_back(seq_.substr(s.start, s.length));
  return out;
}

std::u32string_view MultiLine::line(int i) const {
  if (i < 0 || i >= lineCount()) return {};
  const Span& s = lines_[static_cast<std::size_t>(i)];
  return std::u32string_view(seq_).substr(s.start, s.length);
}

int MultiLine::lineLength(int i) const { return static_cast<int>(line(i).size()); }

bool MultiLine::isUserAddedLine(int line) const {
  return line >= 0 && line < lineCount() && lines_[static_cast<std::size_t>(line)].userAdded;
}

void MultiLine::updateCursor(std::u32string_view text, int Width, CursorRef cursor) {
  wrap(text, Width);
  // Line i covers the text positions j .. j + its length: the extra place is
  // its line break for a user-added line, and for a wrapped line the same
  // position as the start of the next line, which wins.
  long j = 0;
  for (int i = 0; i < lineCount(); ++i) {
    const Span& s = lines_[static_cast<std::size_t>(i)];
    const long length = static_cast<long>(s.length);
    if (cursor.textCursor >= j && cursor.textCursor <= j + length) {
      cursor.xCursor = static_cast<int>(cursor.textCursor - j);
      cursor.yCursor = i;
    }
    j += length + (s.userAdded ? 1 : 0);
  }
}

void MultiLine::convertXYCursorToTextCursor(std::u32string_view text, int Width,
                                            CursorRef cursor) {
  wrap(text, Width);
  long a = 0;
  const int before = std::min(cursor.yCursor, lineCount());
  for (int i = 0; i < before; ++i) {
    const Span& s = lines_[static_cast<std::size_t>(i)];
    a += static_cast<long>(s.length) + (s.userAdded ? 1 : 0);
  }
  cursor.textCursor = static_cast<int>(a + cursor.xCursor);
  updateCursor(text, Width, cursor);
}

int MultiLine::columnOf(int i, int x) const {
  const std::u32string_view l = line(i);
  return static_cast<int>(columns(l.substr(0, static_cast<std::size_t>(std::clamp<int>(x, 0, static_cast<int>(l.size()))))));
}

void MultiLine::moveYCursorBy(std::u32string_view text, int Width, CursorRef cursor, int n) {
  updateCursor(text, Width, cursor);
  // The column on the screen stays, not the count of characters: over a
  // line of wide characters half as many make the same width.
  const int column = columnOf(cursor.yCursor, cursor.xCursor);
  const long target = static_cast<long>(cursor.yCursor) + n;
  cursor.yCursor = static_cast<int>(std::clamp<long>(target, 0, lineCount() - 1));
  const std::u32string_view to = line(cursor.yCursor);
  int x = 0, at = 0;
  while (x < static_cast<int>(to.size()) && at + columns(to[static_cast<std::size_t>(x)]) <= column) {
    at += columns(to[static_cast<std::size_t>(x)]);
    ++x;
  }
  cursor.xCursor = x;  // at the line's end when it is too short: the clamp below
  const int length = lineLength(cursor.yCursor);
  if (cursor.xCursor > length - 1) {
    cursor.xCursor = isUserAddedLine(cursor.yCursor) ? length : length - 1;
    cursor.xCursor = std::max(cursor.xCursor, 0);
  }
  convertXYCursorToTextCursor(text, Width, cursor);
}

}  // namespace vantle::multiline
