// Firefox dying under a running Vantle, with the real firefox-esr: the
// terminal session stays usable and still quits cleanly, and the HTTP
// service answers with its time-out text instead of hanging, then serves
// again once an extension connects.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "e2e/support/http_get.h"
#include "e2e/support/vantle_session.h"
#include "support/ws_client.h"

namespace vantle::e2e {
namespace {

constexpr auto kPageTimeout = std::chrono::seconds(90);
constexpr int kServicePort = 4333;
constexpr unsigned short kBridgePort = 3334;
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

// The program's TCP sockets from the kernel's tables: (state, local port,
// remote port) for each socket that `pid` holds.
struct SocketRow {
  std::string state;
  int local = 0;
  int remote = 0;
};
std::vector<SocketRow> socketsOf(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<SocketRow> rows;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      auto port = [](const std::string& address) { return std::stoi(address.substr(address.find(':') + 1), nullptr, 16); };
      if (inodes.count(inode)) rows.push_back({state, port(local), port(remote)});
    }
  }
  return rows;
}

// The port the program's bridge listens on: in terminal mode its only
// listening socket. 0 when there is none.
int bridgePort(pid_t pid) {
  for (const auto& row : socketsOf(pid)) {
    if (row.state == "0A") return row.local;
  }
  return 0;
}

// The extension's end of the program's live WebSocket connections: the
// remote ports of established TCP sockets of `pid` on its bridge port.
std::vector<int> extensionPorts(pid_t pid) {
  int bridge = bridgePort(pid);
  std::vector<int> ports;
  for (const auto& row : socketsOf(pid)) {
    if (row.state == "01" && row.local == bridge) ports.push_back(row.remote);
  }
  return ports;
}

// Destroys one TCP socket of the connection between the bridge port and the
// extension's port: the extension's own end, or the program's.
bool destroySocket(int bridge, int extensionPort, bool extensionEnd) {
  std::string ext = std::to_string(extensionPort);
  std::string own = std::to_string(bridge);
  std::string filter = extensionEnd ? "sport = :" + ext + " and dport = :" + own : "sport = :" + own + " and dport = :" + ext;
  return std::system(("ss -K -t state established '( " + filter + " )' >/dev/null 2>&1").c_str()) == 0;
}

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

// Closing the terminal window (SIGHUP) ends the program; its headless
// Firefox must not stay behind, or the next start refuses to run beside it.
TEST(TerminalHangUpTest, LeavesNoFirefoxBehind) {
  FixtureSite site;
  VantleSession vantle({site.url("index.html")});
  ASSERT_TRUE(vantle.waitForText("Welcome to the fixture site", kPageTimeout)) << vantle.dump();
  ASSERT_FALSE(firefoxOf(vantle, {}).empty());
  vantle.signal(SIGHUP);
  int status = vantle.waitExit(std::chrono::seconds(20));
  EXPECT_NE(status, -1) << "the program did not end";
  EXPECT_TRUE(vantle.waitFor([&](const auto&) { return firefoxOf(vantle, {}).empty(); }, std::chrono::seconds(20)))
      << "Firefox outlived the program; exit status " << status;
}

// The real extension's WebSocket cut under a running session: it connects
// again, gets the start-up tab once more (and only once), and the session
// goes on as before.
TEST(WebSocketCutTest, ExtensionReconnectsAndTheStartUpTabOpensOnceMore) {
  if (std::system("ss -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs ss from iproute2";
  FixtureSite site;
  VantleSession vantle({site.url("index.html")});
  const std::string title = "Vantle Fixture Home";
  auto tabsNamed = [&](const testing::VtermTerminal& t) {
    auto bar = t.rowText(0);
    int n = 0;
    for (auto at = bar.find(title); at != std::string::npos; at = bar.find(title, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(vantle.waitForText("Welcome to the fixture site", kPageTimeout)) << vantle.dump();
  ASSERT_TRUE(vantle.waitFor([&](const auto& t) { return tabsNamed(t) == 1; }, kPageTimeout)) << vantle.dump();

  struct Cut {
    const char* name;
    bool extensionEnd;
  };
  const Cut cuts[] = {{"the extension's end", true}, {"the program's end", false}};
  int expectedTabs = 1;
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    auto ports = extensionPorts(vantle.pid());
    ASSERT_EQ(ports.size(), 1u) << "expected one live extension connection";
    ASSERT_TRUE(destroySocket(bridgePort(vantle.pid()), ports[0], cut.extensionEnd)) << "ss -K failed (kernel without socket destroy?)";
    ++expectedTabs;
    ASSERT_TRUE(vantle.waitFor([&](const auto& t) { return tabsNamed(t) == expectedTabs; }, kPageTimeout))
        << vantle.dump();
    ASSERT_TRUE(vantle.waitFor([&](const auto&) { return extensionPorts(vantle.pid()).size() == 1; }, kPageTimeout));
    EXPECT_NE(extensionPorts(vantle.pid())[0], ports[0]) << "the old connection is still there";
  }
  // No third copy comes later.
  EXPECT_FALSE(vantle.waitFor([&](const auto& t) { return tabsNamed(t) > expectedTabs; }, std::chrono::seconds(3)))
      << vantle.dump();
  // Browsing goes on over the new connection.
  vantle.send(kCtrlL);
  vantle.send(site.url("page2.html"));
  vantle.send("\r");
  EXPECT_TRUE(vantle.waitForText("This is page two", kPageTimeout)) << vantle.dump();
  vantle.send(kCtrlQ);
  EXPECT_EQ(vantle.waitExit(std::chrono::seconds(20)), 0) << vantle.dump();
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
    // A fixed bridge port, so the stand-in extension below knows where to go.
    std::ofstream(config_.path() / "vantle" / "config.toml")
        << "[vantle]\nwebsocket-port = " << kBridgePort << "\n[http-server]\ntimeout = 5\n" << kAllowLoopbackTargets;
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
      // Its own page if it made it in time, else the time-out: never another's.
      bool own = r.body.find("Killed test page " + std::to_string(n) + " here") != std::string::npos;
      EXPECT_TRUE(own ? r.status == 200 : r.status == 504) << r.status << " " << r.error;
      EXPECT_TRUE(own || r.body == timeoutText) << r.body.substr(0, 500);
    }
  }
  {
    SCOPED_TRACE("no browser at all");
    auto start = std::chrono::steady_clock::now();
    auto r = httpGet(kServicePort, page(2), plain, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 504) << r.error;
    EXPECT_EQ(r.body, timeoutText);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    EXPECT_EQ(httpGet(kServicePort, "/robots.txt").body, "User-agent: *\nAllow: /$\nDisallow: /\n");
  }
  {
    SCOPED_TRACE("a new extension connection");
    std::unique_ptr<testing::WsClient> ext;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < deadline;) {
      ext = testing::WsClient::connect(kBridgePort, "moz-extension://after-the-crash");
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
