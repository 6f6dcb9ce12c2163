// Firefox dying under a running Vantle, with the real firefox-esr: the
// terminal session stays usable and still quits cleanly, and the HTTP
// service answers with its time-out text instead of hanging, then serves
// again once an extension connects.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "e2e/support/http_get.h"
#include "e2e/support/vantle_session.h"
#include "support/ws_client.h"

namespace vantle::e2e {
namespace {

constexpr auto kPageTimeout = std::chrono::seconds(90);
constexpr int kServicePort = 4333;
const std::string kCtrlQ = "\x11";
const std::string kCtrlL = "\x0c";

// Every Firefox process of a session: found by its home, or by the
// configuration directory that holds its profile when that lives elsewhere.
std::vector<pid_t> firefoxOf(const VantleSession& vantle, const std::filesystem::path& configBase) {
  auto pids = firefoxProcessesMentioning(vantle.home().string());
  if (!configBase.empty()) {
    for (pid_t pid : firefoxProcessesMentioning(configBase.string())) pids.push_back(pid);
  }
  return pids;
}

// Kills them all and waits until they are gone.
bool killFirefox(VantleSession& vantle, const std::filesystem::path& configBase = {}) {
  auto pids = firefoxOf(vantle, configBase);
  if (pids.empty()) return false;
  for (pid_t pid : pids) kill(pid, SIGKILL);
  return vantle.waitFor([&](const auto&) { return firefoxOf(vantle, configBase).empty(); }, std::chrono::seconds(20));
}

// The session cleans up the Firefox it can find by its home; this one's
// profile lives in `configBase`.
struct KillFirefoxAtEnd {
  VantleSession& vantle;
  std::filesystem::path configBase;
  ~KillFirefoxAtEnd() {
    for (pid_t pid : firefoxOf(vantle, configBase)) kill(pid, SIGKILL);
  }
};

bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

TEST(FirefoxKilledTest, TerminalSessionStaysResponsiveAndEndsCleanly) {
  struct Ending {
    const char* name;
    std::function<void(VantleSession&)> end;
  };
  const Ending endings[] = {
      {"Ctrl+Q", [](VantleSession& v) { v.send(kCtrlQ); }},
      {"SIGTERM", [](VantleSession& v) { v.signal(SIGTERM); }},
  };
  FixtureSite site;
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    VantleSession vantle({site.url("index.html")});
    ASSERT_TRUE(vantle.waitForText("Welcome to the fixture site", kPageTimeout)) << vantle.dump();
    ASSERT_TRUE(killFirefox(vantle)) << "no Firefox of the session found";

    // The screen keeps what it had, and local editing still answers keys.
    EXPECT_TRUE(vantle.waitForText("Welcome to the fixture site", std::chrono::seconds(5))) << vantle.dump();
    vantle.send(kCtrlL);
    vantle.send("typed-after-firefox-died");
    EXPECT_TRUE(vantle.waitForText("typed-after-firefox-died", std::chrono::seconds(10))) << vantle.dump();
    vantle.send("\r");  // a new address goes nowhere, and must not block the keys
    vantle.send("\x1b[6~\x1b[5~");
    EXPECT_EQ(vantle.waitExit(std::chrono::milliseconds(500)), -1) << "the program ended\n" << vantle.dump();

    e.end(vantle);
    EXPECT_EQ(vantle.waitExit(std::chrono::seconds(20)), 0) << vantle.dump();
    EXPECT_TRUE(vantle.waitFor([](const testing::VtermTerminal& t) { return !t.altScreen(); }, std::chrono::seconds(2)))
        << "the terminal was left on the alternate screen";
  }
}

class HttpFirefoxKilledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int n = 1; n <= 4; ++n) {
      std::ofstream(pages_.path() / ("page" + std::to_string(n) + ".html"))
          << "<!doctype html><html><head><title>Page " << n << "</title></head><body><h1>Killed test page " << n
          << " here</h1></body></html>";
    }
    std::filesystem::create_directories(config_.path() / "vantle");
    std::ofstream(config_.path() / "vantle" / "config.toml") << "[http-server]\ntimeout = 5\n";
  }
  TempDir pages_;
  TempDir config_;
};

TEST_F(HttpFirefoxKilledTest, RequestsTimeOutThenTheServiceAnswersAgain) {
  FixtureSite site(pages_.path());
  VantleSession vantle({"--http-server-mode"}, {.extraEnv = {"XDG_CONFIG_HOME=" + config_.path().string()}});
  KillFirefoxAtEnd cleanup{vantle, config_.path()};
  auto page = [&](int n) { return "/" + site.url("page" + std::to_string(n) + ".html"); };
  const std::map<std::string, std::string> plain{{"X-Vantle-Raw-Mode", "PLAIN"}};
  const std::string timeoutText = "Vantle rendering aborted after 5s timeout.";

  bool rendered = false;
  for (auto deadline = std::chrono::steady_clock::now() + kPageTimeout;
       !rendered && std::chrono::steady_clock::now() < deadline;) {
    auto r = httpGet(kServicePort, page(1), plain, std::chrono::seconds(10));
    rendered = r.body.find("Killed test page 1 here") != std::string::npos;
    if (!rendered) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(rendered) << vantle.dump();

  {
    SCOPED_TRACE("Firefox killed while requests wait");
    std::vector<std::future<HttpReply>> replies;
    for (int n = 1; n <= 4; ++n) {
      replies.push_back(std::async(std::launch::async, [&, n] { return httpGet(kServicePort, page(n), plain); }));
    }
    ASSERT_TRUE(killFirefox(vantle, config_.path()));
    for (int n = 1; n <= 4; ++n) {
      SCOPED_TRACE(n);
      auto r = replies[static_cast<std::size_t>(n - 1)].get();
      ASSERT_EQ(r.status, 200) << r.error;
      // Its own page if it made it in time, else the time-out: never another's.
      bool own = r.body.find("Killed test page " + std::to_string(n) + " here") != std::string::npos;
      EXPECT_TRUE(own || r.body == timeoutText) << r.body.substr(0, 500);
    }
  }
  {
    SCOPED_TRACE("no browser at all");
    auto start = std::chrono::steady_clock::now();
    auto r = httpGet(kServicePort, page(2), plain, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, timeoutText);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(r.headers["cache-control"], "public, max-age=600");
    EXPECT_EQ(httpGet(kServicePort, "/robots.txt").body, "User-agent: *\nAllow: /$\nDisallow: /\n");
  }
  {
    SCOPED_TRACE("a new extension connection");
    std::unique_ptr<testing::WsClient> ext;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < deadline;) {
      ext = testing::WsClient::connect(3334, "moz-extension://after-the-crash");
      if (ext->ok()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(ext && ext->ok()) << (ext ? ext->error() : "");
    auto pending = std::async(std::launch::async, [&] { return httpGet(kServicePort, page(3), plain); });
    auto req = ext->readUntil(
        [&](const std::string& m) {
          return startsWith(m, "/raw_text_request,") && m.find(site.url("page3.html")) != std::string::npos;
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(req);
    std::string id = req->substr(std::string("/raw_text_request,").size());
    id = id.substr(0, id.find(','));
    ext->send("/raw_text,{\"request_id\":\"" + id +
              "\",\"json\":\"{\\\"body\\\":\\\"served by the new connection\\\",\\\"page_load_duration\\\":3}\"}");
    auto r = pending.get();
    EXPECT_EQ(r.body, "served by the new connection");
    EXPECT_EQ(r.headers["x-vantle-duration-pageload"], "3");
  }
  EXPECT_EQ(vantle.waitExit(std::chrono::milliseconds(0)), -1) << "the service ended";
  vantle.signal(SIGTERM);
  EXPECT_EQ(vantle.waitExit(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace vantle::e2e
