// Text and pixel frames merged into cells, as the page window reads them.
#include "frame/frame.h"

#include <gtest/gtest.h>

#include <random>

#include "input_box/input_box.h"
#include "unit/ui/support/frames_json.h"

namespace vantle::frame {
namespace {

using cells::Cell;
using screen::rgb;
using testing::Box;
using testing::Meta;

// The two hatch colours of a cell that has no pixels yet. In an even column the upper half is
// light and the lower dark; in an odd column it is the other way round.
constexpr Colour kDark = rgb(121, 121, 121);
constexpr Colour kLight = rgb(169, 169, 169);

// Decodes JSON that a test expects to be good. A failure is recorded and an empty record returned,
// so the caller never dereferences an empty optional; ASSERT cannot be used in a function that
// returns a value.
IncomingFrameText text(const std::string& json) {
  std::string error;
  auto f = decodeFrameText(json, &error);
  EXPECT_TRUE(f) << error;
  return f ? *f : IncomingFrameText{};
}
// The same for a pixel frame: a refusal fails the test but still yields a record to go on with.
IncomingFramePixels pixels(const std::string& json) {
  std::string error;
  auto f = decodeFramePixels(json, &error);
  EXPECT_TRUE(f) << error;
  return f ? *f : IncomingFramePixels{};
}

// The index counts row by row over the whole page: cell row times page width plus column. A frame
// whose store was never made and a store without that cell both give nullopt.
std::optional<Cell> cellAt(const Frame& f, std::int64_t index) {
  return f.cells ? f.cells->load(index) : std::nullopt;
}

// A 4 × 2 cell page (4 × 4 frame rows), all of it in one frame.
const Meta kSmall{.id = 1, .sub_width = 4, .sub_height = 4, .total_width = 4, .total_height = 4};

TEST(FrameDecode, ShapesAndErrors) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  const Case cases[] = {
      {"syntax error", R"({"meta":)", false},
      {"not an object", R"([1,2,3])", false},
      {"text not a list", R"({"text":"abc"})", false},
      {"text entry a number", R"({"text":[1]})", false},
      {"colour a string", R"({"colours":["red"]})", false},
      {"meta field with a fraction", R"({"meta":{"sub_width":1.5}})", false},
      {"meta not an object", R"({"meta":[]})", false},
      {"box not an object", R"({"input_boxes":{"a":3}})", false},
      {"content after the object", R"({"meta":{}} x)", false},
      {"two documents", R"({}{})", false},
      {"number too big for any integer", R"({"colours":[1e400]})", false},
      {"truncated list", R"({"colours":[1,2)", false},
      {"empty text", "", false},
      {"empty object", R"({})", true},
      {"null document", R"(null)", true},
      {"unknown keys", R"({"meta":{"id":3,"extra":[1,{}]},"other":"x"})", true},
      {"nulls read as zero", R"({"meta":{"id":null},"text":[null],"colours":[null,1,2]})", true},
      {"integral double", R"({"meta":{"sub_width":4.0}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto f = decodeFrameText(c.json, &error);
    EXPECT_EQ(f.has_value(), c.ok) << error;
    // A refusal must also say why, whatever the kind of fault.
    if (!c.ok) EXPECT_FALSE(error.empty());
  }
}

// One record with an example of each conversion: missing and null values, characters cut to one,
// colours cut to a byte, and boxes with fields left out.
TEST(FrameDecode, ValuesAsTheModelUsesThem) {
  const auto f = text(R"({"meta":{"id":7,"sub_width":2,"sub_height":2,"total_width":2,"total_height":2},)"
                      R"("text":["", "é,x", "\u00a0", "😀"],"colours":[300,-1,null, 256,0,1],)"
                      R"("input_boxes":{"b":{"id":"b","type":null,"colour":[1,2]},"a":{"id":"a,1"}}})");
  EXPECT_EQ(f.Meta.TabID, 7);
  ASSERT_EQ(f.Text.size(), 4u);
  // An empty string reads as 0, the same value a character beyond the BMP gets below.
  EXPECT_EQ(f.Text[0], 0u);
  // Only the first code point of the string is kept; the `,x` after it is dropped.
  EXPECT_EQ(f.Text[1], U'é');
  EXPECT_EQ(f.Text[2], U'\u00a0');
  EXPECT_EQ(f.Text[3], 0u) << "beyond the BMP the pixels show it";
  // Components are cut to their low 8 bits; null is 0.
  EXPECT_EQ(f.Colours, (std::vector<std::int32_t>{44, 255, 0, 0, 0, 1}));
  ASSERT_EQ(f.InputBoxes.size(), 2u);
  // The JSON names `b` before `a`, yet `a` comes first here: the boxes are in key order, not in
  // the order sent.
  EXPECT_EQ(f.InputBoxes[0].first, "a");
  EXPECT_EQ(f.InputBoxes[0].second.id, "a,1");
  EXPECT_EQ(f.InputBoxes[1].second.type, "");
  // The JSON gives only two components, and the missing third one reads as 0.
  EXPECT_EQ(f.InputBoxes[1].second.colour, (std::array<std::int32_t, 3>{1, 2, 0}));
}

TEST(FrameDecode, BrokenUTF8ReadsAsReplacementCharacter) {
  std::string json = R"({"text":[")";
  // The bytes are added through an ordinary literal, because in a raw one `\xff` would be four
  // plain characters and the text would be valid UTF-8.
  json += "\xff\xfe";
  json += R"("]})";
  const auto f = text(json);
  ASSERT_EQ(f.Text.size(), 1u);
  EXPECT_EQ(f.Text[0], U'\uFFFD');
}

// The lists are read from their bytes while they keep the sender's form and
// by simdjson from the first element that does not; a list led by a space
// is read by simdjson throughout. Both must give the same values and
// refuse the same lists.
TEST(FrameDecode, ListsReadAlikeInAnyForm) {
  struct Case {
    const char* name;
    const char* text;     // the "text" list
    const char* colours;  // the "colours" list
    bool ok;
  };
  const Case cases[] = {
      {"empty", "[]", "[]", true},
      {"sender's form", R"(["a","","b"])", "[0,7,42,99,100,255]", true},
      {"components cut to 8 bits", "[]", "[256,300,999,1000,65536]", true},
      {"negative, whole doubles, null", "[]", "[-1,-300,1.0,2e2,null,1]", true},
      {"other forms from the middle on", R"(["a","b",null,"c"])", "[1,2,-3,4,5]", true},
      {"UTF-8 and marks", "[\"\u00e9\",\"e\u0301\u0323\",\"\u4e2d\"]", "[]", true},
      {"two-character escapes", R"(["\"","\\","\/","\n","a\tb","\\\u0301"])", "[]", true},
      {"a \\u escape", R"(["x","\u00e9","e\u0301"])", "[]", true},
      {"leading zero", "[]", "[01]", false},
      {"trailing comma", R"(["a",])", "[1,]", false},
      {"trailing comma in colours", "[]", "[1,2,]", false},
      {"leading comma", "[]", "[,1]", false},
      {"missing comma", "[]", "[1 2]", false},
      {"missing comma in text", R"(["a" "b"])", "[]", false},
      {"fraction", "[]", "[1,1.5]", false},
      {"string among colours", "[]", R"([1,"x"])", false},
      {"list among colours", "[]", "[1,[2]]", false},
      {"number among text", R"(["a",1])", "[]", false},
      {"bad escape", R"(["\x"])", "[]", false},
      {"number too big", "[]", "[1,1e400]", false},
      {"brace for bracket", "[]", "[1,2}", false},
  };
  auto decode = [](const std::string& text, const std::string& colours, std::string* error) {
    return decodeFrameText(R"({"text":)" + text + R"(,"colours":)" + colours + "}", error);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fastError, slowError;
    const auto fast = decode(c.text, c.colours, &fastError);
    // Skipping the first character and putting `[ ` in its place turns `[1,2]` into `[ 1,2]`. The
    // space changes nothing in the JSON but sends the list to the other reader, so each row of the
    // table tests both.
    const auto slow = decode(std::string("[ ") + (c.text + 1), std::string("[ ") + (c.colours + 1), &slowError);
    // Both results are held against the same `ok`, so a list that one reader takes and the other
    // refuses fails here.
    ASSERT_EQ(fast.has_value(), c.ok) << fastError;
    ASSERT_EQ(slow.has_value(), c.ok) << slowError;
    // A refused list has no record, and the comparisons below would dereference an empty optional.
    if (!c.ok) continue;
    EXPECT_EQ(fast->Text, slow->Text);
    EXPECT_EQ(fast->Marks, slow->Marks);
    EXPECT_EQ(fast->Colours, slow->Colours);
  }
  // Each element once, whichever reader took it.
  const auto f = decode(R"(["a","b",null,"\"","\u00e9"])", "[1,2,-3,4,5]", nullptr);
  // The null and the -3 stand in mid-list, where reading passes from one reader to the other. An
  // element lost or read twice at that point would change the length or shift what follows.
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Text, (std::vector<char32_t>{U'a', U'b', 0, U'"', U'\u00e9'}));
  // -3 cut to its low 8 bits is 256 - 3 = 253.
  EXPECT_EQ(f->Colours, (std::vector<std::int32_t>{1, 2, 253, 4, 5}));
}

// A cell covers two pixels, one above the other. Without a visible character it is a half block
// with the lower pixel as foreground and the upper as background. With one, the letter takes the
// text colour over the upper pixel, and the lower pixel is not seen.
TEST(FrameMerge, TextOverPixels) {
  struct Case {
    const char* name;
    std::string cellText;
    Cell expected;
  };
  // Three different colours, so that swapping upper with lower, or ink with either, cannot pass
  // unnoticed.
  const Colour upper = rgb(10, 20, 30), lower = rgb(40, 50, 60), ink = rgb(200, 100, 0);
  const Case cases[] = {
      {"empty string", "", {cells::kHalfBlock, lower, upper}},
      {"blank", " ", {cells::kHalfBlock, lower, upper}},
      {"tab", "\t", {cells::kHalfBlock, lower, upper}},
      {"no-break space", "\u00a0", {cells::kHalfBlock, lower, upper}},
      {"ideographic space", "\u3000", {cells::kHalfBlock, lower, upper}},
      {"letter", "a", {U'a', ink, upper}},
      {"letter then more", "ab", {U'a', ink, upper}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f;
    f.buildFrameText(text(testing::uniformTextFrameJSON(kSmall, c.cellText, {200, 100, 0})));
    f.buildFramePixels(pixels(testing::twoTonePixelFrameJSON(kSmall, {10, 20, 30}, {40, 50, 60})));
    // Four columns by four frame rows make 4 * (4 / 2) = 8 cells.
    for (std::int64_t i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(cellAt(f, i), c.expected);
    }
  }
}

TEST(FrameMerge, TextWithoutPixelsIsHatchedByColumnOfTheFrame) {
  // With a sub-frame 80 wide, index 161 is column 1 of the frame (odd) and
  // 160 column 0 (even).
  Frame f;
  // Six frame rows are three cell rows of 80, so indexes 160 and 161 open the last row: 2 * 80 + 0
  // and 2 * 80 + 1.
  const Meta m{.id = 1, .sub_width = 80, .sub_height = 6, .total_width = 80, .total_height = 6};
  f.buildFrameText(text(testing::uniformTextFrameJSON(m, "", {0, 0, 0})));
  EXPECT_EQ(cellAt(f, 161), (Cell{cells::kHalfBlock, kLight, kDark}));
  EXPECT_EQ(cellAt(f, 160), (Cell{cells::kHalfBlock, kDark, kLight}));
  // The pair comes back with the lower colour first, matching the foreground and background order
  // of the half-block cell.
  const auto [lower, upper] = f.getPixelColoursAt(161);
  EXPECT_EQ(lower, kLight);
  EXPECT_EQ(upper, kDark);
}

TEST(FrameMerge, ColourComponentsCutTo8Bits) {
  Frame f;
  const Meta m{.id = 1, .sub_width = 1, .sub_height = 2, .total_width = 1, .total_height = 2};
  f.buildFrameText(text(testing::textFrameJSON(m, {"x"}, {{300, 256, -1}})));
  ASSERT_TRUE(cellAt(f, 0));
  // 300 - 256 = 44, 256 wraps to 0 and -1 becomes 255.
  EXPECT_EQ(cellAt(f, 0)->fg, rgb(44, 0, 255));
}

TEST(FrameMerge, SubFramesAccumulateAtTheirPlace) {
  // Two frames of a 4 × 4 cell page: the second covers cell rows 2 and 3
  // starting at column 2, and leaves the first frame's cells alone.
  Frame f;
  const Meta whole{.id = 1, .sub_width = 4, .sub_height = 8, .total_width = 4, .total_height = 8};
  f.buildFrameText(text(testing::uniformTextFrameJSON(whole, "a", {1, 1, 1})));
  // `sub_top` and `sub_height` count frame rows, two to a cell row: 4 and 4 mean cell rows 2 and
  // 3. `sub_left` counts columns and is not halved, so the first cell written is 2 * 4 + 2 = 10.
  const Meta part{.id = 1, .sub_left = 2, .sub_top = 4, .sub_width = 2, .sub_height = 4, .total_width = 4, .total_height = 8};
  f.buildFrameText(text(testing::uniformTextFrameJSON(part, "b", {2, 2, 2})));
  // One literal per cell row, joined by the compiler into 16 characters that match the cell
  // indexes.
  const std::string expected = "aaaa" "aaaa" "aabb" "aabb";
  for (std::int64_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(cellAt(f, i));
    EXPECT_EQ(cellAt(f, i)->ch, static_cast<char32_t>(expected[static_cast<std::size_t>(i)]));
  }
}

// When the page size changes, cells from the old page must go, even those whose index would still
// fit in the new one. Otherwise text from the old layout would stay on screen until something
// overwrote it.
TEST(FrameMerge, NewPageSizeClearsCellsOutsideTheFrame) {
  Frame f;
  const Meta whole{.id = 1, .sub_width = 4, .sub_height = 8, .total_width = 4, .total_height = 8};
  f.buildFrameText(text(testing::uniformTextFrameJSON(whole, "a", {1, 1, 1})));
  Meta taller = whole;
  taller.total_height = 10;
  // The second frame covers a single cell row, indexes 0 to 3, while the new page has 10 / 2 = 5
  // rows and so 20 cells.
  taller.sub_height = 2;
  f.buildFrameText(text(testing::uniformTextFrameJSON(taller, "b", {1, 1, 1})));
  EXPECT_TRUE(f.isDOMSizeChanged);
  for (std::int64_t i = 0; i < 4; ++i) EXPECT_EQ(cellAt(f, i)->ch, U'b');
  // Indexes 4 to 15 held an `a` before the second frame; 16 to 19 are new and were never written.
  for (std::int64_t i = 4; i < 20; ++i) EXPECT_FALSE(cellAt(f, i)) << i;
}

// A text frame with no entries builds no cells, but its geometry still counts: the page width
// changes from 4 to 9, so the old cells are dropped and the new sizes and offset are taken over.
TEST(FrameMerge, EmptyTextFrameStillAppliesTheNewGeometry) {
  Frame f;
  f.buildFrameText(text(testing::uniformTextFrameJSON(kSmall, "a", {1, 1, 1})));
  ASSERT_TRUE(cellAt(f, 0));
  Meta bigger = kSmall;
  bigger.total_width = 9;
  bigger.sub_left = 3;
  f.buildFrameText(text(testing::textFrameJSON(bigger, {}, {})));
  EXPECT_FALSE(cellAt(f, 0));
  // The store itself must still exist here, only without cells in it.
  EXPECT_EQ(f.cells->size(), 0);
  EXPECT_EQ(f.totalWidth, 9);
  EXPECT_EQ(f.subLeft, 3);
}

// Unlike a text frame, a pixel frame that brings a new page size leaves the text in place. The
// cell keeps its letter and ink and takes only its background from the new pixels.
TEST(FrameMerge, PixelFrameWithNewSizeKeepsTheText) {
  Frame f;
  f.buildFrameText(text(testing::uniformTextFrameJSON(kSmall, "a", {1, 1, 1})));
  Meta taller = kSmall;
  taller.total_height = 6;
  f.buildFramePixels(pixels(testing::twoTonePixelFrameJSON(taller, {9, 9, 9}, {8, 8, 8})));
  // The text of the old page size still stands behind the new pixels.
  EXPECT_EQ(cellAt(f, 0), (Cell{U'a', rgb(1, 1, 1), rgb(9, 9, 9)}));
}

// Positions arrive in frame rows and are kept in cell rows. An odd `y` rounds up and an odd height
// rounds down: 5 and 3 become 3 and 1, while 4 and 4 become 2 and 2. Columns and widths are kept
// as sent.
TEST(FrameInputBoxes, PlaceAndLife) {
  // The focused box and the URL bar belong to the `input_box` namespace, not to a Frame, so what
  // an earlier test left there has to be cleared first.
  input_box::resetForTests();
  Frame f;
  const Meta m{.id = 1, .sub_width = 40, .sub_height = 20, .total_width = 40, .total_height = 20};
  // 40 columns by 20 / 2 cell rows make 400 entries.
  const auto cellsText = std::vector<std::string>(400, "");
  const auto colours = std::vector<std::array<int, 3>>(400, {0, 0, 0});
  f.buildFrameText(text(testing::textFrameJSON(
      m, cellsText, colours, {Box{.id = "odd", .x = 2, .y = 5, .width = 8, .height = 3}, Box{.id = "even", .x = 2, .y = 4, .width = 8, .height = 4}})));
  ASSERT_EQ(f.inputBoxes->size(), 2u);
  const auto odd = f.inputBoxes->at("odd");
  const auto even = f.inputBoxes->at("even");
  EXPECT_EQ(odd->Y, 3);
  EXPECT_EQ(odd->Height, 1);
  EXPECT_EQ(even->Y, 2);
  EXPECT_EQ(even->Height, 2);
  EXPECT_EQ(odd->X, 2);
  EXPECT_EQ(odd->Width, 8);
  EXPECT_EQ(odd->FgColour, (std::array<std::int32_t, 3>{1, 2, 3}));
  // Text is set on the box itself, as if the user had typed it, to show whether the next frame
  // keeps or replaces the box.
  odd->text = U"typed";
  even->text = U"gone";

  // The next frame reports only "odd", moved: it keeps its text, "even" goes.
  f.buildFrameText(text(testing::textFrameJSON(m, cellsText, colours,
                                               {Box{.id = "odd", .x = 3, .y = 7, .width = 8, .height = 2}})));
  ASSERT_EQ(f.inputBoxes->size(), 1u);
  // The pointers must be equal, not just the contents: the box with a known id is updated in
  // place, so whoever holds it sees the move and the typed text is not lost.
  EXPECT_EQ(f.inputBoxes->at("odd"), odd);
  EXPECT_EQ(odd->text, U"typed");
  EXPECT_EQ(odd->X, 3);
  // `y` = 7 rounds up to cell row 4.
  EXPECT_EQ(odd->Y, 4);
}

// Clicks are given in cell coordinates. Both boxes lie in cell row 1; `a` covers columns 0 to 9
// and `b` columns 5 to 14, so 7 hits both and 15 = 5 + 10 is the first column past `b`.
TEST(FrameInputBoxes, ClickFocus) {
  input_box::resetForTests();
  Frame f;
  const Meta m{.id = 1, .sub_width = 40, .sub_height = 20, .total_width = 40, .total_height = 20};
  const auto cellsText = std::vector<std::string>(400, "");
  const auto colours = std::vector<std::array<int, 3>>(400, {0, 0, 0});
  // "b" overlaps the right half of "a"; the map is visited in key order.
  f.buildFrameText(text(testing::textFrameJSON(
      m, cellsText, colours, {Box{.id = "a", .x = 0, .y = 2, .width = 10, .height = 2}, Box{.id = "b", .x = 5, .y = 2, .width = 10, .height = 2}})));
  const auto a = f.inputBoxes->at("a");
  const auto b = f.inputBoxes->at("b");
  struct Case {
    const char* name;
    std::int64_t x, y;
    // The box that should get the focus, or null where the click misses both.
    std::shared_ptr<input_box::InputBox> expected;
  };
  const Case cases[] = {
      {"inside a only", 0, 1, a}, {"right edge excluded", 15, 1, nullptr}, {"overlap: last visited wins", 7, 1, b},
      {"below", 2, 2, nullptr},   {"above", 2, 0, nullptr},                 {"inside b only", 14, 1, b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the focus back on the URL bar before each click, so that a box focused by the previous
    // case cannot pass for the result of this one.
    input_box::focusURLBar("http://x/");
    f.maybeFocusInputBox(c.x, c.y);
    // While the URL bar has the focus there is no active input box, which is why a miss is
    // expected to give null.
    EXPECT_EQ(input_box::activeInputBox(), c.expected);
    EXPECT_EQ(a->isActive, c.expected == a);
    EXPECT_EQ(b->isActive, c.expected == b);
    // The URL bar loses its focus only to a box.
    EXPECT_EQ(input_box::urlBarBox()->isActive, c.expected == nullptr);
    // Once a box takes over, the URL bar must have no selection end left either.
    if (c.expected) EXPECT_EQ(input_box::urlBarBox()->selectionEnd, 0);
  }
}

// Frames the sender never makes: each is refused or cut without touching
// memory outside its lists (the sanitiser build checks the reads).
TEST(FrameBadInput, RefusedOrClipped) {
  // The geometry and the list lengths are set apart from each other, so a frame can promise more
  // cells than it brings, or fewer.
  struct Case {
    const char* name;
    Meta meta;
    std::size_t textCells;    // entries in "text"
    std::size_t colourCells;  // colour triples
    // The shorter list sets the limit: 5 texts with 8 colours give 5 cells, and 8 texts with 3
    // colours give 3. An odd height of 5 gives 5 / 2 = 2 rows, so 8 cells. Negative or huge
    // geometry gives none. The frame that starts at column 2 of a 4-wide page keeps two columns in
    // each of two rows.
    std::int64_t expectedCells;
  };
  const Case cases[] = {
      {"text list short", {.id = 1, .sub_width = 4, .sub_height = 4, .total_width = 4, .total_height = 4}, 5, 8, 5},
      {"colour list short", {.id = 1, .sub_width = 4, .sub_height = 4, .total_width = 4, .total_height = 4}, 8, 3, 3},
      {"odd height", {.id = 1, .sub_width = 4, .sub_height = 5, .total_width = 4, .total_height = 6}, 8, 8, 8},
      {"negative width", {.id = 1, .sub_width = -4, .sub_height = 4, .total_width = 4, .total_height = 4}, 8, 8, 0},
      {"negative top", {.id = 1, .sub_top = -2, .sub_width = 4, .sub_height = 4, .total_width = 4, .total_height = 4}, 8, 8, 0},
      {"negative page", {.id = 1, .sub_width = 4, .sub_height = 4, .total_width = -4, .total_height = 4}, 8, 8, 0},
      {"huge page", {.id = 1, .sub_width = 4, .sub_height = 4, .total_width = 1 << 30, .total_height = 1 << 30}, 8, 8, 0},
      {"huge offset", {.id = 1, .sub_top = std::int64_t{1} << 40, .sub_width = 4, .sub_height = 4, .total_width = 4, .total_height = 4}, 8, 8, 0},
      // Columns past the right edge are cut rather than wrapped onto the next row.
      {"wider than the page", {.id = 1, .sub_left = 2, .sub_width = 4, .sub_height = 4, .total_width = 4, .total_height = 4}, 8, 8, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f;
    f.buildFrameText(text(testing::textFrameJSON(c.meta, std::vector<std::string>(c.textCells, "a"),
                                                 std::vector<std::array<int, 3>>(c.colourCells, {1, 2, 3}))));
    // A refused frame may leave no store at all, which counts as zero cells.
    EXPECT_EQ(f.cells ? f.cells->size() : 0, c.expectedCells);
    // True for the last case only, whose kept cells are 2, 3, 6 and 7.
    if (c.meta.sub_left > 0 && f.cells) {
      // Row 0's overflow must not land at the start of row 1, nor the last
      // row's below the frame.
      EXPECT_TRUE(cellAt(f, 6));
      // Row 0 would put its column 4 at index 4, the first cell of row 1, if it were not cut.
      EXPECT_FALSE(cellAt(f, 4));
      // Index 8 is where row 1 would spill over, below the frame's two rows.
      EXPECT_FALSE(cellAt(f, 8));
    }
  }
}

// A cell needs both its upper and its lower pixel. With 15 of 16 pixels the last cell has no lower
// one, leaving 7. Three rows make one whole pair, so 4 cells, and a single row makes none.
TEST(FrameBadInput, PixelFramesRefusedOrClipped) {
  struct Case {
    const char* name;
    Meta meta;
    std::size_t pixels;
    std::int64_t expectedPixelCells;
  };
  const Case cases[] = {
      {"complete", {.id = 1, .sub_width = 4, .sub_height = 4, .total_width = 4, .total_height = 4}, 16, 8},
      {"short by one pixel", {.id = 1, .sub_width = 4, .sub_height = 4, .total_width = 4, .total_height = 4}, 15, 7},
      {"odd height: last row left out", {.id = 1, .sub_width = 4, .sub_height = 3, .total_width = 4, .total_height = 4}, 12, 4},
      {"height 1", {.id = 1, .sub_width = 4, .sub_height = 1, .total_width = 4, .total_height = 4}, 4, 0},
      {"zero width", {.id = 1, .sub_width = 0, .sub_height = 4, .total_width = 4, .total_height = 4}, 16, 0},
      {"negative height", {.id = 1, .sub_width = 4, .sub_height = -4, .total_width = 4, .total_height = 4}, 16, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f;
    // A good text frame goes first, so the bad pixels reach a Frame that already has a page and
    // cells to damage.
    f.buildFrameText(text(testing::uniformTextFrameJSON(kSmall, "", {0, 0, 0})));
    f.buildFramePixels(pixels(testing::pixelFrameJSON(c.meta, std::vector<std::array<int, 3>>(c.pixels, {5, 5, 5}))));
    EXPECT_EQ(f.pixels ? f.pixels->size() : 0, c.expectedPixelCells);
  }
}

// Any small geometry with lists of any length: cells land only inside both
// the sub-frame and the page's width, and no more than the lists describe.
TEST(FrameBadInput, RandomGeometriesStayInsideTheirBounds) {
  // The fixed seed gives the same run of geometries each time, and the round number in the trace
  // is enough to find a failing one again.
  std::mt19937 rng(20261220);
  // Both ends are included, so -1 and 0 are drawn as well as ordinary sizes.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 2000; ++round) {
    const Meta m{.id = 1, .sub_left = pick(-1, 6), .sub_top = pick(-1, 7), .sub_width = pick(-1, 7),
                 .sub_height = pick(-1, 9), .total_width = pick(-1, 9), .total_height = pick(-1, 12)};
    SCOPED_TRACE(::testing::Message() << "round " << round << ": sub " << m.sub_left << "," << m.sub_top << " "
                                      << m.sub_width << "x" << m.sub_height << " page " << m.total_width << "x"
                                      << m.total_height);
    const auto textCells = static_cast<std::size_t>(pick(0, 40));
    const auto colourCells = static_cast<std::size_t>(pick(0, 40));
    Frame f;
    f.buildFrameText(text(testing::textFrameJSON(m, std::vector<std::string>(textCells, "a"),
                                                 std::vector<std::array<int, 3>>(colourCells, {1, 2, 3}))));
    f.buildFramePixels(pixels(testing::pixelFrameJSON(m, std::vector<std::array<int, 3>>(colourCells, {4, 5, 6}))));
    // Geometry that was refused leaves no store, and then there is nothing to check.
    if (!f.cells) continue;
    const std::int64_t firstRow = m.sub_top / 2;
    std::int64_t seen = 0;
    // Twenty rows reach past any cell a frame here could have: the lowest starts at row 7 / 2 = 3
    // and has 9 / 2 = 4 rows. A cell stored too low is therefore still found.
    for (std::int64_t r = 0; r < 20; ++r) {
      for (std::int64_t x = 0; x < std::max<std::int64_t>(m.total_width, 1); ++x) {
        // Without a positive page width an index cannot be split into row and column, so such
        // pages are not scanned.
        if (!cellAt(f, r * m.total_width + x) || m.total_width <= 0) continue;
        ++seen;
        EXPECT_GE(x, m.sub_left);
        EXPECT_LT(x, m.sub_left + m.sub_width);
        EXPECT_GE(r, firstRow);
        EXPECT_LT(r, firstRow + m.sub_height / 2);
      }
    }
    // No more cells than the sub-frame has room for. The max keeps a negative size from turning
    // the bound negative, or positive again when both are negative.
    EXPECT_LE(f.cells->size(), std::max<std::int64_t>(m.sub_width, 0) * std::max<std::int64_t>(m.sub_height / 2, 0));
    // Every stored cell must have been met in the scan; a difference means one lies outside the
    // rows and columns visited.
    if (m.total_width > 0) EXPECT_EQ(seen, f.cells->size());
  }
}

// Applying while reading must leave a frame exactly as decoding the record
// and then building it does, for every geometry, list length and key order.
TEST(FrameApply, SameFrameAsDecodeThenBuild) {
  // A different seed from the test above, with its own run of frames.
  std::mt19937 rng(20261221);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // The extension's order, and orders that put a list before `meta` or the
  // colours before the text.
  auto reorder = [](const std::string& json, int order) {
    // Order 0 is the text as the helper wrote it, not even parsed and written again, so its exact
    // bytes are tested too.
    if (order == 0) return json;
    auto v = boost::json::parse(json).as_object();
    boost::json::object out;
    // The first entry is empty because order 0 has already returned; it only keeps the index equal
    // to `order`.
    const char* keys[][4] = {{}, {"colours", "meta", "text", "input_boxes"}, {"meta", "colours", "text", "input_boxes"}};
    for (const char* k : keys[order]) {
      // A key the JSON does not have is skipped, which lets one table of orders serve text and
      // pixel frames alike.
      if (auto* x = v.if_contains(k)) out[k] = *x;
    }
    return std::string(boost::json::serialize(out));
  };
  // Compares geometry, store sizes and cells of the two frames. A missing store counts as -1, so
  // it differs from an empty one; for input boxes missing and empty are taken as the same.
  auto same = [](const Frame& a, const Frame& b) {
    EXPECT_EQ(a.totalWidth, b.totalWidth);
    EXPECT_EQ(a.totalHeight, b.totalHeight);
    EXPECT_EQ(a.subWidth, b.subWidth);
    EXPECT_EQ(a.subTop, b.subTop);
    EXPECT_EQ(a.cells ? a.cells->size() : -1, b.cells ? b.cells->size() : -1);
    EXPECT_EQ(a.pixels ? a.pixels->size() : -1, b.pixels ? b.pixels->size() : -1);
    EXPECT_EQ(a.text ? a.text->size() : -1, b.text ? b.text->size() : -1);
    EXPECT_EQ(a.inputBoxes ? a.inputBoxes->size() : 0, b.inputBoxes ? b.inputBoxes->size() : 0);
    if (!a.cells || !b.cells) return;
    // 400 is well past the last index possible here: with pages up to 9 wide and cell rows up to
    // 6, cells end below 63.
    for (std::int64_t i = 0; i < 400; ++i) {
      if (cellAt(a, i) != cellAt(b, i)) {
        // Reports the first differing cell and stops, since one misplaced row would otherwise fill
        // the log with hundreds of failures.
        ADD_FAILURE() << "cell " << i << " differs";
        return;
      }
    }
  };
  for (int round = 0; round < 1500; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    // `record` is built by decoding first, `direct` by applying the same JSON while it is read.
    // Both live through all three steps, so a difference in what is left over from an earlier
    // frame shows as well.
    Frame record, direct;
    // The callback picks the frame to write to once the meta is known; here it gives the same one
    // whatever the id.
    const FrameFor toDirect = [&](const FrameMeta&) { return &direct; };
    // A few frames in a row, so that stores are reused and page sizes change.
    for (int step = 0; step < 3; ++step) {
      // The page size stays positive here, while the sub-frame can still be negative, empty or
      // wider than the page.
      const Meta m{.id = 1, .sub_left = pick(-1, 6), .sub_top = pick(-1, 7), .sub_width = pick(-1, 7),
                   .sub_height = pick(-1, 9), .total_width = pick(3, 9), .total_height = pick(4, 12)};
      const auto textCells = static_cast<std::size_t>(pick(0, 40));
      const auto colourCells = static_cast<std::size_t>(pick(0, 40));
      const int order = pick(0, 2);
      std::vector<std::string> cellText(textCells);
      std::vector<std::array<int, 3>> colours(colourCells);
      // About a third of the cells are empty, so letters and pixel-only cells are mixed in one
      // frame.
      for (auto& t : cellText) t = pick(0, 2) == 0 ? "" : std::string(1, static_cast<char>('a' + pick(0, 25)));
      // Red goes up to 300, so the cut to 8 bits is compared on both paths too.
      for (auto& c : colours) c = {pick(0, 300), pick(0, 255), pick(0, 255)};
      std::vector<Box> boxes;
      // With only three possible ids, later steps may bring the same box again, swap it for
      // another or drop it.
      if (pick(0, 1) != 0) boxes.push_back({.id = "b" + std::to_string(pick(0, 2)), .x = 1, .y = 2, .width = 3, .height = 2});
      std::string error;
      const std::string textJSON = reorder(testing::textFrameJSON(m, cellText, colours, boxes), order);
      record.buildFrameText(text(textJSON));
      // The second value is the number of bytes that may be read from the start of the text. Here
      // it equals the length, so no spare bytes are promised after the JSON.
      ASSERT_TRUE(applyFrameText({textJSON, textJSON.size()}, toDirect, &error)) << error;
      // Comparing after each frame, not just at the end, names the step at which the two first
      // part.
      same(record, direct);
      // A lone component, or part of a pixel, is a list that is not empty.
      std::vector<std::array<int, 3>> px(static_cast<std::size_t>(pick(0, 50)));
      for (auto& c : px) c = {pick(0, 255), pick(0, 255), pick(0, 255)};
      const std::string pixelJSON = reorder(testing::pixelFrameJSON(m, px), order);
      record.buildFramePixels(pixels(pixelJSON));
      // The pixels go in the same key order as the text did, on top of the cells that text has
      // just left.
      ASSERT_TRUE(applyFramePixels({pixelJSON, pixelJSON.size()}, toDirect, &error)) << error;
      same(record, direct);
    }
  }
}

TEST(FrameApply, ReadsInPlaceOnlyWithThePadding) {
  // A frame decoded from the middle of a buffer: the bytes after the text
  // must not be taken as part of it, padded or not.
  const Meta m{.id = 1, .sub_width = 2, .sub_height = 2, .total_width = 2, .total_height = 2};
  const std::string json = testing::textFrameJSON(m, {"a", "b"}, {{1, 2, 3}, {4, 5, 6}});
  // What follows the JSON is chosen to do harm if read: letters that are no JSON, then closing
  // brackets that could end a list.
  std::string buffer = json + "garbage" + std::string(kJSONPadding, ']');
  // The first capacity ends with the JSON itself, so there is no padding to rely on; the second
  // covers the whole buffer and so includes at least `kJSONPadding` spare bytes. The view is the
  // same in both runs.
  for (std::size_t capacity : {json.size(), buffer.size()}) {
    SCOPED_TRACE(capacity);
    Frame f;
    std::string error;
    ASSERT_TRUE(applyFrameText({std::string_view(buffer).substr(0, json.size()), capacity},
                               [&](const FrameMeta&) { return &f; }, &error))
        << error;
    // No pixels have come, so the background is the hatch: column 1 is odd, and its upper half is
    // dark.
    EXPECT_EQ(cellAt(f, 1), (Cell{U'b', rgb(4, 5, 6), kDark}));
  }
}

// The marks must arrive by both ways of building a frame, from a decoded record and by applying
// the JSON directly.
TEST(FrameApply, CellsKeepTheirMarksBothWays) {
  const Meta m{.id = 1, .sub_width = 3, .sub_height = 2, .total_width = 3, .total_height = 2};
  const std::string json = testing::textFrameJSON(m, {"a", "e\u0301\u0323", "\u00e9"}, {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}});
  const auto record = text(json);
  // One entry per cell, with or without marks, so that the list can be indexed like the text.
  ASSERT_EQ(record.Marks.size(), 3u);
  // The list of marks has a fixed size of three, and unused places are 0.
  EXPECT_EQ(record.Marks[1], (cells::CellMarks{0x0301, 0x0323, 0}));
  Frame built, direct;
  built.buildFrameText(record);
  std::string error;
  ASSERT_TRUE(applyFrameText({json, json.size()}, [&](const FrameMeta&) { return &direct; }, &error)) << error;
  for (Frame* f : {&built, &direct}) {
    ASSERT_TRUE(cellAt(*f, 1));
    EXPECT_EQ(cellAt(*f, 1)->ch, U'e');
    EXPECT_EQ(cellAt(*f, 1)->marks, (cells::CellMarks{0x0301, 0x0323, 0}));
    // This `é` is a single code point, so it is a base letter and has no marks of its own.
    EXPECT_EQ(cellAt(*f, 2)->marks, cells::CellMarks{});
  }
}

// Marks live beside the cells: pixels arriving under a marked letter keep
// its marks, and the next text there without marks leaves none behind.
TEST(FrameApply, MarksFollowTheirText) {
  const Meta m{.id = 1, .sub_width = 2, .sub_height = 2, .total_width = 2, .total_height = 2};
  const auto marked = testing::textFrameJSON(m, {"e\u0301", "a"}, {{1, 1, 1}, {2, 2, 2}});
  // The same letters and colours as `marked`; the accent is the only difference, so only the marks
  // can tell the two frames apart.
  const auto plain = testing::textFrameJSON(m, {"e", "a"}, {{1, 1, 1}, {2, 2, 2}});
  const auto px = testing::twoTonePixelFrameJSON(m, {9, 9, 9}, {8, 8, 8});
  Frame f;
  std::string error;
  const FrameFor to = [&](const FrameMeta&) { return &f; };
  ASSERT_TRUE(applyFrameText({marked, marked.size()}, to, &error)) << error;
  // Without pixels the background in column 0, an even one, is the light hatch colour.
  EXPECT_EQ(cellAt(f, 0), (Cell{U'e', rgb(1, 1, 1), kLight, {0x0301}})) << "the first cell's marks too";
  ASSERT_TRUE(applyFramePixels({px, px.size()}, to, &error)) << error;
  // The pixels replace the background alone; letter, ink and accent stay.
  EXPECT_EQ(cellAt(f, 0), (Cell{U'e', rgb(1, 1, 1), rgb(9, 9, 9), {0x0301}}));
  ASSERT_TRUE(applyFrameText({plain, plain.size()}, to, &error)) << error;
  // The accent is gone, while the background from the earlier pixels remains behind the new text.
  EXPECT_EQ(cellAt(f, 0), (Cell{U'e', rgb(1, 1, 1), rgb(9, 9, 9)}));
  ASSERT_TRUE(applyFramePixels({px, px.size()}, to, &error)) << error;
  EXPECT_EQ(cellAt(f, 0), (Cell{U'e', rgb(1, 1, 1), rgb(9, 9, 9)}));
  // The last pixel frame repeated the colours already there, so it must not report the cells as
  // changed.
  EXPECT_FALSE(f.cellsChanged);
}

// A callback that returns null means there is no frame for this id. The rest of the JSON is still
// checked, so a number among the texts or a string among the colours is refused with an error, and
// not passed over because nobody wants the frame.
TEST(FrameApply, UnknownFrameIsStillChecked) {
  std::string error;
  EXPECT_FALSE(applyFrameText({R"({"meta":{"id":9},"text":[1]})", 28}, [](const FrameMeta&) { return nullptr; }, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(applyFramePixels({R"({"meta":{"id":9},"colours":["x"]})", 34}, [](const FrameMeta&) { return nullptr; }, &error));
}

TEST(FrameBadInput, ZeroWidthFrameHatchesWithoutDividingByZero) {
  Frame f;
  f.buildFrameText(text(testing::uniformTextFrameJSON(kSmall, "", {0, 0, 0})));
  // The width is set to 0 by hand after a good frame, since the hatch depends on the column within
  // the sub-frame and there is no such column at width 0. Index 3 must then still get the colours
  // of an odd column.
  f.subWidth = 0;
  const auto [lower, upper] = f.getPixelColoursAt(3);
  EXPECT_EQ(lower, kLight);
  EXPECT_EQ(upper, kDark);
}

// The page height is in frame rows, the window and the scroll position in cell rows. A height of
// 200 is 100 rows, so a window of 22 can scroll to 100 - 22 = 78 at most. A page shorter than its
// window stays at 0, and so does a negative position.
TEST(FrameScroll, Limits) {
  struct Case {
    std::int64_t totalHeight, window, yScroll, expected;
  };
  const Case cases[] = {
      {200, 22, 90, 78}, {200, 22, -3, 0}, {20, 22, 5, 0}, {200, 22, 78, 78}, {200, 22, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yScroll);
    Frame f;
    f.totalHeight = c.totalHeight;
    f.yScroll = c.yScroll;
    f.limitScroll(c.window);
    EXPECT_EQ(f.yScroll, c.expected);
  }
}

// The page appends a letter's combining marks and zero-width characters to
// its cell's string; the cell keeps the first code point and a few marks.
TEST(CellText, SplitsTheBaseFromItsMarks) {
  // At most three marks are kept. Letters after the first are passed over, but a mark behind them
  // still counts: `ab` with an acute gives `a` with the acute. Broken bytes end the reading, so
  // marks after them are lost. A base that is broken or beyond the BMP gets no marks.
  struct Case {
    const char* name;
    std::string utf8;
    char32_t first;
    cells::CellMarks marks;
  };
  const Case cases[] = {
      {"empty", "", 0, {}},
      {"letter", "a", U'a', {}},
      {"acute", "e\u0301", U'e', {0x0301}},
      {"two marks and a joiner", "e\u0301\u0323\u200d", U'e', {0x0301, 0x0323, 0x200d}},
      {"extra marks dropped", "e\u0301\u0302\u0303\u0304", U'e', {0x0301, 0x0302, 0x0303}},
      {"wide base", "\u4e2d\ufe0f", U'\u4e2d', {0xfe0f}},
      {"beyond the BMP: left to the pixels", "\U0001F600\u0301", 0, {}},
      {"a second letter is not a mark", "ab\u0301", U'a', {0x0301}},
      {"broken UTF-8 first", "\xff\u0301", U'\uFFFD', {}},
      {"broken UTF-8 after", "e\u0301\xff\u0302", U'e', {0x0301}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CellText t = splitCellText(c.utf8);
    EXPECT_EQ(t.first, c.first);
    EXPECT_EQ(t.marks, c.marks);
  }
}

// Characters that leave nothing to draw count as transparent, so the pixels show in their cell.
// Zero-width space and soft hyphen are not in that set, and neither is the half block.
TEST(CellText, WhiteSpace) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000', U'\u200a',
                     U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(isCharacterTransparent(c));
  }
  for (char32_t c : {U'a', U'\u200b', U'\u2584', U'_', U'\u00ad'}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(isCharacterTransparent(c));
  }
  // 0 stands for an empty string or a character beyond the BMP; both leave the cell to the pixels.
  EXPECT_TRUE(isCharacterTransparent(0));
}

}  // namespace
}  // namespace vantle::frame
