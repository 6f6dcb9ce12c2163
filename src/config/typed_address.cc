#include "config/typed_address.h"

#include <re2/re2.h>

namespace vantle::config {
namespace {

// The extension's patterns, in RE2's syntax (linear time: an argument of any
// length cannot make it backtrack). Latin-1 reads the text byte by byte, so
// any non-ASCII character counts as a non-space, as it does in JavaScript.
const RE2& pattern(const char* text) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return *new RE2(text, options);
}

bool looksLikeAddress(std::string_view input) {
  static const RE2& hasDot = pattern(R"(^[^\s]+\.[^\s]+)");
  static const RE2& endsLikeAddress = pattern(R"(//\w+(\.\w+)*(:[0-9]+)?/?(/[.\w]*)*$)");
  static const RE2& ipv6Host = pattern(R"(^(https?://)?\[[0-9A-Fa-f:.]+\](:[0-9]+)?(/\S*)?$)");
  static const RE2& hostWithPort = pattern(R"(^[A-Za-z0-9-]+:[0-9]{1,5}([/?#]\S*)?$)");
  for (const RE2* p : {&hasDot, &endsLikeAddress, &ipv6Host, &hostWithPort}) {
    if (RE2::PartialMatch(input, *p)) return true;
  }
  return false;
}

}  // namespace

TypedAddress typedAddress(std::string_view input, std::string_view searchBase) {
  if (input.starts_with("view-source:")) return {TypedAddress::Kind::address, std::string(input)};
  if (looksLikeAddress(input)) {
    return {TypedAddress::Kind::address, input.starts_with("http") ? std::string(input) : "http://" + std::string(input)};
  }
  return {TypedAddress::Kind::search, std::string(searchBase) + std::string(input)};
}

}  // namespace vantle::config
