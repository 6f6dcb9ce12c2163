/*
 * Pure helpers for a text-over-HTTP request, from target to reply, with no socket in sight. A
 * target is wrapped by slashFix, unwrapped by targetFromPath, then peeled by deRecurseURL, which
 * calls parseAddress once per layer. The limit and period read by parseRate suit RateLimiter,
 * whose client key can come from clientAddress once TrustedProxies::add has filled the list. A
 * waiting request calls PendingReplies::begin before its reply can be delivered and finish to take
 * it out; unpackResponse reads such JSON. Of the classes, only PendingReplies locks.
 */
#include "http/service.h"

#include <sys/random.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/string_token.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "config/config.h"
#include "config/request_uri.h"
#include "config/settings.h"

namespace vantle::http {
namespace {

namespace urls = boost::urls;

// Works on ASCII alone and ignores the locale, so bytes beyond ASCII pass through unchanged and
// compare exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips spaces and tabs only; line breaks stay. The result points into the caller's text and must
// not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Normalises an address to its bytes; IPv4-mapped IPv6 becomes IPv4.
std::optional<std::vector<unsigned char>> addressBytes(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports bad text through ec, so a malformed header entry gives nullopt
  // instead of an exception.
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  // An IPv4 peer on a dual-stack IPv6 socket appears as a mapped address. Left at 16 bytes it
  // would never match a 4-byte network, because TrustedProxies::contains skips networks of another
  // length.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  }
  auto b = addr.to_v6().to_bytes();
  return std::vector<unsigned char>(b.begin(), b.end());
}

}  // namespace

std::string slashFix(std::string_view rawTarget) {
  if (!rawTarget.empty() && rawTarget.front() == '/') rawTarget.remove_prefix(1);
  std::string out = "/";
  // "%" is not in pchars, so escapes already present are escaped again: "/a%20b" becomes
  // "/a%2520b", and the single decode in targetFromPath gives back "a%20b". "/" and "?" are
  // encoded too, which keeps everything in one segment.
  urls::encode(rawTarget, urls::pchars, {}, urls::string_token::append_to(out));
  return out;
}

std::string targetFromPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // slashFix's paths always decode; any other text is kept as written.
  auto escaped = urls::make_pct_string_view(path);
  // A stray "%" without two hex digits makes the view fail; the text then comes back undecoded,
  // not as an error.
  if (!escaped) return std::string(path);
  return escaped->decode();
}

PublicHosts publicHosts(std::string_view setting) {
  std::string_view domain = setting;
  for (std::string_view prefix : {"text.", "html."}) {
    // The strict ">" leaves a setting of just "text." alone, since removing the prefix would leave
    // no domain.
    if (domain.size() > prefix.size() && equalsIgnoreCase(domain.substr(0, prefix.size()), prefix)) {
      domain.remove_prefix(prefix.size());
      // At most one prefix goes: "text.html.example.org" yields the domain "html.example.org".
      break;
    }
  }
  return {std::string(domain), "text." + std::string(domain), "html." + std::string(domain)};
}

std::optional<ParsedAddress> parseAddress(std::string_view t) {
  // Only control characters and bad escapes spoil the path, the query and
  // the fragment; the browser takes spaces, "{", "|" and bytes beyond ASCII
  // there, which RFC 3986 would refuse.
  if (std::any_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }) ||
      !urls::make_pct_string_view(t)) {
    return std::nullopt;
  }
  ParsedAddress out;
  std::string_view rest = t;
  // A colon counts as a scheme's end only when it comes before any "/", "?" or "#". In
  // "example.com/a:b" the slash is found first, so the whole text is read as a relative address.
  if (std::size_t end = rest.find_first_of(":/?#"); end != std::string_view::npos && rest[end] == ':') {
    std::size_t n = config::schemeLength(rest);
    if (n == 0) return std::nullopt;  // no scheme, so a colon in a relative address's first segment
    rest.remove_prefix(n + 1);
  }
  // Without "//" the host stays empty and hasAuthority false, so deRecurseURL never takes such an
  // address for one of its own.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t authEnd = rest.find_first_of("/?#");
    auto host = config::authorityHost(rest.substr(0, authEnd));
    if (!host) return std::nullopt;
    rest = authEnd == std::string_view::npos ? std::string_view{} : rest.substr(authEnd);
    out.hasAuthority = true;
    out.host = std::string(*host);
  }
  // The fragment must go before "?" is looked for, otherwise the "?" in "/a#b?c" would start a
  // query. When there is no "#", find gives npos and substr keeps everything.
  rest = rest.substr(0, rest.find('#'));
  std::size_t q = rest.find('?');
  out.path = std::string(rest.substr(0, q));
  // A trailing "?" gives an empty but present query, which lets deRecurseURL put the "?" back.
  if (q != std::string_view::npos) out.query = std::string(rest.substr(q + 1));
  return out;
}

std::optional<std::string> deRecurseURL(std::string target, const std::vector<std::string>& hosts) {
  for (;;) {
    auto parsed = parseAddress(target);
    if (!parsed) return std::nullopt;
    bool own = parsed->hasAuthority &&
               std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return equalsIgnoreCase(h, parsed->host); });
    // The target is returned as written, fragment included. Once a layer has been unwrapped,
    // though, any fragment is gone, because parseAddress discards it.
    if (!own) return target;
    std::string_view path = parsed->path;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // Copies the path before target is replaced; the outer query belongs to the wrapped address
    // and is joined back on.
    std::string next(path);
    if (parsed->query) next += "?" + *parsed->query;
    target = std::move(next);
  }
}

std::optional<std::string> nonWebScheme(std::string_view target) {
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // Firefox drops leading C0 controls and spaces before it reads a scheme.
  while (!target.empty() && static_cast<unsigned char>(target.front()) <= 0x20) target.remove_prefix(1);
  std::size_t colon = target.find(':');
  // A scheme must start with a letter, so "8080:x" or ":x" has none.
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(target[0])) return std::nullopt;
  std::string scheme;
  for (char c : target.substr(0, colon)) {
    // Tabs and line breaks inside a scheme are dropped by the URL parser.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(lower(c));
  }
  if (scheme == "http" || scheme == "https") return std::nullopt;
  // "host:port": the extension puts "http://" in front of it.
  std::string_view after = target.substr(colon + 1);
  // Digits after the colon count as a port if they run to the end or to "/", "?" or "#".
  // "localhost:8080/x" is therefore no scheme, while "javascript:1+1" stops at "+" and is one. The
  // port's range is not checked, and "tel:123" reads as host and port as well.
  std::size_t digits = 0;
  while (digits < after.size() && isDigit(after[digits])) ++digits;
  if (digits > 0 && (digits == after.size() || after[digits] == '/' || after[digits] == '?' || after[digits] == '#')) {
    return std::nullopt;
  }
  return scheme;
}

std::string getRawTextMode(std::string_view host, std::string_view modeHeader) {
  std::string mode = "HTML";
  if (host.find("text.") != std::string_view::npos) mode = "PLAIN";
  // The header is compared after the host, so it overrides the host's choice; both comparisons are
  // case-sensitive.
  if (modeHeader == "PLAIN") mode = "PLAIN";
  if (modeHeader == "DOM") mode = "DOM";
  return mode;
}

std::string pseudoUUID() {
  unsigned char b[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from the bytes already filled.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::printf("Error: %s\n", std::strerror(errno));
      std::fflush(stdout);
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  // 32 hex digits, 4 hyphens and the terminating NUL. All 128 bits stay random; no UUID version or
  // variant bits are set.
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// Scans the comma-separated items until one is named gzip, and that item alone decides. "br,
// gzip;q=0.5" gives a weight of 0.5 and so true. The wildcard "*" is not treated as gzip, and an
// empty header gives false.
bool acceptsGzip(std::string_view header) {
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    std::size_t semi = item.find(';');
    std::string_view name = trim(item.substr(0, semi));
    if (!equalsIgnoreCase(name, "gzip")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view params = item.substr(semi + 1);
    // Only the weight matters: "q=0", "q=0.0", "q=0.000" refuse.
    std::size_t qAt = params.find_first_of("qQ");
    if (qAt == std::string_view::npos) return true;
    std::string_view q = trim(params.substr(qAt + 1));
    if (q.empty() || q.front() != '=') return true;
    q = trim(q.substr(1));
    q = q.substr(0, q.find(';'));
    double w = 1;
    auto res = std::from_chars(q.data(), q.data() + q.size(), w);
    // A weight that does not start with a number, as in "gzip;q=", counts as a refusal, whereas a
    // missing weight counts as acceptance.
    if (res.ec != std::errc()) return false;
    return w > 0;
  }
  return false;
}

// An empty result means failure: even an empty body compresses to a gzip header and trailer, so
// success is never empty.
std::string gzipCompress(std::string_view body) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib write a gzip header and trailer
  // instead of its own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out;
  // The buffer is sized from zlib's upper bound so that one deflate call with Z_FINISH can
  // complete; there is no loop to supply more room.
  out.resize(deflateBound(&zs, static_cast<uLong>(body.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string{};
}

// Tests run from the specific to the general. Byte order marks and image signatures must come
// before the control-byte scan, because UTF-16 text and PNG data hold bytes that the scan would
// call binary. Only the first 512 bytes count, and an empty body ends as plain text.
std::string sniffContentType(std::string_view body) {
  std::string_view data = body.substr(0, 512);
  auto startsWith = [](std::string_view d, std::string_view sig) { return d.substr(0, sig.size()) == sig; };
  if (startsWith(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (startsWith(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (startsWith(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  std::string_view ws = data;
  while (!ws.empty() && std::strchr("\t\n\x0c\r ", ws.front()) && ws.front() != 0) ws.remove_prefix(1);
  static constexpr std::string_view html[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",
                                              "<DIV",           "<FONT", "<TABLE", "<A",      "<STYLE",  "<TITLE",
                                              "<B",             "<BODY", "<BR",    "<P",      "<!--"};
  for (std::string_view sig : html) {
    // A tag needs one more byte after it to prove that the name ends there: "<p>" matches "<P",
    // but "<pre>" does not, since "r" follows.
    if (ws.size() <= sig.size()) continue;
    if (!equalsIgnoreCase(ws.substr(0, sig.size()), sig)) continue;
    char next = ws[sig.size()];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  if (startsWith(ws, "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(data, "%PDF-")) return "application/pdf";
  if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a")) return "image/gif";
  if (startsWith(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (startsWith(data, "\xFF\xD8\xFF")) return "image/jpeg";
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) are left out of these ranges,
    // so text holding them still counts as text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string rfc3339Seconds(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first, because C++ division keeps it and would put a minus in both
  // fields. An offset of -12600 seconds gives 12600 / 3600 = 3 and 210 % 60 = 30, so "-03:30".
  off = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  return out + buf;
}

std::string parseRate(std::string_view text, std::int64_t& limit, std::chrono::seconds& period) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // Exactly one "-" is allowed, so a negative limit such as "-5-S" splits into three parts and
  // fails here.
  if (parts.size() != 2) return "incorrect format '" + std::string(text) + "'";
  std::string p(parts[1]);
  for (char& c : p) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  if (p == "S") {
    period = std::chrono::seconds(1);
  } else if (p == "M") {
    period = std::chrono::minutes(1);
  } else if (p == "H") {
    period = std::chrono::hours(1);
  } else {
    return "incorrect period '" + p + "'";
  }
  std::string_view l = parts[0];
  // from_chars rejects a leading "+", so it is removed first to let "+100-M" pass.
  std::string_view digits = !l.empty() && l.front() == '+' ? l.substr(1) : l;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), limit);
  // The end pointer check refuses trailing text such as "12x", and a number too large for limit is
  // an error. By now period has been set and limit may have been, so callers must not use either
  // after an error.
  if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
    return "incorrect limit '" + std::string(l) + "'";
  }
  return {};
}

RateLimiter::Result RateLimiter::take(const std::string& client, std::chrono::system_clock::time_point now) {
  // try_emplace leaves an existing window untouched, so the fresh Window counts only for a client
  // not yet in the table.
  auto [it, fresh] = windows_.try_emplace("limiter:" + client, Window{0, now + period_});
  Window& w = it->second;
  // The end itself already belongs to the next window, the same boundary sweep uses. Sweeping
  // therefore removes only windows that would restart here anyway.
  if (!fresh && now >= w.end) w = Window{0, now + period_};
  // Refused requests count too, and the count stops at its maximum because signed overflow would
  // be undefined.
  if (w.count < INT64_MAX) ++w.count;
  Result r;
  r.limit = limit_;
  r.remaining = std::max<std::int64_t>(0, limit_ - w.count);
  r.reset = std::chrono::duration_cast<std::chrono::seconds>(w.end.time_since_epoch()).count();
  // With a limit of 2, the second request leaves 0 remaining and still passes; the third brings
  // the count to 3 and is refused.
  r.reached = w.count > limit_;
  return r;
}

void RateLimiter::sweep(std::chrono::system_clock::time_point now) {
  std::erase_if(windows_, [now](const auto& kv) { return now >= kv.second.end; });
}

std::string TrustedProxies::add(std::string_view entry) {
  std::string_view addr = trim(entry);
  int prefix = -1;
  if (auto slash = addr.find('/'); slash != std::string_view::npos) {
    std::string_view p = addr.substr(slash + 1);
    auto res = std::from_chars(p.data(), p.data() + p.size(), prefix);
    if (p.empty() || res.ec != std::errc() || res.ptr != p.data() + p.size() || prefix < 0) {
      return std::string(entry);
    }
    addr = addr.substr(0, slash);
  }
  auto bytes = addressBytes(addr);
  if (!bytes) return std::string(entry);
  int bits = static_cast<int>(bytes->size() * 8);
  // No "/" means a single address, so every bit must match: 32 for IPv4, 128 for IPv6. A given
  // prefix is measured against the normalised length.
  if (prefix < 0) prefix = bits;
  if (prefix > bits) return std::string(entry);
  nets_.push_back({std::move(*bytes), prefix});
  return {};
}

bool TrustedProxies::contains(std::string_view address) const {
  auto bytes = addressBytes(address);
  if (!bytes) return false;
  for (const Net& n : nets_) {
    if (n.bytes.size() != bytes->size()) continue;
    int full = n.prefix / 8, part = n.prefix % 8;
    if (!std::equal(n.bytes.begin(), n.bytes.begin() + full, bytes->begin())) continue;
    if (part) {
      unsigned mask = (0xFFu << (8 - part)) & 0xFFu;
      if ((n.bytes[full] & mask) != ((*bytes)[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string clientAddress(std::string_view peer, std::string_view forwardedFor, std::string_view realIP,
                          const TrustedProxies& trusted) {
  // An untrusted peer's headers are ignored entirely.
  if (trusted.contains(peer)) {
    // Proxies append the address they were reached from, so only the entries
    // from the right up to the first untrusted one are vouched for; anything
    // left of it is whatever that client chose to send.
    std::string_view client;
    std::string_view rest = forwardedFor;
    while (!rest.empty()) {
      auto comma = rest.rfind(',');
      std::string_view entry = trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
      if (entry.empty()) continue;
      client = entry;
      if (!trusted.contains(entry)) break;
    }
    if (!client.empty()) return std::string(client);
    std::string_view real = trim(realIP);
    if (!real.empty()) return std::string(real);
  }
  return std::string(peer);
}

void PendingReplies::begin(const std::string& id, std::string startText, std::function<void()> wake) {
  std::lock_guard lock(mu_);
  // Beginning again with an ID still in the table replaces its entry, including any reply already
  // stored.
  entries_[id] = Entry{std::move(startText), std::nullopt, std::move(wake)};
}

bool PendingReplies::deliver(const std::string& id, std::string json) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    if (it->second.reply) return true;  // the first reply wins
    it->second.reply = std::move(json);
    wake = it->second.wake;
  }
  // Called on a copy after the lock is released: mu_ is not recursive, so a wake that calls finish
  // or load would deadlock under it. finish may run in between, so wake must tolerate its request
  // being gone.
  if (wake) wake();
  return true;
}

std::optional<std::string> PendingReplies::finish(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  // nullopt stands both for an unknown ID and for a request whose reply never came.
  if (it == entries_.end()) return std::nullopt;
  auto reply = std::move(it->second.reply);
  entries_.erase(it);
  return reply;
}

std::optional<std::string> PendingReplies::load(std::string_view key) const {
  std::lock_guard lock(mu_);
  static constexpr std::string_view startSuffix = "-start";
  // An ID that itself ends in "-start" still works: if no entry exists for the shortened key, the
  // full key is looked up below.
  if (key.size() > startSuffix.size() && key.substr(key.size() - startSuffix.size()) == startSuffix) {
    auto it = entries_.find(std::string(key.substr(0, key.size() - startSuffix.size())));
    if (it != entries_.end()) return it->second.start;
  }
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return std::nullopt;
  return it->second.reply;
}

std::size_t PendingReplies::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

PendingReplies& pendingReplies() {
  // Created on first use and never destroyed, so threads still running while the process exits can
  // go on using it.
  static auto* p = new PendingReplies;
  return *p;
}

std::int64_t pageTimeoutSeconds() {
  constexpr std::string_view key = "http-server.timeout";
  const config::Setting* row = config::findSetting(key);
  std::int64_t seconds = config::has(key) ? config::getInt(key) : std::get<std::int64_t>(row->def);
  auto lowest = static_cast<std::int64_t>(row->min.value_or(1));
  return std::clamp<std::int64_t>(seconds, lowest, 86400);
}

RawTextResponse unpackResponse(std::string_view json) {
  RawTextResponse r;
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  // Bad JSON or a non-object returns the defaults, with status 200 and no text.
  if (ec || !v.is_object()) return r;
  const auto& o = v.as_object();
  auto integer = [&](std::string_view key) -> std::int64_t {
    auto* f = o.if_contains(key);
    if (!f) return 0;
    if (f->is_int64()) return f->as_int64();
    if (f->is_uint64() && f->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<std::int64_t>(f->as_uint64());
    }
    return 0;  // fractions and other types
  };
  r.pageloadDuration = integer("page_load_duration");
  r.parsingDuration = integer("parsing_duration");
  if (auto* b = o.if_contains("body"); b && b->is_string()) r.text = std::string(b->as_string());
  // A missing or mistyped status reads as 0, which falls outside the range and leaves 200 in
  // place.
  if (std::int64_t status = integer("status"); status >= 400 && status <= 599) r.status = static_cast<int>(status);
  return r;
}

}  // namespace vantle::http
