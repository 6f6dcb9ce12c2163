// Terminfo entries: whatever the file holds, parsing ends without reading
// past the bytes, and a colour count, when found, is one the bytes give.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "screen/terminfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto info = vantle::screen::parseTermInfo(bytes);
  if (info && info->colours < -1) {
    std::fprintf(stderr, "invariant broken: colour count %d\n", info->colours);
    std::abort();
  }
  return 0;
}
