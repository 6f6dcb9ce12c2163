// The extension archive vantle.xpi, linked into the program as a read-only
// resource by the build.
#pragma once

#include <string_view>

namespace vantle::firefox {

std::string_view embeddedArchive();

}  // namespace vantle::firefox
