// Text placement as a user sees it: build/vantle in a pseudo-terminal read by
// libvterm, with the real headless Firefox, on the fixture site's code page.
// A code block must keep its lines whole and one under the other, and a
// highlighted line the spaces between its coloured words.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "e2e/support/vantle_session.h"

namespace vantle::e2e {
namespace {

using testing::TermColour;

constexpr auto kPageTimeout = std::chrono::seconds(60);

TEST(TextPlacementTest, CodeBlockLinesStayWholeAndHighlightedSpacesStay) {
  FixtureSite site;
  VantleSession vantle({site.url("code.html")});
  ASSERT_TRUE(vantle.waitForText("let guess = 5;", kPageTimeout)) << vantle.dump();
  // The first text can come before the page's last frame is drawn: wait for
  // the page's last lines too before reading places.
  ASSERT_TRUE(vantle.waitForText("a       b       end", kPageTimeout)) << vantle.dump();
  ASSERT_TRUE(vantle.waitForText("1. Introduction", kPageTimeout)) << vantle.dump();
  auto first = vantle.find("let guess = 5;");
  ASSERT_TRUE(first);
  const auto [x, y] = *first;

  // Each line of the block: its text and how far it is indented.
  const std::vector<std::pair<std::string, int>> lines = {
      {"if guess > 3 {", 0},
      {"println!(\"big\");", 4},
      {"}", 0},
      {"|     ^^^ expected", 2},
  };
  for (size_t n = 0; n < lines.size(); ++n) {
    SCOPED_TRACE("line " + std::to_string(n + 1) + ": " + lines[n].first);
    const int row = y + 1 + static_cast<int>(n);
    auto at = vantle.find(lines[n].first);
    ASSERT_TRUE(at) << vantle.dump();
    EXPECT_EQ(at->first, x + lines[n].second) << vantle.dump();
    EXPECT_EQ(at->second, row) << vantle.dump();
  }
  EXPECT_TRUE(vantle.find("a       b       end")) << vantle.dump();
  EXPECT_TRUE(vantle.find("1. Introduction")) << vantle.dump();

  // The words keep their own colours; the spaces between them are there.
  EXPECT_EQ(vantle.cell(x, y).text, "l");
  EXPECT_EQ(vantle.cell(x, y).fg, TermColour::rgb(0, 0, 255)) << vantle.dump();
  EXPECT_EQ(vantle.cell(x + 4, y).text, "g");
  EXPECT_EQ(vantle.cell(x + 4, y).fg, TermColour::rgb(0, 0, 0));
  EXPECT_EQ(vantle.cell(x + 12, y).text, "5");
  EXPECT_EQ(vantle.cell(x + 12, y).fg, TermColour::rgb(170, 0, 0));
}

}  // namespace
}  // namespace vantle::e2e
