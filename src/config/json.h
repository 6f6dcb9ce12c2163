// JSON text of a settings tree as the program sends it: object keys sorted,
// strings escaped as Go's encoding/json does, so that "<", ">" and "&" appear
// as \u003c, \u003e and \u0026 (Boost.JSON's own serializer leaves them).
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace vantle::config {

struct JSONOptions {
  bool escapeHTML = true;  // "<" ">" "&" as \u003c \u003e \u0026
  int indent = 0;          // 0: one line; otherwise spaces per level
};

// Invalid UTF-8 in strings becomes U+FFFD; numbers that are not finite
// become null, since JSON has no form for them.
std::string writeJSON(const boost::json::value& v, JSONOptions options = {});

}  // namespace vantle::config
