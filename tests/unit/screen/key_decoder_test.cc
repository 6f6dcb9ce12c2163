// Terminal bytes to events: one row per sequence, fed whole, byte by byte
// and split at every point.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "screen/key_decoder.h"

namespace vantle::screen {
namespace {

// Turns an event into one line of text, so that lists of events compare as plain strings and a
// failure shows both sides. The format must match key(), pasted() and mouse() below exactly: a
// change here needs the same change there.
std::string describe(const Event& e) {
  if (auto* k = std::get_if<KeyEvent>(&e)) {
    // The character is printed as a number, which keeps control characters readable. A pasted 'a'
    // with key 256 becomes "key 256 ch 97 mod 0 pasted", and the suffix keeps it apart from a
    // typed one.
    return "key " + std::to_string(k->key) + " ch " + std::to_string(static_cast<unsigned>(k->ch)) + " mod " +
           std::to_string(k->mod) + (k->pasted ? " pasted" : "");
  }
  if (auto* m = std::get_if<MouseEvent>(&e)) {
    return "mouse " + std::to_string(m->x) + "," + std::to_string(m->y) + " b " + std::to_string(m->buttons) +
           " mod " + std::to_string(m->mod);
  }
  // Whatever is neither key nor mouse is taken as a resize; std::get throws if the variant holds
  // another type.
  auto& r = std::get<ResizeEvent>(e);
  return "resize " + std::to_string(r.width) + "x" + std::to_string(r.height);
}

// An empty list gives an empty string, so a row that expects no events matches only when nothing
// was emitted. Described events are never empty, so the separator appears between every two of
// them.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " | ") + s;
  return out;
}

// Collects the events of all pieces in one list, so the result does not show where the input was
// cut. With `flush` false, only events that the decoder gives without the escape delay are
// returned; with true, bytes still held are resolved at the end. The pieces are views, so their
// bytes must outlive the call.
std::string feedAll(KeyDecoder& d, const std::vector<std::string_view>& pieces, bool flush) {
  std::vector<std::string> got;
  auto emit = [&](const Event& e) { got.push_back(describe(e)); };
  for (auto p : pieces) d.feed(p, emit);
  if (flush) d.flush(emit);
  return join(got);
}

// Builds the expected text for a key in the format of describe().
std::string key(int k, unsigned ch, int mod) {
  return "key " + std::to_string(k) + " ch " + std::to_string(ch) + " mod " + std::to_string(mod);
}
// Pasted events are expected without modifiers, even for control characters: byte 1 in a paste is
// pasted(256, 1), while the same byte typed is key(1, 1, kModCtrl).
std::string pasted(int k, unsigned ch) { return key(k, ch, 0) + " pasted"; }
std::string rune(char32_t ch, int mod = 0) { return key(kKeyRune, static_cast<unsigned>(ch), mod); }
// Positions are 0-based, one less than in an SGR report: column 10, row 5 in the bytes is expected
// as 9,4.
std::string mouse(int x, int y, int b, int mod = 0) {
  return "mouse " + std::to_string(x) + "," + std::to_string(y) + " b " + std::to_string(b) + " mod " +
         std::to_string(mod);
}

// `bytes` is a std::string because input may contain a NUL byte. The Ctrl+Space row therefore
// passes its length, as a plain literal would end at the NUL and be empty.
struct Case {
  const char* name;
  std::string bytes;
  std::vector<std::string> want;
};

// Complete input: decoded without waiting for the escape delay.
const std::vector<Case>& completeCases() {
  // Built once and shared by the tests that walk it. Being static, it also keeps the returned
  // reference and any views into the rows' bytes valid.
  static const std::vector<Case> cases = {
      {"letter", "a", {rune('a')}},
      {"two-byte UTF-8", "\xc3\xa9", {rune(U'é')}},
      {"three-byte UTF-8", "\xe6\x97\xa5", {rune(U'日')}},
      {"four-byte UTF-8", "\xf0\x9f\x98\x80", {rune(U'\U0001F600')}},
      {"Ctrl+Space", std::string("\0", 1), {key(0, 0, kModCtrl)}},
      {"Ctrl+A", "\x01", {key(1, 1, kModCtrl)}},
      {"Ctrl+H is Backspace without Ctrl", "\x08", {key(8, 8, 0)}},
      {"Tab", "\t", {key(9, 9, 0)}},
      {"Ctrl+J", "\n", {key(10, 10, kModCtrl)}},
      {"Enter", "\r", {key(13, 13, 0)}},
      {"Ctrl+Q", "\x11", {key(17, 17, kModCtrl)}},
      {"Ctrl+backslash", "\x1c", {key(28, 28, kModCtrl)}},
      {"Ctrl+]", "\x1d", {key(29, 29, kModCtrl)}},
      {"Ctrl+_", "\x1f", {key(31, 31, kModCtrl)}},
      {"DEL Backspace", "\x7f", {key(127, 127, 0)}},
      {"Alt+m", "\x1bm", {rune('m', kModAlt)}},
      {"Alt+M", "\x1bM", {rune('M', kModAlt)}},
      {"Alt+p", "\x1bp", {rune('p', kModAlt)}},
      {"Alt+Enter", "\x1b\r", {key(13, 13, kModAlt)}},
      {"Alt+Backspace", "\x1b\x7f", {key(127, 127, kModAlt)}},
      {"Alt+Ctrl+A", "\x1b\x01", {key(1, 1, kModAlt | kModCtrl)}},
      {"Alt+UTF-8", "\x1b\xc3\xa9", {rune(U'é', kModAlt)}},
      {"Alt+Up (rxvt)", "\x1b\x1b[A", {key(kKeyUp, 0, kModAlt)}},
      {"Esc before a mouse report", "\x1b\x1b[<0;2;2M", {key(27, 27, 0), mouse(1, 1, kButton1)}},
      {"Esc before a paste", "\x1b\x1b[200~x\x1b[201~", {key(27, 27, 0), pasted(256, 'x')}},
      {"Esc before an unknown sequence", "\x1b\x1b[I", {key(27, 27, 0)}},
      {"Up", "\x1b[A", {key(kKeyUp, 0, 0)}},
      {"Down", "\x1b[B", {key(kKeyDown, 0, 0)}},
      {"Right", "\x1b[C", {key(kKeyRight, 0, 0)}},
      {"Left", "\x1b[D", {key(kKeyLeft, 0, 0)}},
      {"Up SS3", "\x1bOA", {key(kKeyUp, 0, 0)}},
      {"Left SS3", "\x1bOD", {key(kKeyLeft, 0, 0)}},
      {"keypad 5", "\x1b[E", {key(kKeyCenter, 0, 0)}},
      {"keypad 5 linux", "\x1b[G", {key(kKeyCenter, 0, 0)}},
      {"keypad Enter", "\x1bOM", {key(13, 13, 0)}},
      {"Ctrl+Up", "\x1b[1;5A", {key(kKeyUp, 0, kModCtrl)}},
      {"Shift+Down", "\x1b[1;2B", {key(kKeyDown, 0, kModShift)}},
      {"Alt+Right", "\x1b[1;3C", {key(kKeyRight, 0, kModAlt)}},
      {"Ctrl+Shift+Left", "\x1b[1;6D", {key(kKeyLeft, 0, kModCtrl | kModShift)}},
      {"Ctrl+Alt+Shift+Up", "\x1b[1;8A", {key(kKeyUp, 0, kModCtrl | kModAlt | kModShift)}},
      {"Meta+Up", "\x1b[1;9A", {key(kKeyUp, 0, kModMeta)}},
      {"Ctrl+Up rxvt", "\x1bOa", {key(kKeyUp, 0, kModCtrl)}},
      {"Shift+Up rxvt", "\x1b[a", {key(kKeyUp, 0, kModShift)}},
      {"Home", "\x1b[H", {key(kKeyHome, 0, 0)}},
      {"Home SS3", "\x1bOH", {key(kKeyHome, 0, 0)}},
      {"Home vt220", "\x1b[1~", {key(kKeyHome, 0, 0)}},
      {"Home rxvt", "\x1b[7~", {key(kKeyHome, 0, 0)}},
      {"End", "\x1b[F", {key(kKeyEnd, 0, 0)}},
      {"End SS3", "\x1bOF", {key(kKeyEnd, 0, 0)}},
      {"End vt220", "\x1b[4~", {key(kKeyEnd, 0, 0)}},
      {"End rxvt", "\x1b[8~", {key(kKeyEnd, 0, 0)}},
      {"Insert", "\x1b[2~", {key(kKeyInsert, 0, 0)}},
      {"Delete", "\x1b[3~", {key(kKeyDelete, 0, 0)}},
      {"PgUp", "\x1b[5~", {key(kKeyPgUp, 0, 0)}},
      {"PgDn", "\x1b[6~", {key(kKeyPgDn, 0, 0)}},
      {"Ctrl+PgDn", "\x1b[6;5~", {key(kKeyPgDn, 0, kModCtrl)}},
      {"Shift+Delete", "\x1b[3;2~", {key(kKeyDelete, 0, kModShift)}},
      {"Ctrl+Delete rxvt", "\x1b[3^", {key(kKeyDelete, 0, kModCtrl)}},
      {"Shift+Insert rxvt", "\x1b[2$", {key(kKeyInsert, 0, kModShift)}},
      {"Ctrl+Shift+PgUp rxvt", "\x1b[5@", {key(kKeyPgUp, 0, kModCtrl | kModShift)}},
      {"Backtab", "\x1b[Z", {key(kKeyBacktab, 0, 0)}},
      {"F1 SS3", "\x1bOP", {key(279, 0, 0)}},
      {"F1 vt220", "\x1b[11~", {key(279, 0, 0)}},
      {"F1 linux", "\x1b[[A", {key(279, 0, 0)}},
      {"F4 SS3", "\x1bOS", {key(282, 0, 0)}},
      {"F5", "\x1b[15~", {key(283, 0, 0)}},
      {"F5 linux", "\x1b[[E", {key(283, 0, 0)}},
      {"F6", "\x1b[17~", {key(284, 0, 0)}},
      {"F10", "\x1b[21~", {key(288, 0, 0)}},
      {"F12", "\x1b[24~", {key(290, 0, 0)}},
      {"Shift+F1", "\x1b[1;2P", {key(279, 0, kModShift)}},
      {"Shift+F1 old xterm", "\x1bO2P", {key(279, 0, kModShift)}},
      {"Ctrl+Up old xterm", "\x1bO5A", {key(kKeyUp, 0, kModCtrl)}},
      {"Ctrl+F5", "\x1b[15;5~", {key(283, 0, kModCtrl)}},
      {"several keys in one read", "ab\x1b[A\x11", {rune('a'), rune('b'), key(kKeyUp, 0, 0), key(17, 17, kModCtrl)}},

      // SGR mouse (1006): 1-based positions, clamped to the 80x24 screen.
      {"left press", "\x1b[<0;10;5M", {mouse(9, 4, kButton1)}},
      {"left release", "\x1b[<0;10;5m", {mouse(9, 4, 0)}},
      {"middle press", "\x1b[<1;1;1M", {mouse(0, 0, kButton2)}},
      {"right press", "\x1b[<2;3;1M", {mouse(2, 0, kButton3)}},
      {"motion without button", "\x1b[<35;3;4M", {mouse(2, 3, 0)}},
      {"drag with left", "\x1b[<32;3;4M", {mouse(2, 3, kButton1)}},
      {"wheel up", "\x1b[<64;7;8M", {mouse(6, 7, kWheelUp)}},
      {"wheel down", "\x1b[<65;7;8M", {mouse(6, 7, kWheelDown)}},
      {"wheel left", "\x1b[<66;7;8M", {mouse(6, 7, kWheelLeft)}},
      {"wheel right", "\x1b[<67;7;8M", {mouse(6, 7, kWheelRight)}},
      {"shift click", "\x1b[<4;1;1M", {mouse(0, 0, kButton1, kModShift)}},
      {"alt click", "\x1b[<8;1;1M", {mouse(0, 0, kButton1, kModAlt)}},
      {"ctrl click", "\x1b[<16;1;1M", {mouse(0, 0, kButton1, kModCtrl)}},
      {"ctrl wheel up", "\x1b[<80;1;1M", {mouse(0, 0, kWheelUp, kModCtrl)}},
      {"extra button", "\x1b[<128;1;1M", {mouse(0, 0, 8)}},
      {"beyond the screen", "\x1b[<0;500;900M", {mouse(79, 23, kButton1)}},
      {"position zero", "\x1b[<0;0;0M", {mouse(0, 0, kButton1)}},
      {"huge numbers", "\x1b[<0;99999999999999;99999999999999M", {mouse(79, 23, kButton1)}},
      // X10 mouse, from terminals without SGR reports: values + 32.
      {"X10 press", "\x1b[M !!", {mouse(0, 0, kButton1)}},
      {"X10 release", "\x1b[M#!!", {mouse(0, 0, 0)}},
      {"X10 wheel down", "\x1b[Ma$%", {mouse(3, 4, kWheelDown)}},

      // Bracketed paste: everything between the markers is text.
      {"paste", "\x1b[200~ab\x1b[201~c", {pasted(256, 'a'), pasted(256, 'b'), rune('c')}},
      {"paste with Esc x and control chars", "\x1b[200~\x1bx\x01\x11\t\x1b[201~",
       {pasted(256, 0x1b), pasted(256, 'x'), pasted(256, 1), pasted(256, 17), pasted(256, 9)}},
      {"paste line breaks", "\x1b[200~a\r\nb\nc\r\rd\x1b[201~",
       {pasted(256, 'a'), pasted(13, 13), pasted(256, 'b'), pasted(13, 13), pasted(256, 'c'), pasted(13, 13),
        pasted(13, 13), pasted(256, 'd')}},
      {"paste of a key sequence", "\x1b[200~\x1b[A\x1b[201~",
       {pasted(256, 0x1b), pasted(256, '['), pasted(256, 'A')}},
      {"paste of UTF-8", "\x1b[200~\xe6\x97\xa5\x1b[201~", {pasted(256, U'日')}},
      {"empty paste", "\x1b[200~\x1b[201~", {}},

      // Not ours: dropped without turning into keys.
      {"device attributes reply", "\x1b[?1;2c", {}},
      {"focus in", "\x1b[I", {}},
      {"unknown tilde key", "\x1b[99~", {}},
      {"modifyOtherKeys form", "\x1b[27;5;13~", {}},
      {"unknown SS3", "\x1bOz", {}},
      {"paste end outside a paste", "\x1b[201~", {}},
      {"stray continuation byte", "\x80", {}},
      {"invalid lead byte", "\xff" "a", {rune('a')}},
      {"cut UTF-8 then ASCII", "\xc3(", {rune('(')}},
      {"overlong encoding", "\xc0\xaf", {}},
      {"UTF-16 surrogate", "\xed\xa0\x80", {}},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", {}},
      {"broken mouse report", "\x1b[<0;1M", {}},
      {"garbage then key", "\x1b[?\x1b[A", {key(kKeyUp, 0, 0)}},
  };
  return cases;
}

TEST(KeyDecoder, DecodesWholeInput) {
  for (const auto& c : completeCases()) {
    SCOPED_TRACE(c.name);
    KeyDecoder d;
    // The clamping rows depend on this size: a report at 500;900 must come out as 79,23.
    d.setScreenSize(80, 24);
    // No flush here, so a row fails if the decoder holds back an event that its bytes already
    // decide.
    EXPECT_EQ(feedAll(d, {c.bytes}, false), join(c.want));
    // The joined events alone would not show a leftover byte, which would then be read as the
    // start of the next input.
    EXPECT_FALSE(d.waiting()) << "holds bytes after complete input";
    EXPECT_FALSE(d.inPaste());
  }
}

TEST(KeyDecoder, SplitReadsGiveTheSameEvents) {
  for (const auto& c : completeCases()) {
    SCOPED_TRACE(c.name);
    // The cut runs from 1 to size - 1, so neither half is empty. Up, with three bytes, is cut
    // after the Esc and after the bracket; the first cut shows that an Esc at the end of a read is
    // held and not sent as a key. One-byte rows skip this loop and get only the byte-by-byte run
    // below.
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      // A fresh decoder for each cut, so that state left by one split cannot hide or cause a
      // failure in the next.
      KeyDecoder d;
      d.setScreenSize(80, 24);
      // The view is taken before cutting, because substr on a std::string would return
      // temporaries.
      std::string_view all = c.bytes;
      EXPECT_EQ(feedAll(d, {all.substr(0, cut), all.substr(cut)}, false), join(c.want));
    }
    KeyDecoder d;
    d.setScreenSize(80, 24);
    std::vector<std::string_view> bytes;
    // Here too substr is called on a view: on the std::string it would make a temporary, and the
    // stored view would dangle once the statement ended.
    for (std::size_t i = 0; i < c.bytes.size(); ++i) bytes.push_back(std::string_view(c.bytes).substr(i, 1));
    EXPECT_EQ(feedAll(d, bytes, false), join(c.want)) << "byte by byte";
  }
}

// Input that could still go on must be held, and flush() plays the part of the escape delay
// running out. What comes out depends on what is held: a lone Esc is the Esc key, Esc with one
// more character is an Alt key, and longer unfinished sequences and cut UTF-8 are dropped. Inside
// a paste the held bytes are text.
TEST(KeyDecoder, UnfinishedInputWaitsForTheEscapeDelay) {
  const Case cases[] = {
      {"lone Esc", "\x1b", {key(27, 27, 0)}},
      {"Esc Esc", "\x1b\x1b", {key(27, 27, kModAlt)}},
      {"Alt+[", "\x1b[", {rune('[', kModAlt)}},
      {"Alt+O", "\x1bO", {rune('O', kModAlt)}},
      {"cut CSI key", "\x1b[1;5", {}},
      {"cut mouse report", "\x1b[<0;10", {}},
      {"cut X10 report", "\x1b[M !", {}},
      {"cut UTF-8", "\xe6\x97", {}},
      {"key then lone Esc", "a\x1b", {rune('a'), key(27, 27, 0)}},
      {"cut paste end inside a paste", "\x1b[200~x\x1b[20",
       {pasted(256, 'x'), pasted(256, 0x1b), pasted(256, '['), pasted(256, '2'), pasted(256, '0')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No screen size is needed, since none of these rows completes a mouse report.
    KeyDecoder d;
    std::vector<std::string> got;
    auto emit = [&](const Event& e) { got.push_back(describe(e)); };
    d.feed(c.bytes, emit);
    // Holds for the paste row too: its x is already out, but the four bytes after it may be the
    // start of the end marker.
    EXPECT_TRUE(d.waiting());
    d.flush(emit);
    // The list covers both steps. In "key then lone Esc" the 'a' comes from feed() and the Esc
    // from flush().
    EXPECT_EQ(join(got), join(c.want));
    EXPECT_FALSE(d.waiting());
    got.clear();
    d.feed("z", emit);
    // A following 'z' must be a plain key, not the tail of the flushed sequence. In the paste row
    // it is still pasted, because flush() gives up the held bytes but does not end the paste.
    EXPECT_EQ(join(got), c.bytes.rfind("\x1b[200~", 0) == 0 ? pasted(256, 'z') : rune('z'))
        << "decoding goes on after the flush";
  }
}

TEST(KeyDecoder, APasteWhoseEndNeverComesCanBeEnded) {
  KeyDecoder d;
  std::vector<std::string> got;
  auto emit = [&](const Event& e) { got.push_back(describe(e)); };
  // The end marker lacks its final '~', so the decoder is still in the paste and holds those
  // bytes.
  d.feed("\x1b[200~ab\x1b[201", emit);
  ASSERT_TRUE(d.inPaste());
  // Ends the paste and also settles the held bytes, so that the next byte is not matched against
  // the rest of the marker. What it emits for them is not checked here.
  d.endPaste(emit);
  EXPECT_FALSE(d.inPaste());
  EXPECT_FALSE(d.waiting());
  got.clear();
  // The same byte inside the paste would come out as pasted(256, 17), so this shows that the mode
  // has really changed.
  d.feed("\x11", emit);
  EXPECT_EQ(join(got), key(17, 17, kModCtrl)) << "Ctrl+Q is a key again";
  got.clear();
  d.endPaste(emit);  // outside a paste: nothing
  EXPECT_TRUE(got.empty());
}

// A sequence that never ends must not make the buffer grow. The first feed tests the limit within
// one large read, the second across reads, when bytes may already be held.
TEST(KeyDecoder, LongGarbageIsNeverHeldWithoutBound) {
  KeyDecoder d;
  std::vector<std::string> got;
  auto emit = [&](const Event& e) { got.push_back(describe(e)); };
  std::string params(10000, '1');
  d.feed("\x1b[" + params, emit);
  EXPECT_LE(d.heldBytes(), KeyDecoder::kMaxPending);
  d.feed(std::string(5000, ';'), emit);
  EXPECT_LE(d.heldBytes(), KeyDecoder::kMaxPending);
  // A letter ends a key sequence, so after it and the flush nothing may be held any more.
  d.feed("A", emit);
  d.flush(emit);
  EXPECT_FALSE(d.waiting());
  // Only the parameter bytes that overflowed the limit may come out as text;
  // none of them is a key that means something.
  for (const auto& g : got) EXPECT_TRUE(g == rune('1') || g == rune(';') || g == rune('A')) << g;
  got.clear();
  // After the overflow an ordinary arrow key must decode as usual, with no leftover digits in
  // front of it.
  d.feed("\x1b[A", emit);
  EXPECT_EQ(join(got), key(kKeyUp, 0, 0));

  // Many Esc bytes in a row: no deep recursion, just Esc keys.
  KeyDecoder e;
  // `emit` writes to `got` whichever decoder calls it, so the list is cleared before the second
  // decoder uses it.
  got.clear();
  e.feed(std::string(100000, '\x1b'), emit);
  e.flush(emit);
  // Two Esc bytes make one key, as in the "Esc Esc" row above, so 100000 bytes give 50000 events.
  EXPECT_EQ(got.size(), 50000u);
}

TEST(KeyDecoder, LongSequencesDecodeAlikeHoweverTheyAreSplit) {
  // Past the holding limit the outcome must not depend on where the reads
  // were cut.
  const std::string inputs[] = {
      "\x1b\x1b[" + std::string(70, '5') + "<M[<",
      "\x1b[" + std::string(63, '1') + "A",
      "\x1b[<" + std::string(70, '0') + ";1;1M",
      "\x1b[200~" + std::string(100, '\x1b') + "\x1b[201~x",
      std::string(63, '\x1b') + "[A",
  };
  // The inputs overrun with digits after a double Esc, end a long parameter list with a key
  // letter, pad a mouse report with zeros, fill a paste with Esc bytes, and put a run of Esc bytes
  // before an arrow key.
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.size());
    KeyDecoder whole;
    // The expected events come from the decoder itself, fed in one piece. The test fixes no
    // particular outcome, only that each split gives the same one. Flushing on both sides brings
    // held bytes into the comparison.
    std::string expected = feedAll(whole, {in}, true);
    // Small steps cut inside short sequences such as the paste markers, while 63, 64 and 65 put
    // the first cut just before, at and just after 64 bytes. The first input has 77 bytes, so step
    // 64 gives pieces of 64 and 13.
    for (std::size_t step : {1u, 2u, 7u, 63u, 64u, 65u}) {
      SCOPED_TRACE(step);
      KeyDecoder split;
      std::vector<std::string_view> pieces;
      // substr shortens the last piece when fewer than `step` bytes remain.
      for (std::size_t pos = 0; pos < in.size(); pos += step) pieces.push_back(std::string_view(in).substr(pos, step));
      EXPECT_EQ(feedAll(split, pieces, true), expected);
    }
  }
}

// The same report goes to the same decoder before and after a resize. Position 150;50 fits in
// 200x60 and gives 149,49; at 100x30 it is clamped to the last cell, 99,29. A limit remembered
// from the first size would fail the second check.
TEST(KeyDecoder, MouseFollowsTheScreenSize) {
  KeyDecoder d;
  d.setScreenSize(200, 60);
  EXPECT_EQ(feedAll(d, {"\x1b[<0;150;50M"}, false), mouse(149, 49, kButton1));
  d.setScreenSize(100, 30);
  EXPECT_EQ(feedAll(d, {"\x1b[<0;150;50M"}, false), mouse(99, 29, kButton1));
}

}  // namespace
}  // namespace vantle::screen
