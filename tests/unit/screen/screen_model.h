// What the terminal should show for a screen's back buffer, worked out
// independently of the output layer, for the characters in kModelChars.
// Used by the screen output tests and the output fuzzer.
#pragma once

#include <string>
#include <vector>

#include "screen/palette.h"
#include "screen/screen.h"
#include "support/vterm_terminal.h"

namespace vantle::screen::model {

struct ModelChar {
  char32_t ch;
  const char* shown;  // UTF-8 as the terminal shows it
  int width;          // columns taken when shown
};

// Narrow, wide, and characters that must show as a blank.
inline const ModelChar kModelChars[] = {
    {U'a', "a", 1},          {U'Z', "Z", 1},           {U' ', " ", 1},
    {U'\u00e9', "\xc3\xa9", 1},  {U'\u2584', "\xe2\x96\x84", 1}, {U'\u0416', "\xd0\x96", 1},
    {U'\u65e5', "\xe6\x97\xa5", 2}, {U'\uac00', "\xea\xb0\x80", 2}, {U'\uff21', "\xef\xbc\xa1", 2},
    {U'\x01', " ", 1},       {U'\x1b', " ", 1},        {U'\x7f', " ", 1},
    {U'\u009b', " ", 1},     {U'\u0301', " ", 1},      {U'\u200b', " ", 1},
};

// Marks a cell may carry, and what of them the terminal shows after the
// base: combining marks, not format characters or variation selectors.
struct ModelMark {
  char32_t ch;
  const char* shown;
};
inline const ModelMark kModelMarks[] = {
    {U'\u0301', "\xcc\x81"}, {U'\u0323', "\xcc\xa3"}, {U'\ufe0f', ""}, {U'\u200b', ""},
};

// Any other character must be printable ASCII, shown as itself.
struct Shown {
  std::string text;
  int width;
};
inline Shown modelChar(char32_t ch) {
  for (const auto& m : kModelChars)
    if (m.ch == ch) return {m.shown, m.width};
  if (ch > 0x20 && ch < 0x7f) return {std::string(1, static_cast<char>(ch)), 1};
  return {"(not in the model)", 1};
}

// The colour the terminal should hold for `c` at the screen's depth.
inline testing::TermColour shownColour(Colour c, ColourDepth depth) {
  const Colour plain = c < 0 ? kDefault : (c & 0x01000000) ? (c & 0x01ffffff) : (c & 0xff);
  return testing::TermColour::fromColour(nearestPaletteColour(plain, depth));
}

// Compares every cell of the terminal with the model; "" when they agree,
// else a description of the first difference.
inline std::string compare(const Screen& screen, const testing::VtermTerminal& term) {
  using testing::TermColour;
  auto [w, h] = screen.size();
  const ColourDepth depth = screen.colourDepth();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w;) {
      Cell c = screen.cell(x, y);
      Shown m = modelChar(c.ch);
      const TermColour fg = shownColour(c.style.fg, depth), bg = shownColour(c.style.bg, depth);
      // A half block in one colour is a blank in it.
      if (c.ch == U'\u2584' && fg == bg) m = {" ", 1};
      int width = m.width;
      std::string shown = m.text;
      if (width == 2 && x + 1 >= w) width = 1, shown = " ";  // no room: a blank
      // Marks go with a base shown as itself, not with a blank put in its place.
      const bool asItself = shown != " " || c.ch == U' ';
      for (char32_t mark : c.marks) {
        for (const auto& known : kModelMarks) {
          if (mark != 0 && known.ch == mark && asItself) shown += known.shown;
        }
      }
      auto t = term.cell(x, y);
      auto at = [&] { return " at " + std::to_string(x) + "," + std::to_string(y) + "\n" + term.dump(); };
      if (t.text != shown) return "text '" + t.text + "' instead of '" + shown + "'" + at();
      // A blank's foreground is not seen.
      const bool blank = shown == " " && !c.style.reverse;
      if (!blank && t.fg != fg) return "fg " + t.fg.str() + at();
      if (t.bg != bg) return "bg " + t.bg.str() + at();
      if (t.reverse != c.style.reverse) return "reverse" + at();
      if (width == 2 && term.cell(x + 1, y).width != 0) return "no right half" + at();
      x += width;
    }
  }
  return "";
}

}  // namespace vantle::screen::model
