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

}  // namespace vantle::e2e
