#include "config/request_uri.h"

namespace vantle::config {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The scheme's length, 0 when the text does not start with one. A text such
// as "1abc:" or ":x" has none.
std::size_t schemeLength(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return 0;
  }
  return 0;
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Characters a host name or address may hold without escaping.
bool hostChar(unsigned char c) {
  if (c >= 0x80) return true;  // international names, checked by the resolver
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"': case '%':
      return true;
    default:
      return false;
  }
}

bool validHostText(std::string_view h) {
  for (std::size_t i = 0; i < h.size(); ++i) {
    auto c = static_cast<unsigned char>(h[i]);
    if (!hostChar(c)) return false;
    // An escape in a host may only stand for a non-ASCII byte (or be "%25",
    // the escaped "%" that introduces an IPv6 zone).
    // The escapes themselves were checked over the whole text already.
    if (c == '%' && i + 2 < h.size() && hexValue(h[i + 1]) < 8 && h.substr(i, 3) != "%25") {
      return false;
    }
  }
  return true;
}

bool validHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
    return validHostText(host.substr(0, close + 1));
  }
  // Outside brackets only the port's ":" may appear.
  auto colon = host.find(':');
  if (colon == std::string_view::npos) return validHostText(host);
  return validOptionalPort(host.substr(colon)) && validHostText(host.substr(0, colon));
}

bool validUserinfo(std::string_view u) {
  for (char c : u) {
    if (isAlpha(c) || isDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool validAuthority(std::string_view authority) {
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return validHost(authority);
  return validUserinfo(authority.substr(0, at)) && validHost(authority.substr(at + 1));
}

}  // namespace

bool isRequestURI(std::string_view text) {
  if (text.empty() || hasControl(text)) return false;
  if (text == "*") return true;
  if (!validEscapes(text)) return false;
  if (text[0] == '/') return true;
  std::size_t n = schemeLength(text);
  if (n == 0) return false;
  std::string_view rest = text.substr(n + 1);
  if (rest.substr(0, 2) != "//") return true;  // opaque, e.g. "localhost:8080", "mailto:x"
  rest.remove_prefix(2);
  // The authority ends where the path, the query or a fragment begins.
  auto end = rest.find_first_of("/?#");
  return validAuthority(rest.substr(0, end));
}

std::vector<std::string> filterRequestURIs(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (const auto& a : args) {
    if (isRequestURI(a)) kept.push_back(a);
  }
  return kept;
}

}  // namespace vantle::config
