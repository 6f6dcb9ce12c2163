// Terminal input decoder: arbitrary bytes, fed whole and in pieces. Checks
// after each input that every event is well formed, that nothing is held
// beyond the limit, and that splitting the bytes changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "screen/key_decoder.h"

namespace {

using namespace vantle::screen;

// Aborts rather than returns, because libFuzzer takes the signal as a finding and keeps the input
// that led to it.
void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

bool validScalar(char32_t c) { return c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff); }

// Judges one event by itself, against the screen size the decoder was given. The key rules depend
// on each other: the class of the key code decides which characters and modifiers may go with it.
void check(const Event& e, int width, int height) {
  if (auto* k = std::get_if<KeyEvent>(&e)) {
    bool control = (k->key >= 0 && k->key < 32) || k->key == kKeyBackspace2;
    if (!control && !(k->key >= kKeyRune && k->key <= keyF(64))) fail("key code out of range");
    if (k->mod < 0 || k->mod > 15) fail("modifier mask out of range");
    // A control key repeats its own code as its character: key 9 must come with character 9, not
    // 0.
    if (control && k->ch != static_cast<char32_t>(k->key)) fail("control key without its character");
    // Pasted text may hold a raw control character or 0x7f as a printable key. When typed, the
    // same bytes must arrive as control keys instead.
    if (k->key == kKeyRune && (!validScalar(k->ch) || (k->ch < 0x20 && !k->pasted) || (k->ch == 0x7f && !k->pasted)))
      fail("bad character for a printable key");
    if (k->key > kKeyRune && k->ch != 0) fail("special key with a character");
    if (k->pasted && k->key != kKeyRune && k->key != kKeyEnter) fail("pasted event that is not text");
    if (k->pasted && k->mod != 0) fail("pasted event with modifiers");
  } else if (auto* m = std::get_if<MouseEvent>(&e)) {
    if (m->x < 0 || m->x >= width || m->y < 0 || m->y >= height) fail("mouse outside the screen");
    // The mask must be zero, one single bit up to 64, or one wheel constant by itself.
    switch (m->buttons) {
      case 0: case 1: case 2: case 4: case 8: case 16: case 32: case 64:
      case kWheelUp: case kWheelDown: case kWheelLeft: case kWheelRight: break;
      default: fail("unknown button mask");
    }
    if (m->mod & ~(kModShift | kModCtrl | kModAlt)) fail("mouse modifier out of range");
  } else {
    fail("the decoder made a resize event");
  }
}

// Flattens an event to text so that two runs can be compared with a plain vector comparison. The
// leading letter keeps a key and a mouse event with equal numbers apart.
std::string describe(const Event& e) {
  char buf[96];
  if (auto* k = std::get_if<KeyEvent>(&e)) {
    std::snprintf(buf, sizeof buf, "k%d,%u,%d,%d", k->key, static_cast<unsigned>(k->ch), k->mod, k->pasted ? 1 : 0);
  } else if (auto* m = std::get_if<MouseEvent>(&e)) {
    std::snprintf(buf, sizeof buf, "m%d,%d,%d,%d", m->x, m->y, m->buttons, m->mod);
  } else {
    std::snprintf(buf, sizeof buf, "r");
  }
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two bytes steer the run. An input of exactly two leaves nothing to decode, so it tests a flush
  // with no bytes before it.
  if (size < 2) return 0;
  // Byte 0: screen size; byte 1: where to cut the rest.
  const int width = 1 + data[0] % 250, height = 1 + (data[0] * 7) % 90;
  // Pieces are 1 to 17 bytes long: a second byte of 20 gives 1 + 20 % 17 = 4.
  const std::size_t step = 1 + data[1] % 17;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::vector<std::string> whole, pieces;
  {
    KeyDecoder d;
    d.setScreenSize(width, height);
    auto emit = [&](const Event& e) {
      check(e, width, height);
      whole.push_back(describe(e));
    };
    d.feed(bytes, emit);
    // Measured before the flush, while an unfinished sequence may still be held.
    if (d.heldBytes() > KeyDecoder::kMaxPending) fail("held too many bytes");
    d.flush(emit);
    if (d.waiting()) fail("bytes held after flush");
  }
  {
    KeyDecoder d;
    d.setScreenSize(width, height);
    auto emit = [&](const Event& e) {
      check(e, width, height);
      pieces.push_back(describe(e));
    };
    for (std::size_t pos = 0; pos < bytes.size(); pos += step) {
      // substr shortens the last piece to what is left, so the length needs no check here.
      d.feed(bytes.substr(pos, step), emit);
      if (d.heldBytes() > KeyDecoder::kMaxPending) fail("held too many bytes");
    }
    // Flushed once, after the last piece, as in the first run. A flush between pieces could end a
    // sequence that was merely split, and the two lists would differ.
    d.flush(emit);
  }
  if (whole != pieces) fail("split input decoded differently");
  return 0;
}
