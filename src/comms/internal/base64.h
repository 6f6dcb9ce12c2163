// Standard Base64 (with padding) as the extension's screenshots use it.
#pragma once

#include <string>
#include <string_view>

namespace vantle::comms::internal {

// Decodes `in` into `out`; line breaks are skipped. On anything else that is
// not standard Base64 returns false and says why; `out` is then unspecified.
bool decodeBase64(std::string_view in, std::string& out, std::string& why);

}  // namespace vantle::comms::internal
