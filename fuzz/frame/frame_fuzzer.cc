// Frames and tab states as the extension might send them, broken any way:
// decoding either fails cleanly or gives a record that applies without
// reading or writing outside its lists and the page.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "entry/log.h"
#include "frame/frame.h"
#include "tab/tab.h"

using namespace vantle;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::setupLogging(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  frame::Frame f;
  if (auto t = frame::decodeFrameText(json, nullptr)) {
    f.buildFrameText(*t);
    // A second time with the same geometry: the stores are reused.
    f.buildFrameText(*t);
    if (f.cells) {
      const std::int64_t rows = t->Meta.SubHeight / 2;
      if (f.cells->size() > std::max<std::int64_t>(0, rows * t->Meta.SubWidth)) __builtin_trap();
    }
  }
  if (auto p = frame::decodeFramePixels(json, nullptr)) {
    f.buildFramePixels(*p);
    if (f.cells) (void)f.cells->load(f.subLeft + (f.subTop / 2) * f.totalWidth);
  }
  tab::TabState state;
  (void)tab::decodeTabState(json, state, nullptr);
  return 0;
}
