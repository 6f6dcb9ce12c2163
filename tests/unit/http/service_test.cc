// The service's steps one by one, without sockets.
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/testing.h"
#include "http/service.h"
#include "http_client.h"

namespace vantle::http {
namespace {

using namespace std::chrono_literals;

// The service and the dump wait as long: the settings table's default, cut
// to its lower bound and to a day.
TEST(PageTimeout, ComesFromTheSettingsTable) {
  struct Case {
    std::string toml;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {"", 30},
      {"[http-server]\ntimeout = 45\n", 45},
      {"[http-server]\ntimeout = 0\n", 1},
      {"[http-server]\ntimeout = -5\n", 1},
      {"[http-server]\ntimeout = 1000000\n", 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    // An empty result means the text loaded. The assertion ends the test otherwise, since the
    // seconds compared next would not come from this row's settings.
    ASSERT_EQ(config::loadForTest(c.toml), "");
    EXPECT_EQ(pageTimeoutSeconds(), c.seconds);
  }
}

TEST(SlashFix, TheTargetReachesTheHandlerExactlyAsSent) {
  const char* targets[] = {
      "/https://example.com/a//b?x=1&y=%2F#frag",
      "/",
      "//double",
      "/%zz%",
      "/text.example/search?q=a+b&r=%E2%9C%93",
      "/a%2Fb",
      "no-leading-slash",
      "",
  };
  // Each target makes a round trip: slashFix() packs it into a path of one segment and
  // targetFromPath() has to give it back. Broken escapes as in "/%zz%" and ready-made ones as in
  // "/a%2Fb" must come back unchanged, neither decoded once too often nor rejected.
  for (std::string_view t : targets) {
    SCOPED_TRACE(std::string(t));
    std::string path = slashFix(t);
    ASSERT_EQ(path.front(), '/');
    // One segment: nothing after the leading "/" a router could split or clean.
    EXPECT_EQ(path.find('/', 1), std::string::npos);
    // A literal '?' would end the path and start a query, so the target's own one has to travel in
    // another form.
    EXPECT_EQ(path.find('?'), std::string::npos);
    // Just one leading slash is dropped: "//double" is expected back as "/double",
    // "no-leading-slash" whole, and both "/" and "" as the empty string. The test for empty comes
    // first because front() needs a character.
    std::string expected(t.substr(!t.empty() && t.front() == '/' ? 1 : 0));
    EXPECT_EQ(targetFromPath(path), expected);
  }
}

TEST(DeRecurse, UnwrapsTheServicesOwnAddressesAsOftenAsNested) {
  const std::vector<std::string> hosts = {"text.vantle.test", "html.vantle.test"};
  struct Case {
    std::string target;
    // An empty string and nullopt differ: the first is the service's own address with nothing
    // after it, the second a target that does not parse.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"https://example.com/a?b=1", "https://example.com/a?b=1"},
      {"https://text.vantle.test/https://example.com/?q=1", "https://example.com/?q=1"},
      {"http://html.vantle.test/https://text.vantle.test/example.com/x?y=2", "example.com/x?y=2"},
      {"https://TEXT.vantle.test:443/http://example.com/", "http://example.com/"},
      {"https://user@html.vantle.test/a", "a"},
      {"https://text.vantle.test", ""},
      {"https://text.vantle.test/", ""},
      {"https://text.vantle.test.evil.example/a", "https://text.vantle.test.evil.example/a"},
      {"example.com/x", "example.com/x"},
      {"https://example.com/{x}|y", "https://example.com/{x}|y"},
      {"https://example.com/%zz", std::nullopt},
      {"https://example.com/\x01", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://[bad]/", std::nullopt},
      {"https://us{er@text.vantle.test/a", std::nullopt},
      {"https://[::1]:8080/a?b", "https://[::1]:8080/a?b"},
      {"http://example.com:port/", std::nullopt},
      {"1http://example.com/", std::nullopt},  // a colon in a relative first segment
      {"https://text.vantle.test/%zz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(deRecurseURL(c.target, hosts), c.expected);
  }
}

TEST(PublicHosts, DerivedFromTheDomainSetting) {
  // A leading "text." or "html." is taken off the setting before the two hosts are built, so
  // "text.vantle.test" does not become "text.text.vantle.test".
  for (const char* setting : {"vantle.test", "text.vantle.test", "html.vantle.test"}) {
    SCOPED_TRACE(setting);
    auto h = publicHosts(setting);
    EXPECT_EQ(h.domain, "vantle.test");
    EXPECT_EQ(h.textHost, "text.vantle.test");
    EXPECT_EQ(h.htmlHost, "html.vantle.test");
  }
}

TEST(NonWebScheme, OnlyWebAddressesAndSchemelessTextPass) {
  struct Case {
    std::string target;
    // nullopt lets the target pass; a value is the scheme to refuse, in lower case.
    std::optional<std::string> scheme;
  };
  // Digits after the colon make it a port, so "example.com:8080/x" passes while "example.com:80x"
  // reports the scheme "example.com". A space before the colon, as in "what is: this", rules a
  // scheme out. Leading blanks and control characters and a tab inside the scheme are ignored, so
  // they cannot hide "file". That literal is split after \x01 because the 'f' would otherwise be
  // read as another hex digit.
  const Case cases[] = {
      {"https://example.com/", std::nullopt},
      {"HTTP://example.com/", std::nullopt},
      {"example.com", std::nullopt},
      {"example.com:8080/x", std::nullopt},
      {"localhost:8080", std::nullopt},
      {"some search words", std::nullopt},
      {"what is: this", std::nullopt},
      {"file:///etc/passwd", "file"},
      {"FILE:///etc/passwd", "file"},
      {" \x01" "file:///etc/passwd", "file"},
      {"fi\tle:///etc/passwd", "file"},
      {"about:config", "about"},
      {"about:blank", "about"},
      {"view-source:http://127.0.0.1/", "view-source"},
      {"javascript:alert(1)", "javascript"},
      {"data:text/html,<p>x</p>", "data"},
      {"moz-extension://abc/background.html", "moz-extension"},
      {"chrome://browser/content/browser.xhtml", "chrome"},
      {"resource://gre/modules/", "resource"},
      {"blob:https://example.com/1", "blob"},
      {"ftp://example.com/", "ftp"},
      {"ws://127.0.0.1:3334/", "ws"},
      {"jar:file:///x.zip!/y", "jar"},
      {"example.com:80x", "example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(nonWebScheme(c.target), c.scheme);
  }
}

TEST(RawTextMode, HostAndHeaderDecide) {
  struct Case {
    const char* host;
    const char* header;
    const char* mode;
  };
  // On a text host the mode is PLAIN unless the header asks for DOM; a header of HTML does not
  // change it. "mytext.example" counts as a text host too, so the match is not tied to the start
  // of the name. On localhost the header decides, but only when spelled exactly: "dom" and "
  // PLAIN" fall back to HTML.
  const Case cases[] = {
      {"html.vantle.test", "", "HTML"},         {"text.vantle.test", "", "PLAIN"},
      {"text.vantle.test", "DOM", "DOM"},       {"text.vantle.test", "HTML", "PLAIN"},
      {"localhost:4333", "PLAIN", "PLAIN"},     {"localhost:4333", "DOM", "DOM"},
      {"localhost:4333", "dom", "HTML"},        {"mytext.example", "", "PLAIN"},
      {"localhost", " PLAIN", "HTML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.header);
    EXPECT_EQ(getRawTextMode(c.host, c.header), c.mode);
  }
}

TEST(RateLimit, TextsAreReadOrRefusedWithTheirMessage) {
  struct Case {
    const char* text;
    std::string error;
    std::int64_t limit;
    std::chrono::seconds period;
  };
  // A rate is a whole number, one dash and a single period letter in either case; a limit of 0 is
  // valid. Too few or too many dashes are a format error quoting the whole text, while the other
  // messages quote just the bad part, the period in upper case ("2-sec" gives 'SEC'). A number too
  // large for the limit is reported like one that is not a number.
  const Case cases[] = {
      {"100000000-M", "", 100000000, 60s},
      {"2-S", "", 2, 1s},
      {"2-s", "", 2, 1s},
      {"5-h", "", 5, 3600s},
      {"0-M", "", 0, 60s},
      {"2", "incorrect format '2'", 0, 0s},
      {"1-2-S", "incorrect format '1-2-S'", 0, 0s},
      {"", "incorrect format ''", 0, 0s},
      {"2-D", "incorrect period 'D'", 0, 0s},
      {"2-sec", "incorrect period 'SEC'", 0, 0s},
      {"x-S", "incorrect limit 'x'", 0, 0s},
      {"-S", "incorrect limit ''", 0, 0s},
      {"1.5-S", "incorrect limit '1.5'", 0, 0s},
      {"99999999999999999999-S", "incorrect limit '99999999999999999999'", 0, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects -1, so "0-M" passes only if the parser really wrote its 0.
    std::int64_t limit = -1;
    std::chrono::seconds period{};
    EXPECT_EQ(parseRate(c.text, limit, period), c.error);
    // The limit and period in the failing rows are fillers: what parseRate() leaves in its outputs
    // after an error is not checked.
    if (c.error.empty()) {
      EXPECT_EQ(limit, c.limit);
      EXPECT_EQ(period, c.period);
    }
  }
}

TEST(RateLimit, FixedWindowPerClient) {
  RateLimiter limiter(2, 1s);
  // Starting 300 ms into a second shows how the reset time is rounded: the first window ends at
  // 1'700'000'001.3 and is reported as 1'700'000'001.
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) + 300ms;
  struct Step {
    const char* client;
    std::chrono::milliseconds at;
    std::int64_t remaining;
    bool reached;
    std::int64_t reset;  // seconds since the epoch
  };
  // The steps build on each other in one limiter. A window runs from a client's first request and
  // excludes its end: 999 ms is still refused, 1000 ms opens the next one. Refused requests keep
  // the remaining count at 0 and do not prolong the window.
  const Step steps[] = {
      {"a", 0ms, 1, false, 1'700'000'001},     // opens a window to t0 + 1 s
      {"a", 100ms, 0, false, 1'700'000'001},
      {"a", 200ms, 0, true, 1'700'000'001},    // third in the window
      {"b", 200ms, 1, false, 1'700'000'001},   // others are counted apart
      {"a", 999ms, 0, true, 1'700'000'001},
      {"a", 1000ms, 1, false, 1'700'000'002},  // window over: count starts again
      {"a", 1100ms, 0, false, 1'700'000'002},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.client) + " at " + std::to_string(s.at.count()));
    // The time is passed in, so the test moves through the windows without sleeping.
    auto r = limiter.take(s.client, t0 + s.at);
    EXPECT_EQ(r.limit, 2);
    EXPECT_EQ(r.remaining, s.remaining);
    EXPECT_EQ(r.reached, s.reached);
    EXPECT_EQ(r.reset, s.reset);
  }
  // One entry per client, not per window: "a" has opened two windows by now.
  EXPECT_EQ(limiter.size(), 2u);
  // The second window of "a" opened at t0 + 1 s and ends at t0 + 2 s, so this sweep keeps it and
  // the next one removes it.
  limiter.sweep(t0 + 1500ms);  // "b" ended at t0 + 1.2 s
  EXPECT_EQ(limiter.size(), 1u);
  limiter.sweep(t0 + 3s);
  EXPECT_EQ(limiter.size(), 0u);
}

TEST(ClientAddress, ForwardingHeadersCountOnlyFromTrustedProxies) {
  TrustedProxies trusted;
  // An entry is a single address or a network with its prefix length, and blanks around it are
  // allowed. The result is empty on success.
  for (const char* entry : {"127.0.0.1", "::1", "10.1.0.0/16", " 192.0.2.7 "}) {
    EXPECT_EQ(trusted.add(entry), "") << entry;
  }
  // A refused entry is returned as the error text. Host names are not resolved, and an IPv4 prefix
  // ends at 32.
  for (const char* bad : {"localhost", "10.0.0.0/33", "10.0.0.0/x", "", "1.2.3.4/"}) {
    EXPECT_EQ(trusted.add(bad), bad);
  }
  struct Case {
    const char* peer;
    const char* xff;
    const char* realIP;
    const char* client;
  };
  const Case cases[] = {
      // The nearest untrusted hop is the client; what it forwards is its own claim.
      {"127.0.0.1", " 203.0.113.9 , 10.0.0.1", "198.51.100.1", "10.0.0.1"},
      {"127.0.0.1", "198.51.100.66, 203.0.113.9", "", "203.0.113.9"},
      {"127.0.0.1", "203.0.113.9, 10.1.5.5 ,192.0.2.7", "", "203.0.113.9"},
      {"127.0.0.1", "10.1.0.9, 127.0.0.1", "", "10.1.0.9"},
      {"127.0.0.1", "203.0.113.9, , ", "198.51.100.1", "203.0.113.9"},
      {"127.0.0.1", " , ", "198.51.100.1", "198.51.100.1"},
      {"127.0.0.1", "", " 198.51.100.1 ", "198.51.100.1"},
      {"127.0.0.1", "", "", "127.0.0.1"},
      {"::ffff:127.0.0.1", "203.0.113.9", "", "203.0.113.9"},
      {"::1", "203.0.113.9", "", "203.0.113.9"},
      {"10.1.200.3", "203.0.113.9", "", "203.0.113.9"},
      {"192.0.2.7", "203.0.113.9", "", "203.0.113.9"},
      {"10.2.0.1", "203.0.113.9", "198.51.100.1", "10.2.0.1"},
      {"127.0.0.2", "203.0.113.9", "198.51.100.1", "127.0.0.2"},
      {"198.51.100.1", "127.0.0.1", "", "198.51.100.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " xff=" + c.xff);
    EXPECT_EQ(clientAddress(c.peer, c.xff, c.realIP, trusted), c.client);
  }
}

TEST(Compression, AcceptEncodingWeights) {
  struct Case {
    const char* header;
    bool gzip;
  };
  // Only the exact token gzip counts, in any case and with a weight above zero; "x-gzip" and the
  // wildcard "*" do not turn compression on.
  const Case cases[] = {
      {"gzip", true},           {"gzip, deflate, br", true}, {"deflate, GZIP", true},
      {"gzip;q=0.5", true},     {"gzip; q=0", false},        {"gzip;q=0.000", false},
      {"br;q=1, gzip;q=0", false}, {"deflate", false},       {"", false},
      {"x-gzip", false},        {"gzipx", false},            {"*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(acceptsGzip(c.header), c.gzip);
  }
  std::string body(5000, 'v');
  EXPECT_EQ(testing::gunzip(gzipCompress(body)), body);
  // An empty body has to survive the round trip too.
  EXPECT_EQ(testing::gunzip(gzipCompress("")), "");
}

TEST(Compression, ContentTypeFromTheBody) {
  struct Case {
    std::string body;
    const char* type;
  };
  // Leading white space is skipped before looking for a tag, and the tag name must be complete:
  // "<p>" is HTML, while "<pre>" is not taken for it. A zero byte makes the body binary, UTF-8
  // bytes do not. The length 5 is given because a string built from the bare literal would stop at
  // the zero byte.
  const Case cases[] = {
      {"<html><head><title>x</title>", "text/html; charset=utf-8"},
      {"\n  <!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
      {"<a href=\"/\">Moved Permanently</a>.\n", "text/html; charset=utf-8"},
      {"<p>para", "text/html; charset=utf-8"},
      {"<pre>x", "text/plain; charset=utf-8"},
      {"Welcome to the Vantle plain text client.\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {std::string("ab\0cd", 5), "application/octet-stream"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(sniffContentType(c.body), c.type);
  }
}

TEST(Reply, FieldsAreReadOneByOne) {
  struct Case {
    std::string json;
    std::int64_t pageload, parsing;
    std::string body;
    int status = 200;
  };
  // A field that is absent or of the wrong type gets its default without spoiling the others:
  // "body":7 gives an empty text but keeps the parsing duration of 1. Fractions are not truncated,
  // so 30.75 gives 0, not 30. Of the statuses, 403 is taken over, while 302, 600 and the string
  // "403" leave 200. Text that is not a JSON object yields defaults throughout.
  const Case cases[] = {
      {R"({"body":"hi, there","page_load_duration":120,"parsing_duration":30})", 120, 30, "hi, there"},
      {R"({"body":"x","page_load_duration":120,"parsing_duration":30.75})", 120, 0, "x"},
      {R"({"body":"<html>x</html>","page_load_duration":5})", 5, 0, "<html>x</html>"},
      {R"({"parsing_duration":1,"body":7})", 0, 1, ""},
      {R"({"body":"a","page_load_duration":"12"})", 0, 0, "a"},
      {"not json", 0, 0, ""},
      {"[1]", 0, 0, ""},
      {R"({"body":"refused","status":403})", 0, 0, "refused", 403},
      {R"({"body":"x","status":302})", 0, 0, "x"},
      {R"({"body":"x","status":"403"})", 0, 0, "x"},
      {R"({"body":"x","status":600})", 0, 0, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = unpackResponse(c.json);
    EXPECT_EQ(r.pageloadDuration, c.pageload);
    EXPECT_EQ(r.parsingDuration, c.parsing);
    EXPECT_EQ(r.text, c.body);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(RequestId, UpperCaseHexInFiveGroupsAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = pseudoUUID();
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"))) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so 200 entries mean that no ID came twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(PendingReplies, OnlyWaitingRequestsTakeReplies) {
  PendingReplies table;
  int wakes = 0;
  // begin() files the start time under the ID plus "-start" and keeps the callback for the moment
  // a reply arrives.
  table.begin("A", "2026-12-20T05:00:00Z", [&] { ++wakes; });
  table.begin("B", "2026-12-20T05:00:01Z", [&] { ++wakes; });
  EXPECT_EQ(table.load("A-start"), "2026-12-20T05:00:00Z");
  // A request that is still waiting has no reply to load, just its start time.
  EXPECT_EQ(table.load("A"), std::nullopt);
  EXPECT_TRUE(table.deliver("A", "{\"body\":\"a\"}"));
  // True says that the request is still known, not that this text was stored; the callback does
  // not run again either.
  EXPECT_TRUE(table.deliver("A", "{\"body\":\"again\"}"));  // the first reply wins
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(table.load("A"), "{\"body\":\"a\"}");
  // load() leaves the reply in place; finish() hands it out and removes the request together with
  // its start time.
  EXPECT_EQ(table.finish("A"), "{\"body\":\"a\"}");
  EXPECT_EQ(table.finish("B"), std::nullopt);  // gave up without a reply
  EXPECT_FALSE(table.deliver("B", "{}"));      // late: nobody waits
  EXPECT_FALSE(table.deliver("C", "{}"));
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.load("A-start"), std::nullopt);
  EXPECT_EQ(table.load("B"), std::nullopt);
}

TEST(Time, ArrivalTimeInRfc3339WholeSeconds) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'797'735'600)) + 999ms;
  std::string s = rfc3339Seconds(t);
  // The pattern has no room for a fraction, so the 999 ms must vanish. It takes "Z" as well as a
  // numeric offset, which keeps the test independent of the machine's time zone.
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << s;
}

}  // namespace
}  // namespace vantle::http
