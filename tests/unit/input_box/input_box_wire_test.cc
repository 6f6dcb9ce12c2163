// What the boxes send, read where the extension reads it: from the program's
// real WebSocket server, with the test playing the background script.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "comms/comms.h"
#include "config/testing.h"
#include "base/log.h"
#include "base/runtime.h"
#include "input_box/input_box.h"
#include "screen/keys.h"
#include "support/ws_client.h"

namespace vantle::input_box {
namespace {

using namespace std::chrono_literals;
using vantle::testing::WsClient;

// A free port of our own: other programs and tests may hold the usual one.
unsigned short freePort() {
  // Port 0 lets the system pick an unused port. The number is read while the acceptor is still
  // open; the acceptor closes on return, which leaves the port for the server to bind.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}
constexpr char kOrigin[] = "moz-extension://0d5e3c59-input-box-test";

// Runs `f` on the main event loop, where the program edits boxes, and waits.
template <typename F>
void onMainLoop(F f) {
  // The promise is set only after `f` has returned, so its edits are complete once the wait
  // succeeds. Capturing by reference works because this frame stays alive during that wait.
  std::promise<void> done;
  boost::asio::post(mainContext(), [&] {
    f();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

TEST(InputBoxWire, EditsReachTheExtensionWithTheIdAndTheWholeText) {
  // A writable array, because mkdtemp replaces the six X in place.
  char dir[] = "/tmp/vantle-input-box-wire-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The working directory and TMPDIR are both set before logging starts, since the end of the test
  // reads debug.log from this directory.
  ASSERT_EQ(chdir(dir), 0);
  setenv("TMPDIR", dir, 1);
  log::setupLogging(true);
  const unsigned short port = freePort();
  // An empty string means the config was accepted. It must be loaded before the server starts so
  // that the server listens on the chosen port.
  ASSERT_EQ(config::loadForTest("[vantle]\nwebsocket-port = " + std::to_string(port) + "\n"), "");
  comms::startWebSocketServer();
  std::thread loop([] {
    // Without the guard, run() would return as soon as the queue was empty, and later posts would
    // never run.
    auto work = boost::asio::make_work_guard(mainContext());
    mainContext().run();
  });

  auto ext = WsClient::connect(port, kOrigin);
  ASSERT_TRUE(ext->ok()) << ext->error();
  // Reading up to this message clears the connection's own traffic, so next() starts with what the
  // boxes send.
  ASSERT_TRUE(ext->readUntil([](const std::string& m) { return startsWith(m, "/new_tab,"); }))
      << "the on-connect sequence ends with the start-up tab";

  const EditContext ctx;
  const auto press = [&](screen::KeyEvent ev) { handleInputBoxInput(ev, ctx); };
  const auto typeText = [&](std::u32string_view s) {
    for (char32_t c : s) press({.key = screen::kKeyRune, .ch = c});
  };
  // Config messages are skipped because they are not edits. The fallback text turns a missing
  // message into a readable mismatch.
  const auto next = [&] {
    return ext->readUntil([](const std::string& m) { return !startsWith(m, "/config"); }).value_or("<nothing>");
  };

  onMainLoop([&] {
    resetForTests();
    // The box is made active before any typing, because the key handler is given no box.
    auto box = newInputBox("7f3c2a1e-9b4d-4c8e-a6f1-0123456789ab");
    box->Width = 30;
    box->Height = 1;
    box->TagName = "INPUT";
    box->Type = "text";
    box->isActive = true;
    setActiveInputBox(box);
    // Two characters and a Backspace are three edits, so three messages follow, with the texts é,
    // é< and é.
    typeText(U"\u00e9<");
    press({.key = screen::kKeyBackspace2});
  });
  EXPECT_EQ(next(), "/tab_command,/input_box,{\"id\":\"7f3c2a1e-9b4d-4c8e-a6f1-0123456789ab\",\"text\":\"\u00e9\"}");
  // In a raw string the backslash is literal: the `<` must arrive as a six-character JSON escape,
  // while é arrives as itself.
  EXPECT_EQ(next(), R"(/tab_command,/input_box,{"id":"7f3c2a1e-9b4d-4c8e-a6f1-0123456789ab","text":"é\u003c"})");
  EXPECT_EQ(next(), "/tab_command,/input_box,{\"id\":\"7f3c2a1e-9b4d-4c8e-a6f1-0123456789ab\",\"text\":\"\u00e9\"}");

  // The URL bar: the typed text replaces the address, Enter opens it.
  onMainLoop([&] {
    urlBarBox()->Width = 80;
    focusURLBar("https://example.org/");
    typeText(U"zq, \u65e5");
    press({.key = screen::kKeyEnter});
  });
  // Five typed characters give five messages, each with the text so far and an empty id.
  for (const char* text : {"z", "zq", "zq,", "zq, ", "zq, \u65e5"}) {
    EXPECT_EQ(next(), std::string(R"(/tab_command,/input_box,{"id":"","text":")") + text + "\"}");
  }
  EXPECT_EQ(next(), "/url_bar,zq, \u65e5");

  // stop() ends run() although the work guard still exists, and the join makes sure the loop
  // thread is done before the log is read.
  ext->close(1001);
  mainContext().stop();
  loop.join();

  // The typed text never reaches the log.
  std::ifstream in(std::string(dir) + "/debug.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("TTY sending"), std::string::npos) << "the sends were logged";
  std::string line;
  int inputBoxLines = 0;
  while (std::getline(log, line)) {
    // Only lines that name input_box are checked, so the /url_bar line with the opened address is
    // not.
    if (line.find("input_box") == std::string::npos) continue;
    ++inputBoxLines;
    for (const char* typed : {"\u00e9", "zq", "\u65e5"}) {
      EXPECT_EQ(line.find(typed), std::string::npos) << line;
    }
  }
  // Without this count, the checks in the loop would also pass on a log with no such line.
  EXPECT_GT(inputBoxLines, 0) << "the box's messages were logged, without their text";
  std::error_code ignored;
  // The error_code overload does not throw, so a failed clean-up does not fail the test.
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace vantle::input_box
