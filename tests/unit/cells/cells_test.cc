// The cell store: cells come back as stored, marks included, whichever way
// they went in or out, and its count of stored cells holds across chunks.
#include "cells/cells.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantle::cells {
namespace {

using screen::rgb;

const Cell kPlain{U'e', rgb(1, 2, 3), rgb(4, 5, 6)};
const Cell kMarked{U'e', rgb(1, 2, 3), rgb(4, 5, 6), {0x0301, 0x0323, 0}};

// A cell that loses its marks must not show the old ones, whether it is
// stored alone or in a row, and wherever it lies in a chunk.
TEST(CellsMap, MarksGoWithTheirCell) {
  for (const std::int64_t index : {std::int64_t{0}, std::int64_t{4095}, std::int64_t{4096}, std::int64_t{70000}}) {
    SCOPED_TRACE(index);
    CellsMap m;
    ASSERT_TRUE(m.store(index, kMarked));
    EXPECT_EQ(m.load(index), kMarked);
    ASSERT_TRUE(m.store(index, kPlain));
    EXPECT_EQ(m.load(index), kPlain);
    m.storeRow(index, 1, [](std::int64_t) { return kMarked; });
    EXPECT_EQ(m.load(index), kMarked);
    m.storeRow(index, 1, [](std::int64_t) { return kPlain; });
    EXPECT_EQ(m.load(index), kPlain);
    // A mark in a later place only still counts as marks.
    const Cell late{U'e', 0, 0, {0, 0x0301, 0}};
    m.store(index, late);
    EXPECT_EQ(m.load(index), late);
  }
}

TEST(CellsMap, RowsAcrossChunks) {
  // 4090 .. 4189 spans two chunks and several words of their bit sets.
  CellsMap m;
  const std::int64_t start = 4090, n = 100;
  auto cellAt = [](std::int64_t i) { return i % 3 == 0 ? kMarked : Cell{static_cast<char32_t>('a' + i % 26), 0, 0}; };
  EXPECT_TRUE(m.storeRow(start, n, cellAt));
  EXPECT_EQ(m.size(), n);
  std::vector<Cell> out(n + 20);
  std::unique_ptr<bool[]> found(new bool[n + 20]);
  m.loadRange(start - 10, n + 20, out.data(), found.get());
  for (std::int64_t i = 0; i < n + 20; ++i) {
    SCOPED_TRACE(i);
    const bool inside = i >= 10 && i < n + 10;
    ASSERT_EQ(found[i], inside);
    if (inside) EXPECT_EQ(out[i], cellAt(i - 10));
  }
  // Overlapping rows count each cell once.
  m.storeRow(start + 50, n, cellAt);
  EXPECT_EQ(m.size(), n + 50);
  m.storeRow(0, 64, cellAt);
  EXPECT_EQ(m.size(), n + 50 + 64);
}

// storeRow tells whether anything changed: a frame equal to what the cells
// show needs no drawing.
TEST(CellsMap, RowChange) {
  struct Case {
    const char* name;
    Cell then;
    bool changed;
  };
  const Case cases[] = {
      {"same", kMarked, false},
      {"other mark", {U'e', rgb(1, 2, 3), rgb(4, 5, 6), {0x0301, 0x0324, 0}}, true},
      {"marks gone", kPlain, true},
      {"other background", {U'e', rgb(1, 2, 3), rgb(4, 5, 7), kMarked.marks}, true},
      {"other character", {U'f', rgb(1, 2, 3), rgb(4, 5, 6), kMarked.marks}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CellsMap m;
    EXPECT_TRUE(m.storeRow(10, 3, [](std::int64_t) { return kMarked; }));
    EXPECT_EQ(m.storeRow(10, 3, [&](std::int64_t i) { return i == 1 ? c.then : kMarked; }), c.changed);
    EXPECT_EQ(m.load(11), c.then);
  }
}

TEST(CellsMap, OutOfRangeIsNeverStored) {
  CellsMap m;
  EXPECT_FALSE(m.store(-1, kMarked));
  EXPECT_FALSE(m.store(kMaxCellIndex, kMarked));
  m.storeRow(kMaxCellIndex - 2, 4, [](std::int64_t) { return kMarked; });
  EXPECT_EQ(m.size(), 2);
  EXPECT_EQ(m.load(kMaxCellIndex - 1), kMarked);
  EXPECT_FALSE(m.load(kMaxCellIndex));
}

}  // namespace
}  // namespace vantle::cells
