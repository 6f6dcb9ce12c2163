// Browsing in a real terminal: build/vantle in a pseudo-terminal with the
// real headless Firefox on the fixture site, checked by what a user sees.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <thread>

#include "e2e/support/vantle_session.h"

namespace vantle::e2e {
namespace {

using testing::TermColour;

constexpr auto kPageTimeout = std::chrono::seconds(60);
const std::string kCtrlL = "\x0c";
const std::string kCtrlT = "\x14";
const std::string kCtrlW = "\x17";
const std::string kCtrlQ = "\x11";
const std::string kCtrlBackslash = "\x1c";
const std::string kPageDown = "\x1b[6~";
const std::string kEnter = "\r";

// One Vantle for the whole suite: starting Firefox takes seconds. Each test
// opens the page it needs through the URL bar, as a user would.
class TerminalBrowsingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new FixtureSite();
    vantle_ = new VantleSession({site_->url("index.html")});
  }
  static void TearDownTestSuite() {
    delete vantle_;
    delete site_;
  }

  static void open(const std::string& page, const std::string& expect) {
    vantle_->send(kCtrlL);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    vantle_->send(site_->url(page));
    vantle_->send(kEnter);
    ASSERT_TRUE(vantle_->waitForText(expect, kPageTimeout)) << vantle_->dump();
  }

  static FixtureSite* site_;
  static VantleSession* vantle_;
};

FixtureSite* TerminalBrowsingTest::site_ = nullptr;
VantleSession* TerminalBrowsingTest::vantle_ = nullptr;

// Waits until the first cell of `text` has these colours: pixel frames may
// arrive after the text.
::testing::AssertionResult showsInColours(VantleSession& vantle, const std::string& text,
                                          std::optional<TermColour> fg, TermColour bg) {
  auto deadline = std::chrono::steady_clock::now() + kPageTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto at = vantle.find(text)) {
      auto cell = vantle.cell(at->first, at->second);
      if ((!fg || cell.fg == *fg) && cell.bg == bg) return ::testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto at = vantle.find(text);
  if (!at) return ::testing::AssertionFailure() << "\"" << text << "\" not on screen\n" << vantle.dump();
  auto cell = vantle.cell(at->first, at->second);
  return ::testing::AssertionFailure() << "\"" << text << "\" shows in " << cell.fg.str() << " on "
                                       << cell.bg.str() << "\n" << vantle.dump();
}

TEST_F(TerminalBrowsingTest, ShowsThePageTextInItsColoursWithTitleAndAddress) {
  ASSERT_TRUE(vantle_->waitForText("Welcome to the fixture site", kPageTimeout)) << vantle_->dump();
  auto heading = vantle_->find("Welcome to the fixture site");
  ASSERT_TRUE(heading);
  EXPECT_GE(heading->second, 2) << "the page starts below the tab bar and the URL bar";
  EXPECT_EQ(vantle_->cell(heading->first, heading->second).text, "W");
  EXPECT_TRUE(showsInColours(*vantle_, "Welcome to the fixture site", TermColour::rgb(255, 0, 0),
                             TermColour::rgb(255, 255, 255)));

  ASSERT_TRUE(vantle_->waitForText("Vantle Fixture Home", kPageTimeout)) << vantle_->dump();
  EXPECT_NE(vantle_->row(0).find("Vantle Fixture Home"), std::string::npos) << vantle_->dump();
  EXPECT_NE(vantle_->row(1).find(site_->url("index.html")), std::string::npos) << vantle_->dump();

  // The fixed header: white text over its dark blue; grid cards keep their own backgrounds.
  EXPECT_TRUE(showsInColours(*vantle_, "Vantle Fixture Site", TermColour::rgb(255, 255, 255),
                             TermColour::rgb(0, 0x33, 0x66)));
  EXPECT_TRUE(showsInColours(*vantle_, "Grid card one", TermColour::rgb(0, 0, 0), TermColour::rgb(255, 255, 0)));
  EXPECT_TRUE(showsInColours(*vantle_, "Grid card three", TermColour::rgb(255, 255, 255),
                             TermColour::rgb(0, 0, 255)));
}

TEST_F(TerminalBrowsingTest, WindowTitleAndRealSpaces) {
  open("index.html", "Welcome to the fixture site");
  // What a copy from the terminal gives: the heading's blanks are spaces.
  EXPECT_TRUE(vantle_->waitFor(
      [](const testing::VtermTerminal& t) {
        for (int y = 2; y < t.height(); ++y)
          if (t.rowText(y).find("Welcome to the fixture site") != std::string::npos) return true;
        return false;
      },
      kPageTimeout))
      << vantle_->dump();
  EXPECT_TRUE(vantle_->waitFor([](const testing::VtermTerminal& t) { return t.title() == "Vantle Fixture Home"; },
                               kPageTimeout));
}

TEST_F(TerminalBrowsingTest, PageDownShowsTextFurtherDown) {
  open("long.html", "Line 001");
  // A page down moves by the page window's height (27 rows here).
  for (int i = 0; i < 3; ++i) vantle_->send(kPageDown);
  ASSERT_TRUE(vantle_->waitForText("Line 090", kPageTimeout)) << vantle_->dump();
  EXPECT_FALSE(vantle_->find("Top of the long page")) << vantle_->dump();
  EXPECT_FALSE(vantle_->find("Line 030")) << vantle_->dump();
  // Far beyond the first big frame: the page sends new ones after a long scroll.
  for (int i = 0; i < 6; ++i) vantle_->send(kPageDown);
  ASSERT_TRUE(vantle_->waitForText("Line 250", kPageTimeout)) << vantle_->dump();
  ASSERT_TRUE(vantle_->waitForText("Bottom of the long page", kPageTimeout)) << vantle_->dump();
}

// The program scrolls the text it holds; the page then sends the view's
// text again, with the fixed box and the header that now sticks at their
// place in the view and nothing of what lies under them.
TEST_F(TerminalBrowsingTest, FixedAndStickyBoxesStayInPlaceAfterAScroll) {
  open("boxes.html", "Fixed side text");
  ASSERT_TRUE(vantle_->waitForText("First heading of the page", kPageTimeout)) << vantle_->dump();
  const auto fixedBox = vantle_->find("Fixed side text");
  const auto header = vantle_->find("Sticky page header");
  ASSERT_TRUE(fixedBox && header) << vantle_->dump();
  EXPECT_FALSE(vantle_->find("Side entry 06")) << "clipped by the sidebar's own scrolling\n" << vantle_->dump();
  EXPECT_TRUE(vantle_->find("Main column words after the sidebar read on intact.")) << vantle_->dump();

  vantle_->send(kPageDown);
  // First the program's own scroll, which takes both boxes along; then the
  // page's text of the view puts them back.
  auto deadline = std::chrono::steady_clock::now() + kPageTimeout;
  while (std::chrono::steady_clock::now() < deadline && vantle_->find("First heading of the page")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  while (std::chrono::steady_clock::now() < deadline && vantle_->find("Fixed side text") != fixedBox) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(vantle_->find("Fixed side text"), fixedBox) << vantle_->dump();
  EXPECT_EQ(vantle_->find("Sticky page header"), header) << vantle_->dump();
  EXPECT_FALSE(vantle_->find("First heading of the page")) << vantle_->dump();
  EXPECT_TRUE(vantle_->find("Body line 030")) << vantle_->dump();
}

TEST_F(TerminalBrowsingTest, ClickingALinkOpensTheLinkedPage) {
  open("index.html", "Go to page two");
  auto link = vantle_->find("Go to page two");
  ASSERT_TRUE(link);
  vantle_->click(link->first + 2, link->second);
  ASSERT_TRUE(vantle_->waitForText("This is page two", kPageTimeout)) << vantle_->dump();
  auto heading = vantle_->find("This is page two");
  EXPECT_EQ(vantle_->cell(heading->first, heading->second).fg, TermColour::rgb(0, 0x80, 0));
}

TEST_F(TerminalBrowsingTest, TypingIntoAFieldAndEnterSubmitsTheForm) {
  open("index.html", "Search the fixture");
  auto label = vantle_->find("Search the fixture");
  ASSERT_TRUE(label);
  // The field follows its label on the same row.
  int fieldX = label->first + static_cast<int>(std::string("Search the fixture").size()) + 2;
  vantle_->click(fieldX, label->second);
  vantle_->send("kittens");
  ASSERT_TRUE(vantle_->waitForText("kittens", std::chrono::seconds(10))) << vantle_->dump();
  vantle_->send(kEnter);
  ASSERT_TRUE(vantle_->waitForText("You searched for: kittens", kPageTimeout)) << vantle_->dump();
}

TEST_F(TerminalBrowsingTest, TabsOpenSwitchAndClose) {
  open("index.html", "Welcome to the fixture site");
  vantle_->send(kCtrlT);
  vantle_->send(site_->url("page2.html"));
  vantle_->send(kEnter);
  ASSERT_TRUE(vantle_->waitForText("This is page two", kPageTimeout)) << vantle_->dump();
  ASSERT_TRUE(vantle_->waitFor(
      [](const testing::VtermTerminal& t) {
        auto bar = t.rowText(0);
        return bar.find("Vantle Fixture Home") != std::string::npos &&
               bar.find("Vantle Fixture Page") != std::string::npos;
      },
      kPageTimeout))
      << vantle_->dump();

  vantle_->send(kCtrlBackslash);
  ASSERT_TRUE(vantle_->waitForText("Welcome to the fixture site", kPageTimeout)) << vantle_->dump();

  vantle_->send(kCtrlW);
  ASSERT_TRUE(vantle_->waitFor(
      [](const testing::VtermTerminal& t) {
        auto bar = t.rowText(0);
        return bar.find("Vantle Fixture Home") == std::string::npos &&
               bar.find("Vantle Fixture Page") != std::string::npos;
      },
      kPageTimeout))
      << vantle_->dump();
  ASSERT_TRUE(vantle_->waitForText("This is page two", kPageTimeout)) << vantle_->dump();
}

// Last: it ends the suite's Vantle.
// The small frames go out only when the page changed: a page that changes
// must still show each change, text (a script) and pixels (a CSS animation).
TEST_F(TerminalBrowsingTest, APageThatChangesKeepsShowingItsChanges) {
  // Keys typed before the first page is there would be lost.
  ASSERT_TRUE(vantle_->waitForText("Vantle", kPageTimeout)) << vantle_->dump();
  open("ticker.html", "Tick at");
  if (HasFatalFailure()) return;
  // Polled outside waitFor, whose condition must not read the screen again.
  auto within = [&](auto&& ready, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  auto tickText = [&] {
    auto at = vantle_->find("Tick at ");
    return at ? vantle_->row(at->second) : std::string();
  };
  // Two new ticks, a second apart.
  for (int i = 0; i < 2; ++i) {
    const std::string before = tickText();
    ASSERT_TRUE(within([&] { return !tickText().empty() && tickText() != before; }, std::chrono::seconds(5)))
        << vantle_->dump();
  }
  // The animated box, in the rows under the tick, turns from red to blue
  // and back.
  const TermColour red = TermColour::rgb(255, 0, 0), blue = TermColour::rgb(0, 0, 255);
  auto boxColour = [&]() -> std::optional<TermColour> {
    auto at = vantle_->find("Tick at ");
    if (!at) return std::nullopt;
    for (int y = at->second + 1; y < at->second + 6; ++y) {
      auto cell = vantle_->cell(2, y);
      for (const TermColour& c : {cell.bg, cell.fg}) {
        if (c == red || c == blue) return c;
      }
    }
    return std::nullopt;
  };
  for (const TermColour& want : {red, blue, red}) {
    EXPECT_TRUE(within([&] { return boxColour() == want; }, std::chrono::seconds(5))) << want.str() << "\n"
                                                                                       << vantle_->dump();
  }
}

TEST_F(TerminalBrowsingTest, CtrlQExitsCleanlyAndLeavesNoFirefox) {
  vantle_->send(kCtrlQ);
  EXPECT_EQ(vantle_->waitExit(std::chrono::seconds(30)), 0);
  bool gone = vantle_->waitFor(
      [&](const auto&) { return firefoxProcessesMentioning(vantle_->home().string()).empty(); },
      std::chrono::seconds(20));
  EXPECT_TRUE(gone) << "Firefox outlived Vantle";
}

TEST(TerminalLifecycleTest, SigtermEndsWithStatusZeroAndFirefoxExits) {
  FixtureSite site;
  VantleSession vantle({site.url("page2.html")});
  ASSERT_TRUE(vantle.waitForText("This is page two", kPageTimeout)) << vantle.dump();
  vantle.signal(SIGTERM);
  EXPECT_EQ(vantle.waitExit(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(vantle.waitFor(
      [&](const auto&) { return firefoxProcessesMentioning(vantle.home().string()).empty(); },
      std::chrono::seconds(20)));
  // The terminal is given back: the alternate screen is left.
  EXPECT_TRUE(vantle.waitFor([](const testing::VtermTerminal& t) { return !t.altScreen(); },
                             std::chrono::seconds(5)));
}

// A terminal that names 256 colours and does not claim 24-bit: the page's
// colours arrive as palette entries, and no 24-bit sequence at all.
TEST(TerminalColoursTest, A256ColourTerminalGetsPaletteColours) {
  FixtureSite site;
  VantleSession vantle({site.url("index.html")}, SessionOptions{.extraEnv = {"COLORTERM="}});
  ASSERT_TRUE(vantle.waitForText("Welcome to the fixture site", kPageTimeout)) << vantle.dump();
  // The red heading on white: the cube's red and white.
  EXPECT_TRUE(showsInColours(vantle, "Welcome to the fixture site", TermColour::indexed(196), TermColour::indexed(231)));
  EXPECT_TRUE(vantle.waitFor(
      [](const testing::VtermTerminal& t) {
        for (int y = 0; y < t.height(); ++y)
          for (int x = 0; x < t.width(); ++x) {
            const auto c = t.cell(x, y);
            if (c.fg.kind == TermColour::Kind::kRgb || c.bg.kind == TermColour::Kind::kRgb) return false;
          }
        return true;
      },
      kPageTimeout))
      << vantle.dump();
  vantle.signal(SIGTERM);
  EXPECT_EQ(vantle.waitExit(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace vantle::e2e
