// The WebSocket server, the outgoing queue and the dispatch of received
// messages. Everything here runs on the main event loop except
// sendMessageToWebExtension, which any thread may call: it only appends under
// the bridge lock and posts the write.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "comms/comms.h"
#include "comms/protocol.h"
#include "config/config.h"
#include "base/accept_loop.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/shutdown.h"

namespace vantle::comms {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

class Session;

struct Held {
  std::string text;
  Clock::time_point at;
};

// Process-wide state of the bridge. Never destroyed: the program ends
// through _Exit while handlers may still run.
struct Bridge {
  std::mutex mu;
  // Open connections, oldest first; the newest one gets the outgoing
  // messages. Under mu.
  std::vector<std::weak_ptr<Session>> sessions;
  // Messages sent while no connection is open. Under mu.
  std::deque<Held> held;
  // The session from whose "/config" until its start-up tabs are queued
  // (they wait for the preferences to be in force); other messages wait in
  // `held` meanwhile so they cannot come between "/config" and the start-up
  // tabs, nor reach a page before the preferences. Under mu.
  const Session* connecting = nullptr;
  // True while the connecting session queues its own messages, on the main
  // loop; only those pass while `connecting`. Under mu.
  bool ownMessages = false;
  std::unordered_map<std::string, Handler> handlers;  // under mu
  std::function<void(std::function<void()>)> preferencesHook;  // under mu
  std::function<void()> ttySizeHook;                   // under mu
  std::function<void()> connectedHook;                 // under mu
  std::function<void(std::string, std::string)> rawTextHandler;  // under mu
  std::function<void(std::string)> noticeHook;         // under mu
  std::unique_ptr<net::steady_timer> holdTimer;        // main loop only
  // Made once by listenForExtension (before the main loop runs, or on it),
  // then used on the main loop only.
  std::unique_ptr<tcp::acceptor> acceptor;
};

Bridge& bridge() {
  static auto* b = new Bridge;
  return *b;
}

std::atomic<bool> connectedOnce{false};

bool onMainLoop() { return mainContext().get_executor().running_in_this_thread(); }

template <typename F>
F copyUnderLock(const F& f) {
  std::lock_guard lock(bridge().mu);
  return f;
}

void logDropped(std::string_view why, std::string_view text) {
  if (!log::enabled()) return;
  log::info(protocol::kNotConnected, {{"message", outgoingLogText(text)}, {"reason", why}});
}

// Drops held messages older than kHoldTimeMs. Under mu.
void pruneHeldLocked() {
  auto& b = bridge();
  auto limit = Clock::now() - std::chrono::milliseconds(kHoldTimeMs);
  while (!b.held.empty() && b.held.front().at <= limit) {
    logDropped("no connection within the hold time", b.held.front().text);
    b.held.pop_front();
  }
}

void armHoldTimer();

void holdLocked(std::string text) {
  auto& b = bridge();
  pruneHeldLocked();
  if (b.held.size() >= kHoldLimit) {
    logDropped("too many messages waiting for a connection", text);
    return;
  }
  bool first = b.held.empty();
  b.held.push_back({std::move(text), Clock::now()});
  if (first) net::post(mainContext(), armHoldTimer);
}

// Sweeps the held messages when no connection came back in time, so they
// are not sent stale to a much later connection. Main loop only.
void armHoldTimer() {
  auto& b = bridge();
  Clock::time_point due;
  {
    std::lock_guard lock(b.mu);
    if (b.held.empty()) return;
    due = b.held.front().at + std::chrono::milliseconds(kHoldTimeMs + 20);
  }
  if (!b.holdTimer) b.holdTimer = std::make_unique<net::steady_timer>(mainContext());
  b.holdTimer->expires_at(due);
  b.holdTimer->async_wait([](beast::error_code ec) {
    if (ec) return;
    {
      std::lock_guard lock(bridge().mu);
      pruneHeldLocked();
    }
    armHoldTimer();
  });
}

bool isExtensionOrigin(std::string_view origin) {
  // Only the scheme decides: each installation has its own random host.
  static constexpr std::string_view scheme = "moz-extension://";
  if (origin.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = origin[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

void runHook(const char* name, const std::function<void()>& hook) {
  if (!hook) return;
  try {
    hook();
  } catch (const std::exception& e) {
    log::error("On-connect step failed", {{"step", name}, {"error", e.what()}});
  }
}

void handleRawFrameTextCommands(const Message& m);
void handleTerminalCommand(const Message& m);

// One connection from the extension: the upgrade, then a reader that
// dispatches every message and a writer that drains the queue, one write in
// flight at a time.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : ws_(std::move(socket)) {}

  void run() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    http::async_read(ws_.next_layer(), buffer_, *parser_,
                     beast::bind_front_handler(&Session::onRequest, shared_from_this()));
  }

  // Under the bridge lock.
  bool openLocked() const { return open_; }
  // The messages held for a connection, those not too old, after whatever
  // this one has queued. Under the bridge lock.
  void takeHeldLocked() {
    auto& b = bridge();
    pruneHeldLocked();
    for (; !b.held.empty(); b.held.pop_front()) enqueueLocked(std::move(b.held.front().text));
  }
  // `own`: one of this connection's own first messages, which a later
  // connection gets anew from its own sequence.
  void enqueueLocked(std::string text, bool own = false) {
    queue_.push_back({std::move(text), own});
    if (!writing_) {
      writing_ = true;
      net::post(ws_.get_executor(), beast::bind_front_handler(&Session::doWrite, shared_from_this()));
    }
  }

 private:
  void onRequest(beast::error_code ec, std::size_t) {
    if (ec) {
      log::info("Incoming web request from browser could not be read", {{"error", ec.message()}});
      return closeSocket();
    }
    log::info("Incoming web request from browser");
    auto& req = parser_->get();
    if (!websocket::is_upgrade(req)) {
      // Any page the user visits can make this request to a loopback port:
      // answered and logged, it must not end the program.
      log::error("Websocket upgrade failed", {{"error", "not a websocket handshake"}});
      return refuse(http::status::bad_request, "Not a websocket handshake\n");
    }
    std::string origin(req[http::field::origin]);
    if (!isExtensionOrigin(origin)) {
      log::info("Refused websocket connection from an origin that is not an extension", {{"origin", origin}});
      return refuse(http::status::forbidden, "Forbidden\n");
    }
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(kMaxMessageBytes);
    ws_.write_buffer_bytes(1024);
    // Messages are small and one often follows another at once (a burst of
    // HTTP requests): held back for the peer's delayed acknowledgement, each
    // would wait tens of milliseconds.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(net::ip::tcp::no_delay(true), ignored);
    ws_.async_accept(parser_->release(), beast::bind_front_handler(&Session::onAccept, shared_from_this()));
  }

  void refuse(http::status status, std::string body) {
    auto res = std::make_shared<http::response<http::string_body>>(status, parser_->get().version());
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->keep_alive(false);
    res->body() = std::move(body);
    res->prepare_payload();
    http::async_write(ws_.next_layer(), *res, [self = shared_from_this(), res](beast::error_code, std::size_t) {
      self->closeSocket();
    });
  }

  void onAccept(beast::error_code ec) {
    if (ec) {
      // The library has answered with an HTTP error already.
      log::error("Websocket upgrade failed", {{"error", ec.message()}});
      return closeSocket();
    }
    connectedOnce.store(true, std::memory_order_release);
    buffer_.consume(buffer_.size());
    onConnect();
    doRead();
  }

  // The connection's own first messages, in this order: "/config", the
  // preferences, "/tty_size" (terminal mode), the start-up tabs. The tabs
  // (and whatever else waits meanwhile) go only once Firefox has answered
  // the preference commands, so the first page loads with them in force (a
  // configured proxy, say); "/config" and "/tty_size" need not wait.
  void onConnect() {
    auto& b = bridge();
    std::function<void(std::function<void()>)> prefs;
    std::function<void()> ttySize;
    {
      std::lock_guard lock(b.mu);
      open_ = true;
      b.sessions.push_back(weak_from_this());
      b.connecting = this;
      b.ownMessages = true;
      prefs = b.preferencesHook;
      ttySize = b.ttySizeHook;
    }
    sendMessageToWebExtension(std::string(protocol::kConfig) + "," + config::settingsJSON());
    if (prefs) {
      prefsTimer_ = std::make_unique<net::steady_timer>(ws_.get_executor(), kPreferencesWaitLimit);
      prefsTimer_->async_wait([weak = weak_from_this()](beast::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->finishConnect(false);
      });
      runHook("preferences", [&] {
        prefs([weak = weak_from_this(), executor = ws_.get_executor()] {
          net::post(executor, [weak] {
            if (auto self = weak.lock()) self->finishConnect(true);
          });
        });
      });
    }
    if (!config::getBool("http-server-mode")) runHook("tty_size", ttySize);
    {
      std::lock_guard lock(b.mu);
      b.ownMessages = false;
    }
    if (!prefs) finishConnect(true);
  }

  // The rest of the on-connect sequence, once the preferences are in force
  // or Firefox has not said so within kPreferencesWaitLimit. Runs once.
  void finishConnect(bool inForce) {
    if (finished_) return;
    finished_ = true;
    if (prefsTimer_) prefsTimer_->cancel();
    auto& b = bridge();
    std::function<void()> connected;
    {
      std::lock_guard lock(b.mu);
      if (!open_) return;
      b.ownMessages = true;
      connected = b.connectedHook;
    }
    if (!inForce) {
      log::warn("Firefox has not answered the preference commands; opening the start-up tabs without waiting longer",
                {{"limit_ms", static_cast<std::int64_t>(kPreferencesWaitLimit.count())}});
    }
    auto urls = config::getStringList("validurl");
    if (!urls.empty()) {
      for (auto& url : urls) sendMessageToWebExtension(std::string(protocol::kNewTab) + "," + url);
    } else if (!httpServerModeActive()) {
      sendMessageToWebExtension(std::string(protocol::kNewTab) + "," + config::getString("startup-url"));
    }
    {
      std::lock_guard lock(b.mu);
      if (b.connecting == this) b.connecting = nullptr;
      b.ownMessages = false;
      takeHeldLocked();
    }
    runHook("connected", connected);
  }

  void doRead() {
    ws_.async_read(buffer_, beast::bind_front_handler(&Session::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec) return readFailed(ec);
    // Incoming binary messages are taken as text too. The handlers read the
    // message where it lies; the slack after it lets the frame decoder's
    // parser read past its end (moving the bytes only when the buffer is
    // full to the last byte).
    buffer_.prepare(kReceiveSlack);
    const auto bytes = buffer_.data();
    handleWebextensionCommand(Message(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()),
                                      bytes.size() + kReceiveSlack));
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > (8u << 20)) buffer_.shrink_to_fit();
    doRead();
  }

  void readFailed(beast::error_code ec) {
    if (ec == net::error::operation_aborted) {
      // We closed it ourselves (the writer failed).
    } else if (ec == websocket::error::closed) {
      if (ws_.reason().code == websocket::close_code::going_away) {
        log::info(protocol::kReaderClosed);
      } else {
        log::error(protocol::kReaderLost, {{"code", static_cast<int>(ws_.reason().code)}});
      }
    } else if (ec == websocket::error::message_too_big) {
      // The library has sent a close with code 1009; the extension reconnects.
      log::error("Message from the extension is too large; connection closed",
                 {{"limit", kMaxMessageBytes}});
    } else if (ec == websocket::condition::protocol_violation) {
      // A broken frame from a local client: that connection goes, the
      // program stays.
      log::error(protocol::kReaderLost, {{"code", 1002}, {"error", ec.message()}});
    } else {
      // Reset, not connected, broken pipe, a close whose answer could not be
      // written: whatever one peer does ends only its own connection. The
      // extension reconnects and gets the whole on-connect sequence again.
      log::error(protocol::kReaderLost, {{"code", 1006}, {"error", ec.message()}});
    }
    closeSession();
  }

  void doWrite() {
    {
      std::lock_guard lock(bridge().mu);
      if (!open_ || queue_.empty()) {
        writing_ = false;
        return;
      }
      current_ = std::move(queue_.front().text);
      queue_.pop_front();
    }
    if (log::enabled()) log::info("TTY sending", {{"message", outgoingLogText(current_)}});
    ws_.text(true);
    ws_.async_write(net::buffer(current_), beast::bind_front_handler(&Session::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    if (ec) {
      // The message whose write failed is lost.
      if (ec == websocket::error::closed) {
        log::info(protocol::kWriterClosed);
      } else if (ec != net::error::operation_aborted) {
        log::error(protocol::kWriterLost, {{"error", ec.message()}});
      }
      {
        std::lock_guard lock(bridge().mu);
        writing_ = false;
      }
      return closeSession();
    }
    current_.clear();
    doWrite();
  }

  // Ends this connection; its unsent messages go to another open connection
  // or wait for the next one. Idempotent.
  void closeSession() {
    auto& b = bridge();
    {
      std::lock_guard lock(b.mu);
      if (open_) {
        open_ = false;
        bool wasConnecting = !finished_;
        if (wasConnecting) {
          // Closed while its start-up tabs waited: nothing is connecting now.
          finished_ = true;
          if (b.connecting == this) b.connecting = nullptr;
        }
        std::erase_if(b.sessions, [this](const std::weak_ptr<Session>& w) {
          auto s = w.lock();
          return !s || s.get() == this;
        });
        // Its own first messages are not carried over: the next connection
        // gets its own, and a start-up tab would otherwise open twice.
        std::deque<std::string> unsent;
        for (auto& queued : queue_) {
          if (!queued.own) unsent.push_back(std::move(queued.text));
        }
        queue_.clear();
        std::shared_ptr<Session> other;
        for (auto it = b.sessions.rbegin(); it != b.sessions.rend() && !other; ++it) other = it->lock();
        if (other) {
          for (auto& text : unsent) other->enqueueLocked(std::move(text));
          if (wasConnecting) other->takeHeldLocked();
        } else {
          bool first = b.held.empty();
          auto now = Clock::now();
          for (auto it = unsent.rbegin(); it != unsent.rend(); ++it) b.held.push_front({std::move(*it), now});
          while (b.held.size() > kHoldLimit) {
            logDropped("too many messages waiting for a connection", b.held.back().text);
            b.held.pop_back();
          }
          if (first && !b.held.empty()) net::post(mainContext(), armHoldTimer);
        }
      }
    }
    closeSocket();
  }

  void closeSocket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;                                  // main loop only
  std::optional<http::request_parser<http::empty_body>> parser_;  // main loop only
  std::string current_;            // the message being written; main loop only
  struct Queued {
    std::string text;
    bool own = false;
  };
  std::deque<Queued> queue_;  // under the bridge lock
  bool writing_ = false;           // a write is posted or in flight; under the bridge lock
  bool open_ = false;              // upgraded and not yet closed; under the bridge lock
  bool finished_ = false;          // the on-connect sequence is done or given up; main loop only
  std::unique_ptr<net::steady_timer> prefsTimer_;  // main loop only
};

void handleTerminalCommand(const Message& m) {
  std::string_view command = m.command();
  if (command == protocol::kScreenshot) {
    if (m.piece(1).empty()) {
      log::info("Screenshot message without image data dropped");
      return;
    }
    saveScreenshot(m.piece(1));
    return;
  }
  Handler handler;
  {
    std::lock_guard lock(bridge().mu);
    auto it = bridge().handlers.find(std::string(command));
    if (it != bridge().handlers.end()) handler = it->second;
  }
  if (handler) {
    handler(m);
  } else if (log::enabled()) {
    log::info("WEBEXT", {{"message", incomingLogText(m.text())}});
  }
}

// Reads one text field of the raw-text reply; a field of another type is a
// decoding error, a missing or null one stays empty.
bool readTextField(const boost::json::object& o, std::string_view key, std::string& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

void handleRawFrameTextCommands(const Message& m) {
  if (m.command() != protocol::kRawText) {
    if (log::enabled()) log::info("WEBEXT", {{"command", incomingLogText(m.text())}});
    return;
  }
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(m.rest(), ec);
  std::string requestId, json;
  if (!ec && !v.is_object()) ec = boost::json::make_error_code(boost::json::error::not_object);
  if (!ec && (!readTextField(v.as_object(), "request_id", requestId) ||
              !readTextField(v.as_object(), "json", json))) {
    ec = boost::json::make_error_code(boost::json::error::not_string);
  }
  if (ec) Shutdown(Error::plain("Could not decode raw text reply: " + ec.message()));
  if (requestId.empty()) {
    log::info("Raw text but no associated request ID");
    return;
  }
  log::info("Raw text for", {{"RequestID", requestId}});
  auto handler = copyUnderLock(bridge().rawTextHandler);
  if (handler) {
    handler(std::move(requestId), std::move(json));
  } else {
    log::info("Raw text reply with nobody waiting for it dropped", {{"RequestID", requestId}});
  }
}

}  // namespace

void sendMessageToWebExtension(std::string text) {
  auto& b = bridge();
  if (text.starts_with(protocol::kStatus) && text.size() > protocol::kStatus.size() &&
      text[protocol::kStatus.size()] == ',') {
    auto hook = copyUnderLock(b.noticeHook);
    if (hook) {
      net::post(mainContext(), [hook = std::move(hook), notice = text.substr(protocol::kStatus.size() + 1)]() mutable {
        hook(std::move(notice));
      });
    }
  }
  if (!connectedOnce.load(std::memory_order_acquire)) {
    if (log::enabled()) log::info(protocol::kNotConnected, {{"message", outgoingLogText(text)}});
    return;
  }
  if (text.size() > kMaxMessageBytes) {
    logDropped("message too large", text.substr(0, 200));
    return;
  }
  std::lock_guard lock(b.mu);
  std::shared_ptr<Session> live;
  for (auto it = b.sessions.rbegin(); it != b.sessions.rend() && !live; ++it) {
    live = it->lock();
    if (live && !live->openLocked()) live.reset();
  }
  bool own = b.connecting && b.ownMessages && onMainLoop();
  if (live && (!b.connecting || own)) {
    live->enqueueLocked(std::move(text), own);
  } else {
    holdLocked(std::move(text));
  }
}

void setStatusNoticeHook(std::function<void(std::string)> hook) {
  std::lock_guard lock(bridge().mu);
  bridge().noticeHook = std::move(hook);
}

void setHandler(std::string command, Handler handler) {
  std::lock_guard lock(bridge().mu);
  bridge().handlers[std::move(command)] = std::move(handler);
}

void setPreferencesHook(std::function<void(std::function<void()> inForce)> hook) {
  std::lock_guard lock(bridge().mu);
  bridge().preferencesHook = std::move(hook);
}

void setTtySizeHook(std::function<void()> hook) {
  std::lock_guard lock(bridge().mu);
  bridge().ttySizeHook = std::move(hook);
}

void setConnectedHook(std::function<void()> hook) {
  std::lock_guard lock(bridge().mu);
  bridge().connectedHook = std::move(hook);
}

void setRawTextHandler(std::function<void(std::string, std::string)> handler) {
  std::lock_guard lock(bridge().mu);
  bridge().rawTextHandler = std::move(handler);
}

bool extensionConnected() { return connectedOnce.load(std::memory_order_acquire); }

std::size_t openConnections() {
  std::lock_guard lock(bridge().mu);
  std::size_t n = 0;
  for (auto& w : bridge().sessions) {
    if (auto s = w.lock(); s && s->openLocked()) ++n;
  }
  return n;
}

void handleWebextensionCommand(std::string text) { handleWebextensionCommand(Message(std::move(text))); }

void handleWebextensionCommand(const Message& m) {
  try {
    if (config::getBool("http-server-mode")) {
      handleRawFrameTextCommands(m);
    } else {
      handleTerminalCommand(m);
    }
  } catch (const std::exception& e) {
    // A handler's fault must not take the connection or the program down.
    log::error("Handling a message from the extension failed",
               {{"command", incomingLogText(m.command())}, {"error", e.what()}});
  }
}

unsigned short listenForExtension() {
  auto& b = bridge();
  static std::mutex listenMutex;
  std::lock_guard lock(listenMutex);
  if (b.acceptor) return b.acceptor->local_endpoint().port();
  std::string portText = config::getString("vantle.websocket-port");
  unsigned long port = 0;
  std::size_t used = 0;
  try {
    port = std::stoul(portText, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != portText.size() || port > 65535) {
    Shutdown(Error::plain("Error starting websocket server: invalid port '" + portText + "'"));
  }
  bool chosen = port == 0;
  bool configured = !chosen;
  // An extension installed by hand (firefox.use-existing) cannot be told a
  // port: it connects to its built-in one.
  if (chosen && config::getBool("firefox.use-existing")) {
    port = kExtensionDefaultPort;
    chosen = false;
  }
  log::info("Starting websocket server...", {{"port", chosen ? std::string("any free") : std::to_string(port)}});
  beast::error_code ec;
  auto acceptor = std::make_unique<tcp::acceptor>(mainContext());
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = acceptor->local_endpoint(ec);
  if (ec) {
    std::string where = "127.0.0.1:" + std::to_string(port);
    if (chosen) Shutdown(Error::plain("Error starting websocket server: " + ec.message()));
    // A fixed port that is taken is most often another Vantle, or a program
    // of the user's: say which setting asked for it and how to do without.
    if (configured) {
      Shutdown(Error::plain("Error starting websocket server: " + ec.message() + " (" + where +
                            ", set by vantle.websocket-port; set it to 0 to let Vantle pick a free port)"));
    }
    Shutdown(Error::plain("Error starting websocket server: " + ec.message() + " (" + where +
                          ", where an extension installed by hand for firefox.use-existing connects)"));
  }
  log::info("Websocket server listening", {{"port", bound.port()}});
  b.acceptor = std::move(acceptor);
  return bound.port();
}

void startWebSocketServer() {
  listenForExtension();
  net::dispatch(mainContext(), [] {
    acceptConnections(*bridge().acceptor, "Websocket server could not accept a connection",
                      [](tcp::socket socket) { std::make_shared<Session>(std::move(socket))->run(); });
  });
}

}  // namespace vantle::comms
