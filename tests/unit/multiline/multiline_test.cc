#include "multiline/multiline.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantle::multiline {
namespace {

std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Lines as "a|b|c" with each line's blanks kept, for readable failures.
std::string joinLines(const std::vector<std::u32string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '|';
    out += utf8(lines[i]);
  }
  return out;
}

TEST(Wrap, WordByWord) {
  struct Case {
    std::u32string text;
    int width;
    std::vector<std::u32string> lines;
    std::vector<int> userAdded;
  };
  const Case cases[] = {
      {U"hello world", 20, {U"hello world "}, {}},
      {U"hello world", 11, {U"hello ", U"world "}, {}},
      {U"hello world", 12, {U"hello world "}, {}},
      {U"hello world", 5, {U"hello", U" ", U"world", U" "}, {}},
      {U"abcdefghij", 5, {U"abcde", U"fghij", U" "}, {}},
      {U"abcdefghijkl", 5, {U"abcde", U"fghij", U"kl "}, {}},
      {U"hi there", 2, {U"hi", U" ", U"th", U"er", U"e "}, {}},
      {U"ab\ncd", 10, {U"ab", U"cd "}, {0}},
      {U"abc\ndef", 3, {U"abc", U"", U"def", U" "}, {1}},
      {U"abc\n\ndef", 10, {U"abc", U"", U"def "}, {0, 1}},
      {U"", 10, {U" "}, {}},
      {U"   ", 2, {U"  ", U"  "}, {}},
      {U"one two three four", 9, {U"one two ", U"three ", U"four "}, {}},
      // A carriage return ends a line like a line feed.
      {U"ab\rcd", 10, {U"ab", U"cd "}, {0}},
      // A text ending in a line break gets an empty last line for the cursor.
      {U"ab\n", 10, {U"ab", U" "}, {0}},
      // Code points, not bytes: each of these takes one column.
      {U"caf\u00e9 \u00df\u00df", 5, {U"caf\u00e9 ", U"\u00df\u00df "}, {}},
      // Columns, not code points: a wide character takes two, and one that
      // no longer fits starts the next line, even with a column left.
      {U"\u65e5\u672c\u8a9e\u65e5\u672c", 6, {U"\u65e5\u672c\u8a9e", U"\u65e5\u672c "}, {}},
      {U"\u65e5\u672c\u8a9e\u65e5\u672c", 3,
       {U"\u65e5", U"\u672c", U"\u8a9e", U"\u65e5", U"\u672c "}, {}},
      {U"ab \u65e5\u672c", 5, {U"ab ", U"\u65e5\u672c "}, {}},
      {U"\u65e5 x", 1, {U"\u65e5", U" ", U"x", U" "}, {}},
      // A mark takes no column and stays with its letter.
      {U"e\u0301e\u0301e\u0301", 3, {U"e\u0301e\u0301e\u0301", U" "}, {}},
      {U"ab e\u0301\u0323", 4, {U"ab ", U"e\u0301\u0323 "}, {}},
      // A no-break space is white space and ends a word.
      {U"ab\u00a0cd", 4, {U"ab\u00a0", U"cd "}, {}},
      // Widths below 1 wrap as 1 instead of looping.
      {U"ab", 0, {U"a", U"b", U" "}, {}},
      {U"ab", -3, {U"a", U"b", U" "}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text '" + utf8(c.text) + "' width " + std::to_string(c.width));
    MultiLine wrap;
    const std::u32string joined = wrap.convert(c.text, c.width);
    EXPECT_EQ(joinLines(wrap.finalText()), joinLines(c.lines));
    EXPECT_EQ(wrap.userAddedLines(), c.userAdded);
    std::u32string expected;
    for (std::size_t i = 0; i < c.lines.size(); ++i) expected += (i ? U"\n" : U"") + c.lines[i];
    EXPECT_EQ(utf8(joined), utf8(expected));
  }
}

// What makes the cursor mapping exact: no line wider than the box, and the
// lines plus the user's line breaks account for every text position and the
// cursor's place after the text.
TEST(Wrap, InvariantsOnRandomTexts) {
  std::mt19937 rng(20261220);
  const char32_t alphabet[] = {U'a',      U'b',      U'c',      U' ',      U' ',     U'\n',
                               U'\t',     U'\u00e9', U'\u65e5', U'\u00a0', U'\u0301', U'\u3000'};
  MultiLine wrap;
  for (int round = 0; round < 1000; ++round) {
    std::u32string text;
    const int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % std::size(alphabet)];
    const int width = 1 + static_cast<int>(rng() % 12);
    SCOPED_TRACE("text '" + utf8(text) + "' width " + std::to_string(width));
    wrap.convert(text, width);
    std::size_t total = wrap.userAddedLines().size();
    for (const auto& line : wrap.finalText()) {
      // Only a wide character alone on a line of one column may be wider.
      std::size_t characters = 0;
      for (char32_t c : line) characters += columns(c) > 0 ? 1 : 0;
      if (characters > 1) ASSERT_LE(columns(line), static_cast<std::size_t>(width));
      total += line.size();
    }
    ASSERT_EQ(total, text.size() + 1);
    // Every text position maps to a place and back to itself.
    for (int p = 0; p <= len; ++p) {
      int textCursor = p, x = -1, y = -1;
      wrap.updateCursor(text, width, {textCursor, x, y});
      ASSERT_GE(y, 0) << "position " << p;
      ASSERT_LT(y, wrap.lineCount());
      ASSERT_LE(x, static_cast<int>(wrap.finalText()[static_cast<std::size_t>(y)].size()));
      int back = -1;
      wrap.convertXYCursorToTextCursor(text, width, {back, x, y});
      ASSERT_EQ(back, p);
    }
  }
}

TEST(Wrap, CursorPlaces) {
  struct Case {
    std::u32string text;
    int width;
    int textCursor;
    int x, y;
  };
  const Case cases[] = {
      {U"hello world", 5, 0, 0, 0},
      {U"hello world", 5, 4, 4, 0},
      // A cursor at a wrap point shows at the start of the next line.
      {U"hello world", 5, 5, 0, 1},
      {U"hello world", 5, 6, 0, 2},
      {U"hello world", 5, 10, 4, 2},
      {U"hello world", 5, 11, 0, 3},
      {U"ab\ncd", 10, 0, 0, 0},
      {U"ab\ncd", 10, 1, 1, 0},
      // The line break's own place is the end of its line.
      {U"ab\ncd", 10, 2, 2, 0},
      {U"ab\ncd", 10, 3, 0, 1},
      {U"ab\ncd", 10, 4, 1, 1},
      {U"ab\ncd", 10, 5, 2, 1},
      {U"", 10, 0, 0, 0},
      {U"abc\ndef", 3, 3, 0, 1},
      {U"abc\ndef", 3, 4, 0, 2},
      // Wide characters: '日' / '本 ' / '日 '.
      {U"\u65e5\u672c \u65e5", 3, 1, 0, 1},
      {U"\u65e5\u672c \u65e5", 3, 3, 0, 2},
      {U"\u65e5\u672c \u65e5", 3, 4, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text '" + utf8(c.text) + "' width " + std::to_string(c.width) + " position " +
                 std::to_string(c.textCursor));
    MultiLine wrap;
    int textCursor = c.textCursor, x = -1, y = -1;
    wrap.updateCursor(c.text, c.width, {textCursor, x, y});
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(textCursor, c.textCursor);
  }
}

// Positions past the walk over the lines (the text and its end blank, and
// the one spare place after it) leave the cursor where it was.
TEST(Wrap, CursorOutsideTheTextLeavesThePlace) {
  MultiLine wrap;
  for (int position : {-1, 5, 1000}) {
    SCOPED_TRACE(position);
    int textCursor = position, x = 7, y = 9;
    wrap.updateCursor(U"abc", 10, {textCursor, x, y});
    EXPECT_EQ(x, 7);
    EXPECT_EQ(y, 9);
  }
}

TEST(Wrap, UpAndDownByWrappedLines) {
  struct Case {
    std::u32string text;
    int width;
    int from;
    int n;
    int to;
    int x, y;
  };
  const Case cases[] = {
      // Down to a shorter line lands on its last character.
      {U"one two three four", 9, 7, +1, 13, 5, 1},
      {U"one two three four", 9, 12, -1, 4, 4, 0},
      // Down from the last line stays on it; Up from the first stays too.
      {U"one two three four", 9, 16, +1, 16, 2, 2},
      {U"one two three four", 9, 2, -1, 2, 2, 0},
      // From a line break down to the end of a shorter last line, and back.
      {U"abcdef\nxy", 10, 6, +1, 9, 2, 1},
      {U"abcdef\nxy", 10, 9, -1, 2, 2, 0},
      // Onto a user-added line that is shorter: its line break's place.
      {U"ab\nabcdef", 10, 6, -1, 2, 2, 0},
      // Through an empty line.
      {U"abc\n\nabc", 10, 2, +1, 4, 0, 1},
      {U"abc\n\nabc", 10, 4, +1, 5, 0, 2},
      {U"\u00e9\u00e9\u00e9\n\u00df", 10, 3, +1, 5, 1, 1},
      // The screen column stays: '日本語 ' / 'abcdef '. Column 4 is '語' above
      // and 'e' below; column 5 is inside '語', which the cursor goes before.
      {U"\u65e5\u672c\u8a9e abcdef", 7, 2, +1, 8, 4, 1},
      {U"\u65e5\u672c\u8a9e abcdef", 7, 8, -1, 2, 2, 0},
      {U"\u65e5\u672c\u8a9e abcdef", 7, 9, -1, 2, 2, 0},
      // A mark is passed over with its letter: 'e\u0301x' column 1 is 'x'.
      {U"abc\ne\u0301x", 10, 1, +1, 6, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text '" + utf8(c.text) + "' from " + std::to_string(c.from) + " by " +
                 std::to_string(c.n));
    MultiLine wrap;
    int textCursor = c.from, x = 0, y = 0;
    wrap.moveYCursorBy(c.text, c.width, {textCursor, x, y}, c.n);
    EXPECT_EQ(textCursor, c.to);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
}

TEST(Wrap, WhiteSpaceAndLineBreaks) {
  struct Case {
    char32_t c;
    bool white;
    bool lineBreak;
  };
  const Case cases[] = {
      {U' ', true, false},     {U'\t', true, false},     {U'\n', true, true},
      {U'\r', true, true},     {U'\v', true, false},     {U'\f', true, false},
      {U'\u0085', true, false}, {U'\u00a0', true, false}, {U'\u2003', true, false},
      {U'\u3000', true, false}, {U'\u2028', true, false}, {U'a', false, false},
      {U'\u200b', false, false}, {U'\u00e9', false, false}, {U'\0', false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(isWhitespace(c.c), c.white);
    EXPECT_EQ(isLineBreak(c.c), c.lineBreak);
  }
}

}  // namespace
}  // namespace vantle::multiline
