// Address checks on Boost.URL's RFC 3986 rules. Where the rule the program
// follows differs from the RFC, the difference is written here by hand, each
// with a line saying how.
#include "config/request_uri.h"

#include <boost/url/authority_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/alpha_chars.hpp>
#include <boost/url/grammar/charset.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace vantle::config {
namespace {

namespace urls = boost::urls;
namespace grammar = boost::urls::grammar;

constexpr grammar::lut_chars kSchemeChars = grammar::lut_chars(grammar::alpha_chars) + "0123456789+-.";
// RFC 3986 userinfo, and "@": the authority is split at its last "@", so
// the user information may hold more of them (RFC 3986 forbids it).
constexpr grammar::lut_chars kUserinfoChars = urls::unreserved_chars + urls::sub_delim_chars + ":%@";
// RFC 6874 zone characters; the escapes are checked with the whole text.
constexpr grammar::lut_chars kZoneChars = urls::unreserved_chars + '%';
// Left as they are when a host is escaped for the parse: all of ASCII.
constexpr grammar::lut_chars kAsciiChars([](char c) { return static_cast<unsigned char>(c) < 0x80; });

template <class CharSet>
bool allOf(std::string_view s, const CharSet& cs) {
  return grammar::find_if_not(s.data(), s.data() + s.size(), cs) == s.data() + s.size();
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool validEscapes(std::string_view s) { return urls::make_pct_string_view(s).has_value(); }

// Not the RFC's: a host may escape only a byte beyond ASCII (or be "%25",
// the escaped "%"), as the URL parser the rule comes from has it.
bool hostEscapesNonASCII(std::string_view host) {
  for (std::size_t i = 0; i + 2 < host.size(); ++i) {
    if (host[i] != '%') continue;
    if (grammar::hexdig_value(host[i + 1]) < 8 && host.substr(i, 3) != "%25") return false;
    i += 2;
  }
  return true;
}

}  // namespace

std::size_t schemeLength(std::string_view s) {
  std::size_t end = s.find_first_of(":/?#");
  if (end == std::string_view::npos || end == 0 || s[end] != ':') return 0;
  std::string_view scheme = s.substr(0, end);
  if (!grammar::alpha_chars(scheme[0]) || !allOf(scheme, kSchemeChars)) return 0;
  return end;
}

std::optional<std::string_view> authorityHost(std::string_view authority) {
  if (hasControl(authority) || !validEscapes(authority)) return std::nullopt;
  std::string_view hostPort = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (!allOf(authority.substr(0, at), kUserinfoChars)) return std::nullopt;
    hostPort = authority.substr(at + 1);
  }
  std::string prepared(hostPort);
  // RFC 6874 zones ("[fe80::1%25eth0]") are not in RFC 3986, nor in its
  // parser: the zone is checked here and left out of the parse.
  if (!prepared.empty() && prepared.front() == '[') {
    auto close = prepared.rfind(']');
    auto zone = prepared.find("%25");
    if (close != std::string::npos && zone < close) {
      std::string_view id = std::string_view(prepared).substr(zone + 3, close - zone - 3);
      if (id.empty() || !allOf(id, kZoneChars)) return std::nullopt;
      prepared.erase(zone, close - zone);
    }
  }
  // International names: IRIs (RFC 3987) take them unescaped, RFC 3986 only
  // escaped, so they are escaped for the parse.
  prepared = urls::encode(prepared, kAsciiChars);
  auto parsed = urls::parse_authority(prepared);
  if (!parsed) return std::nullopt;
  std::string_view host = hostPort;
  if (parsed->has_port()) host = hostPort.substr(0, hostPort.rfind(':'));
  if (parsed->host_type() == urls::host_type::name && !hostEscapesNonASCII(host)) return std::nullopt;
  return host;
}

bool isRequestURI(std::string_view text) {
  // Control characters count everywhere; the path, the query and the
  // fragment are otherwise not checked (RFC 3986 refuses spaces, "{", "|"
  // and bytes beyond ASCII there; the browser takes them as written).
  if (text.empty() || hasControl(text)) return false;
  if (text == "*") return true;  // asterisk-form, not a URI
  if (!validEscapes(text)) return false;
  if (text[0] == '/') return true;
  std::size_t n = schemeLength(text);
  if (n == 0) return false;
  std::string_view rest = text.substr(n + 1);
  if (rest.substr(0, 2) != "//") return true;  // opaque, e.g. "localhost:8080", "mailto:x"
  rest.remove_prefix(2);
  return authorityHost(rest.substr(0, rest.find_first_of("/?#"))).has_value();
}

std::vector<std::string> filterRequestURIs(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (const auto& a : args) {
    if (isRequestURI(a)) kept.push_back(a);
  }
  return kept;
}

}  // namespace vantle::config
