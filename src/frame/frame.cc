// Applying frames: set-up, the text and pixel merges, and the cells they
// rebuild. Input boxes are in frame_input_boxes.cc.
#include "frame/frame.h"

#include <algorithm>

#include "base/log.h"
#include "base/utf8.h"
#include "screen/char_width.h"

namespace vantle::frame {
namespace {

// With each value below 2^31, the sum SubTop + SubHeight stays below 2^32 and the products in
// isFrameGeometrySane stay within about 2^62, so none of its checks can overflow a signed 64-bit
// integer.
constexpr std::int64_t kMaxCoordinate = std::int64_t{1} << 31;

}  // namespace

// The no-break spaces 0xa0 and 0x202f count too, so a cell starting with one is treated as
// transparent and shows its pixels.
bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// decodeUtf8 gives the number of bytes it consumed, 0 for a broken sequence. A broken start yields
// U+FFFD with no marks, while an empty string keeps first at 0, which isCharacterTransparent
// accepts.
CellText splitCellText(std::string_view utf8) {
  CellText out;
  if (utf8.empty()) return out;
  char32_t cp = 0;
  std::size_t n = decodeUtf8(utf8, 0, cp);
  if (n == 0) {
    out.first = U'\uFFFD';
    return out;
  }
  // The grid fonts stop at the BMP: beyond it (most emoji) the pixels show
  // what Firefox drew, so the cell is left without text.
  if (cp > 0xFFFF) return out;
  out.first = cp;
  for (std::size_t i = n; i < utf8.size(); i += n) {
    n = decodeUtf8(utf8, i, cp);
    // Broken bytes after the first character end the scan; the marks gathered so far are kept.
    if (n == 0) break;
    if (screen::charWidth(cp) == 0) cells::addMark(out.marks, cp);
  }
  return out;
}

// The size limits must be tested before the products below them, which rely on small factors.
// `why` may be null.
bool isFrameGeometrySane(const FrameMeta& m, std::string* why) {
  auto fail = [&](const char* text) {
    if (why) *why = text;
    return false;
  };
  if (m.SubWidth < 0 || m.SubHeight < 0 || m.SubLeft < 0 || m.SubTop < 0 || m.TotalWidth < 0 ||
      m.TotalHeight < 0)
    return fail("negative size or position");
  if (m.SubWidth >= kMaxCoordinate || m.SubHeight >= kMaxCoordinate || m.SubLeft >= kMaxCoordinate ||
      m.SubTop >= kMaxCoordinate || m.TotalWidth >= kMaxCoordinate || m.TotalHeight >= kMaxCoordinate)
    return fail("size or position too large");
  // The furthest cell the frame can write, and the page it claims, must fit
  // the cell stores.
  const std::int64_t lastRow = (m.SubTop + m.SubHeight) / 2 + 1;
  // With TotalWidth 100, SubTop 10 and SubHeight 4 the frame writes cell rows 5 and 6, so its
  // highest index is 699; lastRow is 8 and the bound tested is 800.
  if (lastRow * m.TotalWidth >= cells::kMaxCellIndex) return fail("frame reaches beyond the largest page");
  if ((m.TotalHeight / 2 + 1) * m.TotalWidth >= cells::kMaxCellIndex) return fail("page too large");
  // SubWidth may exceed TotalWidth, so the page check does not bound this product, which the
  // populate methods use as offsets into the frame's lists.
  if (m.SubWidth * m.SubHeight >= cells::kMaxCellIndex) return fail("frame too large");
  return true;
}

void Frame::resetCells() { cells = cells::newCellsMap(); }

// Expects geometry that passed isFrameGeometrySane, since the products are used as reserve sizes.
// The comparison has to come before the totals are overwritten.
void Frame::setup(const FrameMeta& m) {
  isDOMSizeChanged = m.TotalWidth != totalWidth || m.TotalHeight != totalHeight;
  // Cells are keyed by row * totalWidth + column, so a new width changes what an index means: 170
  // is row 2, column 10 at width 80 but row 1, column 70 at width 100. Old cells therefore cannot
  // be carried over.
  if (isDOMSizeChanged || !cells) {
    resetCells();
    cellsChanged = true;
    cells->reserve(m.TotalWidth * (m.TotalHeight / 2));
  }
  if (!inputBoxes) inputBoxes = std::make_unique<InputBoxMap>();
  subWidth = m.SubWidth;
  subHeight = m.SubHeight;
  totalWidth = m.TotalWidth;
  totalHeight = m.TotalHeight;
  subLeft = m.SubLeft;
  subTop = m.SubTop;
}

// A refused frame returns before any member is written, so geometry and cells stay those of the
// last accepted frame.
bool Frame::beginFrame(const FrameMeta& m, const char* kind) {
  std::string why;
  if (!isFrameGeometrySane(m, &why)) {
    log::warn(std::string("Dropping ") + kind + " frame with unusable geometry",
              {{"TabID", m.TabID}, {"reason", why}, {"sub_width", m.SubWidth}, {"sub_height", m.SubHeight},
               {"total_width", m.TotalWidth}, {"total_height", m.TotalHeight}});
    return false;
  }
  // Cleared before setup, which sets it again when it replaces the cells.
  cellsChanged = false;
  setup(m);
  return true;
}

void Frame::buildFrameText(const IncomingFrameText& f) {
  if (beginFrame(f.Meta, "text")) applyTextRecord(f);
}

// An empty text list leaves the input boxes as they were, too.
void Frame::applyTextRecord(const IncomingFrameText& f) {
  if (f.Text.empty()) {
    log::warn("Not parsing zero-size text frame");
    return;
  }
  updateInputBoxes(f.InputBoxes);
  populateFrameText(f);
}

void Frame::buildFramePixels(const IncomingFramePixels& f) {
  if (beginFrame(f.Meta, "pixel")) applyPixelRecord(f);
}

void Frame::applyPixelRecord(const IncomingFramePixels& f) {
  if (f.Colours.empty()) {
    log::warn("Not parsing zero-size pixel frame");
    return;
  }
  populateFramePixels(f);
}

// With totalWidth 100 and subWidth 20, a subLeft of 90 gives 10 columns and a subLeft of 120 gives
// 0.
std::int64_t Frame::columnsOnPage() const { return std::clamp<std::int64_t>(totalWidth - subLeft, 0, subWidth); }

// Relies on isDOMSizeChanged and the totals from setup. A store that is kept retains its entries
// outside the current sub-frame.
void Frame::beginTextCells() {
  if (isDOMSizeChanged || !text) {
    text = std::make_unique<TextStore>();
    text->entries.reserve(totalWidth * (totalHeight / 2));
  }
}

void Frame::beginPixelCells() {
  if (isDOMSizeChanged || !pixels) {
    pixels = std::make_unique<cells::DenseStore<PixelPair>>();
    pixels->reserve(totalWidth * (totalHeight / 2));
  }
}

// The buffer only grows and keeps flags from earlier rows, so the caller must fill all n before
// reading them. A plain array is used because vector<bool> packs its bits and cannot supply a
// bool*.
bool* Frame::rowFound(std::int64_t n) {
  const auto want = static_cast<std::size_t>(n);
  if (rowFoundSize_ < want) {
    rowFound_ = std::make_unique<bool[]>(want);
    rowFoundSize_ = want;
  }
  return rowFound_.get();
}

// Stores the row's text, then rebuilds its cells by combining that text with the pixels already
// held for the same indexes. beginTextCells must have run, as `text` is dereferenced unchecked.
void Frame::putTextRow(std::int64_t r, const char32_t* chars, const cells::CellMarks* marks, const Colour* colours,
                       std::int64_t n) {
  if (n <= 0) return;
  // With r 1, subTop 10, totalWidth 100 and subLeft 5 the row starts at index 605.
  const std::int64_t start = (r + subTop / 2) * totalWidth + subLeft;
  rowPixels_.resize(static_cast<std::size_t>(n));
  bool* found = rowFound(n);
  // Positions with no stored pixels are flagged false and get the hatched colours below.
  if (pixels) pixels->findRange(start, n, rowPixels_.data(), found);
  else std::fill(found, found + n, false);
  text->entries.fillRange(start, n, [&](TextEntry* out, std::int64_t i, std::int64_t run) {
    for (std::int64_t k = 0; k < run; ++k) {
      const std::int64_t c = i + k;
      const bool marked = marks && cells::anyMark(marks[c]);
      const TextEntry e{static_cast<std::uint32_t>(chars[c]) | (marked ? cells::kHasMarks : 0), colours[c]};
      // As for the cells: a line left clean costs no write-back.
      if (out[k].ch != e.ch || out[k].colour != e.colour) out[k] = e;
      if (marked) text->marks.set(start + c, marks[c]);
    }
  });
  // The hatching's column (index modulo subWidth) counted along the row
  // rather than divided for every cell; n <= subWidth.
  const auto hatchAt = [&](std::int64_t c) { return subWidth > 0 ? (start + c) % subWidth : start + c; };
  // With subWidth 80 and start 170 the count begins at 10, and at c = 70 it wraps from 79 to 0.
  std::int64_t next = 0, hatch = hatchAt(0);
  const bool changed = cells->storeRow(start, n, [&](std::int64_t c) {
    if (c != next) hatch = hatchAt(c);  // a skipped index
    next = c + 1;
    const std::int64_t h = hatch++;
    if (subWidth > 0 && hatch >= subWidth) hatch -= subWidth;
    // ColourPair is filled lower first, the reverse of PixelPair.
    const cells::ColourPair px =
        found[c] ? cells::ColourPair{rowPixels_[c].lower, rowPixels_[c].upper} : cells::getHatchedCellColours(h);
    // With no visible character, the half block carries both pixels: the lower one in the place of
    // the text colour, the upper one as background. A visible character leaves room for the upper
    // pixel only.
    if (isCharacterTransparent(chars[c])) return cells::Cell{cells::kHalfBlock, px.lower, px.upper};
    return cells::Cell{chars[c], colours[c], px.upper, marks ? marks[c] : cells::CellMarks{}};
  });
  // Accumulates over the rows, and keeps the true that setup leaves after replacing the cells.
  cellsChanged |= changed;
}

// The counterpart of putTextRow: stores the new pixels and merges them with the text already held.
// beginPixelCells must have run.
void Frame::putPixelRow(std::int64_t y, const Colour* upper, const Colour* lower, std::int64_t n) {
  if (n <= 0) return;
  // As y is even, this lands on the same cell row as putTextRow even for an odd subTop: y 2 with
  // subTop 5 gives 3, as does r 1.
  const std::int64_t start = ((y + subTop) / 2) * totalWidth + subLeft;
  rowText_.resize(static_cast<std::size_t>(n));
  bool* found = rowFound(n);
  if (text) text->entries.findRange(start, n, rowText_.data(), found);
  else std::fill(found, found + n, false);
  pixels->fillRange(start, n, [&](PixelPair* out, std::int64_t i, std::int64_t run) {
    for (std::int64_t k = 0; k < run; ++k) {
      if (out[k].upper != upper[i + k] || out[k].lower != lower[i + k]) out[k] = PixelPair{upper[i + k], lower[i + k]};
    }
  });
  const bool changed = cells->storeRow(start, n, [&](std::int64_t c) {
    // A position without text reads as a space, which is transparent, so both of its pixels show.
    const TextEntry t = found[c] ? rowText_[c] : TextEntry{U' ', 0};
    if (isCharacterTransparent(t.character())) return cells::Cell{cells::kHalfBlock, lower[c], upper[c]};
    return cells::Cell{t.character(), t.colour, upper[c], t.hasMarks() ? text->marks.at(start + c) : cells::CellMarks{}};
  });
  cellsChanged |= changed;
}

void Frame::populateFrameText(const IncomingFrameText& f) {
  beginTextCells();
  const std::int64_t rows = subHeight / 2;
  const std::int64_t wanted = rows * subWidth;
  // Only as many cells as both lists fully describe.
  const auto have = std::min<std::int64_t>(static_cast<std::int64_t>(f.Text.size()),
                                           static_cast<std::int64_t>(f.Colours.size() / 3));
  if (have < wanted) {
    log::warn("Text frame lists shorter than its geometry; applying what they hold",
              {{"TabID", f.Meta.TabID}, {"cells", wanted}, {"text", f.Text.size()},
               {"colours", f.Colours.size()}});
  }
  const std::int64_t cols = columnsOnPage();
  std::vector<Colour> colours(static_cast<std::size_t>(cols));
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::int64_t rowStart = r * subWidth;
    if (rowStart >= have) break;
    // With subWidth 5 and 8 cells held, row 1 starts at 5 and applies 3 cells.
    const std::int64_t n = std::min(cols, have - rowStart);
    // Rows are subWidth apart in the lists even when fewer columns fit the page, so the clipped
    // cells are stepped over.
    const std::int32_t* rgb = f.Colours.data() + 3 * rowStart;
    for (std::int64_t c = 0; c < n; ++c) colours[c] = cells::rgbFromPage(rgb[3 * c], rgb[3 * c + 1], rgb[3 * c + 2]);
    // Marks are one per cell when the page sent any.
    const cells::CellMarks* marks = f.Marks.size() >= f.Text.size() && !f.Marks.empty() ? f.Marks.data() + rowStart : nullptr;
    putTextRow(r, f.Text.data() + rowStart, marks, colours.data(), n);
  }
}

void Frame::populateFramePixels(const IncomingFramePixels& f) {
  beginPixelCells();
  if (subHeight % 2 != 0) {
    // The last frame row would have no lower pixel; it is left out.
    log::warn("Pixel frame with an odd sub_height; its last row is left out",
              {{"TabID", f.Meta.TabID}, {"sub_height", subHeight}});
  }
  const auto pixelsHeld = static_cast<std::int64_t>(f.Colours.size() / 3);
  if (pixelsHeld < subWidth * subHeight) {
    log::warn("Pixel frame colours shorter than its geometry; applying what they hold",
              {{"TabID", f.Meta.TabID}, {"pixels", subWidth * subHeight}, {"colours", f.Colours.size()}});
  }
  const std::int64_t cols = columnsOnPage();
  std::vector<Colour> upper(static_cast<std::size_t>(cols)), lower(static_cast<std::size_t>(cols));
  const std::int32_t* colours = f.Colours.data();
  for (std::int64_t y = 0; y + 1 < subHeight; y += 2) {
    const std::int64_t upperRow = y * subWidth;
    const std::int64_t lowerRow = (y + 1) * subWidth;
    // A pair of rows needs at least one lower pixel; an upper row held alone is not applied.
    if (lowerRow >= pixelsHeld) break;
    // With subWidth 4 and 6 pixels held, the lower row starts at 4, so only 2 columns have both
    // pixels.
    const std::int64_t end = std::min(cols, pixelsHeld - lowerRow);
    for (std::int64_t c = 0; c < end; ++c) {
      const std::int64_t u = 3 * (upperRow + c);
      const std::int64_t l = 3 * (lowerRow + c);
      upper[c] = cells::rgbFromPage(colours[u], colours[u + 1], colours[u + 2]);
      lower[c] = cells::rgbFromPage(colours[l], colours[l + 1], colours[l + 2]);
    }
    putPixelRow(y, upper.data(), lower.data(), end);
  }
}

cells::ColourPair Frame::getPixelColoursAt(std::int64_t index) const {
  if (pixels) {
    if (const PixelPair* p = pixels->find(index)) return {p->lower, p->upper};
  }
  // A frame of no width has no columns to alternate over.
  return cells::getHatchedCellColours(subWidth > 0 ? index % subWidth : index);
}

// Rebuilds one cell from the stores by the same merge as the row methods. Here x and r are page
// positions, not sub-frame ones; `cells` must exist, and cellsChanged is left alone.
void Frame::buildCell(std::int64_t x, std::int64_t r) {
  const std::int64_t index = r * totalWidth + x;
  char32_t ch = U' ';
  Colour colour = 0;
  cells::CellMarks marks{};
  if (text) {
    if (const TextEntry* t = text->entries.find(index)) {
      ch = t->character();
      colour = t->colour;
      if (t->hasMarks()) marks = text->marks.at(index);
    }
  }
  const cells::ColourPair px = getPixelColoursAt(index);
  if (isCharacterTransparent(ch)) {
    cells->store(index, {cells::kHalfBlock, px.lower, px.upper});
  } else {
    cells->store(index, {ch, colour, px.upper, marks});
  }
}

void Frame::limitScroll(std::int64_t windowHeight) {
  const std::int64_t maxScroll = domRowCount() - windowHeight;
  // The order of the two tests matters: a page of 10 rows in a window of 24 gives a maximum of
  // -14, which the second test then lifts to 0.
  if (yScroll > maxScroll) yScroll = maxScroll;
  if (yScroll < 0) yScroll = 0;
}

}  // namespace vantle::frame
