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
#include "cells/marks.h"
#include "screen/screen.h"

namespace vantle::cells {

using Colour = screen::Colour;

// Rows above the page window: the tab bar and the URL bar.
inline constexpr int headerRows = 2;

// The lower half block a cell shows when the page has no visible text there.
inline constexpr char32_t kHalfBlock = U'\u2584';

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

// Cells under a reader/writer lock, one cell per operation or a row under
// one lock. Indexes outside [0, kMaxCellIndex) are never stored and never
// found.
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
    if (const Stored* c = store_.find(index)) return unpack(index, *c);
    return std::nullopt;
  }
  // Cells start .. start + n - 1 under one read lock; `found[i]` tells
  // which exist (the others in `out` are left as they were).
  void loadRange(std::int64_t start, std::int64_t n, Cell* out, bool* found) const {
    std::shared_lock lock(mu_);
    store_.visitRange(start, n, [&](std::int64_t i, const Stored* c) {
      found[i] = c != nullptr;
      if (c) out[i] = unpack(start + i, *c);
    });
  }
  // False when the index is out of range (nothing stored).
  bool store(std::int64_t index, const Cell& cell) {
    std::unique_lock lock(mu_);
    if (!store_.put(index, pack(cell))) return false;
    if (anyMark(cell.marks)) marks_.set(index, cell.marks);
    return true;
  }
  // Cells start .. start + n - 1 set to `cellAt(i)` (i from 0) under one
  // write lock: a frame stores a row at a time, so readers wait for a row,
  // never for a whole frame. True when any cell differs from the one it
  // replaces (a slot never stored holds character 0 in colour 0, which no
  // frame writes). Indexes outside
  // [0, kMaxCellIndex) are skipped.
  template <typename F>
  bool storeRow(std::int64_t start, std::int64_t n, F&& cellAt) {
    std::unique_lock lock(mu_);
    bool changed = false;
    store_.fillRange(start, n, [&](Stored* out, std::int64_t i, std::int64_t run) {
      for (std::int64_t k = 0; k < run; ++k) {
        const Cell cell = cellAt(i + k);
        const Stored s = pack(cell);
        bool differs = s.ch != out[k].ch || s.fg != out[k].fg || s.bg != out[k].bg;
        if (s.ch & kHasMarks) {
          const std::int64_t index = start + i + k;
          differs = differs || marks_.at(index) != cell.marks;
          marks_.set(index, cell.marks);
        }
        // Written only when it differs: most cells of a frame over a page
        // already shown are the same, and a line left clean costs no
        // write-back.
        if (differs) {
          changed = true;
          out[k] = s;
        }
      }
    });
    return changed;
  }
  std::int64_t size() const {
    std::shared_lock lock(mu_);
    return store_.size();
  }

 private:
  // A cell as kept: 12 bytes, its marks in marks_ when kHasMarks is set
  // (a page has tens of thousands of cells and few marks).
  struct Stored {
    std::uint32_t ch = 0;
    Colour fg = 0;
    Colour bg = 0;
  };
  static Stored pack(const Cell& c) {
    return {(static_cast<std::uint32_t>(c.ch) & ~kHasMarks) | (anyMark(c.marks) ? kHasMarks : 0), c.fg, c.bg};
  }
  Cell unpack(std::int64_t index, const Stored& s) const {
    Cell c{static_cast<char32_t>(s.ch & ~kHasMarks), s.fg, s.bg};
    if (s.ch & kHasMarks) c.marks = marks_.at(index);
    return c;
  }

  mutable std::shared_mutex mu_;
  DenseStore<Stored> store_;  // guarded by mu_
  MarksTable marks_;          // guarded by mu_; current where store_ flags a cell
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
