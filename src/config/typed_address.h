// What people type for a page -- in the URL bar or as a command-line
// argument -- read as an address or as a web search. The extension's URL bar
// applies the same rule (webext/src/background/url.js); both are held to the
// cases in tests/fixtures/typed_addresses.json.
//
//   typedAddress("example.org", base)       // {address, "http://example.org"}
//   typedAddress("localhost:8080/x", base)  // {address, "http://localhost:8080/x"}
//   typedAddress("two words", base)         // {search, base + "two words"}
#pragma once

#include <string>
#include <string_view>

namespace vantle::config {

struct TypedAddress {
  enum class Kind { address, search };
  Kind kind;
  std::string url;  // what the browser is asked to open
};

// Host-like text -- a dot with text on both sides, an address ending after
// "//", a bracketed IPv6 host, or a one-word host with a port -- is an
// address, given "http://" unless it begins with "http"; "view-source:" text
// is kept as it is. Anything else is a search: `searchBase` followed by the
// text exactly as typed.
TypedAddress typedAddress(std::string_view input, std::string_view searchBase);

}  // namespace vantle::config
