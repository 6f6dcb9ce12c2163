// A sparse-looking map from cell index to a value, stored densely in chunks of
// 4096 entries that are allocated when first written. Lookups cost one shift,
// one pointer test and one bit test; memory follows the part of the page that
// has arrived, not the page's size.
//
//   DenseStore<Colour> colours;
//   colours.put(161, rgb(1, 2, 3));
//   if (const Colour* c = colours.find(161)) { ... }
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

namespace vantle::cells {

// Largest cell index + 1 a store accepts: 2^28 cells. Frames whose geometry
// reaches beyond it are refused before anything is stored.
inline constexpr std::int64_t kMaxCellIndex = std::int64_t{1} << 28;

template <typename T>
class DenseStore {
 public:
  static constexpr int kChunkBits = 12;
  static constexpr std::int64_t kChunkSize = std::int64_t{1} << kChunkBits;

  DenseStore() = default;
  DenseStore(DenseStore&&) noexcept = default;
  DenseStore& operator=(DenseStore&&) noexcept = default;
  DenseStore(const DenseStore&) = delete;
  DenseStore& operator=(const DenseStore&) = delete;

  // Pre-sizes the chunk table for indexes below `cells`.
  void reserve(std::int64_t cells) {
    if (cells <= 0) return;
    if (cells > kMaxCellIndex) cells = kMaxCellIndex;
    chunks_.reserve(static_cast<std::size_t>((cells + kChunkSize - 1) >> kChunkBits));
  }

  // Null when nothing is stored under `index` (negative indexes included).
  const T* find(std::int64_t index) const {
    if (index < 0) return nullptr;
    const auto c = static_cast<std::uint64_t>(index) >> kChunkBits;
    if (c >= chunks_.size() || !chunks_[c]) return nullptr;
    const Chunk& chunk = *chunks_[c];
    const auto i = static_cast<std::size_t>(index & (kChunkSize - 1));
    return chunk.has(i) ? &chunk.values[i] : nullptr;
  }
  bool contains(std::int64_t index) const { return find(index) != nullptr; }

  // Entries start .. start + n - 1 into `out`, with `found[i]` telling which
  // exist; one chunk look-up per chunk rather than per entry.
  void findRange(std::int64_t start, std::int64_t n, T* out, bool* found) const {
    visitRange(start, n, [&](std::int64_t i, const T* v) {
      found[i] = v != nullptr;
      if (v) out[i] = *v;
    });
  }

  // `visit(i, value)` for entries start .. start + n - 1 in order, with a
  // null value for those that do not exist.
  template <typename F>
  void visitRange(std::int64_t start, std::int64_t n, F&& visit) const {
    std::int64_t i = 0;
    while (i < n) {
      const std::int64_t index = start + i;
      if (index < 0) {
        visit(i++, static_cast<const T*>(nullptr));
        continue;
      }
      const auto c = static_cast<std::uint64_t>(index) >> kChunkBits;
      const std::int64_t offset = index & (kChunkSize - 1);
      const std::int64_t run = std::min<std::int64_t>(n - i, kChunkSize - offset);
      if (c >= chunks_.size() || !chunks_[c]) {
        for (std::int64_t k = 0; k < run; ++k) visit(i + k, static_cast<const T*>(nullptr));
      } else {
        const Chunk& chunk = *chunks_[c];
        for (std::int64_t k = 0; k < run; ++k) {
          const auto j = static_cast<std::size_t>(offset + k);
          visit(i + k, chunk.has(j) ? &chunk.values[j] : static_cast<const T*>(nullptr));
        }
      }
      i += run;
    }
  }

  // Stores `value`; false (nothing stored) for an index outside
  // [0, kMaxCellIndex).
  bool put(std::int64_t index, const T& value) {
    if (index < 0 || index >= kMaxCellIndex) return false;
    const auto c = static_cast<std::size_t>(static_cast<std::uint64_t>(index) >> kChunkBits);
    if (c >= chunks_.size()) chunks_.resize(c + 1);
    if (!chunks_[c]) chunks_[c] = std::make_unique<Chunk>();
    Chunk& chunk = *chunks_[c];
    const auto i = static_cast<std::size_t>(index & (kChunkSize - 1));
    size_ += chunk.mark(i, 1);
    chunk.values[i] = value;
    return true;
  }

  // Entries start .. start + n - 1 from `values`; indexes outside
  // [0, kMaxCellIndex) are skipped.
  void putRange(std::int64_t start, std::int64_t n, const T* values) {
    fillRange(start, n, [&](T* out, std::int64_t i, std::int64_t run) { std::copy(values + i, values + i + run, out); });
  }

  // Entries start .. start + n - 1 written in place: `fill(values, i, run)`
  // writes entries i .. i + run - 1 of the range to `values`, which lie in
  // one chunk. Indexes outside [0, kMaxCellIndex) are not handed out.
  template <typename F>
  void fillRange(std::int64_t start, std::int64_t n, F&& fill) {
    std::int64_t i = 0;
    while (i < n) {
      const std::int64_t index = start + i;
      if (index < 0 || index >= kMaxCellIndex) {
        ++i;
        continue;
      }
      const auto c = static_cast<std::size_t>(static_cast<std::uint64_t>(index) >> kChunkBits);
      const std::int64_t offset = index & (kChunkSize - 1);
      const std::int64_t run = std::min({n - i, kChunkSize - offset, kMaxCellIndex - index});
      if (c >= chunks_.size()) chunks_.resize(c + 1);
      if (!chunks_[c]) chunks_[c] = std::make_unique<Chunk>();
      Chunk& chunk = *chunks_[c];
      fill(chunk.values.data() + offset, i, run);
      size_ += chunk.mark(static_cast<std::size_t>(offset), static_cast<std::size_t>(run));
      i += run;
    }
  }

  std::int64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct Chunk {
    std::array<T, kChunkSize> values{};
    // One bit per entry, set once stored; marked a word at a time, since a
    // frame stores long runs.
    std::array<std::uint64_t, kChunkSize / 64> present{};

    bool has(std::size_t i) const { return (present[i >> 6] >> (i & 63)) & 1; }
    // Sets the bits of entries i .. i + n - 1; returns how many were unset.
    std::int64_t mark(std::size_t i, std::size_t n) {
      std::int64_t added = 0;
      const std::size_t end = i + n;
      while (i < end) {
        const std::size_t bit = i & 63;
        const std::size_t take = std::min<std::size_t>(64 - bit, end - i);
        const std::uint64_t mask = (take == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << take) - 1)) << bit;
        std::uint64_t& word = present[i >> 6];
        if (const std::uint64_t fresh = mask & ~word) {
          added += std::popcount(fresh);
          word |= fresh;
        }
        i += take;
      }
      return added;
    }
  };
  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::int64_t size_ = 0;
};

}  // namespace vantle::cells
