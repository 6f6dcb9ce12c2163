/*
 * Turns the bytes a program writes to its terminal into a screen that tests can read back. Bytes
 * enter through feed(), which scans them for private mode changes and then passes them to
 * libvterm. Static callbacks carry libvterm's property changes and replies back into the terminal
 * object. Reading goes the other way: cell() fetches and converts one cell, and rowText(), dump()
 * and styleDump() are built on it. Columns come first here but rows first in libvterm, so sizes
 * and positions are swapped at that border.
 */
#include "support/vterm_terminal.h"

#include <vterm.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace vantle::testing {

namespace {

// The lead byte holds the top bits and each later byte six more. U+00E9 takes the two-byte branch:
// 0xe9 >> 6 is 3, giving c3, and the low six bits give a9.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

TermColour fromVterm(const VTermColor& c, bool is_fg) {
  // libvterm flags a default colour in addition to its indexed or RGB type, so this test must come
  // first or a default would be reported as a concrete colour.
  if (is_fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) {
    return TermColour::defaultColour();
  }
  if (VTERM_COLOR_IS_INDEXED(&c)) return TermColour::indexed(c.indexed.idx);
  return TermColour::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
}

}  // namespace

// libvterm hands back as user the pointer given at registration, here the terminal itself. The
// class names this struct a friend, which lets the callbacks write its private fields.
struct VtermCallbacks {
  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<VtermTerminal*>(user);
    switch (prop) {
      case VTERM_PROP_CURSORVISIBLE: self->cursor_visible_ = val->boolean; break;
      case VTERM_PROP_ALTSCREEN: self->alt_screen_ = val->boolean; break;
      case VTERM_PROP_MOUSE: self->mouse_mode_ = val->number; break;
      // A null string becomes an empty title, since a std::string must not be assigned a null
      // pointer.
      case VTERM_PROP_TITLE: self->title_ = val->string ? val->string : ""; break;
      default: break;
    }
    // Non-zero accepts the change; on 0 libvterm would keep the property's old value.
    return 1;
  }
  static void output(const char* s, size_t len, void* user) {
    static_cast<VtermTerminal*>(user)->replies_.append(s, len);
  }
};

namespace {
// The entries are positional, with settermprop fourth. libvterm keeps a pointer to this table and
// no copy, so it must outlive the terminals that use it.
const VTermScreenCallbacks kScreenCallbacks = {
    nullptr, nullptr, nullptr, &VtermCallbacks::settermprop, nullptr, nullptr, nullptr, nullptr,
};
}  // namespace

TermColour TermColour::fromColour(std::int32_t colour) {
  // This test must come first: -1 has all its bits set, so it would pass the 24-bit check below
  // and read as white.
  if (colour < 0) return defaultColour();
  if (colour & 0x01000000) return rgb((colour >> 16) & 0xff, (colour >> 8) & 0xff, colour & 0xff);
  return indexed(colour & 0xff);
}

std::string TermColour::str() const {
  switch (kind) {
    case Kind::kDefault: return "default";
    case Kind::kIndexed: return "palette " + std::to_string(index);
    case Kind::kRgb: {
      // Seven characters such as #ff8000 and the terminating zero fill the buffer exactly.
      char buf[8];
      std::snprintf(buf, sizeof buf, "#%02x%02x%02x", r, g, b);
      return buf;
    }
  }
  return "?";
}

VtermTerminal::VtermTerminal(int width, int height) : width_(width), height_(height) {
  vt_ = vterm_new(height, width);
  if (vt_ == nullptr) throw std::runtime_error("vterm_new failed");
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, &VtermCallbacks::output, this);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_set_callbacks(screen_, &kScreenCallbacks, this);
  // Until its buffer is enabled, libvterm refuses to switch to the alternate screen, and
  // alt_screen_ would stay false.
  vterm_screen_enable_altscreen(screen_, 1);
  // libvterm needs a reset before first use. It comes after the callbacks are set, so the
  // properties it initialises reach this object too.
  vterm_screen_reset(screen_, 1);
}

// The screen belongs to the VTerm and is freed with it.
VtermTerminal::~VtermTerminal() { vterm_free(vt_); }

void VtermTerminal::feed(std::string_view bytes) {
  bytes_fed_ += bytes.size();
  scanModes(bytes);
  if (!bytes.empty()) vterm_input_write(vt_, bytes.data(), bytes.size());
  vterm_screen_flush_damage(screen_);
}

void VtermTerminal::resize(int width, int height) {
  width_ = width;
  height_ = height;
  vterm_set_size(vt_, height, width);
}

TermCell VtermTerminal::cell(int x, int y) const {
  TermCell out;
  out.text = " ";
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return out;
  VTermScreenCell c{};
  if (!vterm_screen_get_cell(screen_, VTermPos{y, x}, &c)) return out;
  // The right half of a wide character reads back as an empty cell; ask the
  // left neighbour.
  if (x > 0 && (c.chars[0] == 0 || c.chars[0] == static_cast<std::uint32_t>(-1))) {
    VTermScreenCell left{};
    // Without a neighbour of width 2 this is just an unwritten cell, which falls through and reads
    // as a blank.
    if (vterm_screen_get_cell(screen_, VTermPos{y, x - 1}, &left) && left.width == 2) {
      out.text.clear();
      out.width = 0;
      // Both halves report the same style, so styleDump() does not split a run inside a wide
      // character.
      out.fg = fromVterm(left.fg, true);
      out.bg = fromVterm(left.bg, false);
      out.reverse = left.attrs.reverse;
      out.bold = left.attrs.bold;
      return out;
    }
  }
  if (c.chars[0] != 0 && c.chars[0] != static_cast<std::uint32_t>(-1)) {
    out.text.clear();
    // Combining marks follow the base character. A 0 ends the list unless the array is full, hence
    // both bounds.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) appendUtf8(out.text, c.chars[i]);
  }
  out.width = c.width;
  out.fg = fromVterm(c.fg, true);
  out.bg = fromVterm(c.bg, false);
  out.reverse = c.attrs.reverse;
  out.bold = c.attrs.bold;
  return out;
}

std::string VtermTerminal::rowText(int y, bool trim) const {
  std::string row;
  for (int x = 0; x < width_; ++x) row += cell(x, y).text;
  if (trim) {
    auto end = row.find_last_not_of(' ');
    // A blank row has no last character and is erased from 0; "ab  " has its last at 1 and is
    // erased from 2.
    row.erase(end == std::string::npos ? 0 : end + 1);
  }
  return row;
}

std::string VtermTerminal::dump() const {
  std::string out;
  for (int y = 0; y < height_; ++y) {
    out += '|';
    out += rowText(y, false);
    out += "|\n";
  }
  auto [cx, cy] = cursor();
  out += "cursor " + std::to_string(cx) + "," + std::to_string(cy) +
         (cursor_visible_ ? " visible" : " hidden") + (alt_screen_ ? ", alternate screen" : "") + "\n";
  return out;
}

std::string VtermTerminal::styleDump() const {
  std::string out;
  for (int y = 0; y < height_; ++y) {
    int start = 0;
    TermCell first = cell(0, y);
    // Goes one past the last column, where same is false, to close the run that reaches the edge.
    // A change at column 20 prints 0-19 and starts the next run at 20.
    for (int x = 1; x <= width_; ++x) {
      TermCell c = x < width_ ? cell(x, y) : TermCell{};
      bool same = x < width_ && c.fg == first.fg && c.bg == first.bg && c.reverse == first.reverse;
      if (same) continue;
      bool plain = first.fg == TermColour{} && first.bg == TermColour{} && !first.reverse;
      if (!plain) {
        out += "row " + std::to_string(y) + " cols " + std::to_string(start) + "-" + std::to_string(x - 1) + " fg " +
               first.fg.str() + " bg " + first.bg.str() + (first.reverse ? " reverse" : "") + "\n";
      }
      start = x;
      first = c;
    }
  }
  return out;
}

std::pair<int, int> VtermTerminal::cursor() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return {pos.col, pos.row};
}

std::optional<bool> VtermTerminal::decMode(int mode) const {
  auto it = dec_modes_.find(mode);
  if (it == dec_modes_.end()) return std::nullopt;
  return it->second;
}

std::string VtermTerminal::takeReplies() {
  std::string out;
  out.swap(replies_);
  return out;
}

// The unfinished tail of the last call goes in front of the new bytes, so a split change is still
// found: \e[?10 and then 49h sets mode 1049.
void VtermTerminal::scanModes(std::string_view bytes) {
  std::string buf = pending_;
  buf.append(bytes);
  pending_.clear();
  std::size_t i = 0;
  for (;;) {
    auto start = buf.find("\x1b[?", i);
    if (start == std::string::npos) break;
    std::size_t j = start + 3;
    while (j < buf.size() && ((buf[j] >= '0' && buf[j] <= '9') || buf[j] == ';')) ++j;
    if (j == buf.size()) {
      // A longer tail is dropped, so endless digits cannot grow pending_ without bound.
      if (buf.size() - start < 64) pending_ = buf.substr(start);
      return;
    }
    if (buf[j] == 'h' || buf[j] == 'l') {
      bool on = buf[j] == 'h';
      int value = 0;
      bool any = false;
      // Includes the final letter, which ends the last number as a semicolon ends the others:
      // 1002;1006h stores 1002 at the semicolon and 1006 at the h. An empty field stores nothing.
      for (std::size_t k = start + 3; k <= j; ++k) {
        if (k < j && buf[k] != ';') {
          // The cap keeps the multiplication within int however many digits come.
          value = std::min(value * 10 + (buf[k] - '0'), 1000000);
          any = true;
        } else {
          if (any) dec_modes_[value] = on;
          value = 0;
          any = false;
        }
      }
    }
    // Resumes at the byte that ended the parameters, not after it, since it may be the escape of
    // the next sequence.
    i = j;
  }
  // An escape cut at the very end may start a mode change.
  if (buf.size() >= 2 && buf.compare(buf.size() - 2, 2, "\x1b[") == 0) {
    pending_ = "\x1b[";
  } else if (!buf.empty() && buf.back() == '\x1b') {
    pending_ = "\x1b";
  }
}

}  // namespace vantle::testing
