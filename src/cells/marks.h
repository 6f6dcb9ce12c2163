// The combining marks of a cell, and the side table that holds them for the
// few cells of a page that have any. A store keeps each cell small and flags
// the cells whose marks are here (kHasMarks in its character):
//
//   MarksTable marks;
//   stored.ch = U'e' | kHasMarks;
//   marks.set(161, {0x0301});
//   const CellMarks& m = marks.at(161);   // {0x0301, 0, 0}
//
// Most pages have no marks at all, and then the table allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cells/dense_store.h"
#include "screen/screen.h"

namespace vantle::cells {

// The zero-width characters of a cell, after its base: combining marks that
// the page placed on the character before them, or that were typed after
// one. Unused places at the end are 0. Only the Basic Multilingual Plane's
// are kept (beyond it none is drawn, screen::isDrawnMark), in 16 bits each.
using CellMarks = std::array<char16_t, screen::kMaxMarks>;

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

constexpr bool anyMark(const CellMarks& marks) { return (marks[0] | marks[1] | marks[2]) != 0; }
static_assert(screen::kMaxMarks == 3, "anyMark looks at three places");

// The marks as the screen takes them.
constexpr screen::Marks screenMarks(const CellMarks& marks) {
  screen::Marks out{};
  for (std::size_t i = 0; i < marks.size(); ++i) out[i] = marks[i];
  return out;
}

// The bit of a stored character that says its marks are in the side table.
// Code points end at 0x10FFFF, so the top bit is free.
inline constexpr std::uint32_t kHasMarks = 0x80000000u;

// Marks by cell index, in chunks of DenseStore's size allocated when a mark
// first lands in one. It keeps no record of which entries are current: the
// store's flag says so, and an entry whose cell lost its flag is stale.
class MarksTable {
 public:
  MarksTable() = default;
  MarksTable(MarksTable&&) noexcept = default;
  MarksTable& operator=(MarksTable&&) noexcept = default;
  MarksTable(const MarksTable&) = delete;
  MarksTable& operator=(const MarksTable&) = delete;

  // The marks last set under `index`; none for an index never set.
  const CellMarks& at(std::int64_t index) const {
    static constexpr CellMarks kNone{};
    if (index < 0) return kNone;
    const auto c = static_cast<std::uint64_t>(index) >> kChunkBits;
    if (c >= chunks_.size() || !chunks_[c]) return kNone;
    return (*chunks_[c])[static_cast<std::size_t>(index & (kChunkSize - 1))];
  }
  // Ignored for an index outside [0, kMaxCellIndex), which no store keeps.
  void set(std::int64_t index, const CellMarks& marks) {
    if (index < 0 || index >= kMaxCellIndex) return;
    const auto c = static_cast<std::size_t>(static_cast<std::uint64_t>(index) >> kChunkBits);
    if (c >= chunks_.size()) chunks_.resize(c + 1);
    if (!chunks_[c]) chunks_[c] = std::make_unique<Chunk>();
    (*chunks_[c])[static_cast<std::size_t>(index & (kChunkSize - 1))] = marks;
  }

 private:
  static constexpr int kChunkBits = DenseStore<char>::kChunkBits;
  static constexpr std::int64_t kChunkSize = std::int64_t{1} << kChunkBits;
  using Chunk = std::array<CellMarks, kChunkSize>;
  std::vector<std::unique_ptr<Chunk>> chunks_;
};

}  // namespace vantle::cells
