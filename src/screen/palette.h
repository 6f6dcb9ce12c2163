// Colour depth of the terminal, and the mapping of 24-bit colours onto the
// 256- or 16-colour palette for terminals without 24-bit colour. Distances
// are taken in OKLab, so a colour goes to the palette entry that looks
// nearest, not the one nearest in RGB numbers.
//
//   screen::PaletteCache cache(screen::ColourDepth::k256);
//   screen::Colour c = cache.map(screen::rgb(200, 0, 0));  // 160, a red
//
// The screen (screen.h) owns one cache; nothing here is shared between
// threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "screen/screen.h"

namespace vantle::screen {

// "truecolor", "256", "16"; anything else (including "auto") is nullopt.
std::optional<ColourDepth> parseColourDepth(std::string_view text);
std::string_view colourDepthName(ColourDepth depth);

// The palette entry nearest to `c` for `depth`. In 256 colours only the
// fixed cube and grey ramp (16 to 255) are candidates: entries 0 to 15 are
// the user's theme and can be anything. In 16 colours they are all there is,
// taken at xterm's default values. Lightness weighs half against hue and
// chroma, so a dark green or blue keeps its hue instead of turning grey.
// Default colours stay default; a
// palette colour that `depth` has (e.g. 15 in 16 colours) stays; with
// kTrueColour nothing changes.
Colour nearestPaletteColour(Colour c, ColourDepth depth);

// nearestPaletteColour with a small two-way cache: a page has few
// distinct colours, and a redraw looks each up twice per changed cell.
class PaletteCache {
 public:
  explicit PaletteCache(ColourDepth depth = ColourDepth::kTrueColour) { reset(depth); }
  void reset(ColourDepth depth);
  ColourDepth depth() const { return depth_; }
  Colour map(Colour c) {
    if (depth_ == ColourDepth::kTrueColour || c < 0) return c;
    if (!(c & 0x01000000)) return nearestPaletteColour(c, depth_);
    const std::uint32_t key = (static_cast<std::uint32_t>(c) & 0xffffffu) | kValid;
    Set& set = sets_[(key * 2654435761u) >> (32 - kBits)];
    if (set.recent.key == key) return set.recent.colour;
    // Two ways, the older one replaced: two colours that meet in one set
    // (neighbouring cells, often) would otherwise evict each other for ever.
    std::swap(set.recent, set.older);
    if (set.recent.key != key) set.recent = {key, static_cast<std::int16_t>(nearestPaletteColour(c, depth_))};
    return set.recent.colour;
  }

 private:
  static constexpr int kBits = 12;  // 4096 sets, 8192 colours, 64 KiB
  static constexpr std::uint32_t kValid = 0x80000000u;
  struct Entry {
    std::uint32_t key = 0;  // kValid | rgb; 0 when empty
    std::int16_t colour = 0;
  };
  struct Set {
    Entry recent, older;
  };
  ColourDepth depth_ = ColourDepth::kTrueColour;
  std::array<Set, 1u << kBits> sets_{};
};

}  // namespace vantle::screen
