// The steps of the HTTP text service that need no socket: target handling,
// the rate limiter, compression, content sniffing, request IDs and the table
// of requests waiting for their page. server.cc puts them together.
//
//   auto path = http::slashFix("/https://example.com/?q=1");   // "/https:%2F%2Fexample.com%2F%3Fq=1"
//   http::targetFromPath(path);                                 // "https://example.com/?q=1"
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantle::http {

// Drops one leading "/" of the target as sent and percent-encodes the rest as
// a single path segment, so no router ever cleans the "//" of "/https://..."
// or loses the query. The result is "/" and that segment.
std::string slashFix(std::string_view rawTarget);
// The handler's target: `path` without its first "/", percent-decoded as one
// segment. targetFromPath(slashFix(t)) is t without its first "/".
std::string targetFromPath(std::string_view path);

// The service's own host names, from `http-server.public-domain` (a leading
// "text." or "html." there is ignored): "text.<domain>" serves plain text,
// "html.<domain>" HTML.
struct PublicHosts {
  std::string domain;
  std::string textHost;
  std::string htmlHost;
};
PublicHosts publicHosts(std::string_view publicDomainSetting);

// The parts of an address needed to unwrap the service's own addresses.
struct ParsedAddress {
  bool hasAuthority = false;
  std::string host;  // without user information and port
  std::string path;  // as written
  std::optional<std::string> query;
};
// Fails (nullopt) on control characters, bad percent escapes, an authority
// whose host, port or user information is not well formed
// (config::authorityHost), and a relative address whose first segment holds
// a colon.
std::optional<ParsedAddress> parseAddress(std::string_view text);
// Replaces the target by the path and query of the address it wraps while
// its host is one of `hosts` (case-insensitive), repeatedly. nullopt when a
// target on the way cannot be parsed.
std::optional<std::string> deRecurseURL(std::string target, const std::vector<std::string>& hosts);

// The scheme of a target that names something other than a web page
// ("file", "about", "javascript", "data", "view-source", ...), lower case;
// nullopt for http and https addresses and for text without a scheme
// ("example.com", "localhost:8080/x", search words), which the extension
// makes into http addresses or searches.
std::optional<std::string> nonWebScheme(std::string_view target);

// `http-server.timeout`: the seconds a page is waited for, the settings
// table's default when the store has none, cut to the table's lower bound
// and to a day (beyond which a timer's clock arithmetic could overflow).
std::int64_t pageTimeoutSeconds();

// "HTML", or "PLAIN" on a host containing "text."; then the
// X-Vantle-Raw-Mode header: "PLAIN" or "DOM" win, anything else changes
// nothing.
std::string getRawTextMode(std::string_view host, std::string_view modeHeader);

// 16 random bytes as upper-case hex 8-4-4-4-12. "" if the random source fails
// (after printing "Error: <reason>" on standard output).
std::string pseudoUUID();

// Whether an Accept-Encoding value lists gzip with a non-zero weight.
bool acceptsGzip(std::string_view acceptEncoding);
// The body as a gzip member at the default level.
std::string gzipCompress(std::string_view body);
inline constexpr std::size_t kGzipMinBytes = 1400;
// The content type of a body from its first bytes (HTML, XML, PDF, a few
// image formats, otherwise plain text or binary).
std::string sniffContentType(std::string_view body);

// RFC 3339 local time with whole seconds and the zone offset ("Z" for UTC).
std::string rfc3339Seconds(std::chrono::system_clock::time_point t);

// `http-server.rate-limit`: "<limit>-<period>", period S, M or H in either
// case. Returns "" and fills `limit`/`period`, or the error text.
std::string parseRate(std::string_view text, std::int64_t& limit, std::chrono::seconds& period);

// Fixed windows per client: the first request opens a window of one period,
// each request counts one, a request after the window's end opens a new one.
// Main loop only.
class RateLimiter {
 public:
  RateLimiter(std::int64_t limit, std::chrono::seconds period) : limit_(limit), period_(period) {}
  struct Result {
    std::int64_t limit = 0;
    std::int64_t remaining = 0;  // limit - count, not below 0
    std::int64_t reset = 0;      // window end, seconds since the epoch
    bool reached = false;        // count > limit: refuse
  };
  Result take(const std::string& client, std::chrono::system_clock::time_point now);
  // Forgets windows that have ended.
  void sweep(std::chrono::system_clock::time_point now);
  std::size_t size() const { return windows_.size(); }

 private:
  struct Window {
    std::int64_t count;
    std::chrono::system_clock::time_point end;
  };
  std::int64_t limit_;
  std::chrono::seconds period_;
  std::unordered_map<std::string, Window> windows_;  // key "limiter:<client>"
};

// Addresses whose forwarding headers are believed: exact addresses or
// networks ("10.0.0.0/8"). IPv4-mapped IPv6 addresses count as IPv4.
class TrustedProxies {
 public:
  // Returns "" or the entry that is not an address or network.
  std::string add(std::string_view entry);
  bool contains(std::string_view address) const;

 private:
  struct Net {
    std::vector<unsigned char> bytes;  // 4 or 16
    int prefix;
  };
  std::vector<Net> nets_;
};
// The client a request is counted for. When the peer is a trusted proxy: the
// rightmost X-Forwarded-For entry that is not itself a trusted proxy (the
// leftmost when all are), else X-Real-IP; entries trimmed. Otherwise the
// peer's own address.
std::string clientAddress(std::string_view peer, std::string_view forwardedFor, std::string_view realIP,
                          const TrustedProxies& trusted);

// Requests waiting for their page, by request ID. The WebSocket reader
// delivers replies; a reply for an ID nobody waits for any more is dropped.
// Thread-safe; `wake` runs wherever deliver() is called.
class PendingReplies {
 public:
  void begin(const std::string& id, std::string startText, std::function<void()> wake);
  // False when no request with this ID is waiting.
  bool deliver(const std::string& id, std::string json);
  // Removes both entries; returns the reply if one came.
  std::optional<std::string> finish(const std::string& id);
  // "<id>" gives the reply once it has come, "<id>-start" the arrival time.
  std::optional<std::string> load(std::string_view key) const;
  std::size_t size() const;

 private:
  struct Entry {
    std::string start;
    std::optional<std::string> reply;
    std::function<void()> wake;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // under mu_
};
PendingReplies& pendingReplies();

// The reply the page sends ("page_load_duration", "parsing_duration",
// "body"); a field of the wrong type stays 0 or empty, a reply that is not
// JSON gives all three empty. "status", set by the extension when it refused
// the page, is an error status from 400 to 599; anything else leaves 200.
struct RawTextResponse {
  std::int64_t pageloadDuration = 0;
  std::int64_t parsingDuration = 0;
  std::string text;
  int status = 200;
};
RawTextResponse unpackResponse(std::string_view json);

}  // namespace vantle::http
