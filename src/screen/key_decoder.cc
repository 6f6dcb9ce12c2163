#include "screen/key_decoder.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

namespace vantle::screen {

namespace {

constexpr char kEsc = '\x1b';

enum class Action { kNone, kKey, kPasteStart, kPasteEnd };

struct SeqDef {
  Action action = Action::kNone;
  int key = 0;
  int mod = 0;
};

// Fixed sequences. Where terminals disagree, each form is listed: xterm,
// rxvt and the linux console send different bytes for the same key.
struct RawSeq {
  const char* bytes;
  int key;
  int mod;
};
constexpr RawSeq kRawKeys[] = {
    // CSI cursor keys (xterm normal mode) and keypad.
    {"\x1b[A", kKeyUp, 0}, {"\x1b[B", kKeyDown, 0}, {"\x1b[C", kKeyRight, 0},
    {"\x1b[D", kKeyLeft, 0}, {"\x1b[H", kKeyHome, 0}, {"\x1b[F", kKeyEnd, 0},
    {"\x1b[E", kKeyCenter, 0}, {"\x1b[G", kKeyCenter, 0}, {"\x1b[Z", kKeyBacktab, 0},
    {"\x1b[P", kKeyF1, 0}, {"\x1b[Q", keyF(2), 0}, {"\x1b[R", keyF(3), 0}, {"\x1b[S", keyF(4), 0},
    // SS3 forms (xterm application cursor mode, F1-F4 everywhere).
    {"\x1bOA", kKeyUp, 0}, {"\x1bOB", kKeyDown, 0}, {"\x1bOC", kKeyRight, 0},
    {"\x1bOD", kKeyLeft, 0}, {"\x1bOH", kKeyHome, 0}, {"\x1bOF", kKeyEnd, 0},
    {"\x1bOE", kKeyCenter, 0}, {"\x1bOM", kKeyEnter, 0},
    {"\x1bOP", kKeyF1, 0}, {"\x1bOQ", keyF(2), 0}, {"\x1bOR", keyF(3), 0}, {"\x1bOS", keyF(4), 0},
    // rxvt: Ctrl+arrows as SS3 lower case, Shift+arrows as CSI lower case.
    {"\x1bOa", kKeyUp, kModCtrl}, {"\x1bOb", kKeyDown, kModCtrl},
    {"\x1bOc", kKeyRight, kModCtrl}, {"\x1bOd", kKeyLeft, kModCtrl},
    {"\x1b[a", kKeyUp, kModShift}, {"\x1b[b", kKeyDown, kModShift},
    {"\x1b[c", kKeyRight, kModShift}, {"\x1b[d", kKeyLeft, kModShift},
    // The linux console's F1-F5.
    {"\x1b[[A", kKeyF1, 0}, {"\x1b[[B", keyF(2), 0}, {"\x1b[[C", keyF(3), 0},
    {"\x1b[[D", keyF(4), 0}, {"\x1b[[E", keyF(5), 0},
};

// Keys of the form CSI number "~" (vt220 and descendants).
struct TildeKey {
  int number;
  int key;
};
constexpr TildeKey kTildeKeys[] = {
    {1, kKeyHome},     {2, kKeyInsert},   {3, kKeyDelete},   {4, kKeyEnd},      {5, kKeyPgUp},
    {6, kKeyPgDn},     {7, kKeyHome},     {8, kKeyEnd},      {11, kKeyF1},      {12, keyF(2)},
    {13, keyF(3)},     {14, keyF(4)},     {15, keyF(5)},     {17, keyF(6)},     {18, keyF(7)},
    {19, keyF(8)},     {20, keyF(9)},     {21, keyF(10)},    {23, keyF(11)},    {24, keyF(12)},
    {25, keyF(13)},    {26, keyF(14)},    {28, keyF(15)},    {29, keyF(16)},    {31, keyF(17)},
    {32, keyF(18)},    {33, keyF(19)},    {34, keyF(20)},
};

// Final bytes of CSI "1;" modifier ";" final and SS3 modifier final.
struct FinalKey {
  char final;
  int key;
};
constexpr FinalKey kModifiedFinals[] = {
    {'A', kKeyUp},   {'B', kKeyDown},  {'C', kKeyRight}, {'D', kKeyLeft},
    {'H', kKeyHome}, {'F', kKeyEnd},   {'E', kKeyCenter}, {'Z', kKeyBacktab},
    {'P', kKeyF1},   {'Q', keyF(2)},   {'R', keyF(3)},   {'S', keyF(4)},
};

// rxvt marks modifiers on "~" keys by changing the final byte.
struct RxvtSuffix {
  char final;
  int mod;
};
constexpr RxvtSuffix kRxvtSuffixes[] = {{'$', kModShift}, {'^', kModCtrl}, {'@', kModCtrl | kModShift}};

// xterm's modifier parameter: 1 + (1 Shift, 2 Alt, 4 Ctrl, 8 Meta).
int xtermModifier(int param) {
  int bits = param - 1;
  int mod = 0;
  if (bits & 1) mod |= kModShift;
  if (bits & 2) mod |= kModAlt;
  if (bits & 4) mod |= kModCtrl;
  if (bits & 8) mod |= kModMeta;
  return mod;
}

class SeqTree {
 public:
  enum class Match { kComplete, kNotMine, kNeedMore };

  SeqTree() {
    nodes_.emplace_back();
    for (const auto& s : kRawKeys) add(s.bytes, {Action::kKey, s.key, s.mod});
    for (const auto& t : kTildeKeys) {
      std::string n = std::to_string(t.number);
      add("\x1b[" + n + "~", {Action::kKey, t.key, 0});
      for (const auto& r : kRxvtSuffixes) add("\x1b[" + n + r.final, {Action::kKey, t.key, r.mod});
      for (int m = 2; m <= 16; ++m) {
        add("\x1b[" + n + ";" + std::to_string(m) + "~", {Action::kKey, t.key, xtermModifier(m)});
      }
    }
    for (const auto& f : kModifiedFinals) {
      for (int m = 2; m <= 16; ++m) {
        std::string ms = std::to_string(m);
        add("\x1b[1;" + ms + f.final, {Action::kKey, f.key, xtermModifier(m)});
        // Old xterm (and some emulators copying it) sent SS3 with the
        // modifier and no "1;".
        add("\x1bO" + ms + f.final, {Action::kKey, f.key, xtermModifier(m)});
      }
    }
    add("\x1b[200~", {Action::kPasteStart, 0, 0});
    add("\x1b[201~", {Action::kPasteEnd, 0, 0});
  }

  // Longest table sequence at the start of `in`.
  Match find(std::string_view in, SeqDef& def, std::size_t& used) const {
    std::size_t node = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
      auto it = nodes_[node].next.find(static_cast<unsigned char>(in[i]));
      if (it == nodes_[node].next.end()) return Match::kNotMine;
      node = it->second;
      if (nodes_[node].def.action != Action::kNone) {
        def = nodes_[node].def;
        used = i + 1;
        return Match::kComplete;
      }
    }
    return Match::kNeedMore;
  }

 private:
  struct Node {
    std::map<unsigned char, std::size_t> next;
    SeqDef def;
  };

  void add(const std::string& bytes, SeqDef def) {
    std::size_t node = 0;
    for (char c : bytes) {
      auto key = static_cast<unsigned char>(c);
      auto it = nodes_[node].next.find(key);
      if (it == nodes_[node].next.end()) {
        nodes_.emplace_back();
        it = nodes_[node].next.emplace(key, nodes_.size() - 1).first;
      }
      node = it->second;
    }
    // The first entry for a sequence wins, so the fixed table above decides
    // between terminals that disagree.
    if (nodes_[node].def.action == Action::kNone) nodes_[node].def = def;
  }

  std::vector<Node> nodes_;
};

const SeqTree& seqTree() {
  static const SeqTree tree;
  return tree;
}

// The single bytes below 0x20 and DEL, as keys.
struct ControlKey {
  int key;
  int mod;
};
constexpr std::array<ControlKey, 32> kControlKeys = [] {
  std::array<ControlKey, 32> t{};
  for (int c = 0; c < 32; ++c) {
    bool plain = c == kKeyBackspace || c == kKeyTab || c == kKeyEnter || c == kKeyEsc;
    t[c] = {c, plain ? 0 : kModCtrl};
  }
  return t;
}();

KeyEvent controlEvent(unsigned char c) {
  if (c == 0x7f) return {kKeyBackspace2, 0x7f, 0, false};
  return {kControlKeys[c].key, static_cast<char32_t>(c), kControlKeys[c].mod, false};
}

// One UTF-8 character: bytes used (0 when cut short), or -1 when invalid.
int decodeUtf8(std::string_view in, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(in[0]);
  int len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  for (int i = 1; i < len; ++i) {
    if (static_cast<std::size_t>(i) >= in.size()) return 0;
    auto b = static_cast<unsigned char>(in[i]);
    if ((b & 0xc0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
  return len;
}

bool isPrefixOf(std::string_view part, std::string_view whole) {
  return part.size() < whole.size() && whole.substr(0, part.size()) == part;
}

constexpr std::string_view kPasteEnd = "\x1b[201~";

}  // namespace

KeyDecoder::KeyDecoder() { seqTree(); }

void KeyDecoder::setScreenSize(int width, int height) {
  width_ = std::max(width, 1);
  height_ = std::max(height, 1);
}

void KeyDecoder::feed(std::string_view bytes, const Emit& emit) {
  std::string joined;
  std::string_view in = bytes;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    joined.append(bytes);
    in = joined;
  }
  pending_.clear();
  std::size_t pos = 0;
  while (pos < in.size()) {
    // The decoders see at most kMaxPending bytes. A full window is decided
    // as if no more bytes will come, so the outcome depends only on the
    // bytes, never on how the reads split them.
    std::string_view rest = in.substr(pos);
    std::string_view window = rest.substr(0, kMaxPending);
    const bool full = window.size() == kMaxPending;
    std::size_t used = in_paste_ ? decodePaste(window, full, emit) : decodeOne(window, full, emit);
    if (used == 0) {
      pending_.assign(rest);
      return;
    }
    pos += used;
  }
}

void KeyDecoder::flush(const Emit& emit) {
  std::string held = std::move(pending_);
  pending_.clear();
  std::string_view in = held;
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::string_view window = in.substr(pos, kMaxPending);
    std::size_t used = in_paste_ ? decodePaste(window, true, emit) : decodeOne(window, true, emit);
    pos += std::max<std::size_t>(used, 1);
  }
}

void KeyDecoder::endPaste(const Emit& emit) {
  if (!in_paste_) return;
  flush(emit);
  in_paste_ = false;
  paste_cr_ = false;
}

std::size_t KeyDecoder::decodePaste(std::string_view in, bool final, const Emit& emit) {
  auto b = static_cast<unsigned char>(in[0]);
  if (b == kEsc) {
    if (in.substr(0, kPasteEnd.size()) == kPasteEnd) {
      in_paste_ = false;
      paste_cr_ = false;
      return kPasteEnd.size();
    }
    if (!final && isPrefixOf(in, kPasteEnd)) return 0;
  }
  bool was_cr = paste_cr_;
  paste_cr_ = b == '\r';
  if (b == '\r') {
    emit(KeyEvent{kKeyEnter, U'\r', 0, true});
    return 1;
  }
  if (b == '\n') {
    if (!was_cr) emit(KeyEvent{kKeyEnter, U'\r', 0, true});
    return 1;
  }
  char32_t cp = 0;
  int n = decodeUtf8(in, cp);
  if (n == 0) {
    if (!final) return 0;
    n = -1;
  }
  if (n < 0) {
    ++dropped_;
    return 1;
  }
  emit(KeyEvent{kKeyRune, cp, 0, true});
  return static_cast<std::size_t>(n);
}

std::size_t KeyDecoder::decodeOne(std::string_view in, bool final, const Emit& emit, bool alt_allowed) {
  auto b0 = static_cast<unsigned char>(in[0]);

  if (b0 != kEsc) {
    if (b0 < 0x20 || b0 == 0x7f) {
      emit(controlEvent(b0));
      return 1;
    }
    char32_t cp = 0;
    int n = decodeUtf8(in, cp);
    if (n == 0 && !final) return 0;
    if (n <= 0) {
      ++dropped_;
      return 1;
    }
    emit(KeyEvent{kKeyRune, cp, 0, false});
    return static_cast<std::size_t>(n);
  }

  if (in.size() == 1) {
    if (!final) return 0;
    emit(KeyEvent{kKeyEsc, U'\x1b', 0, false});
    return 1;
  }

  auto clampX = [this](long v) { return static_cast<int>(std::clamp<long>(v - 1, 0, width_ - 1)); };
  auto clampY = [this](long v) { return static_cast<int>(std::clamp<long>(v - 1, 0, height_ - 1)); };
  auto mouseEvent = [&](long cb, long x, long y, bool release) {
    MouseEvent m;
    if (cb & 4) m.mod |= kModShift;
    if (cb & 8) m.mod |= kModAlt;
    if (cb & 16) m.mod |= kModCtrl;
    long base = cb & ~(4L | 8L | 16L | 32L);
    if (base >= 64 && base <= 67) {
      m.buttons = kWheelUp << (base - 64);
    } else if (base >= 128 && base <= 131) {
      m.buttons = 8 << (base - 128);  // extra buttons 4 to 7
    } else if (base <= 2) {
      m.buttons = 1 << base;
    }
    if (release) m.buttons = 0;
    m.x = clampX(x);
    m.y = clampY(y);
    return m;
  };

  // SGR mouse: CSI "<" button ";" column ";" row, "M" press or "m" release.
  if (in.size() >= 3 && in[1] == '[' && in[2] == '<') {
    long v[3] = {0, 0, 0};
    int field = 0;
    bool digits = false;
    for (std::size_t i = 3; i < in.size() && i < kMaxPending; ++i) {
      char c = in[i];
      if (c >= '0' && c <= '9') {
        v[field] = std::min(v[field] * 10 + (c - '0'), 1000000L);
        digits = true;
      } else if (c == ';' && field < 2 && digits) {
        ++field;
        digits = false;
      } else if ((c == 'M' || c == 'm') && field == 2 && digits) {
        emit(mouseEvent(v[0], v[1], v[2], c == 'm'));
        return i + 1;
      } else {
        break;  // malformed: the CSI rule below drops it
      }
      if (i + 1 == in.size() && !final) return 0;
    }
    if (in.size() == 3 && !final) return 0;
  }

  // X10 mouse, from terminals without the SGR form: CSI "M" and three bytes.
  if (in.size() >= 3 && in[1] == '[' && in[2] == 'M') {
    if (in.size() < 6) {
      if (!final) return 0;
      dropped_ += in.size();
      return in.size();
    }
    long cb = static_cast<unsigned char>(in[3]) - 32L;
    long x = static_cast<unsigned char>(in[4]) - 32L;
    long y = static_cast<unsigned char>(in[5]) - 32L;
    if (cb < 0 || x < 1 || y < 1) {
      dropped_ += 6;
      return 6;
    }
    emit(mouseEvent(cb, x, y, (cb & 3) == 3 && cb < 64));
    return 6;
  }

  SeqDef def;
  std::size_t used = 0;
  switch (seqTree().find(in, def, used)) {
    case SeqTree::Match::kComplete:
      if (def.action == Action::kKey) {
        emit(KeyEvent{def.key, def.key == kKeyEnter ? U'\r' : U'\0', def.mod, false});
      } else if (def.action == Action::kPasteStart) {
        in_paste_ = true;
        paste_cr_ = false;
      }
      // A paste end outside a paste is dropped.
      return used;
    case SeqTree::Match::kNeedMore:
      if (!final) return 0;
      break;
    case SeqTree::Match::kNotMine:
      break;
  }

  // Any other CSI sequence: parameters 0x30-0x3f, intermediates 0x20-0x2f,
  // a final byte 0x40-0x7e. Not ours (focus reports, modifyOtherKeys, ...):
  // dropped whole, so its bytes do not turn into keys.
  if (in[1] == '[' && !(final && in.size() == 2)) {
    std::size_t i = 2;
    while (i < in.size() && i < kMaxPending) {
      auto c = static_cast<unsigned char>(in[i]);
      if (c >= 0x40 && c <= 0x7e) {
        dropped_ += i + 1;
        return i + 1;
      }
      if (c < 0x20 || c > 0x3f) break;
      ++i;
    }
    if (i == in.size() && !final) return 0;
    dropped_ += i;
    return i;
  }
  // An SS3 key we do not know.
  if (in[1] == 'O' && in.size() >= 3) {
    auto c = static_cast<unsigned char>(in[2]);
    if (c >= 0x40 && c <= 0x7e) {
      dropped_ += 3;
      return 3;
    }
  }
  if (in[1] == 'O' && in.size() == 2 && !final) return 0;

  // Esc before a key: that key with Alt (one level: Esc Esc is Alt+Esc).
  // Esc before a mouse report or a paste is a lone Esc; the report is then
  // decoded on its own.
  if (!alt_allowed) {
    emit(KeyEvent{kKeyEsc, U'\x1b', 0, false});
    return 1;
  }
  const bool saved_paste = in_paste_, saved_cr = paste_cr_;
  const std::size_t saved_dropped = dropped_;
  std::vector<Event> inner;
  std::size_t n = decodeOne(in.substr(1), final, [&](const Event& e) { inner.push_back(e); }, false);
  if (n == 0) return 0;
  bool one_key = inner.size() == 1 && std::holds_alternative<KeyEvent>(inner[0]) && in_paste_ == saved_paste;
  if (!one_key) {
    in_paste_ = saved_paste;
    paste_cr_ = saved_cr;
    dropped_ = saved_dropped;
    emit(KeyEvent{kKeyEsc, U'\x1b', 0, false});
    return 1;
  }
  KeyEvent k = std::get<KeyEvent>(inner[0]);
  k.mod |= kModAlt;
  emit(k);
  return 1 + n;
}

}  // namespace vantle::screen
