// Frames and tab states as the extension might send them, broken any way:
// decoding either fails cleanly or gives a record that applies without
// reading or writing outside its lists and the page.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/log.h"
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
  // Applying while reading agrees with decoding then building, on whether
  // the input is a frame and on the cells it leaves. (A text that is not a
  // frame may leave a frame partly applied: the program ends then.)
  {
    frame::Frame record, direct;
    const frame::FrameFor toDirect = [&](const frame::FrameMeta&) { return &direct; };
    const frame::PaddedJSON in{json, size};
    const auto same = [&] {
      if ((record.cells ? record.cells->size() : -1) != (direct.cells ? direct.cells->size() : -1)) __builtin_trap();
      for (std::int64_t i = 0; record.cells && i < 256; ++i) {
        if (record.cells->load(i) != direct.cells->load(i)) __builtin_trap();
      }
    };
    const auto t = frame::decodeFrameText(json, nullptr);
    if (frame::applyFrameText(in, toDirect, nullptr) != t.has_value()) __builtin_trap();
    if (t) {
      record.buildFrameText(*t);
      same();
    } else {
      direct = frame::Frame{};
    }
    const auto p = frame::decodeFramePixels(json, nullptr);
    if (frame::applyFramePixels(in, toDirect, nullptr) != p.has_value()) __builtin_trap();
    if (p) {
      record.buildFramePixels(*p);
      same();
    }
  }
  // The input as the inside of a list: read from its bytes where it has the
  // sender's form, and by simdjson throughout when a space leads it; the
  // two readers agree on whether it is a list and on what it holds.
  for (const char* key : {"text", "colours"}) {
    const std::string head = std::string(R"({")") + key + R"(":[)";
    const auto fast = frame::decodeFrameText(head + std::string(json) + "]}", nullptr);
    const auto slow = frame::decodeFrameText(head + " " + std::string(json) + "]}", nullptr);
    if (fast.has_value() != slow.has_value()) __builtin_trap();
    if (fast && (fast->Text != slow->Text || fast->Marks != slow->Marks || fast->Colours != slow->Colours))
      __builtin_trap();
  }
  tab::TabState state;
  (void)tab::decodeTabState(json, state, nullptr);
  return 0;
}
