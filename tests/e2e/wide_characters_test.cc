// Wide characters as a user sees them: build/vantle in a pseudo-terminal read
// by libvterm, with the real headless Firefox, on the fixture site's wide
// page. Chinese, Korean and Latin share one line; each wide character takes
// two columns, nothing overlaps, and a click on the link after them lands on
// the link.
#include <gtest/gtest.h>

#include <string>

#include "e2e/support/vantle_session.h"

namespace vantle::e2e {
namespace {

using testing::TermColour;

constexpr auto kPageTimeout = std::chrono::seconds(60);

TEST(WideCharactersTest, MixedLineKeepsItsColumnsAndTheLinkAfterItIsClicked) {
  FixtureSite site;
  VantleSession vantle({site.url("wide.html")});
  const std::string line = "中文测试 编辑器 한국어 텍스트 Latin next page end";
  ASSERT_TRUE(vantle.waitForText(line, kPageTimeout)) << vantle.dump();
  const auto [x, y] = *vantle.find(line);

  // Each character in its own columns: a wide one in two, the text after
  // it where its columns end.
  struct Case {
    int column;
    const char* text;
    int width;
  };
  const Case cases[] = {
      {0, "中", 2},  {2, "文", 2},  {6, "试", 2},  {9, "编", 2},  {11, "辑", 2}, {13, "器", 2},
      {16, "한", 2}, {20, "어", 2}, {23, "텍", 2}, {27, "트", 2}, {30, "L", 1},  {36, "n", 1},
      {46, "e", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto cell = vantle.cell(x + c.column, y);
    EXPECT_EQ(cell.text, c.text) << vantle.dump();
    EXPECT_EQ(cell.width, c.width);
  }
  EXPECT_EQ(vantle.cell(x + 36, y).fg, TermColour::rgb(0, 0, 255)) << "the link in its colour";
  EXPECT_EQ(vantle.cell(x + 46, y).fg, TermColour::rgb(0xaa, 0, 0));
  EXPECT_NE(vantle.row(0).find("宽字符 페이지"), std::string::npos) << "the title on the tab bar\n" << vantle.dump();

  // Combining marks share their letter's cell; the zero-width space takes none.
  const std::string marks = "Cafe\u0301 re\u0301sume\u0301 and xy stay in line.";
  ASSERT_TRUE(vantle.waitForText(marks, std::chrono::seconds(10))) << vantle.dump();
  const auto [mx, my] = *vantle.find(marks);
  EXPECT_EQ(vantle.cell(mx + 3, my).text, "e\u0301") << vantle.dump();
  // The first big frames go out as soon as the fonts are in, and a blank's
  // pixels may still be settling then: the frames after them have it plain.
  EXPECT_TRUE(vantle.waitFor([&](const testing::VtermTerminal& t) { return t.cell(mx + 4, my).text == " "; },
                             std::chrono::seconds(5)))
      << vantle.dump();

  // The link's screen columns map onto the link's own cells in the page.
  vantle.click(x + 38, y);
  ASSERT_TRUE(vantle.waitForText("This is page two", kPageTimeout)) << vantle.dump();
}

}  // namespace
}  // namespace vantle::e2e
