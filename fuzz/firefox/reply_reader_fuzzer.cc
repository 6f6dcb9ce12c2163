// Feeds Marionette's reply stream to the reader whole and in pieces (their
// sizes taken from the first byte): both must read the same replies and end
// in the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "firefox/internal/reply_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vantle::firefox::internal::ReplyReader;
  if (size == 0) return 0;
  std::size_t step = data[0] % 16 + 1;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  ReplyReader whole, pieces;
  auto once = whole.feed(stream);
  std::vector<ReplyReader::Reply> cut;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    for (auto& r : pieces.feed(stream.substr(at, step))) cut.push_back(r);
  }
  if (once != cut || whole.framed() != pieces.framed()) std::abort();
  return 0;
}
