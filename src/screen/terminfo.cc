// Reading a compiled terminfo entry: the header, then names, booleans,
// numbers, string offsets and string table, then (optionally) the same
// again for the extended capabilities, whose names close its string table.
#include "screen/terminfo.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vantle::screen {
namespace {

// Legacy and 32-bit-number formats.
constexpr int kMagic16 = 0432, kMagic32 = 01036;
constexpr int kMaxColoursIndex = 13;  // max_colors in the fixed number list
// A real entry is a few kilobytes.
constexpr std::size_t kMaxEntryBytes = 1 << 16;

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  std::size_t pos() const { return pos_; }
  int short16() {
    if (!need(2)) return 0;
    const int v = static_cast<std::uint8_t>(b_[pos_]) | (static_cast<std::uint8_t>(b_[pos_ + 1]) << 8);
    pos_ += 2;
    return v >= 0x8000 ? v - 0x10000 : v;
  }
  int number(bool wide) {
    if (!wide) return short16();
    if (!need(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b_[pos_ + static_cast<std::size_t>(i)]);
    pos_ += 4;
    return static_cast<std::int32_t>(v);
  }
  std::string_view take(int n) {
    if (n < 0 || !need(static_cast<std::size_t>(n))) return {};
    std::string_view s = b_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }
  void alignEven() {
    if (pos_ % 2 != 0 && pos_ < b_.size()) ++pos_;
  }
  bool atEnd() const { return pos_ >= b_.size(); }

 private:
  bool need(std::size_t n) {
    if (!ok_ || b_.size() - pos_ < n) ok_ = false;
    return ok_;
  }
  std::string_view b_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string data;
  data.resize(kMaxEntryBytes);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::optional<TermInfo> parseTermInfo(std::string_view bytes) {
  Reader r(bytes);
  const int magic = r.short16();
  if (!r.ok() || (magic != kMagic16 && magic != kMagic32)) return std::nullopt;
  const bool wide = magic == kMagic32;
  const int namesSize = r.short16(), boolCount = r.short16(), numCount = r.short16(),
            strCount = r.short16(), strSize = r.short16();
  if (!r.ok() || namesSize < 0 || boolCount < 0 || numCount < 0 || strCount < 0 || strSize < 0) return std::nullopt;
  TermInfo info;
  r.take(namesSize);
  r.take(boolCount);
  r.alignEven();
  for (int i = 0; i < numCount; ++i) {
    const int v = r.number(wide);
    if (i == kMaxColoursIndex && v >= 0) info.colours = v;
  }
  r.take(2 * strCount);
  r.take(strSize);
  if (!r.ok()) return std::nullopt;
  r.alignEven();
  if (r.atEnd()) return info;

  // The extended part: only its booleans and numbers are wanted, found by name.
  const int extBools = r.short16(), extNums = r.short16(), extStrs = r.short16();
  r.short16();  // items in the string table
  const int extTableSize = r.short16();
  if (!r.ok() || extBools < 0 || extNums < 0 || extStrs < 0 || extTableSize < 0) return info;
  std::string_view boolValues = r.take(extBools);
  r.alignEven();
  std::vector<int> numValues;
  for (int i = 0; i < extNums; ++i) numValues.push_back(r.number(wide));
  r.take(2 * extStrs);                      // string offsets
  r.take(2 * (extBools + extNums + extStrs));  // name offsets
  std::string_view table = r.take(extTableSize);
  if (!r.ok()) return info;
  // The names are the last extBools + extNums + extStrs texts of the table,
  // booleans first; the string values before them do not matter here.
  std::vector<std::string_view> texts;
  for (std::size_t start = 0; start < table.size();) {
    std::size_t end = table.find('\0', start);
    if (end == std::string_view::npos) end = table.size();
    texts.push_back(table.substr(start, end - start));
    start = end + 1;
  }
  const std::size_t names = static_cast<std::size_t>(extBools + extNums + extStrs);
  if (texts.size() < names) return info;
  const std::size_t first = texts.size() - names;
  for (int i = 0; i < extBools; ++i) {
    std::string_view name = texts[first + static_cast<std::size_t>(i)];
    if (boolValues[static_cast<std::size_t>(i)] != 1) continue;
    if (name == "RGB" || name == "Tc") info.rgb = true;
    if (name == "XT") info.xtTitles = true;
  }
  for (int i = 0; i < extNums; ++i) {
    // RGB may also be a number (bits per colour) in some entries.
    if (texts[first + static_cast<std::size_t>(extBools + i)] == "RGB" && numValues[static_cast<std::size_t>(i)] > 0)
      info.rgb = true;
  }
  return info;
}

std::optional<TermInfo> loadTermInfo(std::string_view term) {
  // A TERM with a slash or dots could name any file.
  if (term.empty() || term.find('/') != std::string_view::npos || term.front() == '.') return std::nullopt;
  std::vector<std::string> dirs;
  if (std::string d = env("TERMINFO"); !d.empty()) dirs.push_back(d);
  if (std::string home = env("HOME"); !home.empty()) dirs.push_back(home + "/.terminfo");
  std::string list = env("TERMINFO_DIRS");
  for (std::size_t start = 0; start <= list.size() && !list.empty();) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) dirs.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  for (const char* d : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"}) dirs.emplace_back(d);
  const std::string name(term);
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string hexDir = {kHex[(static_cast<unsigned char>(name[0]) >> 4) & 0xf],
                              kHex[static_cast<unsigned char>(name[0]) & 0xf]};
  for (const std::string& d : dirs) {
    for (const std::string& sub : {std::string(1, name[0]), hexDir}) {
      std::string data = readFile(d + "/" + sub + "/" + name);
      if (data.empty()) continue;
      if (auto info = parseTermInfo(data)) return info;
    }
  }
  return std::nullopt;
}

TerminalEnv TerminalEnv::fromProcess() {
  TerminalEnv e;
  e.term = env("TERM");
  e.colorterm = env("COLORTERM");
  e.info = loadTermInfo(e.term);
  return e;
}

ColourDepth detectColourDepth(const TerminalEnv& env) {
  if (env.colorterm == "truecolor" || env.colorterm == "24bit") return ColourDepth::kTrueColour;
  if (env.info && (env.info->rgb || env.info->colours >= (1 << 24))) return ColourDepth::kTrueColour;
  if (env.term.find("256color") != std::string::npos) return ColourDepth::k256;
  if (env.info && env.info->colours >= 256) return ColourDepth::k256;
  return ColourDepth::k16;
}

bool detectTitleSupport(const TerminalEnv& env) {
  if (env.info && env.info->xtTitles) return true;
  // Families that take OSC 2 as xterm does, whether or not this machine has
  // their entry (tmux hands it on as the pane title).
  static constexpr std::array<std::string_view, 14> kFamilies = {
      "xterm", "rxvt", "alacritty", "foot", "kitty", "wezterm", "tmux", "st-",
      "vte", "gnome", "konsole", "putty", "mintty", "contour"};
  for (std::string_view f : kFamilies) {
    if (startsWith(env.term, f)) return true;
  }
  return env.term == "st";
}

}  // namespace vantle::screen
