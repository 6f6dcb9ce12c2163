// Palette mapping in OKLab (Björn Ottosson's perceptual space): the palette's
// coordinates are worked out once, a colour's on each cache miss.
#include "screen/palette.h"

#include <cmath>
#include <limits>

namespace vantle::screen {
namespace {

struct Lab {
  float l, a, b;
};

float linear(int v) {
  const float c = static_cast<float>(v) / 255.0f;
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

const std::array<float, 256>& linearTable() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int v = 0; v < 256; ++v) t[static_cast<std::size_t>(v)] = linear(v);
    return t;
  }();
  return table;
}

Lab oklab(int r8, int g8, int b8) {
  const auto& lin = linearTable();
  const float r = lin[static_cast<std::size_t>(r8)], g = lin[static_cast<std::size_t>(g8)],
              b = lin[static_cast<std::size_t>(b8)];
  const float l = std::cbrt(0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b);
  const float m = std::cbrt(0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b);
  const float s = std::cbrt(0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b);
  return {0.2104542553f * l + 0.7936177850f * m - 0.0040720468f * s,
          1.9779984951f * l - 2.4285922050f * m + 0.4505937099f * s,
          0.0259040371f * l + 0.7827717662f * m - 0.8086757660f * s};
}

// xterm's defaults for the 16 system colours; terminals differ, but these
// are what most themes start from.
constexpr std::array<std::array<int, 3>, 16> kSystem = {{
    {0, 0, 0},       {205, 0, 0},   {0, 205, 0},   {205, 205, 0},
    {0, 0, 238},     {205, 0, 205}, {0, 205, 205}, {229, 229, 229},
    {127, 127, 127}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
    {92, 92, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
}};

std::array<int, 3> paletteRgb(int index) {
  if (index < 16) return kSystem[static_cast<std::size_t>(index)];
  if (index < 232) {
    constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
    const int i = index - 16;
    return {kLevels[i / 36], kLevels[i / 6 % 6], kLevels[i % 6]};
  }
  const int grey = 8 + 10 * (index - 232);
  return {grey, grey, grey};
}

struct PaletteLab {
  std::array<Lab, 256> lab;
};

const PaletteLab& paletteLab() {
  static const PaletteLab table = [] {
    PaletteLab t{};
    for (int i = 0; i < 256; ++i) {
      auto [r, g, b] = paletteRgb(i);
      t.lab[static_cast<std::size_t>(i)] = oklab(r, g, b);
    }
    return t;
  }();
  return table;
}

// `lightWeight` scales the lightness difference against the hue and chroma
// ones.
int nearest(int r, int g, int b, int first, int last, float lightWeight) {
  const Lab want = oklab(r, g, b);
  const auto& lab = paletteLab().lab;
  int best = first;
  float bestDistance = std::numeric_limits<float>::max();
  for (int i = first; i <= last; ++i) {
    const Lab& p = lab[static_cast<std::size_t>(i)];
    const float dl = p.l - want.l, da = p.a - want.a, db = p.b - want.b;
    const float d = lightWeight * dl * dl + da * da + db * db;
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  return best;
}

}  // namespace

std::optional<ColourDepth> parseColourDepth(std::string_view text) {
  if (text == "truecolor") return ColourDepth::kTrueColour;
  if (text == "256") return ColourDepth::k256;
  if (text == "16") return ColourDepth::k16;
  return std::nullopt;
}

std::string_view colourDepthName(ColourDepth depth) {
  switch (depth) {
    case ColourDepth::kTrueColour: return "truecolor";
    case ColourDepth::k256: return "256";
    case ColourDepth::k16: return "16";
  }
  return "truecolor";
}

Colour nearestPaletteColour(Colour c, ColourDepth depth) {
  if (c < 0 || depth == ColourDepth::kTrueColour) return c;
  int r, g, b;
  if (c & 0x01000000) {
    r = (c >> 16) & 0xff;
    g = (c >> 8) & 0xff;
    b = c & 0xff;
  } else {
    const int index = c & 0xff;
    if (depth == ColourDepth::k256 || index < 16) return index;
    const auto rgbOf = paletteRgb(index);
    r = rgbOf[0];
    g = rgbOf[1];
    b = rgbOf[2];
  }
  // The palettes are sparse in lightness: at full weight a page's green
  // (0, 128, 0) is nearer the grey 8 than the green 2 of 16 colours, and a
  // dark blue (0, 51, 102) nearer the grey 236 than any blue of 256.
  // Weighing lightness at half keeps such colours in their hue.
  constexpr float kLightWeight = 0.5f;
  return depth == ColourDepth::k256 ? nearest(r, g, b, 16, 255, kLightWeight) : nearest(r, g, b, 0, 15, kLightWeight);
}

void PaletteCache::reset(ColourDepth depth) {
  depth_ = depth;
  sets_.fill(Set{});
}

}  // namespace vantle::screen
