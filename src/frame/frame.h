// The page model of one tab: the latest text and pixels the page has sent for
// every position of its page grid, merged into terminal cells.
//
// Frames count x in columns and y in frame rows (two per cell row). A text
// frame brings one string and one colour per cell of its sub-frame and the
// page's input boxes; a pixel frame brings two pixels per cell. Each frame
// replaces only the entries of its own sub-frame.
//
//   auto f = frame::decodeFrameText(json);   // nullopt: not a text frame
//   tab.frame.buildFrameText(*f);
//   auto cell = tab.frame.cells->load(index);
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cells/cells.h"
#include "cells/dense_store.h"

namespace vantle::input_box {
struct InputBox;
}

namespace vantle::frame {

using cells::Colour;

// The `meta` block of both frame kinds.
struct FrameMeta {
  std::int64_t TabID = 0;
  std::int64_t SubWidth = 0;     // columns
  std::int64_t SubHeight = 0;    // frame rows, even when the page behaves
  std::int64_t SubLeft = 0;      // columns
  std::int64_t SubTop = 0;       // frame rows
  std::int64_t TotalWidth = 0;   // columns
  std::int64_t TotalHeight = 0;  // frame rows
};

// One entry of a text frame's `input_boxes`, as the page reports it (y and
// height still in frame rows).
struct IncomingInputBox {
  std::string id;
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  std::string tagName;
  std::string type;
  std::array<std::int32_t, 3> colour{};
};

// A decoded text frame. `Text` keeps the first code point of each cell's
// string (0 for the empty string) and `Marks` the zero-width characters the
// page appended after it (empty when no cell has any, else one per cell);
// `Colours` three components per cell, each already cut to its low 8 bits.
struct IncomingFrameText {
  FrameMeta Meta;
  std::vector<char32_t> Text;
  std::vector<cells::CellMarks> Marks;
  std::vector<std::int32_t> Colours;
  // Keyed by the map's own keys, in key order.
  std::vector<std::pair<std::string, IncomingInputBox>> InputBoxes;
};

struct IncomingFramePixels {
  FrameMeta Meta;
  std::vector<std::int32_t> Colours;  // three per pixel, frame row by frame row
};

// JSON text as the receiver holds it. The parser reads in whole blocks, up
// to kJSONPadding bytes past the end of the text: when `capacity` (bytes
// readable from text.data()) leaves that much, the text is read in place,
// otherwise it is copied once.
inline constexpr std::size_t kJSONPadding = 64;
struct PaddedJSON {
  std::string_view text;
  std::size_t capacity = 0;  // >= text.size()
};

// Decoding: nullopt with `error` set when the text is not JSON of the frame's
// shape (callers end the program with it). Unknown keys are ignored, missing
// ones leave zero or empty, null numbers read as 0; of a key repeated in the
// top object the first counts. Text that is not valid UTF-8 reads with
// U+FFFD in place of each broken byte.
std::optional<IncomingFrameText> decodeFrameText(std::string_view json, std::string* error);
std::optional<IncomingFramePixels> decodeFramePixels(std::string_view json, std::string* error);

struct Frame;
// The frame a decoded `meta` block is for, or null to apply the frame
// nowhere (the rest of the JSON is still checked).
using FrameFor = std::function<Frame*(const FrameMeta&)>;

// Decode and apply in one walk over the bytes: the cells of a frame whose
// `meta` comes first (as the extension sends it) are stored as their colours
// are read, with no record in between; any other key order goes through the
// record. The same checks and results as decoding then building: false with
// `error` set when the text is not JSON of the frame's shape, in which case
// the frame may be partly applied (callers end the program).
bool applyFrameText(PaddedJSON json, const FrameFor& frameFor, std::string* error);
bool applyFramePixels(PaddedJSON json, const FrameFor& frameFor, std::string* error);

// Whether a frame's geometry can be applied: no negative size or position, and
// every index it can reach below cells::kMaxCellIndex. Sets `why` when not.
bool isFrameGeometrySane(const FrameMeta& meta, std::string* why);

struct PixelPair {
  Colour upper = 0;
  Colour lower = 0;
};
// A cell of the last text frame that covered it: 8 bytes, its marks in the
// store's side table when the character has cells::kHasMarks set.
struct TextEntry {
  std::uint32_t ch = 0;  // code point, 0 for the empty string; | kHasMarks
  Colour colour = 0;
  char32_t character() const { return static_cast<char32_t>(ch & ~cells::kHasMarks); }
  bool hasMarks() const { return (ch & cells::kHasMarks) != 0; }
};
struct TextStore {
  cells::DenseStore<TextEntry> entries;
  cells::MarksTable marks;  // current where an entry hasMarks()
  std::int64_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }
};

// One cell's string of a text frame: its first code point (0 for the empty
// string, U+FFFD where the UTF-8 is broken) and the zero-width characters
// the page appended after it, as many as a cell keeps. Anything else after
// the first code point is not the page's convention and is dropped.
struct CellText {
  char32_t first = 0;
  cells::CellMarks marks{};
};
CellText splitCellText(std::string_view utf8);

// Unicode White_Space.
bool isWhiteSpace(char32_t c);
// True when the characters are the empty string or start with white space.
// Inline with a test for printable ASCII first: it runs for every cell a
// frame stores.
inline bool isCharacterTransparent(char32_t first) {
  if (first - 0x21 < 0x7f - 0x21) return false;
  return first == 0 || isWhiteSpace(first);
}

using InputBoxMap = std::map<std::string, std::shared_ptr<input_box::InputBox>>;

struct Frame {
  // Geometry of the last frame applied.
  std::int64_t subWidth = 0, subHeight = 0, subLeft = 0, subTop = 0;
  std::int64_t totalWidth = 0, totalHeight = 0;
  std::int64_t xScroll = 0;  // columns; 0 for the tab's life
  std::int64_t yScroll = 0;  // cell rows
  bool isDOMSizeChanged = false;
  // Whether the frame being applied (since beginFrame) changed any cell:
  // a frame equal to what the cells show needs no drawing.
  bool cellsChanged = false;

  // Absent until the first frame that needs them.
  std::unique_ptr<cells::DenseStore<PixelPair>> pixels;
  std::unique_ptr<TextStore> text;  // characters, their marks and text colours
  std::shared_ptr<cells::CellsMap> cells;
  std::unique_ptr<InputBoxMap> inputBoxes;

  // Apply a decoded frame. A frame whose geometry is not sane is refused and
  // logged; lists shorter than the geometry are applied as far as they go.
  void buildFrameText(const IncomingFrameText& f);
  void buildFramePixels(const IncomingFramePixels& f);

  void buildCell(std::int64_t x, std::int64_t r);
  cells::ColourPair getPixelColoursAt(std::int64_t index) const;
  void resetCells();

  std::int64_t subRowCount() const { return subHeight / 2; }
  std::int64_t domRowCount() const { return totalHeight / 2; }
  // Keeps yScroll within [0, domRowCount() - windowHeight].
  void limitScroll(std::int64_t windowHeight);

  // On a left click at page column x, page cell row y: the box there becomes
  // the active input box, else none is active.
  void maybeFocusInputBox(std::int64_t x, std::int64_t y);

  cells::PageView view() const { return {cells, totalWidth, xScroll, yScroll}; }

  // The steps of applying a frame, for the decoder that applies as it reads
  // (applyFrameText, applyFramePixels); buildFrame* run them over a record.
  // 1. beginFrame: false (logged) when the geometry is not sane, else set-up.
  bool beginFrame(const FrameMeta& m, const char* kind);
  // 2. Once the frame is known not to be empty: the stores for this page.
  void beginTextCells();
  void beginPixelCells();
  // 3. Sub-frame rows, n <= the columns the page has there: cell row r of
  // the sub-frame with its characters, their marks (null: none) and text
  // colours, or frame rows y and
  // y + 1 (y even) as upper and lower pixels.
  void putTextRow(std::int64_t r, const char32_t* chars, const cells::CellMarks* marks, const Colour* colours,
                  std::int64_t n);
  void putPixelRow(std::int64_t y, const Colour* upper, const Colour* lower, std::int64_t n);
  // Columns of the sub-frame that lie on the page (the rest would land on
  // the next page row).
  std::int64_t columnsOnPage() const;
  void updateInputBoxes(const std::vector<std::pair<std::string, IncomingInputBox>>& incoming);
  // What follows beginFrame for a decoded record.
  void applyTextRecord(const IncomingFrameText& f);
  void applyPixelRecord(const IncomingFramePixels& f);

 private:
  void setup(const FrameMeta& m);
  void populateFrameText(const IncomingFrameText& f);
  void populateFramePixels(const IncomingFramePixels& f);

  // Scratch for one row of cells; reused so that a frame allocates nothing
  // per row.
  std::vector<PixelPair> rowPixels_;
  std::vector<TextEntry> rowText_;
  std::unique_ptr<bool[]> rowFound_;
  std::size_t rowFoundSize_ = 0;
  bool* rowFound(std::int64_t n);
};

}  // namespace vantle::frame
