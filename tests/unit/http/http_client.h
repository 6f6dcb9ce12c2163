// A small HTTP/1.1 client for the service's tests and benchmark: one
// request per connection, with a deadline, optionally from a chosen local
// address (127.0.0.2 is a loopback peer that is not a trusted proxy).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vantle::http::testing {

struct HttpReply {
  int status = 0;                              // 0: no answer (see error)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // as sent (still compressed)
  std::string error;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
};

// GET `target` (sent as is) with `headers`; "Host: localhost" unless given.
HttpReply httpGet(unsigned short port, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                  const std::string& localAddress = "",
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sends raw bytes and returns the status line of the answer ("" if none).
std::string rawStatusLine(unsigned short port, const std::string& bytes);

// Inflates a gzip body; "" when it is not one.
std::string gunzip(const std::string& data);

}  // namespace vantle::http::testing
