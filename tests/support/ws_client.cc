/*
 * Wraps Boost.Beast's asynchronous WebSocket stream in blocking calls with deadlines. An operation
 * is started with a handler that sets a flag, and the calling thread then runs the io_context
 * itself until the flag is set or time is up. No other thread is involved, so handlers run only
 * inside these calls. connect() does the TCP connect and the upgrade and returns a client even
 * when they fail, with the reason kept in the shared Impl; its open flag then decides whether
 * later sends and closes are tried.
 */
#include "support/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace vantle::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

unsigned short freeLoopbackPort() {
  net::io_context io;
  // Port 0 lets the system pick a free port. The acceptor closes on return, which frees the port
  // for the server to bind.
  tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

struct WsClient::Impl {
  net::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  // A pending read writes here between calls, so the buffer lives as long as the stream; read()
  // empties it after each message.
  beast::flat_buffer buffer;
  std::string error;
  int status = 0;
  bool open = false;
  // A read that timed out stays pending (cancelling it would break the
  // stream) and is picked up by the next read().
  bool reading = false;
  // Members and not locals of read(), because the handler may run during a later call.
  bool readDone = false;
  beast::error_code readResult;

  // Runs the io_context until `done` or the deadline.
  bool runUntil(const bool& done, std::chrono::milliseconds timeout) {
    // An io_context that has run out of work stays stopped and would run nothing more until
    // restarted.
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      // Runs at most one handler, so done is looked at again after each step of a longer
      // operation.
      io.run_one_until(deadline);
      if (io.stopped()) io.restart();
    }
    return done;
  }
  // For connect and handshake only: a late operation is cancelled and
  // drained, since the stream is given up anyway.
  bool runOrCancel(bool& done, std::chrono::milliseconds timeout) {
    if (runUntil(done, timeout)) return true;
    // The handler writes to the caller's locals by reference, so it must have run before this
    // returns. Cancelling makes the operation end early with an error.
    beast::get_lowest_layer(ws).cancel();
    io.restart();
    while (!done) io.run_one_for(std::chrono::seconds(1));
    return false;
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

std::unique_ptr<WsClient> WsClient::connect(unsigned short port, std::string origin,
                                            std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  auto& i = *impl;
  bool done = false;
  beast::error_code result;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  beast::get_lowest_layer(i.ws).async_connect(ep, [&](beast::error_code ec) {
    result = ec;
    done = true;
  });
  if (!i.runOrCancel(done, timeout) || result) {
    i.error = "connect: " + (result ? result.message() : std::string("timed out"));
    return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
  }
  // Beast calls the decorator while it builds the upgrade request, so it has to be set before the
  // handshake starts.
  i.ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(beast::http::field::origin, origin);
  }));
  auto response = std::make_shared<websocket::response_type>();
  done = false;
  i.ws.async_handshake(*response, "localhost:" + std::to_string(port), "/", [&](beast::error_code ec) {
    result = ec;
    done = true;
  });
  bool finished = i.runOrCancel(done, timeout);
  // Read on failure too: a refused upgrade still leaves its HTTP status, such as 403, in the
  // response.
  i.status = static_cast<int>(response->result_int());
  if (!finished || result) {
    i.error = "handshake: " + (result ? result.message() : std::string("timed out"));
  } else {
    i.open = true;
    // Zero lifts Beast's default limit of 16 MB on a message.
    i.ws.read_message_max(0);
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

bool WsClient::ok() const { return impl_->open; }
int WsClient::status() const { return impl_->status; }
const std::string& WsClient::error() const { return impl_->error; }

namespace {
bool write(WsClient::Impl& i, std::string_view data, bool text) {
  if (!i.open) return false;
  // The text or binary choice stays on the stream, so it is set again for each message.
  i.ws.text(text);
  bool done = false;
  beast::error_code result;
  i.ws.async_write(net::buffer(data), [&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  if (!i.runUntil(done, std::chrono::seconds(60)) || result) {
    i.error = "write: " + (result ? result.message() : std::string("timed out"));
    return false;
  }
  return true;
}
}  // namespace

bool WsClient::send(std::string_view text) { return write(*impl_, text, true); }
bool WsClient::sendBinary(std::string_view bytes) { return write(*impl_, bytes, false); }

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  auto& i = *impl_;
  // A read left pending is still waited for when open is already false, as after abort().
  if (!i.open && !i.reading) return std::nullopt;
  if (!i.reading) {
    // Beast allows one read at a time on a stream, so a new one starts only when none is pending.
    i.reading = true;
    i.readDone = false;
    i.ws.async_read(i.buffer, [&i](beast::error_code ec, std::size_t) {
      i.readResult = ec;
      i.readDone = true;
    });
  }
  if (!i.runUntil(i.readDone, timeout)) return std::nullopt;
  i.reading = false;
  // A close frame from the server also ends the read with an error; closeCode() then has its code.
  if (i.readResult) {
    i.error = "read: " + i.readResult.message();
    i.open = false;
    return std::nullopt;
  }
  std::string out = beast::buffers_to_string(i.buffer.data());
  // Without this the next message would be appended to this one.
  i.buffer.consume(i.buffer.size());
  return out;
}

std::optional<std::string> WsClient::readUntil(const std::function<bool(const std::string&)>& match,
                                               std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each read gets only the time that is left, so skipped messages do not extend the deadline: 2
    // s into a 5 s wait, the next read has 3 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = read(left);
    if (!m) return std::nullopt;
    if (match(*m)) return m;
  }
}

void WsClient::close(std::uint16_t code) {
  auto& i = *impl_;
  if (!i.open) return;
  bool done = false;
  i.ws.async_close(websocket::close_reason(code), [&](beast::error_code) { done = true; });
  i.runUntil(done, std::chrono::seconds(5));
  // Gives a read that is still pending up to five seconds to finish before the flag is cleared.
  if (i.reading) i.runUntil(i.readDone, std::chrono::seconds(5));
  i.reading = false;
  i.open = false;
}

void WsClient::abort() {
  auto& i = *impl_;
  beast::error_code ignored;
  // The overload with an error code does not throw, so a socket that is already closed does no
  // harm.
  beast::get_lowest_layer(i.ws).socket().close(ignored);
  i.open = false;
}

int WsClient::closeCode() const { return static_cast<int>(impl_->ws.reason().code); }

}  // namespace vantle::testing
