#include "screen/char_width.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace vantle::screen {

namespace {

struct Range {
  char32_t first, last;
};

// kBmpWide, kBmpZero and kBmpMarks: the Basic Multilingual Plane, made with
// the grid fonts' classification.
#include "screen/char_width_table.inc"

bool inRanges(char32_t cp, const Range* begin, const Range* end) {
  auto it = std::upper_bound(begin, end, cp, [](char32_t c, const Range& r) { return c < r.first; });
  if (it == begin) return false;
  --it;
  return cp >= it->first && cp <= it->last;
}

// Beyond the BMP the fonts draw nothing (those characters reach a page's
// grid as pixels), so these only count columns for text the interfacer
// draws itself: titles, addresses, typed text. Sorted.
constexpr Range kWideBeyond[] = {
    {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248},
    {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C},
    {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4},
    {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F},
    {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6EB, 0x1F6EC},
    {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF},
    {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};
// Tags and the variation selectors supplement.
constexpr Range kZeroBeyond[] = {{0xE0000, 0xE0FFF}};

// Blocks whose width every terminal agrees on.
constexpr Range kCertain[] = {
    {0x0020, 0x007E}, {0x00A0, 0x00AC}, {0x00AE, 0x02FF}, {0x0370, 0x0482}, {0x048A, 0x052F},
    {0x1100, 0x115F}, {0x2010, 0x2027}, {0x2030, 0x205E}, {0x2070, 0x20CF}, {0x2100, 0x22FF},
    {0x2500, 0x25FF}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFF01, 0xFF60}, {0xFFE0, 0xFFE6},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <std::size_t N>
bool in(char32_t cp, const Range (&ranges)[N]) {
  return inRanges(cp, std::begin(ranges), std::end(ranges));
}

// The Basic Multilingual Plane looked up in one step: show() asks for every
// cell. Bits 0-1 the width, bit 2 "certain", bit 3 "drawn mark".
struct BmpTable {
  std::array<std::uint8_t, 0x10000> entries{};
  BmpTable() {
    for (char32_t cp = 0; cp < 0x10000; ++cp) {
      int width = 1;
      if (in(cp, kBmpZero)) width = 0;
      else if (in(cp, kBmpWide)) width = 2;
      entries[cp] = static_cast<std::uint8_t>(width | (in(cp, kCertain) ? 4 : 0) | (in(cp, kBmpMarks) ? 8 : 0));
    }
  }
};

const BmpTable& bmp() {
  static const BmpTable table;
  return table;
}

}  // namespace

int charWidth(char32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x10000) return bmp().entries[cp] & 3;
  if (in(cp, kZeroBeyond)) return 0;
  return in(cp, kWideBeyond) ? 2 : 1;
}

bool widthCertain(char32_t cp) {
  if (cp < 0x10000) return (bmp().entries[cp] & 4) != 0;
  return in(cp, kCertain);
}

bool isDrawnMark(char32_t cp) { return cp < 0x10000 && (bmp().entries[cp] & 8) != 0; }

std::size_t textWidth(std::u32string_view text) {
  std::size_t columns = 0;
  for (char32_t c : text) columns += static_cast<std::size_t>(charWidth(c));
  return columns;
}

}  // namespace vantle::screen
