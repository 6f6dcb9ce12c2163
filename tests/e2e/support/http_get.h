// A blocking HTTP/1.1 GET for end-to-end tests of the HTTP service.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace vantle::e2e {

struct HttpReply {
  int status = 0;  // 0 when the request failed
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;
};

HttpReply httpGet(int port, const std::string& target, const std::map<std::string, std::string>& headers = {},
                  std::chrono::seconds timeout = std::chrono::seconds(60));

// Asks a starting service for `target` as plain text every half second until
// a reply holds `text`: the browser and the extension are up by then. False
// when `limit` passes first.
bool waitForRenderedPage(int port, const std::string& target, const std::string& text,
                         std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace vantle::e2e
