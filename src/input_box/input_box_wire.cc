// The box's text as it goes to and comes from the page: UTF-8, and the
// "/input_box" JSON payload.
#include "input_box/input_box.h"
#include "input_box/internal/input_box_internal.h"

namespace vantle::input_box {

namespace {

using internal::isScalarValue;
using internal::kReplacement;

// Writes c as UTF-8 at p; returns the end. Not a scalar value: U+FFFD.
char* putUTF8(char* p, char32_t c) {
  if (!isScalarValue(c)) c = kReplacement;
  if (c < 0x80) {
    *p++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<char>(0xC0 | (c >> 6));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (c >> 12));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (c >> 18));
    *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return p;
}

// A JSON string as the rest of the program writes them: '<', '>' and '&'
// (and U+2028, U+2029) as \u escapes, so the text is safe inside HTML too.
void appendJSONString(std::string& out, std::u32string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.resize(start + 2 + s.size() * 6);  // the longest form of one code point is 6 bytes
  char* p = out.data() + start;
  const auto escape = [&p](char32_t c) {
    *p++ = '\\';
    *p++ = 'u';
    for (int shift = 12; shift >= 0; shift -= 4) *p++ = kHex[(c >> shift) & 0xF];
  };
  *p++ = '"';
  for (char32_t c : s) {
    switch (c) {
      case U'"': *p++ = '\\'; *p++ = '"'; break;
      case U'\\': *p++ = '\\'; *p++ = '\\'; break;
      case U'\n': *p++ = '\\'; *p++ = 'n'; break;
      case U'\r': *p++ = '\\'; *p++ = 'r'; break;
      case U'\t': *p++ = '\\'; *p++ = 't'; break;
      case U'<': case U'>': case U'&': case 0x2028: case 0x2029: escape(c); break;
      default:
        if (c < 0x20) {
          escape(c);
        } else {
          p = putUTF8(p, c);
        }
    }
  }
  *p++ = '"';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace

std::string inputBoxJSON(std::string_view id, std::u32string_view text) {
  std::string out;
  out.reserve(id.size() + text.size() + 32);
  out += "{\"id\":";
  appendJSONString(out, decodeUTF8(id));
  out += ",\"text\":";
  appendJSONString(out, text);
  out += '}';
  return out;
}

std::u32string decodeUTF8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out += static_cast<char32_t>(b0);
      ++i;
      continue;
    }
    int need = 0;
    char32_t cp = 0, min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; cp = b0 & 0x1F; min = 0x80; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { need = 2; cp = b0 & 0x0F; min = 0x800; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { need = 3; cp = b0 & 0x07; min = 0x10000; }
    else { out += kReplacement; ++i; continue; }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
    }
    if (!ok || cp < min || !isScalarValue(cp)) {
      out += kReplacement;
      i = ok ? j : std::max(j, i + 1);
      continue;
    }
    out += cp;
    i = j;
  }
  return out;
}

std::string encodeUTF8(std::u32string_view s) {
  std::string out(s.size() * 4, '\0');
  char* p = out.data();
  for (char32_t c : s) p = putUTF8(p, c);
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

}  // namespace vantle::input_box
