// What the input box's files share: code point tests and the clamps that
// keep page-given numbers harmless.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace vantle::input_box::internal {

inline constexpr char32_t kReplacement = U'\uFFFD';

inline bool isScalarValue(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

inline bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

inline int length(const std::u32string& text) {
  return static_cast<int>(std::min<std::size_t>(text.size(), std::numeric_limits<int>::max()));
}

// The width the wrapping works with: the page never reports a zero width, and
// a nonsensical one must not stall the wrapping.
inline int wrapWidth(std::int64_t width) {
  return static_cast<int>(std::clamp<std::int64_t>(width, 1, std::numeric_limits<int>::max()));
}

// Box geometry comes from the page and may be anything; positions this far
// out are off every screen and page alike, and arithmetic on them cannot
// overflow.
inline constexpr std::int64_t kCoordLimit = std::int64_t{1} << 40;
inline std::int64_t coord(std::int64_t v) { return std::clamp(v, -kCoordLimit, kCoordLimit); }

}  // namespace vantle::input_box::internal
