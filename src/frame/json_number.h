// Reading integers out of the extension's JSON, where a sender may write
// them as doubles.
#pragma once

#include <cmath>

namespace vantle::frame {

// A number with no fraction that fits an int64. Converting any other double
// to an integer is undefined behaviour.
inline bool isWholeInt64(double d) { return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18; }

}  // namespace vantle::frame
