// A whole screen drawn the way the browser draws it, compared with the
// committed dump of what a user sees (testdata/*.result). To accept a new
// result after an intended change, run with VANTLE_UPDATE_RESULTS=1.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "screen/screen.h"
#include "support/vterm_terminal.h"
#include "support/files.h"

namespace vantle::screen {
namespace {

void write(Screen& s, int x, int y, std::u32string_view text, Style style) {
  for (char32_t c : text) s.setCell(x++, y, c, style);
}

std::string drawScene(Screen& s, testing::VtermTerminal& term) {
  const Style reverse{kDefault, kDefault, true};
  write(s, 0, 0, U"Tab one   ", reverse);
  write(s, 10, 0, U"|Tab two", {});
  write(s, 0, 1, U"https://example.com/", {});
  // Cells the page has not sent yet: grey hatching.
  for (int x = 0; x < 24; ++x) {
    Colour a = rgb(121, 121, 121), b = rgb(169, 169, 169);
    s.setCell(x, 2, U'\u2584', x % 2 == 0 ? Style{a, b, false} : Style{b, a, false});
  }
  // Page pixels and text; the right half of a wide character is a blank cell.
  const Style page{rgb(30, 60, 90), rgb(200, 100, 0), false};
  for (int x = 0; x < 24; ++x) s.setCell(x, 3, U'\u2584', page);
  write(s, 4, 3, U"Hello \u4e16 \u754c ", {rgb(255, 255, 255), rgb(200, 100, 0), false});
  write(s, 0, 4, U"Loading page", {kWhite, kBlack, false});
  s.show();
  return term.dump() + "\n" + term.styleDump();
}

using ::vantle::testsupport::readFile;

TEST(ScreenScene, BrowserScreenAsTheUserSeesIt) {
  testing::VtermTerminal term(24, 5);
  Screen s(24, 5, [&](std::string_view b) { term.feed(b); });
  ASSERT_EQ(s.init(), "");
  std::string got = drawScene(s, term);
  const std::string path = std::string(SCREEN_TESTDATA_DIR) + "/browser_scene.result";
  if (std::getenv("VANTLE_UPDATE_RESULTS") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
  }
  EXPECT_EQ(got, readFile(path)) << "got:\n" << got;

  // Drawing the same scene again sends nothing.
  std::size_t before = term.bytesFed();
  EXPECT_EQ(drawScene(s, term), got);
  EXPECT_EQ(term.bytesFed(), before);
}

}  // namespace
}  // namespace vantle::screen
