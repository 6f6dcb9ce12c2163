// A Vantle killed with SIGKILL takes its real Firefox along, content
// processes included, and the next start on the same profile is not blocked.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "e2e/support/http_get.h"
#include "support/processes.h"
#include "e2e/support/vantle_session.h"

namespace vantle::e2e {
namespace {

// Starts the program in service mode, waits for a healthy answer, kills it outright and checks
// that its Firefox process group empties within seconds. A second instance then starts on the same
// config directory and must become healthy too. The group id is taken while Firefox still runs,
// since it can't be looked up from a process that is gone.
constexpr int kServicePort = 4333;

bool healthy() {
  return httpGet(kServicePort, "/", {{"User-Agent", "GoogleHC/1.0"}}, std::chrono::seconds(2)).body == "healthy";
}

bool waitUntil(const std::function<bool()>& ok, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last try, so a condition that came true during the final sleep still counts.
  return ok();
}

using ::vantle::testsupport::liveInGroup;

TEST(FirefoxOrphans, SigkillOfVantleLeavesNoFirefoxAndTheNextStartRuns) {
  TempDir config;
  std::string base = config.path().string();
  pid_t group = 0;
  {
    VantleSession vantle({"--http-server-mode"}, {.extraEnv = {"XDG_CONFIG_HOME=" + base}});
    ASSERT_TRUE(waitUntil(healthy, std::chrono::seconds(90))) << vantle.dump();
    auto firefox = firefoxProcessesMentioning(base);
    ASSERT_FALSE(firefox.empty());
    group = getpgid(firefox.front());
    // With a single process in the group, the later count of zero would say nothing about content
    // processes.
    ASSERT_GT(liveInGroup(group), 1) << "Firefox runs with content processes";

    vantle.signal(SIGKILL);
    EXPECT_NE(vantle.waitExit(std::chrono::seconds(5)), -1);
    EXPECT_TRUE(waitUntil([&] { return liveInGroup(group) == 0; }, std::chrono::seconds(5)))
        << liveInGroup(group) << " Firefox processes outlived Vantle";
    EXPECT_TRUE(firefoxProcessesMentioning(base).empty());
  }
  VantleSession again({"--http-server-mode"}, {.extraEnv = {"XDG_CONFIG_HOME=" + base}});
  EXPECT_TRUE(waitUntil(healthy, std::chrono::seconds(90))) << again.dump();
  // A wait of zero only looks: -1 means the program is still running.
  EXPECT_EQ(again.waitExit(std::chrono::milliseconds(0)), -1) << again.dump();
}

}  // namespace
}  // namespace vantle::e2e
