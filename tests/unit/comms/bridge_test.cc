// The WebSocket server against a real client on the loopback interface: the
// test plays the extension's background script.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "comms/comms.h"
#include "config/testing.h"
#include "base/log.h"
#include "base/runtime.h"
#include "support/ws_client.h"
#include "support/wait.h"
#include "support/files.h"

namespace vantle::comms {
namespace {

using namespace std::chrono_literals;
using vantle::testing::WsClient;
namespace fs = std::filesystem;

// Chosen once per run; the fixed 3334 may be taken by a Vantle running beside.
const unsigned short kPort = vantle::testing::freeLoopbackPort();

// The [vantle] table goes last, so top-level keys in toml stay top-level. The given text must not
// open a [vantle] table itself, as TOML forbids defining one twice.
std::string withPort(std::string_view toml) {
  return std::string(toml) + "\n[vantle]\nwebsocket-port = " + std::to_string(kPort) + "\n";
}
constexpr char kOrigin[] = "moz-extension://6b1f8d2e-5c1a-4b8e-9a51-test";

using ::vantle::testsupport::readFile;

using ::vantle::testsupport::waitFor;

// The status line of the answer to a raw HTTP request, or "" on time-out.
std::string rawHttpStatusLine(const std::string& request) {
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::socket s(io);
  std::string answer;
  s.async_connect({net::ip::make_address("127.0.0.1"), kPort}, [&](boost::system::error_code ec) {
    if (ec) return;
    net::async_write(s, net::buffer(request), [&](boost::system::error_code wec, std::size_t) {
      if (wec) return;
      // Static because the read finishes after this handler has returned, when a local array would
      // be gone.
      static char buf[4096];
      s.async_read_some(net::buffer(buf), [&](boost::system::error_code, std::size_t n) { answer.assign(buf, n); });
    });
  });
  // Returns as soon as no operation is pending, or after five seconds. A failed connection or a
  // silent server leaves the answer empty.
  io.run_for(5s);
  return answer.substr(0, answer.find("\r\n"));
}

// One server, one work directory and one debug.log serve the whole suite, while the main loop and
// its settings are started afresh by each test. Log checks therefore look only at what was written
// since SetUp, and every test has to leave no connection open behind it.
class BridgeTest : public ::testing::Test {
 protected:
  // The order matters: debug.log and the screenshots are looked for in the work directory, so the
  // directory change and TMPDIR come before logging starts, and the port must be configured before
  // the server listens on it. An empty string from loadForTest means success.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vantle-bridge-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    workDir() = tmpl;
    ASSERT_EQ(chdir(tmpl), 0);
    setenv("TMPDIR", tmpl, 1);
    log::setupLogging(true);
    ASSERT_EQ(config::loadForTest(withPort("")), "");
    startWebSocketServer();
  }

  // With an error_code, remove_all reports a failure there instead of throwing out of the
  // tear-down.
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(workDir(), ignored);
  }

  void SetUp() override {
    // The log grows over the whole suite, so its present size marks where this test's part begins.
    logStart_ = readFile(workDir() + "/debug.log").size();
    setTtySizeHook([] { sendMessageToWebExtension("/tty_size,80,24"); });
    // Calls inForce at once, so the start-up tabs follow without delay. Tests about the waiting
    // put their own hook in its place.
    setPreferencesHook([this](std::function<void()> inForce) {
      ++preferenceRuns_;
      inForce();
    });
  }

  // The connections must be gone before the loop stops, and the thread must be joined before the
  // fixture is destroyed, since destroying a joinable std::thread ends the program. The
  // preferences hook holds this fixture's address and so may not outlive it.
  void TearDown() override {
    EXPECT_TRUE(waitFor([] { return openConnections() == 0; })) << "a connection was left open";
    stopLoop();
    setTtySizeHook(nullptr);
    setPreferencesHook(nullptr);
    setStatusNoticeHook(nullptr);
  }

  // Settings change only while the main loop is stopped.
  void startLoop(std::string_view toml = "", const std::vector<std::string>& args = {}) {
    // Assigning to a thread that is still joinable would end the program, and settings may not
    // change under a running loop. A test that starts the loop again calls stopLoop first.
    ASSERT_FALSE(loop_.joinable());
    ASSERT_EQ(config::loadForTest(withPort(toml), args), "");
    loop_ = std::thread([] {
      // The guard keeps run() from returning while there is nothing to do. restart() clears the
      // stopped state left by an earlier stopLoop(); without it run() would return at once.
      auto work = boost::asio::make_work_guard(mainContext());
      mainContext().restart();
      mainContext().run();
    });
  }
  // Does nothing when no loop is running, so a test may stop the loop itself and TearDown can
  // still call this.
  void stopLoop() {
    if (!loop_.joinable()) return;
    mainContext().stop();
    loop_.join();
  }

  // A failed handshake is reported, but the client is returned all the same, because ASSERT macros
  // cannot be used in a function that returns a value.
  std::unique_ptr<WsClient> connectExtension() {
    auto c = WsClient::connect(kPort, kOrigin);
    EXPECT_TRUE(c->ok()) << c->error();
    return c;
  }

  // The messages up to and including the first "/new_tab," run.
  std::vector<std::string> readSequence(WsClient& c, std::size_t count) {
    // Reads up to count messages, whatever they are. A normal start needs 2 plus the number of
    // tabs: "/config", "/tty_size", then one "/new_tab" for each address.
    std::vector<std::string> out;
    while (out.size() < count) {
      // A time-out or a closed connection ends the list early, so callers check its size before
      // they index it.
      auto m = c.read();
      if (!m) break;
      out.push_back(*m);
    }
    return out;
  }

  // Shows the log as it is at this moment. A check that something is absent means little until
  // logShows has seen a record written after the point in question.
  std::string newLog() const { return readFile(workDir() + "/debug.log").substr(logStart_); }
  bool logShows(const std::string& s) const {
    return waitFor([&] { return newLog().find(s) != std::string::npos; });
  }

  // A function-local static, because the static suite set-up fills it before any fixture object
  // exists.
  static std::string& workDir() {
    static std::string d;
    return d;
  }

  std::thread loop_;
  std::size_t logStart_ = 0;
  // Atomic because the hook may run on a different thread from the test that reads the count.
  std::atomic<int> preferenceRuns_{0};
};

TEST_F(BridgeTest, BeforeAnyConnectionMessagesAreLoggedAndDropped) {
  // The server lives as long as the suite, so in a shuffled or repeated run an earlier test may
  // already have connected to it.
  if (extensionConnected()) GTEST_SKIP() << "needs to run before the other tests";
  startLoop();
  sendMessageToWebExtension(R"(/stdin,{"key":256,"char":"q","mod":0})");
  EXPECT_TRUE(logShows(R"(msg="Webextension not connected. Message not sent" message=/stdin)"));
  // The record was waited for just above, so this search cannot pass merely because the log is
  // late. Only the command name may appear in it, not the key data.
  EXPECT_EQ(newLog().find(R"("char")"), std::string::npos) << "typed text reached the log";
  // Dropped, not kept for the first connection.
  auto c = connectExtension();
  auto seq = readSequence(*c, 3);
  // Messages arrive in the order sent, so if the probe is the very next one read, nothing else was
  // queued before it. Later tests use the same trick.
  sendMessageToWebExtension("/probe");
  EXPECT_EQ(c->read(), "/probe");
  c->close(1001);
}

TEST_F(BridgeTest, EachConnectionGetsConfigThenTtySizeThenTheStartUpTabs) {
  struct Case {
    const char* name;
    std::string toml;
    std::vector<std::string> args;
    std::vector<std::string> tabs;
  };
  // The second address contains a comma, which must reach the extension as part of the address and
  // not split it. The other case gives no address, so the configured start-up page opens instead.
  const Case cases[] = {
      {"two addresses, in order",
       "",
       {"https://one.example/", "https://two.example/a,b"},
       {"/new_tab,https://one.example/", "/new_tab,https://two.example/a,b"}},
      {"none: the start-up URL", "startup-url = \"https://start.example/\"\n", {}, {"/new_tab,https://start.example/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startLoop(c.toml, c.args);
    // The count runs on through all cases of this test, so each one compares against the value
    // before its own connection.
    int before = preferenceRuns_;
    auto ext = connectExtension();
    auto seq = readSequence(*ext, 2 + c.tabs.size());
    ASSERT_EQ(seq.size(), 2 + c.tabs.size());
    EXPECT_EQ(seq[0].rfind("/config,{", 0), 0u) << seq[0].substr(0, 40);
    EXPECT_NE(seq[0].find("\"validurl\""), std::string::npos);
    EXPECT_EQ(seq[1], "/tty_size,80,24");
    EXPECT_EQ(std::vector<std::string>(seq.begin() + 2, seq.end()), c.tabs);
    EXPECT_EQ(preferenceRuns_, before + 1);
    // Nothing else was queued for this connection.
    sendMessageToWebExtension("/probe");
    EXPECT_EQ(ext->read(), "/probe");
    ext->close(1001);
    // The next case loads new settings, which needs a stopped loop, and the loop stops only once
    // this connection has been closed.
    ASSERT_TRUE(waitFor([] { return openConnections() == 0; }));
    stopLoop();
  }
}

// The first page must load with the configured preferences (a proxy, say) in
// force: the start-up tabs, and what other threads send meanwhile, wait for
// Firefox to answer the preference commands; "/config" and "/tty_size" do not.
TEST_F(BridgeTest, StartUpTabsWaitForThePreferencesToBeInForce) {
  // Guards answer, which the hook stores on another thread while the test waits for it.
  std::mutex mu;
  std::function<void()> answer;
  setPreferencesHook([&](std::function<void()> inForce) {
    std::lock_guard lock(mu);
    answer = std::move(inForce);
  });
  startLoop("", {"https://one.example/"});
  auto ext = connectExtension();
  auto seq = readSequence(*ext, 2);
  ASSERT_EQ(seq.size(), 2u);
  EXPECT_EQ(seq[0].rfind("/config,{", 0), 0u) << seq[0].substr(0, 40);
  EXPECT_EQ(seq[1], "/tty_size,80,24");
  // Joining the thread makes sure the message was handed over before the read below, so silence
  // there means it is being held back and not that it has yet to be sent.
  std::thread([] { sendMessageToWebExtension("/probe"); }).join();
  EXPECT_EQ(ext->read(300ms), std::nullopt) << "sent before the preferences were in force";
  std::function<void()> inForce;
  {
    std::lock_guard lock(mu);
    inForce = answer;
  }
  ASSERT_TRUE(inForce);
  std::thread(inForce).join();  // answers come on Marionette's thread
  // The held messages come out with the tabs first, although the probe was sent before the
  // preferences were answered.
  EXPECT_EQ(ext->read(), "/new_tab,https://one.example/");
  EXPECT_EQ(ext->read(), "/probe");
  ext->close(1001);
  ASSERT_TRUE(waitFor([] { return openConnections() == 0; }));
  stopLoop();
  // The hook refers to local variables of this test, so it is removed before they go out of scope.
  setPreferencesHook(nullptr);
}

// A Firefox that never answers holds the start-up tabs only up to the limit.
TEST_F(BridgeTest, UnansweredPreferencesHoldTheTabsOnlyUpToTheLimit) {
  // Never calls inForce, which leaves the time limit as the only thing that can release the tabs.
  setPreferencesHook([](std::function<void()>) {});
  startLoop("", {"https://one.example/"});
  auto start = std::chrono::steady_clock::now();
  auto ext = connectExtension();
  ASSERT_EQ(readSequence(*ext, 2).size(), 2u);
  EXPECT_EQ(ext->read(kPreferencesWaitLimit + 5s), "/new_tab,https://one.example/");
  // The clock started before the connection was made, so the measured time covers the whole wait.
  // The 50 ms allow for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kPreferencesWaitLimit - 50ms);
  EXPECT_TRUE(logShows("Firefox has not answered the preference commands"));
  ext->close(1001);
  ASSERT_TRUE(waitFor([] { return openConnections() == 0; }));
  stopLoop();
}

TEST_F(BridgeTest, OtherOriginsAreRefusedAndTheExtensionStaysConnected) {
  startLoop();
  std::mutex mu;
  std::vector<std::string> states;
  setHandler("/tab_state", [&](const Message& m) {
    std::lock_guard lock(mu);
    states.emplace_back(m.rest());
  });
  auto ext = connectExtension();
  ASSERT_EQ(readSequence(*ext, 3).size(), 3u);

  // Several are near misses: one has the scheme's name as the start of its host, another has a
  // scheme one letter longer. Comparing only with "moz-extension", or searching for it anywhere,
  // would let them in.
  const char* origins[] = {"http://evil.example", "https://moz-extension.example", "moz-extensionx://a",
                           "null", "", "file://"};
  for (const char* origin : origins) {
    SCOPED_TRACE(origin);
    auto other = WsClient::connect(kPort, origin);
    EXPECT_FALSE(other->ok());
    EXPECT_EQ(other->status(), 403);
  }
  EXPECT_TRUE(logShows("origin=http://evil.example"));
  // Not a handshake at all, as any web page can send to a loopback port.
  EXPECT_EQ(rawHttpStatusLine("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"), "HTTP/1.1 400 Bad Request");
  // Bytes that are not HTTP must not be answered with an HTTP/1.1 status line; an empty answer
  // passes too.
  EXPECT_EQ(rawHttpStatusLine("\x16\x03\x01garbage\r\n\r\n").rfind("HTTP/1.1 ", 0), std::string::npos);

  // Sends one message each way to show that the refusals did not disturb the open connection.
  sendMessageToWebExtension("/after_refusals");
  EXPECT_EQ(ext->read(), "/after_refusals");
  ASSERT_TRUE(ext->send(R"(/tab_state,{"id":3,"title":"still, here"})"));
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return states.size() == 1;
  }));
  EXPECT_EQ(states.at(0), R"({"id":3,"title":"still, here"})");
  EXPECT_EQ(openConnections(), 1u);
  ext->close(1001);
  // The handler refers to mu and states, which end with this test.
  setHandler("/tab_state", nullptr);
}

TEST_F(BridgeTest, AReconnectionRepeatsTheSequenceAndGetsWhatWasSentMeanwhile) {
  startLoop("", {"https://one.example/"});
  auto first = connectExtension();
  ASSERT_EQ(readSequence(*first, 3).size(), 3u);
  first->close(1001);
  ASSERT_TRUE(waitFor([] { return openConnections() == 0; }));
  // Close code 1001 is logged as the browser closing, at INFO level. The 1000 further down, though
  // an orderly close too, is logged as unexpected together with its code.
  EXPECT_TRUE(logShows(R"(level=INFO msg="Socket reader detected that the browser closed the websocket")"));

  sendMessageToWebExtension("/tab_command,/scroll_status,0,2");
  // Sent from another thread but joined, so the order of the two messages is fixed and can be
  // checked after the reconnection.
  std::thread([] { sendMessageToWebExtension("/tab_command,/scroll_status,0,4"); }).join();

  auto second = connectExtension();
  // Five messages: the new connection's own three come first, then the two sent while none was
  // open, in their order.
  auto seq = readSequence(*second, 5);
  ASSERT_EQ(seq.size(), 5u);
  EXPECT_EQ(seq[0].rfind("/config,", 0), 0u);
  EXPECT_EQ(seq[1], "/tty_size,80,24");
  EXPECT_EQ(seq[2], "/new_tab,https://one.example/");
  EXPECT_EQ(seq[3], "/tab_command,/scroll_status,0,2");
  EXPECT_EQ(seq[4], "/tab_command,/scroll_status,0,4");
  EXPECT_EQ(preferenceRuns_, 2);

  // A connection that just vanishes is an error, and recoverable too.
  second->abort();
  ASSERT_TRUE(waitFor([] { return openConnections() == 0; }));
  EXPECT_TRUE(logShows(R"(level=ERROR msg="Socket reader detected that the connection unexpectedly dissapeared")"));
  auto third = connectExtension();
  EXPECT_EQ(readSequence(*third, 3).size(), 3u);
  third->close(1000);
  ASSERT_TRUE(waitFor([] { return openConnections() == 0; }));
  EXPECT_TRUE(logShows(R"(msg="Socket reader detected that the connection unexpectedly dissapeared" code=1000)"));
}

// A peer that speaks the handshake by hand and then misbehaves at the TCP
// level, which no well-behaved client library can be made to do.
class RawPeer {
 public:
  RawPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A server that does not answer within five seconds makes recv fail, so upgraded() is false
    // and the test does not hang.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Leaves upgraded_ false, which the tests assert on before they misbehave.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string hello = std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n") +
                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                        "Sec-WebSocket-Version: 13\r\nOrigin: " + kOrigin + "\r\n\r\n";
    send(hello);
    std::string answer;
    // Reads byte by byte up to the blank line that ends the headers, so no frame behind them is
    // consumed. The status 101 is enough; the accept value is not checked.
    char c;
    while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) answer.push_back(c);
    upgraded_ = answer.rfind("HTTP/1.1 101", 0) == 0;
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool upgraded() const { return upgraded_; }
  // The result is ignored because the server may have gone already, and MSG_NOSIGNAL keeps a
  // broken connection from killing the test with SIGPIPE.
  void send(std::string_view bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // A masked client frame (mask of zeros, so the payload goes as it is).
  void frame(unsigned char opcode, std::string_view payload) {
    std::string f;
    // 0x80 marks the final fragment here and a masked payload in the next byte. The payload must
    // be at most 125 bytes, since 126 and 127 in the length field announce a longer length. A
    // close with two bytes of payload thus begins 0x88 0x82.
    f.push_back(static_cast<char>(0x80 | opcode));
    f.push_back(static_cast<char>(0x80 | payload.size()));
    f.append(4, '\0');
    f.append(payload);
    send(f);
  }
  // Closes with an RST instead of a FIN.
  void reset() {
    // Lingering switched on with a time of zero makes close() drop the connection at once.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another socket.
    fd_ = -1;
  }
  // Leaves the descriptor open for the destructor to close.
  void shutdownBoth() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_ = -1;
  bool upgraded_ = false;
};

TEST_F(BridgeTest, NoPeerEndsTheProgramAndTheNextConnectionStartsAfresh) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> misbehave;
    // Whether the answer to the close meets a dead socket is a race; many
    // rounds make it come up.
    int rounds = 1;
  };
  // The close payload 0x03 0xe9 is code 1001. In the broken frame 0xfe is the mask bit plus 126,
  // which promises two length bytes, but only one is sent before the reset.
  const Case cases[] = {
      {"close frame, then reset at once", [](RawPeer& p) { p.frame(0x8, "\x03\xe9"); p.reset(); }, 100},
      {"close frame, then both directions shut", [](RawPeer& p) { p.frame(0x8, "\x03\xe9"); p.shutdownBoth(); }, 100},
      {"reset in the middle of a frame", [](RawPeer& p) { p.send("\x81\xfe\x10"); p.reset(); }},
      {"garbage instead of frames", [](RawPeer& p) { p.send("GET / HTTP/1.1\r\n\r\n\x00\xff\x13"); }},
      {"an unmasked frame", [](RawPeer& p) { p.send("\x81\x02hi"); }},
      {"reset straight after the upgrade", [](RawPeer& p) { p.reset(); }},
  };
  startLoop("", {"https://one.example/"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at 1 because the block below plays the last round: 100 rounds are 99 here and one
    // there, and a single round skips this loop.
    for (int round = 1; round < c.rounds; ++round) {
      RawPeer peer;
      ASSERT_TRUE(peer.upgraded());
      c.misbehave(peer);
    }
    {
      // This round waits until the server counts the connection, so the later wait for zero means
      // it has gone and not that it has yet to appear. The block also destroys the peer, and so
      // closes its socket, before that wait begins.
      RawPeer peer;
      ASSERT_TRUE(peer.upgraded());
      ASSERT_TRUE(waitFor([] { return openConnections() == 1; }));
      c.misbehave(peer);
    }
    // A peer sent a broken frame is answered with a close and waited for
    // until it goes.
    EXPECT_TRUE(waitFor([] { return openConnections() == 0; }));
    auto next = connectExtension();
    auto seq = readSequence(*next, 3);
    ASSERT_EQ(seq.size(), 3u);
    EXPECT_EQ(seq[0].rfind("/config,", 0), 0u);
    EXPECT_EQ(seq[2], "/new_tab,https://one.example/");
    next->close(1001);
    ASSERT_TRUE(waitFor([] { return openConnections() == 0; }));
  }
  EXPECT_TRUE(logShows(R"(level=ERROR msg="Socket reader detected that the connection unexpectedly dissapeared")"));
}

// A peer gone before its first messages were written leaves them behind:
// the next connection gets its own sequence, not a second "/tty_size" or a
// start-up tab that would open twice.
TEST_F(BridgeTest, AConnectionsOwnFirstMessagesAreNotPassedOn) {
  startLoop("", {"https://one.example/"});
  // Whether the reset comes before the writes is a race; many rounds make it
  // come up.
  for (int round = 0; round < 100; ++round) {
    RawPeer peer;
    ASSERT_TRUE(peer.upgraded());
    // Even rounds send a close frame before the reset, odd rounds only reset, so both ways of
    // vanishing are raced against the first writes.
    if (round % 2 == 0) peer.frame(0x8, "\x03\xe9");
    peer.reset();
  }
  ASSERT_TRUE(waitFor([] { return openConnections() == 0; }));
  auto c = connectExtension();
  auto seq = readSequence(*c, 3);
  ASSERT_EQ(seq.size(), 3u);
  EXPECT_EQ(seq[1], "/tty_size,80,24");
  EXPECT_EQ(seq[2], "/new_tab,https://one.example/");
  sendMessageToWebExtension("/probe");
  EXPECT_EQ(c->read(), "/probe");
  c->close(1001);
}

TEST_F(BridgeTest, WhatWaitsForAConnectionIsBounded) {
  startLoop("", {"https://one.example/"});
  auto first = connectExtension();
  ASSERT_EQ(readSequence(*first, 3).size(), 3u);
  first->close(1001);
  ASSERT_TRUE(waitFor([] { return openConnections() == 0; }));
  // Five more than can be held. The first kHoldLimit are kept and the last five dropped, so the
  // numbers read back run from 0 to kHoldLimit - 1.
  for (std::size_t i = 0; i < kHoldLimit + 5; ++i) sendMessageToWebExtension("/held," + std::to_string(i));
  EXPECT_TRUE(logShows("too many messages waiting for a connection"));

  auto second = connectExtension();
  ASSERT_EQ(readSequence(*second, 3).size(), 3u);
  for (std::size_t i = 0; i < kHoldLimit; ++i) {
    auto m = second->read();
    ASSERT_EQ(m, "/held," + std::to_string(i));
  }
  // Arriving straight after the last held message, the probe shows that none of the surplus five
  // got through.
  sendMessageToWebExtension("/probe");
  EXPECT_EQ(second->read(), "/probe");
  second->close(1001);
}

TEST_F(BridgeTest, WhatWaitsTooLongForAConnectionIsDropped) {
  startLoop("", {"https://one.example/"});
  auto first = connectExtension();
  ASSERT_EQ(readSequence(*first, 3).size(), 3u);
  first->close(1001);
  ASSERT_TRUE(waitFor([] { return openConnections() == 0; }));
  sendMessageToWebExtension("/stale");
  // Waits up to three seconds beyond the hold time, which is why it gives waitFor its own limit
  // instead of using logShows.
  EXPECT_TRUE(waitFor([&] { return newLog().find("no connection within the hold time") != std::string::npos; },
                      std::chrono::milliseconds(kHoldTimeMs + 3000)));
  auto second = connectExtension();
  ASSERT_EQ(readSequence(*second, 3).size(), 3u);
  sendMessageToWebExtension("/probe");
  EXPECT_EQ(second->read(), "/probe");
  second->close(1001);
}

TEST_F(BridgeTest, WithTwoConnectionsTheNewestSendsAndBothAreHeard) {
  startLoop("", {"https://one.example/"});
  std::mutex mu;
  std::vector<std::string> states;
  setHandler("/tab_state", [&](const Message& m) {
    std::lock_guard lock(mu);
    states.emplace_back(m.rest());
  });
  auto older = connectExtension();
  ASSERT_EQ(readSequence(*older, 3).size(), 3u);
  auto newer = connectExtension();
  ASSERT_EQ(readSequence(*newer, 3).size(), 3u);
  EXPECT_EQ(openConnections(), 2u);
  sendMessageToWebExtension("/to_newest");
  EXPECT_EQ(newer->read(), "/to_newest");
  ASSERT_TRUE(older->send("/tab_state,{\"id\":1}"));
  ASSERT_TRUE(newer->send("/tab_state,{\"id\":2}"));
  // The two connections are independent, so only the number of messages is checked, not which came
  // first.
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return states.size() == 2;
  }));
  // When the newest goes, the older one takes over.
  newer->close(1001);
  // Until the server has noticed the close, a message could still go to the newer connection.
  ASSERT_TRUE(waitFor([] { return openConnections() == 1; }));
  sendMessageToWebExtension("/to_older");
  EXPECT_EQ(older->read(), "/to_older");
  older->close(1001);
  setHandler("/tab_state", nullptr);
}

TEST_F(BridgeTest, EverySendersOrderIsKept) {
  startLoop("", {"https://one.example/"});
  auto ext = connectExtension();
  ASSERT_EQ(readSequence(*ext, 3).size(), 3u);
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) sendMessageToWebExtension("/t," + std::to_string(t) + "," + std::to_string(i));
    });
  }
  for (auto& s : senders) s.join();
  // Holds the number expected next from each sender. Threads may interleave freely, but "/t,2,17"
  // is right only if sender 2's numbers 0 to 16 have already arrived.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto m = ext->read();
    ASSERT_TRUE(m) << "after " << n;
    Message msg(*m);
    int t = std::stoi(std::string(msg.piece(1)));
    ASSERT_EQ(std::stoi(std::string(msg.piece(2))), next.at(t)) << "sender " << t;
    ++next[t];
  }
  ext->close(1001);
}

TEST_F(BridgeTest, LargeAndBinaryMessagesArriveWhole) {
  startLoop("", {"https://one.example/"});
  std::mutex mu;
  std::vector<std::string> frames;
  setHandler("/frame_text", [&](const Message& m) {
    std::lock_guard lock(mu);
    frames.emplace_back(m.rest());
  });
  auto ext = connectExtension();
  ASSERT_EQ(readSequence(*ext, 3).size(), 3u);

  // The strings are full of commas, so the text arrives whole only if the message is split at the
  // first comma and nowhere else.
  std::string json = R"({"meta":{"id":1},"text":[)";
  while (json.size() < 5'000'000) json += R"("a,b",",","",)";
  json += R"("end"]})";
  ASSERT_TRUE(ext->send("/frame_text," + json));
  ASSERT_TRUE(ext->sendBinary(R"(/frame_text,{"text":["x,y"]})"));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return frames.size() == 2;
  }));
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not megabytes of text.
  EXPECT_TRUE(frames[0] == json) << "sizes " << frames[0].size() << " vs " << json.size();
  EXPECT_EQ(frames[1], R"({"text":["x,y"]})");
  ext->close(1001);
  setHandler("/frame_text", nullptr);
}

TEST_F(BridgeTest, AnOversizedMessageClosesThatConnectionOnly) {
  startLoop("", {"https://one.example/"});
  auto ext = connectExtension();
  ASSERT_EQ(readSequence(*ext, 3).size(), 3u);
  // One byte over the limit. The result of send is not checked, as the server may close before it
  // has taken the whole message.
  ext->send(std::string(kMaxMessageBytes + 1, 'x'));
  EXPECT_EQ(ext->read(), std::nullopt);
  // 1009 is the WebSocket close code for a message that is too big.
  EXPECT_EQ(ext->closeCode(), 1009);
  ASSERT_TRUE(waitFor([] { return openConnections() == 0; }));
  EXPECT_TRUE(logShows("too large"));
  auto again = connectExtension();
  EXPECT_EQ(readSequence(*again, 3).size(), 3u);
  again->close(1001);
}

TEST_F(BridgeTest, UnknownTextIsLoggedWholeAndTypedTextNever) {
  startLoop("", {"https://one.example/"});
  auto ext = connectExtension();
  ASSERT_EQ(readSequence(*ext, 3).size(), 3u);
  struct Case {
    std::string sent;
    std::string logged;
  };
  // Unknown text is logged in full, with or without commas. Terminal messages that carry keys or
  // input box text are cut after the command's comma.
  const Case cases[] = {
      {"Tab 3 says: hello, world, again", "Tab 3 says: hello, world, again"},
      {"no-comma", "no-comma"},
      {R"(Message from terminal: /stdin,{"key":256,"char":"s","mod":0})", "Message from terminal: /stdin,"},
      {R"(Message from terminal: /tab_command,/input_box,{"id":"1","text":"hunter2"})",
       "Message from terminal: /tab_command,/input_box,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    ASSERT_TRUE(ext->send(c.sent));
    // The line break at the end matters: it shows that nothing follows the cut text in the record.
    EXPECT_TRUE(logShows("msg=WEBEXT message=" + log::quoteValue(c.logged) + "\n"));
  }
  sendMessageToWebExtension(R"(/stdin,{"key":256,"char":"z","mod":0})");
  sendMessageToWebExtension(R"(/tab_command,/input_box,{"id":"1","text":"pa55word"})");
  // Typed text is kept out of the log only; the extension still receives it unchanged.
  EXPECT_EQ(ext->read(), R"(/stdin,{"key":256,"char":"z","mod":0})");
  EXPECT_EQ(ext->read(), R"(/tab_command,/input_box,{"id":"1","text":"pa55word"})");
  // This is the last of the records concerned, so once it is there the log read below holds all
  // that could have given a secret away.
  EXPECT_TRUE(logShows("msg=\"TTY sending\" message=/tab_command,/input_box\n"));
  std::string log = newLog();
  for (const char* secret : {"hunter2", "pa55word", R"("char":"s")", R"("char":"z")"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  ext->close(1001);
}

TEST_F(BridgeTest, ScreenshotsAreSavedAndAnswered) {
  startLoop("", {"https://one.example/"});
  std::mutex mu;
  std::vector<std::string> notices;
  setStatusNoticeHook([&](std::string n) {
    std::lock_guard lock(mu);
    notices.push_back(std::move(n));
  });
  auto ext = connectExtension();
  ASSERT_EQ(readSequence(*ext, 3).size(), 3u);

  ASSERT_TRUE(ext->send("/screenshot"));  // no data: dropped without an answer
  ASSERT_TRUE(ext->send("/screenshot,"));
  // The first message to be answered, so the next read must return its reply. The eight base64
  // characters stand for the six bytes compared with the file below.
  ASSERT_TRUE(ext->send("/screenshot,/9j/2wBD"));
  auto answer = ext->read();
  ASSERT_TRUE(answer);
  const std::string prefix = "/status,Screenshot saved to ";
  ASSERT_EQ(answer->rfind(prefix, 0), 0u) << *answer;
  fs::path path = answer->substr(prefix.size());
  EXPECT_EQ(path.parent_path(), fs::path(workDir()));
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(vantle-screenshot[0-9]+\.jpg)")));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may read or write the picture.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The length is given because the data contains a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(readFile(path), std::string("\xFF\xD8\xFF\xDB\x00\x43", 6));
  // For a picture named vantle-screenshot123.jpg, no file vantle-screenshot123 may be left beside
  // it.
  EXPECT_FALSE(fs::exists(path.parent_path() / path.stem()));

  // Data that cannot be decoded still gets an answer, and the connection stays open.
  ASSERT_TRUE(ext->send("/screenshot,not*base64"));
  auto failed = ext->read();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->rfind("/status,Screenshot failed: ", 0), 0u) << *failed;
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return notices.size() == 2;
  }));
  // The notice is the same text as the answer, without the "/status," in front.
  EXPECT_EQ(notices.at(0), answer->substr(std::string("/status,").size()));
  EXPECT_EQ(openConnections(), 1u);
  ext->close(1001);
  fs::remove(path);
}

}  // namespace
}  // namespace vantle::comms
