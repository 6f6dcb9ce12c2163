// The whole program with the real Firefox: how it ends (signals, the time
// limit) and how it carries on when Firefox goes away.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "support/vantle_session.h"

// Each test waits until no other headless Firefox runs, starts the program in a session of its own
// and follows it through debug.log in that session's home. Processes are tied to a session by the
// home path on their command line. The tests then end the program or its browser and check the
// exit code, whether a quit command was logged and which Firefox processes remain. The last test
// turns this round: a browser started separately must survive.
extern char** environ;

namespace vantle::e2e {
namespace {

// A file that doesn't exist yet reads as an empty string, so polling can start before the log is
// created.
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
  // A last try after the deadline covers a change during the final sleep, or a limit shorter than
  // one round.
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
  struct Case {
    std::vector<std::string> args;
    int sig;
  } cases[] = {
      {{"--debug"}, SIGTERM},
      {{"--debug"}, SIGINT},
      {{"--debug", "--http-server-mode"}, SIGTERM},
  };
  for (const auto& c : cases) {
    // Names the failing case by its last argument and signal number, for example "--debug 15" for
    // SIGTERM.
    SCOPED_TRACE(c.args.back() + " " + std::to_string(c.sig));
    ASSERT_TRUE(noOtherHeadlessFirefox()) << "another headless Firefox keeps running";
    VantleSession vantle(c.args);
    ASSERT_TRUE(sessionOpened(vantle)) << vantle.dump();
    // Shows that the search by home path does find this Firefox. Otherwise firefoxGone below would
    // succeed at once without proving anything.
    ASSERT_FALSE(firefoxProcessesMentioning(vantle.home().string()).empty());
    vantle.signal(c.sig);
    // Zero means the signal was handled and the program left by its normal exit, not killed by the
    // signal.
    EXPECT_EQ(vantle.waitExit(30s), 0);
    EXPECT_NE(readFile(vantle.home() / "debug.log").find("command=Marionette:Quit"), std::string::npos);
    EXPECT_TRUE(firefoxGone(vantle)) << "Firefox left running";
  }
}

TEST(VantleWithFirefox, TimeLimitWarnsThenQuits) {
  ASSERT_TRUE(noOtherHeadlessFirefox()) << "another headless Firefox keeps running";
  // Taken before the session starts, so the measured time includes start-up.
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
  // Kills the processes found for this session only, by home path, so a Firefox belonging to
  // someone else is not touched.
  for (pid_t p : firefoxProcessesMentioning(vantle.home().string())) ::kill(p, SIGKILL);
  ASSERT_TRUE(eventually(
      [&] { return readFile(vantle.home() / "debug.log").find("msg=\"Firefox has exited\"") != std::string::npos; },
      30s));
  EXPECT_TRUE(vantle.waitForText("Firefox has exited", 10s)) << vantle.dump();
  // Here -1 is the wanted result: after a further second the program has still not exited.
  EXPECT_EQ(vantle.waitExit(1s), -1) << "the program ended with its browser";
  vantle.send("\x11");  // Ctrl+Q still quits
  EXPECT_EQ(vantle.waitExit(30s), 0);
}

// A fresh connection to 127.0.0.1:2828 receives Marionette's greeting.
bool marionetteGreets() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(2828);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    // The greeting may come in pieces, so they are gathered until the field name appears. Each
    // wait lasts at most five seconds, and a closed connection or an error ends the loop. A
    // refused connection leaves got empty, so the answer is false.
    while (got.find("applicationType") == std::string::npos && ::poll(&p, 1, 5000) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got.find("applicationType") != std::string::npos;
}

// A Firefox the user started, as the README describes it.
class UserFirefox {
 public:
  explicit UserFirefox(const std::filesystem::path& profile) {
    std::filesystem::create_directories(profile);
    std::vector<std::string> args{"firefox-esr", "--marionette", "-remote-allow-system-access", "--headless",
                                  "--profile", profile.string()};
    std::vector<char*> argv;
    // The pointers refer into args, which must stay unchanged until the spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawnp(&pid_, "firefox-esr", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Waiting after the kill reaps the child, so the process is gone before its profile directory is
  // removed.
  ~UserFirefox() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would hold the same pid, and both destructors would kill it.
  UserFirefox(const UserFirefox&) = delete;
  UserFirefox& operator=(const UserFirefox&) = delete;
  // WNOHANG gives 0 while the child runs. Once it has exited, the first call reaps it and returns
  // its pid, and later calls return -1, so the answer stays false.
  bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

TEST(VantleWithFirefox, UseExistingLeavesTheUsersFirefoxRunning) {
  ASSERT_TRUE(noOtherHeadlessFirefox()) << "another headless Firefox keeps running";
  // Declared before the browser and so destroyed after it: the profile outlives the process using
  // it.
  TempDir profileRoot;
  UserFirefox firefox(profileRoot.path() / "profile");
  VantleSession vantle({"--debug", "--firefox.use-existing"});
  ASSERT_TRUE(sessionOpened(vantle)) << vantle.dump();
  std::string log = readFile(vantle.home() / "debug.log");
  EXPECT_EQ(log.find("Starting Firefox in headless mode"), std::string::npos) << "launched one of its own";
  EXPECT_EQ(log.find("command=Addon:Install"), std::string::npos);
  vantle.signal(SIGTERM);
  EXPECT_EQ(vantle.waitExit(30s), 0);
  // The log is read again because a quit command would be written during shutdown, after the first
  // copy was taken.
  EXPECT_EQ(readFile(vantle.home() / "debug.log").find("command=Marionette:Quit"), std::string::npos);
  EXPECT_TRUE(firefox.running()) << "the user's Firefox was ended";
  // A live process is not enough; it must also answer a new client. Retries allow for the time it
  // may need after the program disconnects.
  EXPECT_TRUE(eventually([] { return marionetteGreets(); }, 30s)) << "the user's Firefox stopped serving";
}

}  // namespace
}  // namespace vantle::e2e
