// The extension archive vantle.xpi, linked into the program as a read-only
// resource by the build, and the one file added to its copy at each launch.
//
//   std::string xpi = addStoredEntry(embeddedArchive(), kBridgeFile, bridgeFileText(port));
#pragma once

#include <string>
#include <string_view>

namespace vantle::firefox {

std::string_view embeddedArchive();

// The file in the archive that tells the extension where the program's
// WebSocket listens (webext/src/background/bridge_address.js reads it).
inline constexpr std::string_view kBridgeFile = "vantle-bridge.json";
// {"port":N}
std::string bridgeFileText(unsigned short port);

// `zip` with one more entry, `name` holding `data` stored uncompressed, at
// its end. "" when `zip` is not an archive this can extend: no end record, a
// zip64 or multi-disk archive, a central directory that is not where the end
// record says, or an entry of that name already there.
std::string addStoredEntry(std::string_view zip, std::string_view name, std::string_view data);

}  // namespace vantle::firefox
