// A stand-in Marionette server on a real loopback socket: accepts the
// program's connection and reads its command frames byte for byte. Every
// wait has a deadline so a broken client fails the test instead of hanging.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vantle::firefox::testing {

class MarionettePeer {
 public:
  // Listens on 127.0.0.1:`port`; 0 picks a free port.
  explicit MarionettePeer(std::uint16_t port = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 4) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~MarionettePeer() {
    if (conn_ >= 0) ::close(conn_);
    if (listener_ >= 0) ::close(listener_);
  }
  MarionettePeer(const MarionettePeer&) = delete;
  MarionettePeer& operator=(const MarionettePeer&) = delete;

  bool listening() const { return ok_; }
  std::uint16_t port() const { return port_; }

  bool accept(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    if (!readable(listener_, wait)) return false;
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }

  // Frees the port for others; the accepted connection stays.
  void stopListening() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  // True when the client closed its end (after any data it sent).
  bool closedByPeer(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    if (!readable(conn_, wait)) return false;
    char c;
    return ::recv(conn_, &c, 1, MSG_PEEK) == 0;
  }

  bool send(const std::string& bytes) {
    return ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Exactly `n` bytes, or nullopt on time-out or close.
  std::optional<std::string> readBytes(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable(conn_, left)) return std::nullopt;
      char buf[65536];
      ssize_t got = ::recv(conn_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return std::nullopt;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  // One frame's JSON text. The prefix must be decimal digits and a colon.
  std::optional<std::string> readFrame(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    std::string prefix;
    for (;;) {
      auto c = readBytes(1, wait);
      if (!c) return std::nullopt;
      if ((*c)[0] == ':') break;
      if ((*c)[0] < '0' || (*c)[0] > '9' || prefix.size() > 12) return std::nullopt;
      prefix += *c;
    }
    if (prefix.empty()) return std::nullopt;
    return readBytes(std::stoul(prefix), wait);
  }

  // True when nothing arrives within `wait`.
  bool quiet(std::chrono::milliseconds wait) { return !readable(conn_, wait); }

  void closeConnection() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

 private:
  static bool readable(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

  int listener_ = -1;
  int conn_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace vantle::firefox::testing
