#include "firefox/version.h"

namespace vantle::firefox {

std::string versionOrdinal(std::string_view version) {
  std::string out;
  // Index in `out` of the open run's length byte, or npos when no run is open.
  std::size_t run = std::string::npos;
  for (char c : version) {
    if (c < '0' || c > '9') {
      out.push_back(c);
      run = std::string::npos;
      continue;
    }
    if (run == std::string::npos) {
      run = out.size();
      out.push_back('\0');
    }
    // By index, not by reference: push_back may move the buffer.
    auto length = static_cast<unsigned char>(out[run]);
    if (length == 1 && out[run + 1] == '0') {
      out[run + 1] = c;  // drop the leading zero
    } else if (length < 255) {
      out.push_back(c);
      out[run] = static_cast<char>(length + 1);
    } else {
      // A run longer than a length byte can count: still longer than any
      // real version number, so keep it saturated.
      out.push_back(c);
    }
  }
  return out;
}

std::string versionFromOutput(std::string_view output) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!output.empty() && isSpace(output.front())) output.remove_prefix(1);
  while (!output.empty() && isSpace(output.back())) output.remove_suffix(1);
  auto space = output.rfind(' ');
  return std::string(space == std::string_view::npos ? output : output.substr(space + 1));
}

bool firefoxVersionTooOld(std::string_view version) {
  return versionOrdinal(version) < versionOrdinal(kMinimumFirefoxVersion);
}

}  // namespace vantle::firefox
