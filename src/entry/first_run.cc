/*
 * Judges from two descriptors whether the terminal can hold the interface, and returns the reason
 * as text for the caller to act on.
 */
#include "entry/first_run.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vantle {

std::string terminalReason(int in_fd, int out_fd) {
  if (!::isatty(in_fd) || !::isatty(out_fd)) {
    return "terminal not found: standard input and output must be a terminal "
           "(for a page's text without one, run the HTTP service: --http-server-mode)";
  }
  winsize ws{};
  // A size that cannot be read, or has a zero in it, counts as unknown and passes.
  if (::ioctl(out_fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return {};
  if (ws.ws_col >= kMinimumColumns && ws.ws_row >= kMinimumRows) return {};
  return fmt::format("the terminal is {}x{} cells, smaller than the {}x{} Vantle needs: "
                     "make the window larger and start Vantle again",
                     ws.ws_col, ws.ws_row, kMinimumColumns, kMinimumRows);
}

}  // namespace vantle
