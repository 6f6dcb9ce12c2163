// Applying frames: set-up, the text and pixel merges, and the cells they
// rebuild. Input boxes are in frame_input_boxes.cc.
#include "frame/frame.h"

#include <algorithm>

#include "entry/log.h"
#include "entry/utf8.h"
#include "screen/char_width.h"

namespace vantle::frame {
namespace {

constexpr std::int64_t kMaxCoordinate = std::int64_t{1} << 31;

}  // namespace

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

bool isCharacterTransparent(char32_t first) { return first == 0 || isWhiteSpace(first); }

CellText splitCellText(std::string_view utf8) {
  CellText out;
  if (utf8.empty()) return out;
  char32_t cp = 0;
  std::size_t n = decodeUtf8(utf8, 0, cp);
  if (n == 0) {
    out.first = U'\uFFFD';
    return out;
  }
  out.first = cp;
  for (std::size_t i = n; i < utf8.size(); i += n) {
    n = decodeUtf8(utf8, i, cp);
    if (n == 0) break;
    if (screen::charWidth(cp) == 0) cells::addMark(out.marks, cp);
  }
  return out;
}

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
  if (lastRow * m.TotalWidth >= cells::kMaxCellIndex) return fail("frame reaches beyond the largest page");
  if ((m.TotalHeight / 2 + 1) * m.TotalWidth >= cells::kMaxCellIndex) return fail("page too large");
  if (m.SubWidth * m.SubHeight >= cells::kMaxCellIndex) return fail("frame too large");
  return true;
}

void Frame::resetCells() { cells = cells::newCellsMap(); }

void Frame::setup(const FrameMeta& m) {
  isDOMSizeChanged = m.TotalWidth != totalWidth || m.TotalHeight != totalHeight;
  if (isDOMSizeChanged || !cells) {
    resetCells();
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

void Frame::buildFrameText(const IncomingFrameText& f) {
  std::string why;
  if (!isFrameGeometrySane(f.Meta, &why)) {
    log::warn("Dropping text frame with unusable geometry",
              {{"TabID", f.Meta.TabID}, {"reason", why}, {"sub_width", f.Meta.SubWidth},
               {"sub_height", f.Meta.SubHeight}, {"total_width", f.Meta.TotalWidth},
               {"total_height", f.Meta.TotalHeight}});
    return;
  }
  setup(f.Meta);
  if (f.Text.empty()) {
    log::warn("Not parsing zero-size text frame");
    return;
  }
  updateInputBoxes(f.InputBoxes);
  populateFrameText(f);
}

void Frame::buildFramePixels(const IncomingFramePixels& f) {
  std::string why;
  if (!isFrameGeometrySane(f.Meta, &why)) {
    log::warn("Dropping pixel frame with unusable geometry",
              {{"TabID", f.Meta.TabID}, {"reason", why}, {"sub_width", f.Meta.SubWidth},
               {"sub_height", f.Meta.SubHeight}, {"total_width", f.Meta.TotalWidth},
               {"total_height", f.Meta.TotalHeight}});
    return;
  }
  setup(f.Meta);
  if (f.Colours.empty()) {
    log::warn("Not parsing zero-size pixel frame");
    return;
  }
  populateFramePixels(f);
}

void Frame::populateFrameText(const IncomingFrameText& f) {
  if (isDOMSizeChanged || !text) {
    text = std::make_unique<cells::DenseStore<TextEntry>>();
    text->reserve(totalWidth * (totalHeight / 2));
  }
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
  // Columns past the page's right edge would land on the next page row.
  const std::int64_t cols = std::clamp<std::int64_t>(totalWidth - subLeft, 0, subWidth);
  const std::int32_t* colours = f.Colours.data();
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::int64_t rowStart = r * subWidth;
    if (rowStart >= have) break;
    const std::int64_t cellRow = r + subTop / 2;
    const std::int64_t end = std::min(cols, have - rowStart);
    for (std::int64_t c = 0; c < end; ++c) {
      const std::int64_t i = rowStart + c;
      const Colour colour = cells::rgbFromPage(colours[3 * i], colours[3 * i + 1], colours[3 * i + 2]);
      const std::int64_t index = (subLeft + c) + cellRow * totalWidth;
      const auto at = static_cast<std::size_t>(i);
      text->put(index, TextEntry{f.Text[at], colour, at < f.Marks.size() ? f.Marks[at] : cells::CellMarks{}});
      buildCell(subLeft + c, cellRow);
    }
  }
}

void Frame::populateFramePixels(const IncomingFramePixels& f) {
  if (isDOMSizeChanged || !pixels) {
    pixels = std::make_unique<cells::DenseStore<PixelPair>>();
    pixels->reserve(totalWidth * (totalHeight / 2));
  }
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
  const std::int64_t cols = std::clamp<std::int64_t>(totalWidth - subLeft, 0, subWidth);
  const std::int32_t* colours = f.Colours.data();
  for (std::int64_t y = 0; y + 1 < subHeight; y += 2) {
    const std::int64_t upperRow = y * subWidth;
    const std::int64_t lowerRow = (y + 1) * subWidth;
    if (lowerRow >= pixelsHeld) break;
    const std::int64_t end = std::min(cols, pixelsHeld - lowerRow);
    const std::int64_t cellRow = (y + subTop) / 2;
    for (std::int64_t c = 0; c < end; ++c) {
      const std::int64_t u = 3 * (upperRow + c);
      const std::int64_t l = 3 * (lowerRow + c);
      const PixelPair p{cells::rgbFromPage(colours[u], colours[u + 1], colours[u + 2]),
                        cells::rgbFromPage(colours[l], colours[l + 1], colours[l + 2])};
      pixels->put(cellRow * totalWidth + subLeft + c, p);
      buildCell(subLeft + c, cellRow);
    }
  }
}

cells::ColourPair Frame::getPixelColoursAt(std::int64_t index) const {
  if (pixels) {
    if (const PixelPair* p = pixels->find(index)) return {p->lower, p->upper};
  }
  // A frame of no width has no columns to alternate over.
  return cells::getHatchedCellColours(subWidth > 0 ? index % subWidth : index);
}

void Frame::buildCell(std::int64_t x, std::int64_t r) {
  const std::int64_t index = r * totalWidth + x;
  char32_t ch = U' ';
  Colour colour = 0;
  cells::CellMarks marks{};
  if (text) {
    if (const TextEntry* t = text->find(index)) {
      ch = t->ch;
      colour = t->colour;
      marks = t->marks;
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
  if (yScroll > maxScroll) yScroll = maxScroll;
  if (yScroll < 0) yScroll = 0;
}

}  // namespace vantle::frame
