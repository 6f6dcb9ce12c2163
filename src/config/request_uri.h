// Which command-line arguments are start-up addresses.
//
//   isRequestURI("localhost:8080")  // true: the scheme is "localhost"
//   isRequestURI("example.com")     // false: no scheme, no leading "/"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantle::config {

// True when `text` is a request URI: "*"; or text beginning with "/"; or a
// scheme (a letter, then letters, digits, "+", "-" or "."), ":" and the rest,
// where a "//" after the scheme brings an authority whose host and port must
// be well formed. Percent escapes must be "%" and two hex digits throughout,
// and no control character may appear.
bool isRequestURI(std::string_view text);

// The arguments that are request URIs, unchanged and in order.
std::vector<std::string> filterRequestURIs(const std::vector<std::string>& args);

}  // namespace vantle::config
