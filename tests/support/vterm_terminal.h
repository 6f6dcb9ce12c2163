// A terminal emulator for tests: feed it what the program writes to its
// terminal, then read back what a user would see, cell by cell.
//
//   vantle::testing::VtermTerminal term(80, 24);
//   vantle::screen::Screen screen(80, 24, [&](std::string_view b) { term.feed(b); });
//   screen.setCell(0, 0, U'A', {.fg = vantle::screen::rgb(255, 0, 0)});
//   screen.show();
//   EXPECT_EQ(term.cell(0, 0).text, "A") << term.dump();
//   EXPECT_EQ(term.cell(0, 0).fg, TermColour::rgb(255, 0, 0));
//
// Backed by libvterm; colours are reported as the terminal stored them (a
// palette index stays an index), so a test can tell `30` from `38;2;0;0;0`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct VTerm;
struct VTermScreen;

namespace vantle::testing {

struct TermColour {
  enum class Kind { kDefault, kIndexed, kRgb };
  Kind kind = Kind::kDefault;
  int index = 0;  // for kIndexed
  std::uint8_t r = 0, g = 0, b = 0;  // for kRgb

  static TermColour defaultColour() { return {}; }
  static TermColour indexed(int i) { return {Kind::kIndexed, i, 0, 0, 0}; }
  static TermColour rgb(int red, int green, int blue) {
    return {Kind::kRgb, 0, static_cast<std::uint8_t>(red), static_cast<std::uint8_t>(green),
            static_cast<std::uint8_t>(blue)};
  }
  // From the program's colour numbering: -1 default, 0..255 palette,
  // 0x01000000 | r<<16 | g<<8 | b a 24-bit colour.
  static TermColour fromColour(std::int32_t colour);

  bool operator==(const TermColour&) const = default;
  // "default", "palette 15" or "#ff0000".
  std::string str() const;
};

struct TermCell {
  std::string text;  // UTF-8: the base character and any combining ones; " " when empty
  int width = 1;     // 2 for the left half of a wide character, 0 for its right half
  TermColour fg, bg;
  bool reverse = false;
  bool bold = false;
};

class VtermTerminal {
 public:
  VtermTerminal(int width, int height);
  ~VtermTerminal();
  VtermTerminal(const VtermTerminal&) = delete;
  VtermTerminal& operator=(const VtermTerminal&) = delete;

  // Interprets program output; sequences may be split across calls.
  void feed(std::string_view bytes);
  void resize(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  // A blank default cell for positions off the screen.
  TermCell cell(int x, int y) const;
  // The characters of row y; trailing blanks removed unless `trim` is false.
  // The right half of a wide character adds nothing.
  std::string rowText(int y, bool trim = true) const;
  // The whole screen as text between "|" borders, then the cursor state;
  // for failure messages.
  std::string dump() const;
  // The colours of every row as runs of equal style, one line per run:
  //   "row 0 cols 0-19 fg default bg default reverse"
  // Rows that are all default are left out.
  std::string styleDump() const;

  std::pair<int, int> cursor() const;  // column, row
  bool cursorVisible() const { return cursor_visible_; }
  bool altScreen() const { return alt_screen_; }
  // libvterm's mouse mode: 0 off, 1 clicks, 2 drags, 3 all motion.
  int mouseMode() const { return mouse_mode_; }
  // The window title last set (OSC 0 or 2); "" before any.
  const std::string& title() const { return title_; }
  // The last state set for a DEC private mode (`\e[?Nh` / `\e[?Nl`), if any
  // was set at all: 1049 alternate screen, 1003 motion, 1006 SGR mouse,
  // 2004 bracketed paste, 25 cursor.
  std::optional<bool> decMode(int mode) const;

  // Everything fed so far, and its length; for byte-count checks.
  std::size_t bytesFed() const { return bytes_fed_; }
  // Bytes the terminal sent back (answers to queries), taken once.
  std::string takeReplies();

 private:
  friend struct VtermCallbacks;
  void scanModes(std::string_view bytes);

  int width_, height_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  bool cursor_visible_ = true;
  bool alt_screen_ = false;
  int mouse_mode_ = 0;
  std::string title_;
  std::size_t bytes_fed_ = 0;
  std::string replies_;
  // Scanner for DEC private mode changes; holds an unfinished sequence.
  std::string pending_;
  std::map<int, bool> dec_modes_;
};

}  // namespace vantle::testing
