// Checks that a first start can fail, made before the terminal is touched,
// so that their one-line reason lands on a terminal left as it was.
//
//   if (std::string why = terminalReason(STDIN_FILENO, STDOUT_FILENO); !why.empty()) ...
#pragma once

#include <string>

namespace vantle {

// The smallest terminal the tab bar, the URL bar, a page row and the status
// line fit in with something readable.
inline constexpr int kMinimumColumns = 20;
inline constexpr int kMinimumRows = 6;

// "" when `in_fd` and `out_fd` are a terminal of at least kMinimumColumns x
// kMinimumRows cells (one that reports no size passes), else the reason and
// what to do, on one line.
std::string terminalReason(int in_fd, int out_fd);

}  // namespace vantle
