// The whole program with the real Firefox: how it ends (signals, the time
// limit) and how it carries on when Firefox goes away.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/vantle_session.h"

namespace vantle::e2e {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Firefox is up and Marionette has answered the session request.
bool sessionOpened(VantleSession& vantle) {
  return eventually([&] { return readFile(vantle.home() / "debug.log").find("sessionId") != std::string::npos; },
                    90s);
}

// The program refuses to start beside another headless Firefox, and the
// Marionette port is the machine's: wait for any other run to finish.
bool noOtherHeadlessFirefox() {
  return eventually([] { return firefoxProcessesMentioning("--headless").empty(); }, 180s);
}

bool firefoxGone(VantleSession& vantle) {
  return eventually([&] { return firefoxProcessesMentioning(vantle.home().string()).empty(); }, 60s);
}

TEST(VantleWithFirefox, TerminateAndInterruptQuitFirefoxAndExitZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ASSERT_TRUE(noOtherHeadlessFirefox()) << "another headless Firefox keeps running";
    VantleSession vantle({"--debug"});
    ASSERT_TRUE(sessionOpened(vantle)) << vantle.dump();
    ASSERT_FALSE(firefoxProcessesMentioning(vantle.home().string()).empty());
    vantle.signal(sig);
    EXPECT_EQ(vantle.waitExit(30s), 0);
    EXPECT_NE(readFile(vantle.home() / "debug.log").find("command=Marionette:Quit"), std::string::npos);
    EXPECT_TRUE(firefoxGone(vantle)) << "Firefox left running";
  }
}

TEST(VantleWithFirefox, TimeLimitWarnsThenQuits) {
  ASSERT_TRUE(noOtherHeadlessFirefox()) << "another headless Firefox keeps running";
  auto start = std::chrono::steady_clock::now();
  VantleSession vantle({"--debug", "--time-limit=3"});
  EXPECT_EQ(vantle.waitExit(90s), 0);
  // A limit of ten seconds or less still runs for ten.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
  std::string log = readFile(vantle.home() / "debug.log");
  EXPECT_NE(log.find("Vantle will close in 10 seconds..."), std::string::npos);
  EXPECT_NE(log.find("command=Marionette:Quit"), std::string::npos);
  EXPECT_TRUE(firefoxGone(vantle));
}

TEST(VantleWithFirefox, KeepsRunningWhenFirefoxDies) {
  ASSERT_TRUE(noOtherHeadlessFirefox()) << "another headless Firefox keeps running";
  VantleSession vantle({"--debug"});
  ASSERT_TRUE(sessionOpened(vantle)) << vantle.dump();
  for (pid_t p : firefoxProcessesMentioning(vantle.home().string())) ::kill(p, SIGKILL);
  ASSERT_TRUE(eventually(
      [&] { return readFile(vantle.home() / "debug.log").find("msg=\"Firefox has exited\"") != std::string::npos; },
      30s));
  EXPECT_TRUE(vantle.waitForText("Firefox has exited", 10s)) << vantle.dump();
  EXPECT_EQ(vantle.waitExit(1s), -1) << "the program ended with its browser";
  vantle.send("\x11");  // Ctrl+Q still quits
  EXPECT_EQ(vantle.waitExit(30s), 0);
}

}  // namespace
}  // namespace vantle::e2e
