// The service over real sockets: a real HTTP client in front, a stand-in
// extension on the real WebSocket behind.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "comms/comms.h"
#include "config/testing.h"
#include "base/log.h"
#include "base/runtime.h"
#include "http/http_server.h"
#include "http/service.h"
#include "http_client.h"
#include "stand_in.h"
#include "support/wait.h"
#include "support/files.h"

namespace vantle::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::StandInExtension;
namespace fs = std::filesystem;

// Chosen once per run: the fixed 3334 and 4333 may be taken by a Vantle
// running beside the tests.
const unsigned short kPort = vantle::testing::freeLoopbackPort();
// Globals of one source file are initialised from top to bottom, so kPort already has its value
// when it is compared here. Moving this above kPort would compare with zero.
const unsigned short kWebSocketPort = [] {
  unsigned short p;
  do p = vantle::testing::freeLoopbackPort();
  while (p == kPort);
  return p;
}();
// This address and the favicon's are written out again in settingsText(), and the two copies have
// to agree for the tests to pass.
constexpr char kWelcomePage[] = "https://welcome.example/html-service-welcome";
constexpr char kFavicon[] = "https://welcome.example/favicon.png";

// The raw string carries on the [http-server] table opened just before it, so a new table header
// in between would take its keys away. Backslashes are doubled for TOML: evil\\.example in the
// text reaches the regular expression as evil\.example, where the dot is literal.
std::string settingsText() {
  return "http-server-mode = true\n[vantle]\nwebsocket-port = " + std::to_string(kWebSocketPort) +
         "\n[http-server]\nport = " + std::to_string(kPort) + "\n" + R"(
timeout = 1
rate-limit = "2-s"
max-pages-in-flight = 8
blocked-domains = ["evil\\.example", "^blocked/"]
blocked-user-agents = ["BadBot"]
public-domain = "vantle.test"
home-page = "https://home.example/"
welcome-page = "https://welcome.example/html-service-welcome"
favicon = "https://welcome.example/favicon.png"
)";
}

using ::vantle::testsupport::readFile;

using ::vantle::testsupport::waitFor;

// The page the stand-in makes of a request: "<mode> <url>", or as asked by
// the address: "size/N" gives N letters, "html/" an HTML page, "never/" no
// reply at all, "hold/" a reply only when the test sends it.
std::optional<std::string> respond(const StandInExtension::Request& r) {
  auto after = [&](std::string_view word) -> std::optional<std::string> {
    auto at = r.url.find(word);
    if (at == std::string::npos) return std::nullopt;
    return r.url.substr(at + word.size());
  };
  // The two words are treated alike here; they differ only in that a test later answers a "hold/"
  // request itself, through the id it was sent with.
  if (after("never/") || after("hold/")) return std::nullopt;
  if (auto n = after("size/")) return StandInExtension::pageJSON(std::string(std::stoul(*n), 'x'), 1, "2");
  if (after("html/")) return StandInExtension::pageJSON("<html><body><pre>page</pre></body></html>", 1, "2");
  // The fractional 12.5 is deliberate: the timing test expects the service to report it as 0.
  if (after("fraction/")) return StandInExtension::pageJSON("f", 250, "12.5");
  // Written out by hand because this reply carries a status of its own, which the service is
  // expected to pass on to the client.
  if (after("refused/")) return std::string(R"({"body":"not allowed\n","status":403,"page_load_duration":0})");
  return StandInExtension::pageJSON(r.mode + " " + r.url, 250, "40");
}

class HttpService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vantle-http-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir() = tmpl;
    // The log is read back from this directory by newLogSince() and logSize(), so the change of
    // directory comes before logging is set up.
    ASSERT_EQ(chdir(tmpl), 0);
    log::setupLogging(true);
    ASSERT_EQ(config::loadForTest(settingsText()), "");
    setHttpServerModeActive();
    comms::startWebSocketServer();
    startHTTPService();
    loop() = std::thread([] {
      // Without the guard run() could return as soon as it had nothing to do, and later requests
      // would find no loop.
      auto work = boost::asio::make_work_guard(mainContext());
      mainContext().run();
    });
    extension() = std::make_unique<StandInExtension>(respond);
    ASSERT_TRUE(extension()->connect(kWebSocketPort));
  }
  static void TearDownTestSuite() {
    extension().reset();
    mainContext().stop();
    loop().join();
    std::error_code ignored;
    fs::remove_all(dir(), ignored);
  }

  // Each request comes from its own client unless one is named, so the
  // rate limit only bites where a test wants it to.
  static HttpReply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                       const std::string& client = "") {
    // Atomic because the parallel test calls get() from several threads, and two equal numbers
    // would put two requests on one client's rate limit.
    static std::atomic<int> n{0};
    int i = ++n;
    bool named = false;
    for (auto& [k, v] : headers) named = named || k == "X-Forwarded-For";
    if (!named) {
      headers.emplace_back("X-Forwarded-For",
                           client.empty() ? "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250) : client);
    }
    return testing::httpGet(kPort, target, headers);
  }

  // Starting at a size noted earlier keeps lines logged by previous tests from satisfying a
  // search.
  static std::string newLogSince(std::size_t at) { return readFile(dir() + "/debug.log").substr(at); }
  static std::size_t logSize() { return readFile(dir() + "/debug.log").size(); }

  // The suite's set-up and tear-down are static, so what they share cannot live in ordinary
  // members. A local static is built on first use, and the returned reference lets set-up assign
  // to it.
  static std::string& dir() {
    static std::string d;
    return d;
  }
  // Has to be joined before the program ends, since destroying a joinable thread terminates the
  // process.
  static std::thread& loop() {
    static std::thread t;
    return t;
  }
  static std::unique_ptr<StandInExtension>& extension() {
    static std::unique_ptr<StandInExtension> e;
    return e;
  }
};

TEST_F(HttpService, TheExtensionGetsTheConfigurationAndNoTabs) {
  auto r = get("/https://first.example/");
  // A finished page proves that the extension has already received both the configuration and the
  // page request, so the list can be read without waiting.
  ASSERT_EQ(r.status, 200) << r.error;
  auto got = extension()->received();
  ASSERT_GE(got.size(), 2u);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(got[0].rfind("/config,{", 0), 0u);
  EXPECT_NE(got[0].find("\"http-server-mode\":true"), std::string::npos);
  // In this mode no "/tty_size" and no start-up tab: the next message is
  // already the first page request.
  EXPECT_EQ(got[1].rfind("/raw_text_request,", 0), 0u) << got[1];
}

TEST_F(HttpService, RendersWhatTheTargetNames) {
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // The body shows both the mode and the address that reached the extension. A service host at the
  // front of the target is taken off, even twice over, and in the nested case the outer html host
  // keeps the mode at HTML. The raw-mode header can ask for DOM or PLAIN, but HTML does not
  // override the text host, and lower-case "dom" has no effect. The last case shows that a blocked
  // agent still gets the welcome page.
  const Case cases[] = {
      {"/https://example.com/a//b?x=1&y=%2F", {}, "HTML https://example.com/a//b?x=1&y=%2F"},
      {"/https://text.vantle.test/https://example.com/?q=1", {}, "HTML https://example.com/?q=1"},
      {"/http://html.vantle.test/https://text.vantle.test/example.com/x?y=2", {}, "HTML example.com/x?y=2"},
      {"/example.com", {{"Host", "text.vantle.test"}}, "PLAIN example.com"},
      {"/example.com", {{"Host", "text.vantle.test"}, {"X-Vantle-Raw-Mode", "DOM"}}, "DOM example.com"},
      {"/example.com", {{"Host", "text.vantle.test"}, {"X-Vantle-Raw-Mode", "HTML"}}, "PLAIN example.com"},
      {"/example.com", {{"Host", "html.vantle.test"}, {"X-Vantle-Raw-Mode", "PLAIN"}}, "PLAIN example.com"},
      {"/example.com", {{"X-Vantle-Raw-Mode", "dom"}}, "HTML example.com"},
      {"/https://a.example/p,with,commas", {}, "HTML https://a.example/p,with,commas"},
      {"/", {{"Host", "html.vantle.test"}}, std::string("HTML ") + kWelcomePage},
      {"/%20", {}, "HTML %20"},  // still percent-encoded, so not empty
      {"/", {{"User-Agent", "BadBot/2"}}, std::string("HTML ") + kWelcomePage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target, c.headers);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("cache-control"), "public, max-age=600");
    // The 250 and the 40 below are the figures respond() puts into its ordinary page.
    EXPECT_EQ(r.header("x-vantle-duration-pageload"), "250");
    EXPECT_EQ(r.header("x-vantle-duration-parsing"), "40");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(HttpService, AnswersThatNeedNoPage) {
  const std::string welcome =
      "Welcome to the Vantle plain text client.\n"
      "You can use it by appending URLs like this;\n"
      "https://text.vantle.test/https://home.example/";
  const std::string robots = "User-agent: *\nAllow: /$\nDisallow: /\n";
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;      // "" with a location: not checked
    std::string location;  // "" for none
    bool cached;
    bool counted = true;  // carries the rate limiter's headers
  };
  // Covers the ways a request can end inside the service. The probe alone sets counted to false,
  // as it bypasses the rate limiter, and "/$" in the robots text leaves just the front page open
  // to crawlers.
  const Case cases[] = {
      {"plain-text welcome", "/", {{"Host", "text.vantle.test"}}, 200, welcome, "", true},
      {"welcome for a blocked agent", "/", {{"Host", "text.vantle.test"}, {"User-Agent", "BadBot"}}, 200, welcome, "", true},
      {"robots", "/robots.txt", {}, 200, robots, "", true},
      {"robots on the text host", "/robots.txt", {{"Host", "text.vantle.test"}}, 200, robots, "", true},
      {"favicon", "/favicon.ico", {}, 301, "", kFavicon, false},
      {"probe", "/https://example.com/", {{"User-Agent", "GoogleHC/1.0"}}, 200, "healthy", "", true, false},
      {"bad address", "/https://example.com/%zz", {}, 200, "Invalid URL", "", false},
      {"blocked address", "/https://evil.example/x", {}, 301, "", "/", true},
      {"blocked address, anchored", "/blocked/x", {}, 301, "", "/", true},
      {"blocked agent", "/https://example.com/", {{"User-Agent", "Mozilla/5.0 BadBot/1.0"}}, 403, "", "/", true},
      {"plain HTTP visitor of the public host",
       "/example.com/?a=1",
       {{"Host", "text.vantle.test"}, {"X-Forwarded-Proto", "http"}},
       301,
       "",
       "https://text.vantle.test/example.com/?a=1",
       false},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (std::string scheme : {"file:///etc/passwd", "about:config", "view-source:http://127.0.0.1/",
                             "javascript:alert(1)", "data:text/html,secret", "moz-extension://x/y"}) {
    std::string name = scheme.substr(0, scheme.find(':'));
    all.push_back({"non-web address", "/" + scheme, {}, 400,
                   "Vantle renders only web addresses (http: and https:); a " + name + ": address is not allowed.\n",
                   "", true});
  }
  std::size_t requestsBefore = extension()->requests().size();
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    auto r = get(c.target, c.headers);
    ASSERT_EQ(r.status, c.status) << r.error;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("location"), c.location);
    // Tests only that the header is present. For the refused schemes it is there to forbid
    // storing, which the last check in this loop confirms.
    EXPECT_EQ(r.has("cache-control"), c.cached);
    EXPECT_EQ(r.header("vary"), "Accept-Encoding");
    EXPECT_EQ(r.has("x-ratelimit-limit"), c.counted);
    // The blocked agent's 403 is left out because it is a fixed answer that need not carry
    // no-store, unlike the 403 of a page the extension refused.
    if (c.status >= 400 && c.status != 403) EXPECT_EQ(r.header("cache-control"), "no-store");
  }
  EXPECT_EQ(extension()->requests().size(), requestsBefore) << "a fixed answer went to the extension";
}

TEST_F(HttpService, ReadyOnlyWhileTheExtensionIsConnected) {
  const std::vector<std::pair<std::string, std::string>> probe = {{"User-Agent", "GoogleHC/1.0"}};
  extension()->stop();
  // The server learns of the closed socket on its own thread, so a probe sent straight after
  // stop() might still be answered as healthy.
  ASSERT_TRUE(waitFor([] { return comms::openConnections() == 0; }));
  auto down = get("/", probe);
  EXPECT_EQ(down.status, 503) << down.error;
  EXPECT_EQ(down.header("cache-control"), "no-store");

  extension() = std::make_unique<StandInExtension>(respond);
  ASSERT_TRUE(extension()->connect(kWebSocketPort));
  ASSERT_TRUE(waitFor([] { return comms::openConnections() == 1; }));
  auto up = get("/", probe);
  EXPECT_EQ(up.status, 200) << up.error;
  EXPECT_EQ(up.body, "healthy");
}

TEST_F(HttpService, ARequestWithoutAReplyTimesOutAndLeavesNothingBehind) {
  // Noted before the request, so that only a message caused by this test can end the wait at the
  // bottom.
  auto logAt = logSize();
  auto start = std::chrono::steady_clock::now();
  auto r = get("/https://example.com/never/1");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 504) << r.error;
  EXPECT_EQ(r.body, "Vantle rendering aborted after 1s timeout.");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_GE(took, 1s);
  auto reqs = extension()->requests();
  ASSERT_FALSE(reqs.empty());
  std::string id = reqs.back().id;
  EXPECT_EQ(reqs.back().url, "https://example.com/never/1");
  // A request has an entry under its id and another under the id with "-start". Both have to go
  // when it gives up, or every time-out would leave something behind.
  EXPECT_EQ(pendingReplies().load(id), std::nullopt);
  EXPECT_EQ(pendingReplies().load(id + "-start"), std::nullopt);
  EXPECT_EQ(pendingReplies().size(), 0u);

  // A reply after the request gave up is dropped, not kept for ever.
  extension()->reply(id, StandInExtension::pageJSON("late", 1, "1"));
  // The late reply crosses the WebSocket and is handled on the service's thread, hence the wait;
  // the size checked next then describes the table after that reply.
  EXPECT_TRUE(waitFor([&] { return newLogSince(logAt).find("no longer waiting") != std::string::npos; }));
  EXPECT_EQ(pendingReplies().size(), 0u);
}

// The status and body come from the extension's reply, not from a check in the service, and the
// pending entry is cleared just as for a rendered page.
TEST_F(HttpService, APageTheExtensionRefusedIsAnErrorNoCacheKeeps) {
  auto r = get("/https://example.com/refused/1");
  ASSERT_EQ(r.status, 403) << r.error;
  EXPECT_EQ(r.body, "not allowed\n");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(pendingReplies().size(), 0u);
}

TEST_F(HttpService, ParallelRequestsEachGetTheirOwnPageUpToTheLimit) {
  constexpr int kRequests = 8;  // the configured most pages in flight
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock. The elements are read only after the joins.
  std::vector<HttpReply> replies(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] { replies[i] = get("/https://example.com/hold/" + std::to_string(i)); });
  }
  std::vector<StandInExtension::Request> held;
  ASSERT_TRUE(waitFor([&] {
    held.clear();
    for (auto& r : extension()->requests()) {
      if (r.url.find("/hold/") != std::string::npos) held.push_back(r);
    }
    return held.size() == kRequests;
  }));
  // size() counts a request once, although each also has a "-start" entry: eight waiting requests
  // give 8, not 16. All of this has to finish within the one-second time-out, or the held requests
  // begin to expire.
  EXPECT_EQ(pendingReplies().size(), static_cast<std::size_t>(kRequests));
  for (auto& r : held) EXPECT_TRUE(pendingReplies().load(r.id + "-start").has_value());
  // One more is turned away at once, without reaching the extension.
  auto busy = get("/https://example.com/one-too-many");
  EXPECT_EQ(busy.status, 503) << busy.error;
  EXPECT_EQ(busy.header("retry-after"), "1");
  EXPECT_EQ(busy.header("cache-control"), "no-store");
  // Still eight: the refused request took no slot and left no entry.
  EXPECT_EQ(pendingReplies().size(), static_cast<std::size_t>(kRequests));
  // Answered in the reverse order of asking.
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    // Replying from last to first catches a service that pairs replies with waiting requests by
    // order of arrival: the first request would then get the last one's page.
    extension()->reply(it->id, StandInExtension::pageJSON("page of " + it->url, 3, "4"));
  }
  for (auto& c : clients) c.join();
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].body, "page of https://example.com/hold/" + std::to_string(i));
  }
  EXPECT_EQ(pendingReplies().size(), 0u);
  for (auto& r : extension()->requests()) EXPECT_EQ(r.url.find("one-too-many"), std::string::npos);
  // With the slots free again pages render.
  EXPECT_EQ(get("/https://example.com/after").status, 200);
}

// The reply wakes its request: were the request only to look at the table
// when its time-out fires, the page would still come, a second late.
TEST_F(HttpService, AReplyIsAnsweredAtOnceNotAtTheTimeOut) {
  HttpReply reply;
  std::thread client([&] { reply = get("/https://example.com/hold/wake"); });
  std::string id;
  ASSERT_TRUE(waitFor([&] {
    for (auto& r : extension()->requests()) {
      // Compares the full address because the list may still hold "hold/" requests of the parallel
      // test.
      if (r.url == "https://example.com/hold/wake") id = r.id;
    }
    return !id.empty();
  }));
  // Timed from the reply and not from the request, as the wait for the request to arrive says
  // nothing about waking.
  auto sent = std::chrono::steady_clock::now();
  extension()->reply(id, StandInExtension::pageJSON("woken", 3, "4"));
  // Once the thread is joined, its write to reply is complete and can be read here.
  client.join();
  auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.body, "woken");
  // Half the configured one-second time-out: a wide margin for a busy machine.
  EXPECT_LT(took, 500ms);
}

TEST_F(HttpService, TimingHeadersCoverTheWholeRequest) {
  auto start = std::chrono::steady_clock::now();
  auto r = get("/https://example.com/fraction/");
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "f");
  long total = std::stol(r.header("x-vantle-duration-total"));
  EXPECT_GE(total, took.count() - 1);  // counted from the start of the arrival's second
  // A request arriving 700 ms into a second and taking 20 ms is reported as 720, so the total may
  // exceed the measured time by up to a second.
  EXPECT_LE(total, took.count() + 1000);
  EXPECT_EQ(r.header("x-vantle-duration-pageload"), "250");
  EXPECT_EQ(r.header("x-vantle-duration-parsing"), "0");  // a fraction is not an integer
}

TEST_F(HttpService, RateLimitTwoASecond) {
  // Whole seconds, rounded down. If this reads 100 and the first request lands just after 101, a
  // one-second window ends at 102, which is why the reset time may be as late as now + 2.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<HttpReply> r;
  // Passing the header explicitly gives all three requests the same client, where get() would
  // otherwise invent a new one for each.
  for (int i = 0; i < 3; ++i) r.push_back(get("/robots.txt", {{"X-Forwarded-For", "192.0.2.1, 127.0.0.1"}}));
  EXPECT_EQ(r[0].status, 200);
  EXPECT_EQ(r[1].status, 200);
  EXPECT_EQ(r[2].status, 429);
  EXPECT_EQ(r[2].body, "Limit exceeded\n");
  // The load balancer's probe from the same address still gets through.
  auto probe = get("/", {{"X-Forwarded-For", "192.0.2.1"}, {"User-Agent", "GoogleHC/1.0"}});
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.body, "healthy");
  // With two allowed, the first request leaves 1, the second 0, and the refused third stays at 0
  // without going below.
  const char* remaining[] = {"1", "0", "0"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].header("x-ratelimit-limit"), "2");
    EXPECT_EQ(r[i].header("x-ratelimit-remaining"), remaining[i]);
    long long reset = std::stoll(r[i].header("x-ratelimit-reset"));
    EXPECT_GE(reset, now);
    EXPECT_LE(reset, now + 2);
    // Equal reset times show that the three requests were counted in one window, and that a
    // refused request does not extend it.
    EXPECT_EQ(r[i].header("x-ratelimit-reset"), r[0].header("x-ratelimit-reset"));
  }
  // A peer that is no trusted proxy is counted by its own address, whatever
  // it claims to forward.
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    // Calls httpGet directly because get() cannot choose the local address. Each claimed client
    // differs, so a third answer of 429 can only come from counting by the peer's address.
    auto x = testing::httpGet(kPort, "/robots.txt", {{"X-Forwarded-For", "198.51.100." + std::to_string(i)}},
                              "127.0.0.2");
    statuses.push_back(x.status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429}));
}

TEST_F(HttpService, LargeAnswersAreCompressedForClientsThatTakeGzip) {
  struct Case {
    std::size_t size;
    std::string acceptEncoding;
    bool gzip;
  };
  // The first two cases sit on either side of the threshold: 1399 bytes stay plain and 1400 are
  // compressed. The others check that gzip is found in a list with weights, that q=0 counts as a
  // refusal, and that another encoding alone does not lead to gzip.
  const Case cases[] = {
      {1399, "gzip", false}, {1400, "gzip", true},           {20000, "br;q=1, gzip;q=0.5", true},
      {20000, "", false},    {20000, "gzip;q=0", false},      {20000, "deflate", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.acceptEncoding);
    std::vector<std::pair<std::string, std::string>> h;
    // The empty case sends no header at all, which differs from sending an empty one.
    if (!c.acceptEncoding.empty()) h.emplace_back("Accept-Encoding", c.acceptEncoding);
    auto r = get("/https://example.com/size/" + std::to_string(c.size), h);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.header("vary"), "Accept-Encoding");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    std::string expected(c.size, 'x');
    if (c.gzip) {
      EXPECT_EQ(r.header("content-encoding"), "gzip");
      EXPECT_LT(r.body.size(), c.size);
      // gunzip() returns an empty string on damaged data, so a broken body fails here as well.
      EXPECT_EQ(testing::gunzip(r.body), expected);
    } else {
      EXPECT_FALSE(r.has("content-encoding"));
      EXPECT_EQ(r.body, expected);
    }
  }
  // The HTML type follows from the page's content, since no mode is asked for and the other pages
  // here are sent as plain text.
  auto html = get("/https://example.com/html/", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(html.header("content-type"), "text/html; charset=utf-8");
}

TEST_F(HttpService, BrokenRequestsAreAnsweredAndTheServiceGoesOn) {
  // Sent as raw bytes because the ordinary client can only build well-formed requests. The first
  // is no HTTP request at all, the second carries a header of 100,000 letters.
  EXPECT_EQ(testing::rawStatusLine(kPort, "NOT HTTP AT ALL\r\n\r\n"), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(testing::rawStatusLine(kPort, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') +
                                              "\r\n\r\n"),
            "HTTP/1.1 400 Bad Request");
  // An ordinary request afterwards shows that neither broken one stopped the service from
  // accepting connections.
  auto r = get("/robots.txt");
  EXPECT_EQ(r.status, 200);
}

// Start-up checks run in a child process each: they end the program.
TEST(HttpServiceStartDeathTest, BadSettingsStopTheProgramWithAMessage) {
  // This style starts the test binary afresh for each child instead of continuing from a bare
  // fork, which would copy locks but not the threads holding them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string toml;
    std::string message;
  };
  // A setting left out shows its default in the message: the bad bind address is reported with
  // port 4333, and the bad port with address 0.0.0.0.
  const Case cases[] = {
      {"[http-server]\nrate-limit = \"2-D\"\n", "incorrect period 'D'"},
      {"[http-server]\nrate-limit = \"2\"\n", "incorrect format '2'"},
      {"[http-server]\nrate-limit = \"two-S\"\n", "incorrect limit 'two'"},
      {"[http-server]\nblocked-domains = [\"(unclosed\"]\n", "Invalid regular expression in http-server.blocked-domains"},
      {"[http-server]\nblocked-user-agents = [\"a**\"]\n",
       "Invalid regular expression in http-server.blocked-user-agents"},
      {"[http-server]\ntrusted-proxies = [\"proxy.example\"]\n", "Invalid address in http-server.trusted-proxies"},
      {"[http-server]\nallowed-private-targets = [\"10.0.0.0/33\"]\n",
       "Invalid address in http-server.allowed-private-targets: '10.0.0.0/33'"},
      {"[http-server]\nbind = \"256.0.0.1\"\n", "listen tcp 256.0.0.1:4333: invalid address"},
      {"[http-server]\nport = 70000\n", "listen tcp 0.0.0.0:70000: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    // The exit codes keep the outcomes apart: 3 means the text did not load, 0 that the service
    // accepted the setting, and 1 is the expected refusal. The message is matched as a regular
    // expression against standard error, so a new case has to escape characters such as brackets.
    EXPECT_EXIT(
        {
          if (!config::loadForTest(c.toml).empty()) std::_Exit(3);
          startHTTPService();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), c.message);
  }
}

}  // namespace
}  // namespace vantle::http
