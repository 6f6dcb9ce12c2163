// What the user sees: the Screen's output fed into libvterm.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "screen/palette.h"
#include "screen/screen.h"
#include "support/vterm_terminal.h"
#include "unit/screen/screen_model.h"

namespace vantle::screen {
namespace {

using testing::TermColour;
using testing::VtermTerminal;

// Joins a Screen to an emulated terminal, so what the screen sends is parsed at once. The callback
// holds this, so a Wired must stay at the address where it was built.
struct Wired {
  Wired(int w, int h) : term(w, h), screen(w, h, [this](std::string_view b) { term.feed(b); }) {
    // A constructor cannot use ASSERT_EQ, which returns a value-less return from the function, so
    // a failed init() is recorded and the test goes on.
    EXPECT_EQ(screen.init(), "");
  }
  // The terminal is declared before the screen: it exists when init() sends its first bytes, and
  // it is destroyed after the screen that writes to it.
  VtermTerminal term;
  Screen screen;
};

// The terminal shows exactly the back buffer (narrow characters only). A
// blank's foreground is not seen, so it may be anything.
void expectShows(const Screen& screen, const VtermTerminal& term) {
  auto [w, h] = screen.size();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Cell c = screen.cell(x, y);
      auto t = term.cell(x, y);
      // The cast keeps one byte, so this holds for ASCII only; model::compare() handles the other
      // characters.
      std::string want(1, static_cast<char>(c.ch));
      ASSERT_EQ(t.text, want) << "at " << x << "," << y << "\n" << term.dump();
      // A reversed blank is filled with its foreground, so there the colour does count. The
      // buffer's colours are compared without palette mapping, which suits a screen at 24-bit
      // depth.
      if (c.ch != U' ' || c.style.reverse) ASSERT_EQ(t.fg, TermColour::fromColour(c.style.fg)) << "at " << x << "," << y;
      ASSERT_EQ(t.bg, TermColour::fromColour(c.style.bg)) << "at " << x << "," << y;
      ASSERT_EQ(t.reverse, c.style.reverse) << "at " << x << "," << y;
    }
  }
}

TEST(ScreenOutput, ColoursAndReverseReachTheTerminal) {
  struct Case {
    const char* name;
    Style style;
    TermColour fg, bg;
    bool reverse;
  };
  // Colours must arrive in the form they were given: rgb(0, 0, 0) stays a 24-bit colour and does
  // not turn into palette entry 0. Reverse travels as an attribute, so the expected foreground and
  // background are not swapped.
  const Case cases[] = {
      {"rgb", {rgb(255, 0, 0), rgb(0, 0, 255), false}, TermColour::rgb(255, 0, 0), TermColour::rgb(0, 0, 255), false},
      {"rgb near black", {rgb(1, 2, 3), rgb(0, 0, 0), false}, TermColour::rgb(1, 2, 3), TermColour::rgb(0, 0, 0), false},
      {"palette black on white", {kBlack, kWhite, false}, TermColour::indexed(0), TermColour::indexed(15), false},
      {"palette white on black", {kWhite, kBlack, false}, TermColour::indexed(15), TermColour::indexed(0), false},
      {"default", {kDefault, kDefault, false}, TermColour::defaultColour(), TermColour::defaultColour(), false},
      {"default fg over rgb", {kDefault, rgb(169, 169, 169), false}, TermColour::defaultColour(), TermColour::rgb(169, 169, 169), false},
      {"reverse default", {kDefault, kDefault, true}, TermColour::defaultColour(), TermColour::defaultColour(), true},
      {"reverse rgb", {rgb(121, 121, 121), rgb(169, 169, 169), true}, TermColour::rgb(121, 121, 121), TermColour::rgb(169, 169, 169), true},
  };
  Wired w(40, 4);
  int x = 0;
  for (const auto& c : cases) {
    // Each case gets its own letter, starting with B at column 0, so a cell drawn in the wrong
    // column shows up as wrong text.
    w.screen.setCell(x, 1, U'A' + static_cast<char32_t>(x + 1), c.style);
    ++x;
  }
  w.screen.show();
  x = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cell = w.term.cell(x, 1);
    EXPECT_EQ(cell.text, std::string(1, static_cast<char>('A' + x + 1)));
    EXPECT_EQ(cell.fg.str(), c.fg.str());
    EXPECT_EQ(cell.bg.str(), c.bg.str());
    EXPECT_EQ(cell.reverse, c.reverse);
    ++x;
  }
  // Style switches back: the cell after the last case is plain.
  EXPECT_EQ(w.term.cell(x, 1).fg, TermColour::defaultColour());
  EXPECT_FALSE(w.term.cell(x, 1).reverse);
}

// Each colour depth: a red heading on white over a row of pixels. Below
// 24-bit no 24-bit sequence is sent and the colours are palette entries.
TEST(ScreenOutput, EachColourDepth) {
  struct Case {
    ColourDepth depth;
    TermColour heading, page, pixelUpper, pixelLower;
    // ";2;" and ";5;" are the selectors inside the SGR forms 38;2;r;g;b and 38;5;n. None of the
    // colours used has a channel of 2 or 5, so a hit can only be a selector. With 16 colours both
    // are ruled out, which leaves the short colour codes.
    std::vector<std::string> forbidden;
  };
  // The entries at 256 follow the cube: green 128 is nearest level 2 (135), giving 16 + 6 * 2 =
  // 28, and the dark blue is 16 + 1 = 17.
  const Case cases[] = {
      {ColourDepth::kTrueColour, TermColour::rgb(204, 0, 0), TermColour::rgb(255, 255, 255), TermColour::rgb(0, 51, 102),
       TermColour::rgb(0, 128, 0), {";5;"}},
      {ColourDepth::k256, TermColour::indexed(160), TermColour::indexed(231), TermColour::indexed(17),
       TermColour::indexed(28), {";2;"}},
      {ColourDepth::k16, TermColour::indexed(1), TermColour::indexed(15), TermColour::indexed(4),
       TermColour::indexed(2), {";2;", ";5;"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(colourDepthName(c.depth)));
    std::string bytes;
    VtermTerminal term(20, 3);
    Screen screen(20, 3, [&](std::string_view b) {
      bytes.append(b);
      term.feed(b);
    });
    ASSERT_EQ(screen.init(), "");
    screen.setColourDepth(c.depth);
    const std::u32string heading = U"Heading";
    for (int x = 0; x < 20; ++x) {
      const char32_t ch = x < static_cast<int>(heading.size()) ? heading[static_cast<std::size_t>(x)] : U' ';
      screen.setCell(x, 0, ch, {rgb(204, 0, 0), rgb(255, 255, 255), false});
      // U+2584 paints the lower half of the cell in the foreground and leaves the upper half to
      // the background. One cell thus carries two pixels, the green one below the blue one.
      screen.setCell(x, 1, U'\u2584', {rgb(0, 128, 0), rgb(0, 51, 102), false});
    }
    screen.show();
    EXPECT_EQ(term.rowText(0), "Heading") << term.dump();
    EXPECT_EQ(term.cell(0, 0).fg, c.heading) << term.cell(0, 0).fg.str();
    EXPECT_EQ(term.cell(0, 0).bg, c.page) << term.cell(0, 0).bg.str();
    EXPECT_EQ(term.cell(10, 0).bg, c.page) << "the blank after the word";
    EXPECT_EQ(term.cell(3, 1).text, "\u2584");
    EXPECT_EQ(term.cell(3, 1).fg, c.pixelLower) << term.cell(3, 1).fg.str();
    EXPECT_EQ(term.cell(3, 1).bg, c.pixelUpper) << term.cell(3, 1).bg.str();
    for (const std::string& f : c.forbidden) EXPECT_EQ(bytes.find(f), std::string::npos) << f;
  }
}

TEST(ScreenOutput, ChangingTheColourDepthRedraws) {
  Wired w(4, 1);
  w.screen.setCell(0, 0, U'x', {rgb(255, 0, 0), kDefault, false});
  w.screen.show();
  EXPECT_EQ(w.term.cell(0, 0).fg, TermColour::rgb(255, 0, 0));
  // The cell is not written again, so a comparison of buffer cells alone would find nothing to
  // send. The new depth itself has to cause the redraw.
  w.screen.setColourDepth(ColourDepth::k16);
  w.screen.show();
  EXPECT_EQ(w.term.cell(0, 0).fg, TermColour::indexed(9));
  w.screen.setColourDepth(ColourDepth::kTrueColour);
  w.screen.show();
  // Getting the exact red back shows that the buffer kept the 24-bit colour and that mapping to
  // entry 9 happened only on output.
  EXPECT_EQ(w.term.cell(0, 0).fg, TermColour::rgb(255, 0, 0));
}

// A half block whose halves are one colour is a space: on screen, in a
// copy, and in fewer bytes. Also where two near colours meet in one palette
// entry.
TEST(ScreenOutput, OneColourHalfBlocksAreSpaces) {
  struct Case {
    const char* name;
    ColourDepth depth;
    Style style;
    const char* shown;
  };
  // Whether the halves are equal is decided on the mapped colours: 250 and 255 differ at 24 bits
  // but both become entry 15 in 16 colours, so only there is the block a space.
  const Case cases[] = {
      {"same colour", ColourDepth::kTrueColour, {rgb(9, 9, 9), rgb(9, 9, 9), false}, " "},
      {"two colours", ColourDepth::kTrueColour, {rgb(250, 250, 250), rgb(255, 255, 255), false}, "\u2584"},
      {"two colours, one entry in 16", ColourDepth::k16, {rgb(250, 250, 250), rgb(255, 255, 255), false}, " "},
      {"two colours, two entries in 16", ColourDepth::k16, {rgb(0, 0, 0), rgb(255, 255, 255), false}, "\u2584"},
      {"reverse, same colour", ColourDepth::kTrueColour, {rgb(9, 9, 9), rgb(9, 9, 9), true}, " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wired w(3, 1);
    w.screen.setColourDepth(c.depth);
    for (int x = 0; x < 3; ++x) w.screen.setCell(x, 0, U'\u2584', c.style);
    w.screen.show();
    for (int x = 0; x < 3; ++x) EXPECT_EQ(w.term.cell(x, 0).text, c.shown) << w.term.dump();
    // A space shows its colour through the background. nearestPaletteColour() returns 24-bit
    // colours unchanged at full depth, so the same check fits both depths.
    EXPECT_EQ(w.term.cell(1, 0).bg, TermColour::fromColour(nearestPaletteColour(c.style.bg, c.depth)));
  }
}

// Blanks between words keep the words' foreground: a line of prose costs
// one colour change, not two per blank.
TEST(ScreenOutput, BlanksDoNotChangeTheForeground) {
  Wired w(40, 1);
  const std::u32string line = U"The northern beacon was lit";
  const Style ink{rgb(0, 0, 0), rgb(255, 255, 255), false};
  // A gap is written as a half block with both halves white. It goes out as a space, and its white
  // foreground must not be sent.
  const Style paper{rgb(255, 255, 255), rgb(255, 255, 255), false};
  for (std::size_t x = 0; x < line.size(); ++x)
    w.screen.setCell(static_cast<int>(x), 0, line[x] == U' ' ? U'\u2584' : line[x], line[x] == U' ' ? paper : ink);
  // Taken after the constructor, so the bytes init() sent are not counted.
  const std::size_t before = w.term.bytesFed();
  w.screen.show();
  EXPECT_EQ(w.term.rowText(0), "The northern beacon was lit");
  // One move home is not needed, one SGR ("\e[38;2;0;0;0;48;2;255;255;255m"),
  // then the 27 characters one byte each.
  EXPECT_LE(w.term.bytesFed() - before, 31u + 27u);
  EXPECT_EQ(w.term.cell(3, 0).bg, TermColour::rgb(255, 255, 255));
}

// The title goes out once per change; the terminal's own is pushed on its
// title stack before ours and popped at the end.
TEST(ScreenOutput, WindowTitleAndTheTitleStack) {
  for (bool support : {true, false}) {
    SCOPED_TRACE(support ? "terminal takes titles" : "terminal takes none");
    std::string bytes;
    VtermTerminal term(10, 2);
    Screen screen(10, 2, [&](std::string_view b) {
      bytes.append(b);
      term.feed(b);
    });
    ASSERT_EQ(screen.init(), "");
    // Whether titles are supported is set by hand here; the test covers what the screen does with
    // the answer, not how it is detected.
    screen.setTitleSupport(support);
    screen.show();
    EXPECT_EQ(bytes.find("\x1b[22;0t"), std::string::npos) << "nothing pushed before a title";

    screen.setTitle("Page");
    bytes.clear();
    screen.show();
    // The push (22;0t) has to come before the new title, or the terminal would save ours in place
    // of its own. The comparison is exact, so no other byte may go out with it.
    EXPECT_EQ(bytes, support ? "\x1b[22;0t\x1b]2;Page\a" : "");
    EXPECT_EQ(term.title(), support ? "Page" : "");

    screen.setTitle("Page");
    bytes.clear();
    screen.show();
    EXPECT_EQ(bytes, "") << "unchanged: not sent again";

    // The text is 300 letters and a three-byte character. The cut at 256 falls among the letters,
    // and since the first title already pushed, no second push may appear: one pop at the end
    // undoes one push.
    screen.setTitle(std::string(300, 'x') + "\xe6\x97\xa5");
    bytes.clear();
    screen.show();
    EXPECT_EQ(bytes, support ? "\x1b]2;" + std::string(256, 'x') + "\a" : "") << "one push, cut to 256";

    bytes.clear();
    screen.fini();
    // The pop is 7 bytes long, so asking for at least 8 makes sure that other output comes before
    // it and the pop is last. Without title support the same expression must be false.
    EXPECT_EQ(bytes.size() >= 8 && bytes.ends_with("\x1b[23;0t"), support) << "popped at the end";
  }
}

TEST(ScreenOutput, OnlyChangedCellsAreSent) {
  Wired w(80, 24);
  // The colours depend on x and y, so neighbouring cells differ in style and a cell sent with its
  // neighbour's style would be noticed.
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 80; ++x) w.screen.setCell(x, y, U'a' + (x + y) % 26, {rgb(x, y, 7), rgb(7, y, x), false});
  w.screen.show();
  expectShows(w.screen, w.term);

  std::size_t before = w.term.bytesFed();
  w.screen.show();
  EXPECT_EQ(w.term.bytesFed(), before) << "nothing changed, nothing sent";

  // Same character and style written again: still nothing.
  w.screen.setCell(5, 5, w.screen.cell(5, 5).ch, w.screen.cell(5, 5).style);
  w.screen.show();
  EXPECT_EQ(w.term.bytesFed(), before);

  // Positions in the buffer count from 0 and those in the escape sequence from 1, so column 40,
  // row 12 is addressed as 13;41.
  w.screen.setCell(40, 12, U'#', {rgb(1, 2, 3), rgb(7, 12, 40), false});
  w.screen.show();
  std::size_t sent = w.term.bytesFed() - before;
  // A move ("\e[13;41H"), one SGR for both colours
  // ("\e[38;2;1;2;3;48;2;7;12;40m") and the character.
  EXPECT_LE(sent, 8u + 27u + 1u);
  EXPECT_EQ(w.term.cell(40, 12).text, "#");
  EXPECT_EQ(w.term.cell(40, 12).fg, TermColour::rgb(1, 2, 3));
  expectShows(w.screen, w.term);

  // The neighbour in the same style: no move, no SGR, one byte.
  before = w.term.bytesFed();
  // After the "#" the terminal's cursor already stands at column 41 with the right colours set. A
  // single byte is enough only if the screen remembers both position and style from one show() to
  // the next.
  w.screen.setCell(41, 12, U'$', {rgb(1, 2, 3), rgb(7, 12, 40), false});
  w.screen.show();
  EXPECT_EQ(w.term.bytesFed() - before, 1u);
  expectShows(w.screen, w.term);
}

TEST(ScreenOutput, CursorMovesStayCorrect) {
  // Random edits in many places and styles; after every show the terminal
  // must hold exactly the buffer, whichever moves were picked.
  Wired w(50, 20);
  // The fixed seed makes a failing round come back when the same build is run again.
  std::mt19937 rng(12345);
  const Style styles[] = {{}, {kWhite, kBlack, false}, {rgb(9, 9, 9), kDefault, true}, {kDefault, rgb(200, 10, 10), false}};
  for (int round = 0; round < 200; ++round) {
    int edits = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < edits; ++i) {
      int x = static_cast<int>(rng() % 50), y = static_cast<int>(rng() % 20);
      bool run = rng() % 3 == 0;
      // A third of the edits are runs of six cells, which lets short gaps and adjacent changes
      // occur. A run starting at column 49 reaches 54, beyond the 50 columns, and relies on such
      // writes being ignored.
      for (int k = 0; k < (run ? 6 : 1); ++k) {
        // '!' plus 0 to 89 gives '!' to 'z': printable, one byte and never a blank, as
        // expectShows() needs.
        w.screen.setCell(x + k, y, U'!' + static_cast<char32_t>(rng() % 90), styles[rng() % 4]);
      }
    }
    w.screen.show();
    SCOPED_TRACE(round);
    expectShows(w.screen, w.term);
    // An ASSERT inside expectShows() leaves only that helper. Without this check the remaining
    // rounds would run on and bury the first failure.
    if (HasFatalFailure()) return;
  }
}

TEST(ScreenOutput, RandomEditsWithWideAndUnprintableCharacters) {
  // Wide characters break and cover their neighbours; after every show the
  // terminal must match the model.
  Wired w(30, 8);
  std::mt19937 rng(99);
  const Style styles[] = {{}, {kWhite, kBlack, false}, {rgb(9, 9, 9), kDefault, true}, {kDefault, rgb(200, 10, 10), false}};
  const auto count = std::size(model::kModelChars);
  for (int round = 0; round < 300; ++round) {
    int edits = 1 + static_cast<int>(rng() % 10);
    for (int i = 0; i < edits; ++i) {
      // Zero means no mark, so a cell that is not picked below carries none.
      Marks marks{};
      // Now and then a cell with marks, whose terminal may give them a
      // column after all: the cell after is drawn again.
      if (rng() % 4 == 0) {
        // n is 1 to kMaxMarks, drawn once before the loop, so the index stays within the array.
        for (std::size_t m = 0, n = 1 + rng() % kMaxMarks; m < n; ++m)
          marks[m] = model::kModelMarks[rng() % std::size(model::kModelMarks)].ch;
      }
      // Column 29 is among the targets, so a wide character sometimes has no room for its right
      // half and must appear as a blank.
      w.screen.setCell(static_cast<int>(rng() % 30), static_cast<int>(rng() % 8), model::kModelChars[rng() % count].ch,
                       marks, styles[rng() % 4]);
    }
    // Rounds 49, 99 and so on up to 299 repaint in full. The result must match the same model, and
    // the next show() has to work from the state that sync() left.
    if (round % 50 == 49) {
      w.screen.sync();
    } else {
      w.screen.show();
    }
    SCOPED_TRACE(round);
    ASSERT_EQ(model::compare(w.screen, w.term), "");
  }
}

TEST(ScreenOutput, SyncRepaintsAfterTheTerminalWasSpoiled) {
  Wired w(30, 6);
  for (int x = 0; x < 30; ++x) w.screen.setCell(x, 2, U'=', {rgb(0, 255, 0), kDefault, false});
  w.screen.show();
  // Something else wrote over the terminal.
  w.term.feed("\x1b[0m\x1b[2J\x1b[1;1Hgarbage\x1b[31mred");
  w.screen.show();
  EXPECT_EQ(w.term.rowText(2), "") << "show() trusts what it sent";
  // Sending the cells again is not enough by itself: position and style must be set anew too,
  // since the remembered ones are no longer true.
  w.screen.sync();
  expectShows(w.screen, w.term);
}

TEST(ScreenOutput, ClearBlanksEverything) {
  Wired w(10, 3);
  w.screen.setCell(3, 1, U'x', {rgb(1, 1, 1), rgb(2, 2, 2), true});
  w.screen.show();
  // clear() resets the buffer, and the terminal is checked after the next show(). The cell was
  // reversed, so a style left behind would be visible even on a blank.
  w.screen.clear();
  EXPECT_EQ(w.screen.cell(3, 1), Cell{});
  w.screen.show();
  expectShows(w.screen, w.term);
}

TEST(ScreenOutput, WideCharactersTakeTwoCells) {
  Wired w(10, 3);
  const std::u32string text = U"日本";
  w.screen.setCell(0, 0, U'日', {});
  // The first character covers columns 0 and 1, so the second goes to column 2.
  w.screen.setCell(2, 0, U'本', {});
  w.screen.setCell(4, 0, U'x', {});
  w.screen.show();
  EXPECT_EQ(w.term.rowText(0), "日本x") << w.term.dump();
  EXPECT_EQ(w.term.cell(0, 0).width, 2);
  EXPECT_EQ(w.term.cell(4, 0).text, "x");

  // A narrow character over the left half replaces the whole wide one.
  w.screen.setCell(0, 0, U'a', {});
  w.screen.show();
  // Column 1 was never written, yet the terminal loses the right half there and must show a blank,
  // while the character at column 2 stays whole.
  EXPECT_EQ(w.term.rowText(0), "a 本x") << w.term.dump();

  // No room at the last column: a blank instead.
  w.screen.setCell(9, 1, U'語', {});
  w.screen.setCell(8, 1, U'b', {});
  w.screen.show();
  // The false keeps trailing blanks: eight spaces, the "b" at column 8 and the blank at column 9
  // that stands in for the wide character.
  EXPECT_EQ(w.term.rowText(1, false), "        b ") << w.term.dump();

  // A wide character replaced by a narrow one on its right half's cell.
  w.screen.setCell(2, 2, U'語', {});
  w.screen.show();
  w.screen.setCell(2, 2, U' ', {});
  // Column 3 was hidden under the right half. Both columns are now written separately, and the old
  // character must vanish without taking the "c" with it.
  w.screen.setCell(3, 2, U'c', {});
  w.screen.show();
  EXPECT_EQ(w.term.rowText(2), "   c") << w.term.dump();
}

TEST(ScreenOutput, MarksAreDrawnWithTheirBase) {
  struct Case {
    const char* name;
    char32_t ch;
    Marks marks;
    const char* shown;
    int width;
  };
  // Which marks are drawn is decided on output: combining marks follow their base, while
  // selectors, zero width spaces and ordinary letters are dropped. A control character becomes a
  // blank, and its mark goes with it.
  const Case cases[] = {
      {"acute", U'e', {U'\u0301'}, "e\u0301", 1},
      {"two marks", U'e', {U'\u0301', U'\u0323'}, "e\u0301\u0323", 1},
      {"on a wide character", U'\u4e2d', {U'\u0301'}, "\u4e2d\u0301", 2},
      // Some terminals draw the heart two columns wide with the selector.
      {"emoji selector left out", U'\u2764', {U'\ufe0f'}, "\u2764", 1},
      {"zero width space left out", U'x', {U'\u200b', U'\u0301'}, "x\u0301", 1},
      {"not a mark", U'e', {U'A'}, "e", 1},
      {"over a control character", U'\x01', {U'\u0301'}, " ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wired w(6, 1);
    w.screen.setCell(1, 0, c.ch, c.marks, {});
    // The "z" sits directly behind the base. If the screen counted a mark as a column, or a wide
    // base as one, this cell would be overwritten or shifted.
    w.screen.setCell(1 + c.width, 0, U'z', {});
    w.screen.show();
    EXPECT_EQ(w.term.cell(1, 0).text, c.shown) << w.term.dump();
    EXPECT_EQ(w.term.cell(1, 0).width, c.width);
    EXPECT_EQ(w.term.cell(1 + c.width, 0).text, "z") << "the next cell is intact";
    EXPECT_EQ(w.screen.cell(1, 0).marks, c.marks) << "the buffer keeps what was written";
  }
}

TEST(ScreenOutput, WriteTextCountsColumns) {
  struct Case {
    std::u32string text;
    int limit;
    const char* row;
    // The column after the last one written, which is where a caller would go on.
    int end;
  };
  const Case cases[] = {
      {U"ab", 10, "ab", 2},
      {U"\u4e2da\ud55c", 10, "\u4e2da\ud55c", 5},
      {U"e\u0301x", 10, "e\u0301x", 2},
      // A wide character that would cross the limit leaves a blank.
      {U"a\u4e2d\u6587", 4, "a\u4e2d |", 4},
      {U"\u4e2d\u6587", 3, "\u4e2d |", 3},
      // A mark with no character before it is dropped.
      {U"\u0301a", 10, "a", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    Wired w(12, 1);
    // The bars expose a column that writeText() skipped: the blank it leaves at the limit has to
    // be written, or a bar would remain there.
    for (int x = 0; x < 12; ++x) w.screen.setCell(x, 0, U'|', {});
    const int end = w.screen.writeText(0, 0, c.text, {}, c.limit);
    for (int x = end; x < 12; ++x) w.screen.setCell(x, 0, U' ', {});
    // rowText() drops trailing blanks, so a bar is put behind the limit to make the last one
    // visible. With limit 4, "a" takes column 0 and the first wide character 1 and 2; the second
    // would need 3 and 4, so column 3 is blank and the bar lands on 4.
    if (c.limit < 12 && end == c.limit) w.screen.setCell(end, 0, U'|', {});
    w.screen.show();
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(w.term.rowText(0), c.row) << w.term.dump();
  }
}

TEST(ScreenOutput, UnprintableCharactersShowAsBlanks) {
  struct Case {
    const char* name;
    char32_t ch;
    const char* shown;
    Style style = {};
  };
  // Escape and C1 CSI would start a command if sent raw, and characters of no width would leave
  // the cursor one column behind the screen's count. Values that are not Unicode characters are
  // shown as U+FFFD instead.
  const Case cases[] = {
      {"NUL", U'\0', " "},      {"escape", U'\x1b', " "},   {"line feed", U'\n', " "},
      {"DEL", U'\x7f', " "},    {"C1 CSI", U'\u009b', " "}, {"combining acute", U'\u0301', " "},
      {"zero width space", U'\u200b', " "}, {"surrogate", static_cast<char32_t>(0xd800), "\xef\xbf\xbd"},
      {"beyond Unicode", static_cast<char32_t>(0x110000), "\xef\xbf\xbd"},
      {"half block in two colours", U'\u2584', "\xe2\x96\x84", {rgb(1, 2, 3), rgb(4, 5, 6), false}},
      {"half block in one colour", U'\u2584', " ", {rgb(4, 5, 6), rgb(4, 5, 6), false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wired w(5, 1);
    w.screen.setCell(1, 0, c.ch, c.style);
    w.screen.setCell(2, 0, U'z', {});
    w.screen.show();
    EXPECT_EQ(w.term.cell(1, 0).text, c.shown) << w.term.dump();
    EXPECT_EQ(w.term.cell(2, 0).text, "z") << w.term.dump();
    EXPECT_EQ(w.screen.cell(1, 0).ch, c.ch) << "the buffer keeps what was written";
  }
}

TEST(ScreenOutput, WritesOffScreenAreIgnored) {
  Wired w(4, 2);
  // The valid range is 0 to 3 by 0 to 1, so the first four pairs are each one step over a
  // different edge; the last lies far outside the buffer.
  const std::pair<int, int> outside[] = {{-1, 0}, {0, -1}, {4, 0}, {0, 2}, {1000000, 1000000}};
  for (auto [x, y] : outside) {
    w.screen.setCell(x, y, U'X', {});
    EXPECT_EQ(w.screen.cell(x, y), Cell{});
  }
  w.screen.show();
  for (int y = 0; y < 2; ++y) EXPECT_EQ(w.term.rowText(y), "");
}

TEST(ScreenOutput, ModesAndCursor) {
  Wired w(20, 5);
  EXPECT_TRUE(w.term.altScreen());
  EXPECT_FALSE(w.term.cursorVisible());
  // Mode 3 matches DEC mode 1003. Modes 1006 and 2004 are the SGR form of mouse reports and
  // bracketed paste. All of this was switched on by init() in the constructor of Wired.
  EXPECT_EQ(w.term.mouseMode(), 3) << "every motion reported";
  EXPECT_EQ(w.term.decMode(1006), true);
  EXPECT_EQ(w.term.decMode(2004), true);

  w.screen.showCursor(7, 3);
  w.screen.show();
  EXPECT_TRUE(w.term.cursorVisible());
  EXPECT_EQ(w.term.cursor(), std::make_pair(7, 3));

  // Drawing elsewhere puts the cursor back where it was asked for.
  w.screen.setCell(0, 0, U'q', {});
  w.screen.show();
  // Writing the "q" moves the terminal's cursor to the top left, so show() has to move it back as
  // its last step.
  EXPECT_EQ(w.term.cursor(), std::make_pair(7, 3));
  EXPECT_TRUE(w.term.cursorVisible());

  w.screen.hideCursor();
  w.screen.show();
  EXPECT_FALSE(w.term.cursorVisible());

  // The cursor was hidden just before, so its being visible afterwards is the work of fini(), like
  // the modes being off.
  w.screen.fini();
  EXPECT_FALSE(w.term.altScreen());
  EXPECT_TRUE(w.term.cursorVisible());
  EXPECT_EQ(w.term.mouseMode(), 0);
  EXPECT_EQ(w.term.decMode(1006), false);
  EXPECT_EQ(w.term.decMode(2004), false);

  std::size_t before = w.term.bytesFed();
  w.screen.fini();
  EXPECT_EQ(w.term.bytesFed(), before) << "fini twice restores once";
}

TEST(ScreenOutput, SizesAreKeptSane) {
  struct Case {
    int w, h, want_w, want_h;
  };
  // Each dimension is limited separately, to 1 to 1024 columns and 1 to 512 rows: -5 by 3 becomes
  // 1 by 3.
  const Case cases[] = {{0, 0, 1, 1}, {-5, 3, 1, 3}, {1, 1, 1, 1}, {100000, 100000, 1024, 512}, {300, 100, 300, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Screen s(c.w, c.h, [](std::string_view) {});
    EXPECT_EQ(s.size(), std::make_pair(c.want_w, c.want_h));
    s.resize(c.w, c.h);
    EXPECT_EQ(s.size(), std::make_pair(c.want_w, c.want_h));
    // The last cell of the limited size is written and shown, so the buffer must match the size
    // reported and not the one asked for.
    s.setCell(c.want_w - 1, c.want_h - 1, U'x', {});
    s.show();
  }
}

TEST(ScreenOutput, ResizeKeepsCellsAndRepaints) {
  Wired w(10, 4);
  w.screen.setCell(2, 1, U'k', {rgb(5, 5, 5), kDefault, false});
  w.screen.setCell(9, 3, U'g', {});
  w.screen.show();
  // The terminal shrinks first, so that whatever the screen sends for the new size arrives at a
  // terminal that already has it.
  w.term.resize(6, 3);
  w.screen.resize(6, 3);
  EXPECT_EQ(w.screen.size(), std::make_pair(6, 3));
  // Cells keep their column and row. The "g" at 9, 3 lies outside 6 by 3 and is not expected back.
  EXPECT_EQ(w.screen.cell(2, 1).ch, U'k');
  w.screen.show();
  expectShows(w.screen, w.term);
}

}  // namespace
}  // namespace vantle::screen
