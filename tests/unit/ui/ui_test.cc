// What a user sees: the real screen layer drawn into libvterm.
#include "ui/ui.h"

#include <functional>

#include <gtest/gtest.h>

#include "unit/ui/support/ui_fixture.h"

namespace vantle::ui {
namespace {

using testing::Meta;
using testing::TermCell;
using testing::TermColour;

// Feeds messages to the page model and reads the result back cell by cell from the emulated
// terminal. A typical test sends a tab state, then text and pixel frames, each of which redraws
// the page window, and then checks glyphs, colours and reverse video. On the 80 by 24 screen, row
// 0 is the tab bar, row 1 the URL bar and rows 2 to 23 the page, with the status line drawn over
// the last. That leaves 22 cell rows, or 44 pixel rows, and an unscrolled page cell (x, r) appears
// at terminal position (x, r + 2).
const TermColour kDark = TermColour::rgb(121, 121, 121);
const TermColour kLight = TermColour::rgb(169, 169, 169);

// Takes the fixture's defaults: an 80 by 24 terminal, no settings text and no arguments. The
// literal sizes and columns in the tests below depend on that.
class UiTest : public testing::UiFixture {};

TEST_F(UiTest, TextFrameOverPixelFrame) {
  tabState(1, true, "Page");
  const Meta m{.id = 1, .sub_width = 80, .sub_height = 44, .total_width = 80, .total_height = 44};
  // An empty string stands for a cell without text. The vector has to hold all 22 rows, because
  // cells are found by index alone.
  std::vector<std::string> text(80 * 22, "");
  std::vector<std::array<int, 3>> colours(80 * 22, {0, 0, 0});
  text[0] = "H";
  colours[0] = {255, 0, 0};
  // Index 81 is 1 * 80 + 1, so column 1 of page row 1, which the table below looks for at (1, 3).
  text[81] = "i";
  colours[81] = {0, 0, 255};
  // A blank from the page rather than an empty cell. Over two different pixels both come out as a
  // half block.
  text[2] = " ";
  frameText(testing::textFrameJSON(m, text, colours));
  framePixels(testing::twoTonePixelFrameJSON(m, {10, 20, 30}, {40, 50, 60}));

  struct Case {
    int x, y;
    const char* text;
    TermColour fg, bg;
  };
  // The glyph ▄ paints the lower half in the foreground, so the lower pixel is the foreground and
  // the upper one the background. A cell with a letter has room for one background only and takes
  // the upper pixel.
  const Case cases[] = {
      {0, 2, "H", TermColour::rgb(255, 0, 0), TermColour::rgb(10, 20, 30)},
      {1, 3, "i", TermColour::rgb(0, 0, 255), TermColour::rgb(10, 20, 30)},
      {2, 2, "▄", TermColour::rgb(40, 50, 60), TermColour::rgb(10, 20, 30)},
      {79, 22, "▄", TermColour::rgb(40, 50, 60), TermColour::rgb(10, 20, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    const TermCell cell = term.cell(c.x, c.y);
    EXPECT_EQ(cell.text, c.text) << term.dump();
    EXPECT_EQ(cell.fg, c.fg) << cell.fg.str();
    EXPECT_EQ(cell.bg, c.bg) << cell.bg.str();
    EXPECT_FALSE(cell.reverse);
  }
}

TEST_F(UiTest, HatchingWhereNothingArrived) {
  tabState(1, true, "Short");
  // Five cell rows are ten pixel rows. Everything from row 7 down has no data.
  page(1, 5, "", {0, 0, 0}, {1, 1, 1}, {2, 2, 2});  // rows 2..6 of the screen
  struct Case {
    int x, y;
    TermColour fg, bg;
  };
  // The hatching swaps its two greys from column to column: dark foreground in even columns, light
  // in odd ones. Row 7 is the first one past the page, so an error of one row shows there.
  const Case cases[] = {
      {0, 10, kDark, kLight}, {1, 10, kLight, kDark}, {2, 20, kDark, kLight}, {79, 7, kLight, kDark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(term.cell(c.x, c.y).text, "▄");
    EXPECT_EQ(term.cell(c.x, c.y).fg, c.fg) << term.cell(c.x, c.y).fg.str();
    EXPECT_EQ(term.cell(c.x, c.y).bg, c.bg);
  }
  // Row 6 is the last row of the page and must still show its pixels, not the hatching.
  EXPECT_EQ(term.cell(0, 6).bg, TermColour::rgb(1, 1, 1));
}

TEST_F(UiTest, NewEmptyTabIsHatchedEverywhere) {
  tabState(1, true, "Page");
  // Fills the whole window first, so that an `x` left behind by the old tab would be noticed.
  page(1, 22, "x");
  // No render call follows: creating the tab has to redraw the window by itself.
  tab::createNewEmptyTab();
  for (int y : {2, 12, 22}) {
    for (int x : {0, 1, 40}) {
      SCOPED_TRACE(::testing::Message() << x << "," << y);
      EXPECT_EQ(term.cell(x, y).text, "▄");
      EXPECT_EQ(term.cell(x, y).fg, x % 2 == 0 ? kDark : kLight);
    }
  }
  // Each tab takes 21 columns, 20 for the title and one for the bar, so the second title starts at
  // column 21.
  EXPECT_EQ(term.rowText(0).substr(21, 7), "New Tab");
}

TEST_F(UiTest, TabBarWithThreeTabs) {
  // A marker in the last column. The tab bar pads with blanks, and without the marker a blank
  // written there could not be told from an untouched cell.
  screen.setCell(79, 0, U'Z', {});
  tabState(1, false, "One");
  tabState(2, true, "A title of 25 characters.");
  tabState(3, false, "Three");
  screen.show();
  // Passing false keeps the trailing blanks, which the padding checks below need.
  const std::string row = term.rowText(0, false);
  EXPECT_EQ(term.cell(0, 0).text, "O");
  EXPECT_EQ(row.substr(0, 21), "One                 |");
  // The title has 25 characters and is cut after 20, in the middle of a word, with no sign of the
  // cut.
  EXPECT_EQ(row.substr(21, 21), "A title of 25 charac|");
  EXPECT_EQ(row.substr(42, 21), "Three               |");
  // Three tabs end at column 3 * 21 - 1 = 62, which leaves 63 to 78, or 16 columns, to be blanked.
  EXPECT_EQ(row.substr(63, 16), std::string(16, ' '));
  EXPECT_EQ(term.cell(79, 0).text, "Z");  // the last column is not touched
  for (int x = 0; x < 79; ++x) {
    SCOPED_TRACE(x);
    // Only the current tab's 20 title columns are reversed; its bar at column 41 is not.
    EXPECT_EQ(term.cell(x, 0).reverse, x >= 21 && x <= 40);
  }
}

// Wide characters take two columns on the screen and, by the grid fonts, two
// cells of the page: the page's rune in the first cell and nothing in the
// second. Nothing may overwrite them, and what follows stays in place.
TEST_F(UiTest, WideCharactersInPageText) {
  tabState(1, true, "Page");
  const Meta m{.id = 1, .sub_width = 80, .sub_height = 44, .total_width = 80, .total_height = 44};
  std::vector<std::string> text(80 * 22, "");
  std::vector<std::array<int, 3>> colours(80 * 22, {0, 0, 0});
  // "中文 한국 ab" on the first row; a link 'x' right after the last wide one.
  const char* row[] = {"\u4e2d", "", "\u7f16", "", " ", "\ud55c", "", "\uad6d", "", "x", "a", "b"};
  for (std::size_t i = 0; i < std::size(row); ++i) {
    text[i] = row[i];
    colours[i] = {200, 0, 0};
  }
  frameText(testing::textFrameJSON(m, text, colours));
  framePixels(testing::twoTonePixelFrameJSON(m, {10, 20, 30}, {40, 50, 60}));
  // The blank between the words is page background: a half block.
  EXPECT_EQ(term.rowText(2).substr(0, std::string("\u4e2d\u7f16\u2584\ud55c\uad6dxab").size()),
            "\u4e2d\u7f16\u2584\ud55c\uad6dxab")
      << term.dump();
  struct Case {
    int x;
    const char* text;
    int width;
  };
  // Columns add up the widths before them: 2 + 2 + 1 + 2 + 2 = 9 puts the `x` at column 9. Column
  // 12 is the first cell after the text and shows that the page's own pixels resume there.
  const Case cases[] = {
      {0, "\u4e2d", 2}, {2, "\u7f16", 2}, {4, "\u2584", 1}, {5, "\ud55c", 2}, {7, "\uad6d", 2},
      {9, "x", 1},      {10, "a", 1},     {11, "b", 1}, {12, "\u2584", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(term.cell(c.x, 2).text, c.text);
    EXPECT_EQ(term.cell(c.x, 2).width, c.width);
  }
  EXPECT_EQ(term.cell(0, 2).fg, TermColour::rgb(200, 0, 0));
  EXPECT_EQ(term.cell(0, 2).bg, TermColour::rgb(10, 20, 30));
}

TEST_F(UiTest, WideCharactersInTabTitlesKeepTheirTwentyColumns) {
  // Ten wide characters fill a title; an eleventh, or one that would cross
  // column 20, is left out and the rest padded.
  tabState(1, true, "\u4e2d\u6587\u6807\u9898\u4e2d\u6587\u6807\u9898\u4e2d\u6587\u6807");
  // One narrow character shifts the wide ones to odd offsets: 1 + 9 * 2 = 19 columns are used, and
  // the tenth wide character would need two where one is left.
  tabState(2, false, "a\ud55c\uad6d\uc5b4\ud55c\uad6d\uc5b4\ud55c\uad6d\uc5b4\ud55c");
  tabState(3, false, "Three");
  screen.show();
  // The tenth wide character, at 9 * 2 = 18, covers columns 18 and 19 and so fits exactly.
  EXPECT_EQ(term.cell(18, 0).text, "\u6587");
  EXPECT_EQ(term.cell(20, 0).text, "|");
  EXPECT_EQ(term.cell(21, 0).text, "a");
  // The ninth wide character starts at 21 + 1 + 8 * 2 = 38.
  EXPECT_EQ(term.cell(38, 0).text, "\uc5b4");
  EXPECT_EQ(term.cell(40, 0).text, " ") << "half a character's room stays blank";
  EXPECT_EQ(term.cell(41, 0).text, "|");
  EXPECT_EQ(term.cell(42, 0).text, "T");
  EXPECT_EQ(term.cell(62, 0).text, "|");
  for (int x = 0; x < 21; ++x) EXPECT_EQ(term.cell(x, 0).reverse, x < 20) << x;
}

TEST_F(UiTest, WideCharactersInTheURLAndTheStatusLine) {
  screen.setCell(79, 1, U'Z', {});
  tabState(1, true, "Page", "https://\u4f8b\u3048.jp/\ud55c", "\u8aad\u307f\u8fbc\u307f");
  page(1, 22, "", {0, 0, 0}, {1, 1, 1}, {2, 2, 2});
  const std::string uri = "https://\u4f8b\u3048.jp/\ud55c";
  // 8 + 2 + 2 + 4 + 2 = 18 columns, then blanks up to the last column.
  EXPECT_EQ(term.rowText(1, false), uri + std::string(79 - 18, ' ') + "Z") << term.dump();
  // The last wide character comes after 8 + 4 + 4 = 16 columns.
  EXPECT_EQ(term.cell(16, 1).text, "\ud55c");
  EXPECT_EQ(term.cell(16, 1).width, 2);
  // size() and substr() count bytes, not columns: the four characters are 12 bytes of UTF-8 but 8
  // columns, which is why the page resumes at column 8 below.
  EXPECT_EQ(term.rowText(23).substr(0, std::string("\u8aad\u307f\u8fbc\u307f").size()),
            "\u8aad\u307f\u8fbc\u307f");
  EXPECT_EQ(term.cell(6, 23).text, "\u307f");
  EXPECT_EQ(term.cell(8, 23).text, "\u2584") << "the page goes on after the message";
}

TEST_F(UiTest, TitleLineBreaksStayOnTheTabBar) {
  tabState(1, true, "a\nb");
  screen.show();
  // The line break turns into one blank. Written as it is, it would carry the `b` down to the URL
  // bar, which is empty here.
  EXPECT_EQ(term.rowText(0).substr(0, 3), "a b");
  EXPECT_EQ(term.rowText(1), "");
}

TEST_F(UiTest, URLBarWithoutFocus) {
  screen.setCell(79, 1, U'Z', {});
  tabState(1, true, "Page", "https://example.org/a");
  screen.show();
  // The address has 21 characters, and blanks fill columns 21 to 78, so that no rest of a longer
  // address can stay behind.
  EXPECT_EQ(term.rowText(1, false).substr(0, 79), "https://example.org/a" + std::string(79 - 21, ' '));
  EXPECT_EQ(term.cell(79, 1).text, "Z");
  EXPECT_EQ(term.cell(0, 1).fg, TermColour::defaultColour());
}

TEST_F(UiTest, URLBarWithFocusShowsTheSelectedAddress) {
  tabState(1, true, "Page", "http://a.b/");
  page(1, 22);
  urlBarFocus(true);
  renderUI();
  EXPECT_EQ(term.rowText(1), "http://a.b/");
  // The address is 11 characters long, so the selection covers columns 0 to 10 and stops there.
  for (int x = 0; x < 11; ++x) EXPECT_TRUE(term.cell(x, 1).reverse) << x;
  EXPECT_FALSE(term.cell(11, 1).reverse);
}

TEST_F(UiTest, StatusLineOverTheLastRow) {
  tabState(1, true, "Page", "", "Loading http://x/");
  page(1, 22, "", {0, 0, 0}, {1, 1, 1}, {2, 2, 2});
  // The message is 17 characters long; only those columns are taken from the page.
  EXPECT_EQ(term.rowText(23, false).substr(0, 17), "Loading http://x/");
  EXPECT_EQ(term.cell(0, 23).fg, TermColour::defaultColour());
  EXPECT_EQ(term.cell(0, 23).bg, TermColour::defaultColour());
  // The rest of the row is page.
  EXPECT_EQ(term.cell(17, 23).text, "▄");
  EXPECT_EQ(term.cell(17, 23).bg, TermColour::rgb(1, 1, 1));
}

TEST_F(UiTest, ProgramNoticeOnTheStatusLineUntilTheTabSaysSomethingNew) {
  tabState(1, true, "Page", "", "");
  page(1, 22);
  showStatusNotice("Screenshot saved to /tmp/vantle-screenshot1.jpg");
  EXPECT_EQ(term.rowText(23).substr(0, 47), "Screenshot saved to /tmp/vantle-screenshot1.jpg");
  // The tab's unchanged (empty) message does not hide it...
  tabState(1, true, "Page", "", "");
  page(1, 22);
  EXPECT_EQ(term.rowText(23).substr(0, 10), "Screenshot");
  // ...a new one does.
  tabState(1, true, "Page", "", "Loading...");
  renderCurrentTabWindow();
  EXPECT_EQ(term.rowText(23).substr(0, 10), "Loading...");
  // The notice is really cleared, not just covered by the tab's message.
  EXPECT_EQ(statusNotice(), "");
}

TEST_F(UiTest, HeldNoticeOutlastsTheFirstPagesLoadingUntilTheUserActs) {
  showHeldNotice("Opened \"a.example\" as http://a.example");
  EXPECT_EQ(term.rowText(23), "Opened \"a.example\" as http://a.example");
  // The empty message in the middle matters: a change to or from it must not count as a reason to
  // drop a held notice.
  for (const char* message : {"Loading http://a.example", "", "Loading..."}) {
    SCOPED_TRACE(message);
    tabState(1, true, "Page", "", message);
    page(1, 22);
    EXPECT_EQ(term.rowText(23).substr(0, 6), "Opened");
  }
  // Ending the hold redraws at once and brings up the tab's latest message, which arrived while
  // the notice covered it.
  endHeldNotice();
  EXPECT_EQ(term.rowText(23).substr(0, 10), "Loading...");
  EXPECT_EQ(statusNotice(), "");
  // A later ordinary notice is not held.
  showHeldNotice("held");
  // An ordinary notice replaces the held one and ends the hold with it, so the next new tab
  // message wins.
  showStatusNotice("Screenshot saved");
  tabState(1, true, "Page", "", "Done");
  renderCurrentTabWindow();
  EXPECT_EQ(term.rowText(23).substr(0, 4), "Done");
}

TEST_F(UiTest, NoticeBeforeAnyTab) {
  // There is neither a tab nor a show() call here, so the notice has to reach the terminal by its
  // own drawing.
  showStatusNotice("Vantle will close in 10 seconds...");
  EXPECT_EQ(term.rowText(23), "Vantle will close in 10 seconds...");
}

TEST_F(UiTest, ScrolledWindowAndPageNarrowerThanTheTerminal) {
  tabState(1, true, "Page");
  const Meta m{.id = 1, .sub_width = 40, .sub_height = 60, .total_width = 40, .total_height = 60};
  std::vector<std::string> text;
  // One letter per page row, so the letter on the screen tells which row was drawn: A for row 0, D
  // for row 3.
  for (int r = 0; r < 30; ++r)
    for (int c = 0; c < 40; ++c) text.push_back(std::string(1, static_cast<char>('A' + r % 26)));
  // Set before the frame arrives, because frameText() draws straight away. The scroll counts cell
  // rows: 3 brings up D, where 3 pixel rows could not.
  tab::registry().CurrentTab->frame.yScroll = 3;
  frameText(testing::textFrameJSON(m, text, std::vector<std::array<int, 3>>(text.size(), {9, 9, 9})));
  EXPECT_EQ(term.cell(0, 2).text, "D");
  EXPECT_EQ(term.cell(39, 2).text, "D");
  // Past the page's right edge: hatching, not the next page row.
  EXPECT_EQ(term.cell(40, 2).text, "▄");
  // Column 40 is even, hence the dark foreground. If rows were laid out by the terminal's width,
  // page text would appear here instead.
  EXPECT_EQ(term.cell(40, 2).fg, kDark);
}

TEST_F(UiTest, WriteStringLineFeedGoesBackToItsColumn) {
  // Starts at column 1, not 0, so that going back to the starting column differs from going back
  // to the left edge.
  writeString(1, 0, "ab\ncd");
  screen.show();
  EXPECT_EQ(term.rowText(0), " ab");
  EXPECT_EQ(term.rowText(1), " cd");
}

TEST_F(UiTest, MonochromeMode) {
  tabState(1, true, "Page", "", "status");
  const Meta m{.id = 1, .sub_width = 80, .sub_height = 44, .total_width = 80, .total_height = 44};
  std::vector<std::string> text(80 * 22, "");
  text[0] = "T";
  frameText(testing::textFrameJSON(m, text, std::vector<std::array<int, 3>>(text.size(), {255, 0, 0})));
  framePixels(testing::twoTonePixelFrameJSON(m, {10, 20, 30}, {40, 50, 60}));
  // Toggled after both frames were drawn, and with no render call, so the switch itself must
  // redraw the page.
  toggleMonochromeMode();
  EXPECT_TRUE(monochromeMode());
  const TermColour white = TermColour::indexed(15), black = TermColour::indexed(0);
  struct Case {
    int x, y;
    const char* text;
  };
  // One cell with text and two without. In monochrome the half blocks give way to spaces, since
  // two pixel colours can no longer be shown.
  for (const Case& c : {Case{0, 2, "T"}, Case{1, 2, " "}, Case{5, 10, " "}}) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(term.cell(c.x, c.y).text, c.text);
    EXPECT_EQ(term.cell(c.x, c.y).fg, white) << term.cell(c.x, c.y).fg.str();
    EXPECT_EQ(term.cell(c.x, c.y).bg, black) << term.cell(c.x, c.y).bg.str();
  }
  // The tab bar and the status line keep their own styles.
  EXPECT_TRUE(term.cell(0, 0).reverse);
  EXPECT_EQ(term.cell(0, 23).bg, TermColour::defaultColour());
  toggleMonochromeMode();
  // Switching back restores the half block and its colours from the frames already received;
  // nothing is sent again.
  EXPECT_EQ(term.cell(1, 2).text, "▄");
  EXPECT_EQ(term.cell(1, 2).bg, TermColour::rgb(10, 20, 30));
}

TEST_F(UiTest, NothingDrawnWithoutCurrentTabOrCells) {
  // A marker in the middle of the page area. The three renders below run with no tab at all, with
  // a tab that is not current, and with a current tab that has no cells; hatching drawn in any of
  // these cases would wipe it out.
  writeString(0, 5, "logo");
  screen.show();
  renderCurrentTabWindow();
  tabState(1, false, "Not current");
  renderCurrentTabWindow();
  tabState(1, true, "Current, no frame");
  renderCurrentTabWindow();
  EXPECT_EQ(term.rowText(5), "logo");
}

TEST_F(UiTest, TerminalSizeReported) {
  sendTtySize();
  // Comparing the whole list also proves that exactly one message was sent.
  EXPECT_EQ(takeSent(), (std::vector<std::string>{"/tty_size,80,24"}));
  // The same call fits the URL bar's input box to the terminal's width.
  EXPECT_EQ(input_box::urlBarBox()->Width, 80);
}

// Words on a plain background: the blanks between them are real spaces in
// the page's colour, so a copy reads as the text; where the two pixels of a
// blank differ, the half block stays.
TEST_F(UiTest, RealSpacesBetweenWordsOnAPlainBackground) {
  tabState(1, true, "Page");
  const Meta m{.id = 1, .sub_width = 80, .sub_height = 44, .total_width = 80, .total_height = 44};
  const std::string line = "The northern beacon";
  std::vector<std::string> text(80 * 22, "");
  for (std::size_t i = 0; i < line.size(); ++i) text[i] = line[i] == ' ' ? " " : std::string(1, line[i]);
  frameText(testing::textFrameJSON(m, text, std::vector<std::array<int, 3>>(80 * 22, {0, 0, 0})));
  // White everywhere but cell row 1, whose lower pixels are grey.
  std::vector<std::array<int, 3>> px(80 * 44, {255, 255, 255});
  // Cell row 1 is made of pixel rows 2 and 3, so its lower pixels start at 3 * 80.
  for (int x = 0; x < 80; ++x) px[static_cast<std::size_t>(3 * 80 + x)] = {128, 128, 128};
  framePixels(testing::pixelFrameJSON(m, px));

  EXPECT_EQ(term.rowText(2), "The northern beacon") << term.dump();
  // Columns 3 and 12 are the blanks between the words; 40 and 79 are empty cells past the text,
  // which become real spaces in the same way.
  for (int x : {3, 12, 40, 79}) {
    SCOPED_TRACE(x);
    EXPECT_EQ(term.cell(x, 2).text, " ");
    EXPECT_EQ(term.cell(x, 2).bg, TermColour::rgb(255, 255, 255));
  }
  // Page row 1 is screen row 3, where white over grey still needs the half block.
  EXPECT_EQ(term.cell(5, 3).text, "▄");
  EXPECT_EQ(term.cell(5, 3).fg, TermColour::rgb(128, 128, 128));
  EXPECT_EQ(term.cell(5, 3).bg, TermColour::rgb(255, 255, 255));
}

TEST_F(UiTest, WindowTitleFollowsTheCurrentTab) {
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* title;
  };
  // The steps share one screen and build on each other, so their order matters. In the last one
  // the literal is split after \x07 because a hex escape would otherwise take in the `b` that
  // follows.
  const Step steps[] = {
      {"first tab", [&] { tabState(1, true, "The northern beacon", "http://a/"); }, "The northern beacon"},
      {"its title changes", [&] { tabState(1, true, "Beacon lit", "http://a/"); }, "Beacon lit"},
      {"another tab becomes current", [&] { tabState(2, true, "Second", "http://b/"); }, "Second"},
      {"a page without a title: its address", [&] { tabState(2, true, "", "http://b/c"); }, "http://b/c"},
      // The escape and the bell would end the sequence and start another.
      {"control characters dropped", [&] { tabState(2, true, "a\x1b]0;x\x07" "b\tc", "http://b/"); }, "a]0;xbc"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    screen.show();
    EXPECT_EQ(term.title(), step.title);
  }
}

TEST_F(UiTest, NoTitleWhereTheTerminalTakesNone) {
  // Overrides the traits that SetUp() applied, and has to come before the tab state so that no
  // title has been set yet.
  applyTerminalTraits(screen, screen::TerminalEnv{.term = "linux", .colorterm = ""});
  tabState(1, true, "Page");
  screen.show();
  EXPECT_EQ(term.title(), "");
  EXPECT_EQ(screen.colourDepth(), screen::ColourDepth::k16);
}

// tty.colours wins over the environment; a red heading stays red.
class ColoursSettingTest : public testing::UiFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  // GetParam() may be used here because it is static and googletest sets the parameter before it
  // constructs the fixture.
  ColoursSettingTest() : UiFixture(80, 24, std::string("[tty]\ncolours = \"") + GetParam() + "\"\n") {}
};

TEST_P(ColoursSettingTest, RedHeadingIsARedPaletteEntry) {
  tabState(1, true, "Page");
  page(1, 22, "H", {255, 0, 0}, {255, 255, 255}, {255, 255, 255});
  const std::string setting = GetParam();
  // 196 is pure red in the xterm colour cube, 16 + 36 * 5, and 9 is the bright red of the 16
  // colours. The other two settings keep the exact RGB value.
  const TermColour want = setting == "256"         ? TermColour::indexed(196)
                          : setting == "16"        ? TermColour::indexed(9)
                                                   : TermColour::rgb(255, 0, 0);
  EXPECT_EQ(term.cell(0, 2).fg, want) << term.cell(0, 2).fg.str();
}

// "truecolor", and a value that is none of them: detected from the
// fixture's environment, which says 24-bit.
INSTANTIATE_TEST_SUITE_P(Values, ColoursSettingTest, ::testing::Values("truecolor", "256", "16", "purple"));

class MonochromeFlagTest : public testing::UiFixture {
 protected:
  // The argument goes through the config loader in SetUp(), before the screen is set up.
  MonochromeFlagTest() : UiFixture(80, 24, "", {"--monochrome"}) {}
};

TEST_F(MonochromeFlagTest, StartsMonochrome) {
  // Nothing has toggled the mode here, so it can only come from the flag.
  EXPECT_TRUE(monochromeMode());
  EXPECT_TRUE(term.mouseMode() > 0);
}

class HttpModeTest : public testing::UiFixture {
 protected:
  HttpModeTest() : UiFixture(80, 24, "", {"--http-server-mode"}) {}
};

TEST_F(HttpModeTest, WriteStringDrawsNothing) {
  writeString(0, 0, "Starting Firefox");
  // Flushes the screen, so that an empty row means nothing was written, not that it was still
  // waiting to be shown.
  screen.show();
  EXPECT_EQ(term.rowText(0), "");
}

}  // namespace
}  // namespace vantle::ui
