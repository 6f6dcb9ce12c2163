// The real program's answers that need neither a terminal nor Firefox.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "child.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using testing_support::runChild;

class Program : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantle-program-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  testing_support::ChildResult run(std::vector<std::string> args) {
    // HOME only, no XDG_CONFIG_HOME: the other location rule.
    return runChild(VANTLE_BINARY, args, {"HOME=" + root_.string(), "PATH=/usr/bin:/bin"},
                    root_.string());
  }
  fs::path root_;
};

TEST_F(Program, Version) {
  auto r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "1.8.3\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::is_regular_file(root_ / ".config/vantle/config.toml"));
  EXPECT_FALSE(fs::exists(root_ / "debug.log"));
}

TEST_F(Program, UnknownShortFlag) {
  auto r = run({"-v"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unknown shorthand flag: 'v' in -v"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Program, NoTerminalExitsOne) {
  // Standard input is /dev/null: the screen cannot start, and Firefox is
  // never launched.
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.back(), '\n');
}

// The port is another program's: the service says so and ends before it
// starts any browser (the stand-in "Firefox" leaves a mark whenever it runs,
// for its version too), and a bad setting of the service is found as early.
TEST_F(Program, HttpServiceEndsBeforeAnyBrowserOnATakenPortOrABadSetting) {
  // Held as a first service holds it, with SO_REUSEADDR.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  const fs::path mark = root_ / "browser-ran";
  const fs::path browser = root_ / "firefox-stand-in";
  std::ofstream(browser) << "#!/bin/sh\ntouch " << mark << "\necho 'Mozilla Firefox 128.0esr'\nsleep 30\n";
  fs::permissions(browser, fs::perms::owner_all);
  struct Case {
    std::string serverSettings;
    std::string message;
  };
  const Case cases[] = {
      {"bind = \"127.0.0.1\"\nport = " + port + "\n", "listen tcp 127.0.0.1:" + port + ": Address already in use"},
      {"rate-limit = \"2-D\"\n", "incorrect period 'D'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fs::create_directories(root_ / ".config/vantle");
    std::ofstream(root_ / ".config/vantle/config.toml")
        << "[firefox]\npath = " << browser << "\n[http-server]\n" << c.serverSettings;
    auto r = run({"--http-server-mode"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(mark)) << "a browser was started";
    fs::remove(mark);
  }
  ::close(taken);
}

}  // namespace
}  // namespace vantle
