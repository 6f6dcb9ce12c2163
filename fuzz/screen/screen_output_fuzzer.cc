// Screen output: a random run of cell writes, shows, repaints, resizes,
// cursor moves and colour depth changes, fed into libvterm. After every show the terminal must hold
// exactly what the back buffer says (see tests/unit/screen/screen_model.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "screen/screen.h"
#include "support/vterm_terminal.h"
#include "unit/screen/screen_model.h"

namespace {

using namespace vantle::screen;

void fail(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

// Turns the fuzz input into operands. Past the end it yields zeros, so an operation cut short by
// the end of the input still completes, and more() then stops the main loop.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool more() const { return pos_ < size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Big-endian, and built unsigned so that the shifts cannot overflow a signed value. The bytes ff
  // ff ff fe give -2, so negative words reach the code under test.
  std::int32_t word() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return static_cast<std::int32_t>(v);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_, pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  int width = 1 + in.byte() % 40, height = 1 + in.byte() % 12;
  vantle::testing::VtermTerminal term(width, height);
  // The terminal is declared before the screen, so it is still alive for any output the screen
  // sends while being destroyed.
  Screen screen(width, height, [&](std::string_view b) { term.feed(b); });
  if (!screen.init().empty()) fail("init");
  bool cursor = false;
  int cx = 0, cy = 0;
  const auto chars = std::size(model::kModelChars);

  // Captures by reference, so it sees the current size and cursor after a resize or a move.
  auto check = [&] {
    if (auto diff = model::compare(screen, term); !diff.empty()) fail(diff);
    if (term.cursorVisible() != cursor) fail("cursor visibility");
    // The requested position may lie off the screen; the terminal is expected to show it at the
    // nearest edge. On a screen 10 wide, a request for column 11 must end at column 9.
    if (cursor && term.cursor() != std::make_pair(std::clamp(cx, 0, width - 1), std::clamp(cy, 0, height - 1)))
      fail("cursor position");
  };

  while (in.more()) {
    switch (in.byte() % 10) {
      case 0: case 1: case 2: case 3: {
        // Ranges from -1 to one past the last cell, to cover writes just outside each edge. With
        // width 10, a byte of 11 gives 11 % 12 - 1 = 10, the first column outside.
        int x = in.byte() % (width + 2) - 1, y = in.byte() % (height + 2) - 1;
        char32_t ch = model::kModelChars[in.byte() % chars].ch;
        const int flags = in.byte();
        // Braces evaluate from left to right, so the two words are read in a fixed order and an
        // input replays identically.
        Style st{in.word(), in.word(), (flags & 1) != 0};
        // Now and then marks over the character, some of them never sent.
        vantle::screen::Marks marks{};
        if (flags & 2) {
          // One to three marks, counted by the bits above the two flags: flags of 10 give 1 + (10
          // >> 2) % 3 = 3.
          for (int m = 0; m < 1 + (flags >> 2) % 3; ++m)
            marks[static_cast<std::size_t>(m)] = model::kModelMarks[in.byte() % std::size(model::kModelMarks)].ch;
        }
        screen.setCell(x, y, ch, marks, st);
        break;
      }
      case 4: {
        // A run of one character, as text is written.
        int x = in.byte() % width, y = in.byte() % height, n = in.byte() % 12;
        char32_t ch = model::kModelChars[in.byte() % chars].ch;
        // The run may cross the right edge, since x is inside but up to 11 cells follow from it. A
        // count of 0 writes nothing.
        for (int i = 0; i < n; ++i) screen.setCell(x + i, y, ch, {});
        break;
      }
      case 5:
        // The comparison follows a show or a sync because cell writes alone need not have reached
        // the terminal yet.
        screen.show();
        check();
        break;
      case 6:
        screen.sync();
        check();
        break;
      case 7:
        // The cursor request is kept across the resize and clamped to the new size at the next
        // check.
        width = 1 + in.byte() % 40;
        height = 1 + in.byte() % 12;
        term.resize(width, height);
        screen.resize(width, height);
        break;
      case 8:
        cursor = true;
        cx = in.byte() % (width + 3) - 1;
        cy = in.byte() % (height + 3) - 1;
        screen.showCursor(cx, cy);
        break;
      case 9:
        switch (in.byte() % 3) {
          case 0:
            cursor = false;
            screen.hideCursor();
            break;
          case 1:
            screen.clear();
            break;
          default:
            screen.setColourDepth(static_cast<ColourDepth>(in.byte() % 3));
            break;
        }
        break;
    }
  }
  // Shows whatever the last operations left pending, so that they are checked too.
  screen.show();
  check();
  screen.fini();
  if (term.altScreen() || !term.cursorVisible() || term.mouseMode() != 0) fail("modes not restored");
  return 0;
}
