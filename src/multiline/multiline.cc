#include "multiline/multiline.h"

#include <algorithm>

namespace vantle::multiline {

bool isWhitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isLineBreak(char32_t c) { return c == U'\n' || c == U'\r'; }

void MultiLine::reset() {
  finalText_.clear();
  userAddedLines_.clear();
  hasPrevious_ = hasCurrent_ = false;
  previousCharacter_ = currentCharacter_ = 0;
  currentWordish_.clear();
  currentLine_.clear();
  index_ = 0;
}

bool MultiLine::isPreviousCharacterWhitespace() const {
  return !hasPrevious_ || isWhitespace(previousCharacter_);
}

// The first white-space character after a non-white-space one.
bool MultiLine::isNaturalWordEnding() const {
  if (isPreviousCharacterWhitespace() || !hasCurrent_) return false;
  return isWhitespace(currentCharacter_);
}

bool MultiLine::isWordishReady() const {
  return isNaturalWordEnding() ||
         currentLine_.size() + currentWordish_.size() >= static_cast<std::size_t>(width_);
}

void MultiLine::addLine() {
  finalText_.push_back(std::move(currentLine_));
  currentLine_.clear();
}

void MultiLine::addWordish() {
  const auto width = static_cast<std::size_t>(width_);
  if (currentLine_.size() + currentWordish_.size() < width) {
    currentLine_ += currentWordish_;  // appendWordToLine
    currentWordish_.clear();
  } else if (currentWordish_.size() == width) {
    // A word as long as the line: the line is empty here, the word fills it.
    currentLine_ += currentWordish_;  // addLineWithTruncatedWordish
    currentWordish_.clear();
    addLine();
  } else {
    addLine();  // addLineButWrapWord
    // A finished word moves to the next line whole; one still growing keeps
    // collecting and is cut when it fills a line.
    if (isNaturalWordEnding()) {
      currentLine_ = std::move(currentWordish_);
      currentWordish_.clear();
    }
  }
}

std::u32string MultiLine::convert(std::u32string_view text, int Width) {
  reset();
  width_ = std::max(Width, 1);
  const std::size_t length = text.size();
  for (index_ = 0; index_ <= length; ++index_) {
    const char32_t c = index_ < length ? text[index_] : U' ';
    previousCharacter_ = currentCharacter_;
    hasPrevious_ = hasCurrent_;
    currentCharacter_ = c;
    hasCurrent_ = true;
    if (isWordishReady()) addWordish();
    if (isWhitespace(c)) {
      if (isLineBreak(c)) {
        addLine();
        userAddedLines_.push_back(lineCount() - 1);  // noteUserAddedLineIndex
      } else {
        currentLine_ += c;  // addWhitespace
      }
    } else {
      currentWordish_ += c;
    }
    if (index_ == length) addLine();  // finish
  }

  std::u32string joined;
  std::size_t total = finalText_.size();
  for (const auto& line : finalText_) total += line.size();
  joined.reserve(total);
  for (std::size_t i = 0; i < finalText_.size(); ++i) {
    if (i > 0) joined += U'\n';
    joined += finalText_[i];
  }
  return joined;
}

bool MultiLine::isUserAddedLine(int line) const {
  return std::binary_search(userAddedLines_.begin(), userAddedLines_.end(), line);
}

void MultiLine::updateCursor(std::u32string_view text, int Width, CursorRef cursor) {
  convert(text, Width);
  // Line i covers the text positions j .. j + its length: the extra place is
  // its line break for a user-added line, and for a wrapped line the same
  // position as the start of the next line, which wins.
  long j = 0;
  std::size_t user = 0;
  for (int i = 0; i < lineCount(); ++i) {
    const long length = static_cast<long>(finalText_[static_cast<std::size_t>(i)].size());
    if (cursor.textCursor >= j && cursor.textCursor <= j + length) {
      cursor.xCursor = static_cast<int>(cursor.textCursor - j);
      cursor.yCursor = i;
    }
    j += length + 1;
    if (user < userAddedLines_.size() && userAddedLines_[user] == i) {
      ++user;
    } else {
      --j;
    }
  }
}

void MultiLine::convertXYCursorToTextCursor(std::u32string_view text, int Width,
                                            CursorRef cursor) {
  convert(text, Width);
  long a = 0;
  const int before = std::min(cursor.yCursor, lineCount());
  for (int i = 0; i < before; ++i) {
    a += static_cast<long>(finalText_[static_cast<std::size_t>(i)].size());
    if (isUserAddedLine(i)) ++a;
  }
  cursor.textCursor = static_cast<int>(a + cursor.xCursor);
  updateCursor(text, Width, cursor);
}

void MultiLine::moveYCursorBy(std::u32string_view text, int Width, CursorRef cursor, int n) {
  updateCursor(text, Width, cursor);
  const long target = static_cast<long>(cursor.yCursor) + n;
  cursor.yCursor = static_cast<int>(std::clamp<long>(target, 0, lineCount() - 1));
  const int length = static_cast<int>(finalText_[static_cast<std::size_t>(cursor.yCursor)].size());
  if (cursor.xCursor > length - 1) {
    cursor.xCursor = isUserAddedLine(cursor.yCursor) ? length : length - 1;
    cursor.xCursor = std::max(cursor.xCursor, 0);
  }
  convertXYCursorToTextCursor(text, Width, cursor);
}

}  // namespace vantle::multiline
