// Firefox version texts made comparable.
//
// Firefox prints its version as "Mozilla Firefox 153.9.0esr". Plain text
// comparison gets "100.0" < "57" wrong, so each run of digits is rewritten as
// its length followed by its digits without leading zeros; the results then
// compare byte by byte the way a person reads them.
//
//   versionOrdinal("115.0") < versionOrdinal("57")   // false
//   firefoxVersionTooOld("56.0.2")                   // true
#pragma once

#include <string>
#include <string_view>

namespace vantle::firefox {

inline constexpr std::string_view kMinimumFirefoxVersion = "57";

// "57" gives the bytes 2,'5','7'; "9.0" gives 1,'9','.',1,'0'. Non-digits are
// kept as they are.
std::string versionOrdinal(std::string_view version);

// The last space-separated word of trimmed `firefox --version` output.
std::string versionFromOutput(std::string_view output);

// True when `version` orders before the minimum version.
bool firefoxVersionTooOld(std::string_view version);

}  // namespace vantle::firefox
