/*
 * Implements the test client with one private io_context per network call, so a call blocks its
 * thread until the exchange ends and shares nothing with the service's own loop. The network steps
 * are nested completion handlers, where a failed step starts no further one. httpGet reports a
 * failure as text in the reply, while rawStatusLine and gunzip answer it with an empty string.
 */
#include "http_client.h"

#include <zlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vantle::http::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

HttpReply httpGet(unsigned short port, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers, const std::string& localAddress,
                  std::chrono::milliseconds timeout) {
  HttpReply out;
  net::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  if (!localAddress.empty()) {
    stream.socket().open(tcp::v4(), ec);
    if (!ec) stream.socket().bind({net::ip::make_address(localAddress), 0}, ec);
    if (ec) {
      out.error = "bind: " + ec.message();
      return out;
    }
  }
  beast::http::request<beast::http::empty_body> req{beast::http::verb::get, target, 11};
  bool hostGiven = false;
  for (auto& [k, v] : headers) {
    req.set(k, v);
    // Header names ignore case, so a caller's "host" also keeps the default from replacing it.
    if (beast::iequals(k, "host")) hostGiven = true;
  }
  if (!hostGiven) req.set(beast::http::field::host, "localhost");
  req.keep_alive(false);
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  // 256 << 20 is 268,435,456 bytes, far above the parser's default, so a large page does not fail
  // the read.
  parser.body_limit(256u << 20);
  parser.skip(false);
  // Set once and not renewed, so connecting, writing and reading share one deadline.
  stream.expires_after(timeout);
  stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](beast::error_code cec) {
    if (cec) {
      out.error = "connect: " + cec.message();
      return;
    }
    beast::http::async_write(stream, req, [&](beast::error_code wec, std::size_t) {
      if (wec) {
        out.error = "write: " + wec.message();
        return;
      }
      beast::http::async_read(stream, buffer, parser, [&](beast::error_code rec, std::size_t) {
        if (rec) {
          out.error = "read: " + rec.message();
          return;
        }
        auto& res = parser.get();
        out.status = static_cast<int>(res.result_int());
        for (auto& f : res) {
          std::string name(f.name_string());
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          out.headers[name] = std::string(f.value());
        }
        out.body = res.body();
      });
    });
  });
  // Returns once no handler is left, so the locals that the handlers hold by reference outlive
  // them.
  io.run();
  return out;
}

std::string rawStatusLine(unsigned short port, const std::string& bytes) {
  net::io_context io;
  tcp::socket s(io);
  std::string answer;
  char buf[4096];
  s.async_connect({net::ip::make_address("127.0.0.1"), port}, [&](beast::error_code ec) {
    if (ec) return;
    net::async_write(s, net::buffer(bytes), [&](beast::error_code wec, std::size_t) {
      if (wec) return;
      // One read of up to 4096 bytes has to bring the whole status line; a failed read gives n = 0
      // and an empty answer.
      s.async_read_some(net::buffer(buf), [&](beast::error_code, std::size_t n) { answer.assign(buf, n); });
    });
  });
  io.run_for(std::chrono::seconds(5));
  return answer.substr(0, answer.find("\r\n"));
}

std::string gunzip(const std::string& data) {
  z_stream zs{};
  // 15 is the largest window, and the added 16 makes zlib take the gzip format only.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Input cut short ends here too: with no progress possible inflate returns Z_BUF_ERROR, so the
    // loop cannot spin.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return {};
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

}  // namespace vantle::http::testing
