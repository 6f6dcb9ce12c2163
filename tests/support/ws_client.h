// A small WebSocket client for tests: connects to a real server on the
// loopback interface, sends and reads whole messages with deadlines, and
// closes with a chosen code. Every call returns instead of hanging.
//
//   auto c = testing::WsClient::connect(3334, "moz-extension://abc");
//   ASSERT_TRUE(c->ok()) << c->error();
//   auto first = c->read(std::chrono::seconds(5));   // "/config,{...}"
//   c->send("/tab_state,{...}");
//   c->close(1001);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantle::testing {

// A TCP port on 127.0.0.1 that nothing listens on right now, for a server
// under test: the fixed ports may be taken by a program running beside the
// tests.
unsigned short freeLoopbackPort();

class WsClient {
 public:
  // Connects and upgrades with `origin` as the Origin header (none when
  // empty). Never null; check ok(), status() and error().
  static std::unique_ptr<WsClient> connect(unsigned short port, std::string origin,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool ok() const;
  // The HTTP status of the upgrade answer: 101 when accepted, 403 when the
  // origin was refused, 0 when no answer came.
  int status() const;
  const std::string& error() const;

  // False when the connection is gone.
  bool send(std::string_view text);
  bool sendBinary(std::string_view bytes);
  // The next message, or nullopt on time-out or close (see closeCode()).
  std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until `match` accepts a message and returns it; the others are
  // skipped. nullopt on time-out or close.
  std::optional<std::string> readUntil(const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Sends a close frame with `code` and waits for the answer.
  void close(std::uint16_t code = 1001);
  // Drops the TCP connection without a close frame.
  void abort();
  // The code of a close frame received from the server, or 0.
  int closeCode() const;

  struct Impl;  // opaque

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantle::testing
