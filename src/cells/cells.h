// The merged terminal cells of one page, as the page window draws them and the
// input boxes write over them. One CellsMap per tab's frame, indexed by cell
// index (page cell row × the page's width in columns + column).
//
//   auto cells = cells::newCellsMap();
//   cells->store(161, {.ch = U'a', .fg = screen::rgb(0, 0, 0), .bg = screen::rgb(255, 255, 255)});
//   if (auto c = cells->load(161)) draw(c->ch, c->marks, c->fg, c->bg);
//
// Kept free of frames and tabs so that the input-box unit can build on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "cells/dense_store.h"
#include "screen/screen.h"

namespace vantle::cells {

using Colour = screen::Colour;

// Rows above the page window: the tab bar and the URL bar.
inline constexpr int headerRows = 2;

// The lower half block a cell shows when the page has no visible text there.
inline constexpr char32_t kHalfBlock = U'\u2584';

// The zero-width characters of a cell, after its base: combining marks that
// the page placed on the character before them, or that were typed after
// one. Unused places at the end are 0. Only the Basic Multilingual Plane's
// are kept (beyond it none is drawn, screen::isDrawnMark), in 16 bits each:
// a page holds many cells.
using CellMarks = std::array<char16_t, screen::kMaxMarks>;

// One terminal cell of the page: a base character and its marks. `ch` 0 is
// an empty character list, which the page window leaves undrawn. A wide
// base (screen::charWidth 2) covers the next cell too when drawn.
struct Cell {
  char32_t ch = 0;
  Colour fg = screen::kDefault;
  Colour bg = screen::kDefault;
  CellMarks marks{};
  bool operator==(const Cell& o) const {
    return ch == o.ch && fg == o.fg && bg == o.bg && marks[0] == o.marks[0] && marks[1] == o.marks[1] &&
           marks[2] == o.marks[2];
  }
};
static_assert(screen::kMaxMarks == 3, "Cell::operator== compares three marks");

// Appends `mark` to the first free place; false (nothing kept) when the
// marks are full or the mark lies beyond the Basic Multilingual Plane.
constexpr bool addMark(CellMarks& marks, char32_t mark) {
  if (mark == 0 || mark > 0xFFFF) return false;
  for (char16_t& m : marks) {
    if (m == 0) {
      m = static_cast<char16_t>(mark);
      return true;
    }
  }
  return false;
}

// The marks as the screen takes them.
constexpr screen::Marks screenMarks(const CellMarks& marks) {
  screen::Marks out{};
  for (std::size_t i = 0; i < marks.size(); ++i) out[i] = marks[i];
  return out;
}

// A colour packed from components that came from a page: each is cut to its
// low 8 bits first (300 becomes 44, -1 becomes 255).
constexpr Colour rgbFromPage(std::int64_t r, std::int64_t g, std::int64_t b) {
  return screen::rgb(static_cast<int>(r & 0xff), static_cast<int>(g & 0xff), static_cast<int>(b & 0xff));
}

// The two-tone grey fill for places the page has not sent yet, as
// (lower, upper): odd n gives lower (169,169,169) over upper (121,121,121),
// even n the reverse.
struct ColourPair {
  Colour lower = 0;
  Colour upper = 0;
};
constexpr ColourPair getHatchedCellColours(std::int64_t n) {
  constexpr Colour dark = screen::rgb(121, 121, 121);
  constexpr Colour light = screen::rgb(169, 169, 169);
  return (n % 2 != 0) ? ColourPair{light, dark} : ColourPair{dark, light};
}

// Cells under a reader/writer lock, one cell per operation. Indexes outside
// [0, kMaxCellIndex) are never stored and never found.
class CellsMap {
 public:
  CellsMap() = default;
  CellsMap(const CellsMap&) = delete;
  CellsMap& operator=(const CellsMap&) = delete;

  void reserve(std::int64_t cells) {
    std::unique_lock lock(mu_);
    store_.reserve(cells);
  }
  // The cell under `index`, or nothing when none has been stored.
  std::optional<Cell> load(std::int64_t index) const {
    std::shared_lock lock(mu_);
    if (const Cell* c = store_.find(index)) return *c;
    return std::nullopt;
  }
  // Cells start .. start + n - 1 under one read lock; `found[i]` tells
  // which exist (the others in `out` are left as they were).
  void loadRange(std::int64_t start, std::int64_t n, Cell* out, bool* found) const {
    std::shared_lock lock(mu_);
    store_.findRange(start, n, out, found);
  }
  // False when the index is out of range (nothing stored).
  bool store(std::int64_t index, const Cell& cell) {
    std::unique_lock lock(mu_);
    return store_.put(index, cell);
  }
  // Cells start .. start + n - 1 under one write lock: a frame stores a row
  // at a time, so readers wait for a row, never for a whole frame.
  void storeRow(std::int64_t start, std::int64_t n, const Cell* row) {
    std::unique_lock lock(mu_);
    store_.putRange(start, n, row);
  }
  // The same, the cells written in place by `fill(cells, i, run)` (see
  // DenseStore::fillRange).
  template <typename F>
  void fillRow(std::int64_t start, std::int64_t n, F&& fill) {
    std::unique_lock lock(mu_);
    store_.fillRange(start, n, fill);
  }
  std::int64_t size() const {
    std::shared_lock lock(mu_);
    return store_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  DenseStore<Cell> store_;  // guarded by mu_
};

std::shared_ptr<CellsMap> newCellsMap();

// What the input boxes need of the current tab's page to draw over it: its
// cells (null when none have arrived), its width and the window's scroll.
struct PageView {
  std::shared_ptr<CellsMap> cells;
  std::int64_t totalWidth = 0;
  std::int64_t xScroll = 0;  // columns
  std::int64_t yScroll = 0;  // cell rows
};

}  // namespace vantle::cells
