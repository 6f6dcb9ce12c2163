#include "e2e/support/http_get.h"

#include <algorithm>
#include <thread>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vantle::e2e {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

HttpReply httpGet(int port, const std::string& target, const std::map<std::string, std::string>& headers,
                  std::chrono::seconds timeout) {
  HttpReply reply;
  try {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(timeout);
    stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::user_agent, "vantle-e2e");
    // Set after the defaults and replacing by name, so a caller's own Host or User-Agent wins.
    for (const auto& [name, value] : headers) request.set(name, value);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Beast stops at 8 MB for a response by default. Above this higher limit the read throws, and
    // the reply comes back with status 0.
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream, buffer, parser);
    auto& response = parser.get();
    reply.status = static_cast<int>(response.result_int());
    for (const auto& field : response) {
      // Lower-casing lets callers look up "content-type" however the server wrote it. When a field
      // is repeated, the last value stays.
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      reply.headers[name] = std::string(field.value());
    }
    reply.body = std::move(response.body());
  } catch (const std::exception& e) {
    reply.status = 0;
    reply.error = e.what();
  }
  return reply;
}

bool waitForRenderedPage(int port, const std::string& target, const std::string& text, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A refused connection only means another round. The limit is checked between requests, so one
  // begun just before it may still return true afterwards.
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = httpGet(port, target, {{"X-Vantle-Raw-Mode", "PLAIN"}}, std::chrono::seconds(40));
    if (reply.status == 200 && reply.body.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

}  // namespace vantle::e2e
