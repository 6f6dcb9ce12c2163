// Which command-line arguments are start-up addresses, and the address
// checks that the HTTP service shares with them.
//
//   isRequestURI("localhost:8080")  // true: the scheme is "localhost"
//   isRequestURI("example.com")     // false: no scheme, no leading "/"
//   authorityHost("me@[::1]:80")    // "[::1]"
#pragma once

#include <cstddef>
#include <optional>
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

// The length of the scheme that `text` begins with, without its ":"; 0 when
// the text before its first ":", "/", "?" or "#" is no scheme or there is no
// ":" first.
std::size_t schemeLength(std::string_view text);

// The host of an authority (what follows "//" up to the first "/", "?" or
// "#": "user@host:port"), as written, without user information and port.
// nullopt when the host or the port is not well formed or an escape is bad.
std::optional<std::string_view> authorityHost(std::string_view authority);

}  // namespace vantle::config
