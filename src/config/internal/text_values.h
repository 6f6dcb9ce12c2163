// Booleans and integers written as text, read the same way by the command
// line and the settings store's conversions.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

namespace vantle::config::internal {

// "1", "t", "T", "true", "TRUE", "True" and their false forms. False when
// `s` is none of them; `out` is then unchanged.
inline bool parseBoolText(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto t : kTrue) {
    if (s == t) {
      out = true;
      return true;
    }
  }
  for (auto f : kFalse) {
    if (s == f) {
      out = false;
      return true;
    }
  }
  return false;
}

// A decimal integer with an optional sign, the whole text. False on anything
// else, including values outside 64 bits.
inline bool parseIntText(std::string_view s, std::int64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = v;
  return true;
}

}  // namespace vantle::config::internal
