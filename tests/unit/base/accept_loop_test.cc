// The accept loop over a real listening socket: a failed accept is only a
// pause, never the end of the server.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/accept_loop.h"
#include "base/runtime.h"

namespace vantle {
namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// The sanitizers check memory through a pipe of their own: with no
// descriptor left, they report every such check as a fault.
#if defined(__SANITIZE_ADDRESS__)
#define VANTLE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTLE_SANITIZED 1
#endif
#endif

TEST(AcceptLoop, ServesAgainOnceDescriptorsAreBack) {
#ifdef VANTLE_SANITIZED
  GTEST_SKIP() << "needs descriptors to run out, which the sanitizers cannot";
#endif
  tcp::acceptor acceptor(mainContext(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::atomic<int> served{0};
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);

  // The client connects before the server may take a descriptor: its accept
  // fails until the limit is raised again.
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int highest = ::dup(0);
  ::close(highest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  acceptConnections(acceptor, "test server could not accept a connection", [&](tcp::socket) { ++served; });
  std::thread loop([] {
    auto work = boost::asio::make_work_guard(mainContext());
    mainContext().run();
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(served.load(), 0);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int i = 0; i < 100 && served.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(served.load(), 1) << "the loop stopped after a failed accept";

  mainContext().stop();
  loop.join();
  ::close(client);
}

}  // namespace
}  // namespace vantle
