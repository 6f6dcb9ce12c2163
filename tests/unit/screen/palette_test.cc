// Palette mapping, terminfo reading and the detection of what the terminal
// can do.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "screen/palette.h"
#include "screen/terminfo.h"

namespace vantle::screen {
namespace {

// Each case is asked three times: of nearestPaletteColour() directly, then twice of one
// PaletteCache set to the case's depth, so a wrong match and a wrong cache entry fail on different
// lines.
TEST(Palette, NearestEntryLooksNearest) {
  struct Case {
    const char* name;
    Colour in;
    ColourDepth depth;
    Colour want;
  };
  // In the 256-colour palette a cube entry is 16 + 36r + 6g + b with levels 0 to 5. The 204 in
  // dark red lies nearest level 4 (215), hence 16 + 36 * 4 = 160. The grey ramp starts at 232 with
  // 8 and rises by 10, so 128 is 232 + 12 = 244. Palette 200 is 16 + 184, levels 5, 0, 4, which
  // lands on the bright magenta 13.
  const Case cases[] = {
      {"red in 256", rgb(255, 0, 0), ColourDepth::k256, 196},
      {"dark red in 256", rgb(204, 0, 0), ColourDepth::k256, 160},
      {"white in 256: the cube's, not the theme's 15", rgb(255, 255, 255), ColourDepth::k256, 231},
      {"black in 256", rgb(0, 0, 0), ColourDepth::k256, 16},
      {"mid grey in 256: the grey ramp", rgb(128, 128, 128), ColourDepth::k256, 244},
      // At full-weight lightness: the grey 236.
      {"dark blue in 256", rgb(0, 51, 102), ColourDepth::k256, 17},
      {"red in 16", rgb(255, 0, 0), ColourDepth::k16, 9},
      {"dark red in 16", rgb(204, 0, 0), ColourDepth::k16, 1},
      {"white in 16", rgb(255, 255, 255), ColourDepth::k16, 15},
      {"near white page background in 16", rgb(248, 249, 250), ColourDepth::k16, 15},
      {"black in 16", rgb(0, 0, 0), ColourDepth::k16, 0},
      // RGB distance would take 0 (black); it looks blue.
      {"dark blue in 16", rgb(0, 51, 102), ColourDepth::k16, 4},
      // Full-weight lightness would take the grey 8.
      {"CSS green in 16", rgb(0, 128, 0), ColourDepth::k16, 2},
      {"link blue in 16", rgb(0, 0, 238), ColourDepth::k16, 4},
      {"palette 200 in 16", 200, ColourDepth::k16, 13},
      {"palette 15 in 16 stays", 15, ColourDepth::k16, 15},
      {"palette 15 in 256 stays", 15, ColourDepth::k256, 15},
      {"default stays", kDefault, ColourDepth::k16, kDefault},
      {"24-bit stays", rgb(1, 2, 3), ColourDepth::kTrueColour, rgb(1, 2, 3)},
  };
  PaletteCache cache;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nearestPaletteColour(c.in, c.depth), c.want);
    // One cache serves cases of different depths. Pure red wants 196 in one case and 9 in another,
    // so an entry that outlived reset() could surface here as a wrong answer.
    cache.reset(c.depth);
    EXPECT_EQ(cache.map(c.in), c.want);
    EXPECT_EQ(cache.map(c.in), c.want) << "from the cache";
  }
}

TEST(Palette, CacheGivesTheSameAsTheSlowPathForEveryColourTried) {
  // Colliding keys must not hand back another colour's entry.
  for (ColourDepth depth : {ColourDepth::k256, ColourDepth::k16}) {
    PaletteCache cache(depth);
    // The first round fills the cache; the second asks again after thousands of other colours have
    // passed through, when a slot may hold a different colour's entry.
    for (int round = 0; round < 2; ++round) {
      // The step 4099 is 0x1003: it adds 3 to blue and 16 to green, with carries reaching red,
      // which gives 4094 colours spread over the 24-bit range.
      for (int v = 0; v < (1 << 24); v += 4099) {
        // The bit 0x01000000 marks a 24-bit colour; without it a v of 5 would mean palette entry
        // 5.
        const Colour c = 0x01000000 | v;
        ASSERT_EQ(cache.map(c), nearestPaletteColour(c, depth)) << std::hex << v;
      }
    }
  }
}

TEST(Palette, SettingValues) {
  EXPECT_EQ(parseColourDepth("truecolor"), ColourDepth::kTrueColour);
  EXPECT_EQ(parseColourDepth("256"), ColourDepth::k256);
  EXPECT_EQ(parseColourDepth("16"), ColourDepth::k16);
  // The match is exact and case-sensitive. "24bit" is refused here although detectColourDepth()
  // accepts it as a COLORTERM value.
  for (const char* other : {"auto", "", "24bit", "TRUECOLOR", "8"}) EXPECT_EQ(parseColourDepth(other), std::nullopt) << other;
}

// A file that cannot be opened gives an empty string, which the callers take as the sign to skip.
// Binary mode keeps the bytes as they are on disk.
std::string readEntry(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(TermInfo, ReadsTheSystemEntries) {
  // Debian's ncurses-base entries.
  struct Case {
    const char* path;
    // -1 stands for an entry that gives no colour count, as with "dumb".
    int colours;
    bool xt;
  };
  const Case cases[] = {
      {"/lib/terminfo/x/xterm-256color", 256, true},
      {"/lib/terminfo/x/xterm", 8, true},
      {"/lib/terminfo/l/linux", 8, false},
      {"/lib/terminfo/d/dumb", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string bytes = readEntry(c.path);
    // GTEST_SKIP returns from the whole test, so one absent entry also leaves out the cases after
    // it.
    if (bytes.empty()) GTEST_SKIP() << "no " << c.path;
    auto info = parseTermInfo(bytes);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->colours, c.colours);
    EXPECT_EQ(info->xtTitles, c.xt);
    EXPECT_FALSE(info->rgb);
  }
}

TEST(TermInfo, BrokenEntriesAreRefusedOrCutShort) {
  const std::string good = readEntry("/lib/terminfo/x/xterm-256color");
  if (good.empty()) GTEST_SKIP() << "no xterm-256color entry";
  EXPECT_EQ(parseTermInfo(""), std::nullopt);
  EXPECT_EQ(parseTermInfo("not a terminfo entry"), std::nullopt);
  // Every prefix: no read past the end, and never a colour count that is
  // not in the bytes.
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto info = parseTermInfo(std::string_view(good).substr(0, n));
    // A cut entry may be refused or come back with -1. The count 256 is stored low byte first, as
    // 0x00 0x01, so a cut between the two must not come out as 0.
    if (info && info->colours != -1) EXPECT_EQ(info->colours, 256) << n;
  }
}

TEST(TermInfo, OnlyPlainNamesAreLookedUp) {
  // The name becomes part of a file path. The third one begins with an ordinary letter, so looking
  // at the first character alone would not stop it from climbing out of the directory.
  for (const char* term : {"", "../../etc/passwd", "x/../../etc/passwd", ".hidden"})
    EXPECT_EQ(loadTermInfo(term), std::nullopt) << term;
}

TEST(TerminalTraits, ColourDepthFromTheEnvironment) {
  struct Case {
    const char* name;
    TerminalEnv env;
    ColourDepth want;
  };
  // The RGB flag has to outrank the count: this entry says 256 and is still expected to give
  // 24-bit colour. The next one has the count 2^24 and no flag.
  const TermInfo rgbEntry{.colours = 256, .rgb = true};
  const TermInfo direct{.colours = 1 << 24};
  const TermInfo eight{.colours = 8};
  const TermInfo many{.colours = 256};
  // The fields are TERM, COLORTERM and the terminfo entry, if there is one. COLORTERM wins over an
  // entry counting 8, but an unknown value such as "yes" leaves the decision to the others. k16 is
  // the floor, even with 8 colours or no information.
  const Case cases[] = {
      {"COLORTERM truecolor", {"xterm", "truecolor", eight}, ColourDepth::kTrueColour},
      {"COLORTERM 24bit", {"linux", "24bit", std::nullopt}, ColourDepth::kTrueColour},
      {"entry with RGB", {"xterm-direct", "", rgbEntry}, ColourDepth::kTrueColour},
      {"entry counting 2^24 colours", {"foot-direct", "", direct}, ColourDepth::kTrueColour},
      {"256color in the name", {"screen-256color", "", std::nullopt}, ColourDepth::k256},
      {"entry counting 256", {"rxvt-unicode", "", many}, ColourDepth::k256},
      {"COLORTERM of no depth", {"xterm-256color", "yes", many}, ColourDepth::k256},
      {"xterm with 8", {"xterm", "", eight}, ColourDepth::k16},
      {"Linux console", {"linux", "", eight}, ColourDepth::k16},
      {"nothing known", {"", "", std::nullopt}, ColourDepth::k16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detectColourDepth(c.env), c.want);
  }
}

TEST(TerminalTraits, TitlesWhereTheTerminalTakesThem) {
  struct Case {
    TerminalEnv env;
    bool want;
  };
  // Either the entry's flag or a known name is enough: "my-term" passes by its flag, "xterm-kitty"
  // without an entry, and "tmux-256color" although its entry lacks the flag. "stupid" guards
  // against matching "st" as a bare prefix.
  const Case cases[] = {
      {{"xterm-256color", "", TermInfo{.colours = 256, .xtTitles = true}}, true},
      {{"my-term", "", TermInfo{.xtTitles = true}}, true},
      {{"xterm-kitty", "", std::nullopt}, true},
      {{"tmux-256color", "", TermInfo{.colours = 256}}, true},
      {{"alacritty", "", std::nullopt}, true},
      {{"st-256color", "", std::nullopt}, true},
      {{"linux", "", TermInfo{.colours = 8}}, false},
      {{"screen", "", TermInfo{.colours = 8}}, false},
      {{"vt100", "", std::nullopt}, false},
      {{"dumb", "", std::nullopt}, false},
      {{"", "", std::nullopt}, false},
      {{"stupid", "", std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.term);
    EXPECT_EQ(detectTitleSupport(c.env), c.want);
  }
}

}  // namespace
}  // namespace vantle::screen
