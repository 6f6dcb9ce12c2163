// The HTTP text service on the main event loop: one Beast session per
// connection, each request passed through, outermost first, the slash fix,
// the router, the rate limiter, the compression layer and the handler. A
// request that needs a page waits on a timer that the page's reply cancels.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <re2/re2.h>

#include "comms/comms.h"
#include "comms/protocol.h"
#include "config/config.h"
#include "base/accept_loop.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/shutdown.h"
#include "http/http_server.h"
#include "http/service.h"

namespace vantle::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using Request = bhttp::request<bhttp::string_body>;
using SystemClock = std::chrono::system_clock;

// Idle connections and stalled clients are let go after this long; a
// request waiting for its page is not (it has its own time-out).
constexpr auto kIoTimeout = std::chrono::seconds(120);

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void set(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};
using Done = std::function<void(Response)>;

struct Settings {
  std::unique_ptr<RateLimiter> limiter;
  std::vector<std::unique_ptr<RE2>> blockedDomains;
  std::vector<std::unique_ptr<RE2>> blockedUserAgents;
  TrustedProxies trusted;
  PublicHosts hosts;
  std::string homePage;
  std::string welcomePage;
  std::string favicon;
  std::int64_t timeoutSeconds = 0;  // from pageTimeoutSeconds()
  std::size_t maxPagesInFlight = 0;  // 0: no limit
};

Settings& settings() {
  static auto* s = new Settings;
  return *s;
}

std::string stringSetting(std::string_view key, std::string_view fallback) {
  if (!config::has(key)) return std::string(fallback);
  std::string v = config::getString(key);
  return v.empty() ? std::string(fallback) : v;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Response text(std::string body, unsigned status = 200) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response redirect(unsigned status, const std::string& location, std::string_view statusText) {
  Response r;
  r.status = status;
  r.set("Location", location);
  r.body = "<a href=\"" + htmlEscape(location) + "\">" + std::string(statusText) + "</a>.\n\n";
  return r;
}

bool anyMatch(const std::vector<std::unique_ptr<RE2>>& patterns, std::string_view subject) {
  for (const auto& re : patterns) {
    if (RE2::PartialMatch(subject, *re)) return true;
  }
  return false;
}

std::string header(const Request& req, std::string_view name) { return std::string(req[name]); }

std::string welcomeText() {
  const auto& s = settings();
  return "Welcome to the Vantle plain text client.\n"
         "You can use it by appending URLs like this;\n"
         "https://" + s.hosts.textHost + "/" + s.homePage;
}

void sendResponse(const std::string& reply, SystemClock::time_point start, const Done& done) {
  RawTextResponse page = unpackResponse(reply);
  if (page.status != 200) {
    // The extension refused the page (a target it may not reach): a failure,
    // which no cache should keep.
    Response r = text(std::move(page.text), static_cast<unsigned>(page.status));
    r.set("Cache-Control", "no-store");
    return done(std::move(r));
  }
  // The arrival time is kept in whole seconds, so this counts from the start
  // of that second: never less than the real time, at most a second more.
  auto since = SystemClock::now() - std::chrono::floor<std::chrono::seconds>(start);
  Response r = text(std::move(page.text));
  r.set("Cache-Control", "public, max-age=600");
  r.set("X-Vantle-Duration-Total", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
  r.set("X-Vantle-Duration-Pageload", std::to_string(page.pageloadDuration));
  r.set("X-Vantle-Duration-Parsing", std::to_string(page.parsingDuration));
  done(std::move(r));
}

void waitForResponse(const std::string& id, SystemClock::time_point start, Done done) {
  auto timer = std::make_shared<net::steady_timer>(mainContext());
  timer->expires_after(std::chrono::seconds(settings().timeoutSeconds));
  std::weak_ptr<net::steady_timer> weak = timer;
  pendingReplies().begin(id, rfc3339Seconds(start), [weak] {
    net::post(mainContext(), [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  timer->async_wait([timer, id, start, done = std::move(done)](beast::error_code) {
    if (auto reply = pendingReplies().finish(id)) return sendResponse(*reply, start, done);
    // A failure: a cache in front must not keep it in place of the page.
    Response r = text("Vantle rendering aborted after " + std::to_string(settings().timeoutSeconds) + "s timeout.", 504);
    r.set("Cache-Control", "no-store");
    done(std::move(r));
  });
}

// Requests that come before the extension has first connected (Firefox is
// still starting): the bridge would drop them and each would only wait out
// its time-out. They go once it has, those still waiting. Main loop only.
std::vector<std::pair<std::string, std::string>>& waitingForExtension() {
  static auto* waiting = new std::vector<std::pair<std::string, std::string>>;
  return *waiting;
}

void sendRawTextRequest(const std::string& id, std::string message) {
  if (comms::extensionConnected()) return comms::sendMessageToWebExtension(std::move(message));
  if (waitingForExtension().empty()) log::info("The browser is not connected yet; requests wait for it");
  waitingForExtension().emplace_back(id, std::move(message));
}

void sendWaitingRequests() {
  auto waiting = std::move(waitingForExtension());
  waitingForExtension().clear();
  for (auto& [id, message] : waiting) {
    if (pendingReplies().load(id + "-start")) comms::sendMessageToWebExtension(std::move(message));
  }
}

// A load balancer's health check, which the handler answers without a page.
bool isReadinessProbe(const Request& req) { return header(req, "User-Agent").find("GoogleHC") != std::string::npos; }

// The handler proper; the first step that answers ends the request.
void handleHTTPServerRequest(const Request& req, std::string target, Done done) {
  const auto& s = settings();
  auto start = SystemClock::now();
  std::string host = header(req, "Host");

  auto unwrapped = deRecurseURL(std::move(target), {s.hosts.textHost, s.hosts.htmlHost});
  if (!unwrapped) return done(text("Invalid URL"));
  target = std::move(*unwrapped);

  if (host.find(s.hosts.domain) != std::string::npos && header(req, "X-Forwarded-Proto") == "http") {
    return done(redirect(301, "https://" + host + "/" + target, "Moved Permanently"));
  }
  if (target == "favicon.ico") return done(redirect(301, s.favicon, "Moved Permanently"));

  // From here on every answer may be cached for ten minutes.
  auto cached = [done](Response r) {
    r.set("Cache-Control", "public, max-age=600");
    done(std::move(r));
  };
  std::string userAgent = header(req, "User-Agent");
  if (anyMatch(s.blockedDomains, target)) return cached(redirect(301, "/", "Moved Permanently"));
  if (anyMatch(s.blockedUserAgents, userAgent) && !target.empty()) return cached(redirect(403, "/", "Forbidden"));

  log::info("Handling request", {{"User-Agent", userAgent}});
  if (isReadinessProbe(req)) {
    // Ready means a page can be rendered: until the extension has connected,
    // or while its browser is gone, every request would only time out.
    if (comms::openConnections() == 0) {
      Response r = text("unhealthy: the browser is not connected\n", 503);
      r.set("Cache-Control", "no-store");
      return done(std::move(r));
    }
    return cached(text("healthy"));
  }

  if (target.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
    if (host.find("text.") != std::string::npos) return cached(text(welcomeText()));
    target = s.welcomePage;
  }
  if (target == "robots.txt") return cached(text("User-agent: *\nAllow: /$\nDisallow: /\n"));
  if (auto scheme = nonWebScheme(target)) {
    // A file, an internal browser page or a script would only hold a tab
    // until the time-out; no tab is opened for it.
    Response r = text("Vantle renders only web addresses (http: and https:); a " + *scheme +
                          ": address is not allowed.\n",
                      400);
    r.set("Cache-Control", "no-store");
    return done(std::move(r));
  }

  // Requests are handled on the one main loop, so the count cannot change
  // between this look and the registration below.
  if (s.maxPagesInFlight > 0 && pendingReplies().size() >= s.maxPagesInFlight) {
    Response r = text("Vantle is busy: too many pages are being rendered. Try again.\n", 503);
    r.set("Retry-After", "1");
    r.set("Cache-Control", "no-store");
    return done(std::move(r));
  }
  std::string id = pseudoUUID();
  std::string mode = getRawTextMode(host, header(req, "X-Vantle-Raw-Mode"));
  // Registered before the request goes out, so even an instant reply finds it.
  waitForResponse(id, start, done);
  sendRawTextRequest(id, std::string(protocol::kRawTextRequest) + "," + id + "," + mode + "," + target);
}

// Compression: Vary on everything, gzip from kGzipMinBytes for clients that
// take it, and the content type the handler never sets, from the body.
void compressionLayer(const Request& req, std::string target, Done done) {
  bool gzip = acceptsGzip(header(req, "Accept-Encoding"));
  handleHTTPServerRequest(req, std::move(target), [gzip, done = std::move(done)](Response r) {
    r.set("Vary", "Accept-Encoding");
    r.set("Content-Type", sniffContentType(r.body));
    if (gzip && r.body.size() >= kGzipMinBytes) {
      std::string packed = gzipCompress(r.body);
      if (!packed.empty()) {
        r.body = std::move(packed);
        r.set("Content-Encoding", "gzip");
      }
    }
    done(std::move(r));
  });
}

void rateLimiter(const Request& req, const std::string& peer, std::string target, Done done) {
  // Probes come from the node's address, which clients may share behind a
  // load balancer: counted, they could be refused and take the instance out
  // of service. They never render a page, so skipping the count frees nothing.
  if (isReadinessProbe(req)) return compressionLayer(req, std::move(target), std::move(done));
  auto& s = settings();
  std::string client = clientAddress(peer, header(req, "X-Forwarded-For"), header(req, "X-Real-IP"), s.trusted);
  auto result = s.limiter->take(client, SystemClock::now());
  auto withHeaders = [result, done = std::move(done)](Response r) {
    r.set("X-RateLimit-Limit", std::to_string(result.limit));
    r.set("X-RateLimit-Remaining", std::to_string(result.remaining));
    r.set("X-RateLimit-Reset", std::to_string(result.reset));
    done(std::move(r));
  };
  if (result.reached) {
    Response r = text("Limit exceeded\n", 429);
    r.set("Content-Type", "text/plain; charset=utf-8");
    return withHeaders(std::move(r));
  }
  compressionLayer(req, std::move(target), std::move(withHeaders));
}

// The slash fix and the router with its one route, "/", for everything.
void serve(const Request& req, const std::string& peer, Done done) {
  std::string path = slashFix(req.target());
  rateLimiter(req, peer, targetFromPath(path), std::move(done));
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : stream_(std::move(socket)) {
    beast::error_code ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = remote.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
      peer_ = addr.to_string();
    }
  }

  void run() { doRead(); }

 private:
  void doRead() {
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(1024 * 1024);
    stream_.expires_after(kIoTimeout);
    bhttp::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == net::error::eof) {
      return close();
    }
    if (ec) {
      Response r = text("400 Bad Request", 400);
      r.set("Content-Type", "text/plain; charset=utf-8");
      keepAlive_ = false;
      return write(std::move(r), 11, false);
    }
    req_ = parser_->release();
    stream_.expires_never();
    serve(req_, peer_, [self = shared_from_this()](Response r) {
      self->write(std::move(r), self->req_.version(), self->req_.keep_alive());
    });
  }

  void write(Response r, unsigned version, bool keepAlive) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(r.status), version);
    for (auto& [name, value] : r.headers) res->set(name, value);
    res->keep_alive(keepAlive);
    keepAlive_ = keepAlive;
    std::size_t length = r.body.size();
    if (req_.method() != bhttp::verb::head) res->body() = std::move(r.body);
    res->content_length(length);
    stream_.expires_after(kIoTimeout);
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec || !self->keepAlive_) return self->close();
      self->doRead();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request req_;
  std::string peer_;
  bool keepAlive_ = true;
};

std::unique_ptr<tcp::acceptor>& acceptor() {
  static auto* a = new std::unique_ptr<tcp::acceptor>;
  return *a;
}

// "listen tcp <bind>:<port>: ", the start of every listening error.
std::string& listenWhere() {
  static auto* w = new std::string;
  return *w;
}

void sweepLimiter() {
  static auto* timer = new net::steady_timer(mainContext());
  timer->expires_after(std::chrono::seconds(30));
  timer->async_wait([](beast::error_code ec) {
    if (ec) return;
    settings().limiter->sweep(SystemClock::now());
    sweepLimiter();
  });
}

void compilePatterns(std::string_view key, std::vector<std::unique_ptr<RE2>>& out) {
  RE2::Options options;
  options.set_log_errors(false);
  for (const std::string& pattern : config::getStringList(key)) {
    auto re = std::make_unique<RE2>(pattern, options);
    if (!re->ok()) {
      Shutdown(Error::plain("Invalid regular expression in " + std::string(key) + ": '" + pattern + "': " + re->error()));
    }
    out.push_back(std::move(re));
  }
}

}  // namespace

void prepareHTTPService() {
  auto& s = settings();
  if (acceptor()) return;
  std::int64_t limit = 0;
  std::chrono::seconds period{};
  std::string rateText = config::getString("http-server.rate-limit");
  if (auto err = parseRate(rateText, limit, period); !err.empty()) Shutdown(Error::plain(err));
  s.limiter = std::make_unique<RateLimiter>(limit, period);
  s.blockedDomains.clear();
  s.blockedUserAgents.clear();
  compilePatterns("http-server.blocked-domains", s.blockedDomains);
  compilePatterns("http-server.blocked-user-agents", s.blockedUserAgents);
  s.trusted = TrustedProxies{};
  std::vector<std::string> proxies =
      config::has("http-server.trusted-proxies") ? config::getStringList("http-server.trusted-proxies")
                                                 : std::vector<std::string>{"127.0.0.1", "::1"};
  for (const std::string& p : proxies) {
    if (auto bad = s.trusted.add(p); !bad.empty()) {
      Shutdown(Error::plain("Invalid address in http-server.trusted-proxies: '" + bad + "'"));
    }
  }
  // The extension does the checking; a bad entry is refused here, at start.
  TrustedProxies allowed;
  for (const std::string& entry : config::getStringList("http-server.allowed-private-targets")) {
    if (auto bad = allowed.add(entry); !bad.empty()) {
      Shutdown(Error::plain("Invalid address in http-server.allowed-private-targets: '" + bad + "'"));
    }
  }
  s.hosts = publicHosts(stringSetting("http-server.public-domain", "vantle.invalid"));
  s.homePage = stringSetting("http-server.home-page", "https://en.wikipedia.org/");
  s.welcomePage = stringSetting("http-server.welcome-page", "https://www.vantle.dev/html-service-welcome");
  s.favicon = stringSetting("http-server.favicon", "https://www.vantle.dev/assets/favicon-16x16.png");
  s.timeoutSeconds = pageTimeoutSeconds();
  std::int64_t maxPages = config::has("http-server.max-pages-in-flight") ? config::getInt("http-server.max-pages-in-flight") : 0;
  s.maxPagesInFlight = static_cast<std::size_t>(std::max<std::int64_t>(maxPages, 0));

  // After each connection's own first messages, so the preferences are in
  // force for these pages too.
  comms::setConnectedHook(sendWaitingRequests);
  comms::setRawTextHandler([](std::string id, std::string json) {
    if (!pendingReplies().deliver(id, std::move(json))) {
      log::info("Raw text discarded: its request is no longer waiting", {{"RequestID", id}});
    }
  });

  std::string bind = config::getString("http-server.bind");
  std::string portText = config::getString("http-server.port");
  std::string where = "listen tcp " + bind + ":" + portText + ": ";
  beast::error_code ec;
  auto address = net::ip::make_address(bind, ec);
  if (ec) Shutdown(Error::plain(where + "invalid address"));
  unsigned long port = 0;
  std::size_t used = 0;
  try {
    port = std::stoul(portText, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != portText.size() || port > 65535) Shutdown(Error::plain(where + "invalid port"));
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  auto a = std::make_unique<tcp::acceptor>(mainContext());
  a->open(endpoint.protocol(), ec);
  if (!ec) a->set_option(net::socket_base::reuse_address(true), ec);
  // A port another program listens on fails here, before a browser is
  // started for nothing. (With reuse_address, Linux refuses a bind beside a
  // listening socket; two services only bound at once meet at listen().)
  if (!ec) a->bind(endpoint, ec);
  if (ec) Shutdown(Error::plain(where + ec.message()));
  listenWhere() = where;
  acceptor() = std::move(a);
}

void startHTTPService() {
  prepareHTTPService();
  beast::error_code ec;
  acceptor()->listen(net::socket_base::max_listen_connections, ec);
  if (ec) Shutdown(Error::plain(listenWhere() + ec.message()));
  net::post(mainContext(), [] {
    acceptConnections(*acceptor(), "HTTP server could not accept a connection",
                      [](tcp::socket socket) { std::make_shared<Session>(std::move(socket))->run(); });
    sweepLimiter();
  });
}

}  // namespace vantle::http
