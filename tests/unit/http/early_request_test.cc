// Pages asked for while Firefox is still starting, before the extension has
// first connected: a process of their own, since a connection, once made,
// is never undone.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/runtime.h"
#include "comms/comms.h"
#include "config/testing.h"
#include "http/http_server.h"
#include "http_client.h"
#include "stand_in.h"
#include "support/wait.h"

namespace vantle::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::StandInExtension;

// Takes one service through three requests: one that gives up before an extension exists, one that
// is waiting when it connects, and one made afterwards. The order matters, because no extension
// may connect until the first request has expired.
TEST(EarlyRequests, WaitForTheExtensionWithinTheirTimeOut) {
  const unsigned short port = vantle::testing::freeLoopbackPort();
  unsigned short wsPort;
  // Both servers listen at the same time, and two separate lookups may return the same free port,
  // so the second is repeated until it differs.
  do wsPort = vantle::testing::freeLoopbackPort();
  while (wsPort == port);
  char tmpl[] = "/tmp/vantle-http-early-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  ASSERT_EQ(chdir(tmpl), 0);
  log::setupLogging(true);
  ASSERT_EQ(config::loadForTest("http-server-mode = true\n[vantle]\nwebsocket-port = " + std::to_string(wsPort) +
                                "\n[http-server]\ntimeout = 1\nport = " + std::to_string(port) + "\n"),
            "");
  setHttpServerModeActive();
  comms::startWebSocketServer();
  startHTTPService();
  std::thread loop([] {
    // Keeps run() from returning when no handler is pending.
    auto work = boost::asio::make_work_guard(mainContext());
    mainContext().run();
  });
  auto get = [port](const std::string& url) {
    // httpGet blocks until it has an answer, so it gets a thread of its own and the test can
    // connect the extension meanwhile.
    return std::async(std::launch::async, [port, url] { return testing::httpGet(port, "/" + url); });
  };

  // Its time-out passes before the extension comes: answered as a time-out,
  // and never sent on.
  auto expired = get("https://expired.example/").get();
  EXPECT_EQ(expired.status, 504);
  EXPECT_EQ(expired.body, "Vantle rendering aborted after 1s timeout.");

  auto early = get("https://early.example/");
  // Long enough for the request to arrive first, yet well within the 1 s time-out.
  std::this_thread::sleep_for(300ms);
  StandInExtension extension([](const StandInExtension::Request& r) {
    return StandInExtension::pageJSON(r.mode + " " + r.url, 250, "40");
  });
  ASSERT_TRUE(extension.connect(wsPort));
  HttpReply reply = early.get();
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.body, "HTML https://early.example/");
  auto late = get("https://late.example/").get();
  EXPECT_EQ(late.body, "HTML https://late.example/");

  std::vector<std::string> asked;
  for (const auto& r : extension.requests()) asked.push_back(r.url);
  // The exact list shows that the expired address was never sent and the waiting one was sent
  // once.
  EXPECT_EQ(asked, (std::vector<std::string>{"https://early.example/", "https://late.example/"}));
  auto received = extension.received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front().rfind("/config,{", 0), 0u) << "the page went before the configuration";

  extension.stop();
  // stop() makes run() return despite the work guard; without it join() would never come back.
  mainContext().stop();
  loop.join();
  std::error_code ignored;
  std::filesystem::remove_all(tmpl, ignored);
}

}  // namespace
}  // namespace vantle::http
