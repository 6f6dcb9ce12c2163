// Several Vantles on one machine and one configuration, with the real
// firefox-esr: each has its own Firefox on ports the system picked, the
// second runs on a copy of the kept profile that goes when it ends (however
// it ends), and a bridge port set in the configuration is used as it is.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "e2e/support/vantle_session.h"

namespace vantle::e2e {
namespace {

namespace fs = std::filesystem;

constexpr auto kPageTimeout = std::chrono::seconds(90);
const std::string kCtrlQ = "\x11";
const std::string kCtrlL = "\x0c";

// A configuration base (XDG_CONFIG_HOME) shared by the Vantles of a test.
class SharedConfig {
 public:
  explicit SharedConfig(const std::string& extra = "") {
    fs::create_directories(dir_.path() / "vantle");
    std::ofstream(dir_.path() / "vantle" / "config.toml") << extra << "[http-server]\n" << kAllowLoopbackTargets;
  }
  std::string env() const { return "XDG_CONFIG_HOME=" + dir_.path().string(); }
  fs::path keptProfile() const { return dir_.path() / "vantle" / "firefox_profile"; }

 private:
  TempDir dir_;
};

// The run directories a session has made in its TMPDIR.
std::vector<fs::path> runDirectories(const VantleSession& vantle) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(vantle.home() / "tmp", ec)) {
    if (entry.path().filename().string().rfind("vantle-", 0) == 0 && entry.is_directory()) out.push_back(entry.path());
  }
  return out;
}

bool hasProfileCopy(const VantleSession& vantle) {
  for (const auto& dir : runDirectories(vantle)) {
    if (fs::exists(dir / "profile" / "prefs.js")) return true;
  }
  return false;
}

TEST(SeveralVantles, TwoTerminalSessionsBrowseDifferentPagesAtOnce) {
  FixtureSite site;
  SharedConfig config;
  VantleSession first({site.url("index.html")}, {.extraEnv = {config.env()}});
  ASSERT_TRUE(first.waitForText("Welcome to the fixture site", kPageTimeout)) << first.dump();

  VantleSession second({site.url("page2.html")}, {.extraEnv = {config.env()}});
  ASSERT_TRUE(second.waitForText("This is page two", kPageTimeout)) << second.dump();
  EXPECT_TRUE(hasProfileCopy(second)) << "the second Vantle runs on a copy of the kept profile";
  EXPECT_FALSE(hasProfileCopy(first));

  // Both browse on: each one's keys reach its own Firefox only.
  first.send(kCtrlL);
  first.send(site.url("long.html"));
  first.send("\r");
  second.send(kCtrlL);
  second.send(site.url("index.html"));
  second.send("\r");
  EXPECT_TRUE(second.waitForText("Welcome to the fixture site", kPageTimeout)) << second.dump();
  EXPECT_TRUE(first.waitForText("Top of the long page", kPageTimeout)) << first.dump();
  EXPECT_FALSE(first.find("Welcome to the fixture site")) << first.dump();

  second.send(kCtrlQ);
  EXPECT_EQ(second.waitExit(std::chrono::seconds(20)), 0) << second.dump();
  EXPECT_TRUE(second.waitFor([&](const auto&) { return runDirectories(second).empty(); }, std::chrono::seconds(10)))
      << "the profile copy outlived its Vantle";

  // A third one, while the first still runs, dies without a word: its copy
  // goes all the same.
  VantleSession third({site.url("page2.html")}, {.extraEnv = {config.env()}});
  ASSERT_TRUE(third.waitForText("This is page two", kPageTimeout)) << third.dump();
  ASSERT_TRUE(hasProfileCopy(third));
  third.signal(SIGKILL);
  EXPECT_NE(third.waitExit(std::chrono::seconds(5)), -1);
  EXPECT_TRUE(third.waitFor([&](const auto&) { return runDirectories(third).empty(); }, std::chrono::seconds(15)))
      << "the profile copy of a killed Vantle stayed";

  EXPECT_EQ(first.waitExit(std::chrono::milliseconds(0)), -1) << "the first Vantle ended";
  first.send(kCtrlQ);
  EXPECT_EQ(first.waitExit(std::chrono::seconds(20)), 0) << first.dump();
  EXPECT_TRUE(fs::exists(config.keptProfile() / "prefs.js")) << "the kept profile is kept";
  EXPECT_TRUE(first.waitFor([&](const auto&) { return runDirectories(first).empty(); }, std::chrono::seconds(10)));
}

struct DumpResult {
  int status = -1;
  std::string out;
};

// `vantle --dump url` as from a script (no terminal, standard input on
// /dev/null) on the configuration `config`, with a TMPDIR of its own.
DumpResult dump(const SharedConfig& config, const fs::path& tmp, const std::string& url) {
  fs::create_directories(tmp);
  std::string command = "env " + config.env() + " TMPDIR=" + tmp.string() + " setsid " + VANTLE_BINARY +
                        " --dump '" + url + "' </dev/null 2>/dev/null";
  DumpResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) r.out.append(buffer, n);
  int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(SeveralVantles, TwoDumpsBesideTwoBrowsingSessionsEachGetTheirOwnPage) {
  FixtureSite site;
  SharedConfig config;
  TempDir dumps;
  VantleSession first({site.url("index.html")}, {.extraEnv = {config.env()}});
  ASSERT_TRUE(first.waitForText("Welcome to the fixture site", kPageTimeout)) << first.dump();
  VantleSession second({site.url("page2.html")}, {.extraEnv = {config.env()}});
  ASSERT_TRUE(second.waitForText("This is page two", kPageTimeout)) << second.dump();

  auto one = std::async(std::launch::async, [&] { return dump(config, dumps.path() / "one", site.url("long.html")); });
  auto two = std::async(std::launch::async, [&] { return dump(config, dumps.path() / "two", site.url("page2.html")); });
  DumpResult a = one.get(), b = two.get();
  EXPECT_EQ(a.status, 0) << a.out;
  EXPECT_EQ(b.status, 0) << b.out;
  EXPECT_NE(a.out.find("Top of the long page"), std::string::npos) << a.out;
  EXPECT_EQ(a.out.find("This is page two"), std::string::npos) << a.out;
  EXPECT_NE(b.out.find("This is page two"), std::string::npos) << b.out;
  EXPECT_EQ(b.out.find("Top of the long page"), std::string::npos) << b.out;
  // Each dump ran on a copy of its own, gone with it.
  EXPECT_TRUE(fs::is_empty(dumps.path() / "one"));
  EXPECT_TRUE(fs::is_empty(dumps.path() / "two"));

  // The sessions beside them are untouched and still browse.
  EXPECT_TRUE(first.find("Welcome to the fixture site")) << first.dump();
  EXPECT_TRUE(second.find("This is page two")) << second.dump();
  second.send(kCtrlL);
  second.send(site.url("long.html"));
  second.send("\r");
  EXPECT_TRUE(second.waitForText("Top of the long page", kPageTimeout)) << second.dump();
  second.send(kCtrlQ);
  first.send(kCtrlQ);
  EXPECT_EQ(second.waitExit(std::chrono::seconds(20)), 0) << second.dump();
  EXPECT_EQ(first.waitExit(std::chrono::seconds(20)), 0) << first.dump();
}

// A listening socket on a free loopback port, held for the test.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(SeveralVantles, ATakenConfiguredBridgePortStopsTheStartWithItsReason) {
  TakenPort taken;
  ASSERT_GT(taken.port(), 0);
  SharedConfig config("[vantle]\nwebsocket-port = " + std::to_string(taken.port()) + "\n");
  // Wide enough that the one line is not wrapped.
  VantleSession vantle({"about:blank"}, {.width = 200, .extraEnv = {config.env()}});
  EXPECT_EQ(vantle.waitExit(std::chrono::seconds(20)), 1) << vantle.dump();
  std::string expected = "vantle: Error starting websocket server: Address already in use (127.0.0.1:" +
                         std::to_string(taken.port()) + ", set by vantle.websocket-port";
  EXPECT_TRUE(vantle.waitForText(expected, std::chrono::seconds(5))) << vantle.dump();
  // It stopped before the screen opened and before any Firefox started.
  EXPECT_FALSE(vantle.find("V A N T L E")) << vantle.dump();
  EXPECT_FALSE(vantle.waitFor([](const testing::VtermTerminal& t) { return t.altScreen(); }, std::chrono::seconds(0)));
  EXPECT_TRUE(firefoxProcessesMentioning(vantle.home().string()).empty());
  EXPECT_TRUE(runDirectories(vantle).empty());
}

// One of the user's own profiles listens on the fixed Marionette port: when
// another program holds it, Vantle would drive that program's browser.
TEST(SeveralVantles, ANamedProfileWhoseMarionettePortIsTakenStopsTheStart) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(2828);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port 2828 is taken already";
  ASSERT_EQ(::listen(fd, 1), 0);
  SharedConfig config("[firefox]\nprofile = \"work\"\n");
  VantleSession vantle({"about:blank"}, {.width = 250, .extraEnv = {config.env()}});
  EXPECT_EQ(vantle.waitExit(std::chrono::seconds(20)), 1) << vantle.dump();
  EXPECT_TRUE(vantle.waitForText("vantle: Marionette's port 127.0.0.1:2828, which the Firefox profile \"work\" listens "
                                 "on, is taken by another program",
                                 std::chrono::seconds(5)))
      << vantle.dump();
  ::close(fd);
}

}  // namespace
}  // namespace vantle::e2e
