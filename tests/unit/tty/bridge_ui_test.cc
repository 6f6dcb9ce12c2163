// The terminal UI behind the real bridge: a WebSocket client plays the
// extension, the main event loop runs the handlers, the real screen draws
// into libvterm.
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "comms/comms.h"
#include "base/runtime.h"
#include "support/ws_client.h"
#include "tty/tty.h"
#include "unit/ui/support/ui_fixture.h"

namespace vantle::tty {
namespace {

using namespace std::chrono_literals;
using testing::Meta;
using testing::WsClient;

constexpr char kOrigin[] = "moz-extension://0e6d3d35-9a45-4c39-8f6a-ui";

class BridgeUiTest : public testing::UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    // Messages take the real road: the bridge's queue and socket.
    tab::setSender({});
    input_box::setSender({});
    ui::registerMessageHandlers();
    ui::installTabEffects([this] { ++quits; });
    comms::setPreferencesHook([](std::function<void()> inForce) { inForce(); });
    static bool listening = false;
    if (!listening) {
      comms::startWebSocketServer();
      listening = true;
    }
    loop_ = std::thread([] {
      auto work = boost::asio::make_work_guard(mainContext());
      mainContext().restart();
      mainContext().run();
    });
  }
  void TearDown() override {
    if (client) client->close();
    mainContext().stop();
    if (loop_.joinable()) loop_.join();
    comms::setTtySizeHook(nullptr);
    comms::setStatusNoticeHook(nullptr);
    comms::setPreferencesHook(nullptr);
    UiFixture::TearDown();
  }

  // Runs `f` on the main event loop and returns its result.
  template <typename F>
  auto onLoop(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(mainContext(), [&task] { task(); });
    EXPECT_EQ(result.wait_for(5s), std::future_status::ready);
    return result.get();
  }
  // Waits until `cond`, read on the main event loop, holds.
  template <typename F>
  bool eventually(F cond) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (onLoop(cond)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::optional<std::string> next(std::string_view prefix) {
    return client->readUntil([prefix](const std::string& m) { return m.rfind(prefix, 0) == 0; });
  }

  std::unique_ptr<WsClient> client;

 private:
  std::thread loop_;
};

TEST_F(BridgeUiTest, PageKeysAndNoticesThroughTheBridge) {
  // The default port is any free one; the bridge says which.
  client = WsClient::connect(comms::listenForExtension(), kOrigin);
  ASSERT_TRUE(client->ok()) << client->error();
  EXPECT_EQ(next("/tty_size,"), "/tty_size,80,24");

  // The extension reports a tab and sends its first frames.
  ASSERT_TRUE(client->send("/tab_state," + testing::tabStateJSON(5, true, "Real, page", "http://real/", "parsing_complete", "")));
  const Meta m{.id = 5, .sub_width = 80, .sub_height = 200, .total_width = 80, .total_height = 200};
  std::vector<std::string> text(80 * 100, "");
  text[0] = "H";
  text[1] = ",";
  ASSERT_TRUE(client->send("/frame_text," + testing::textFrameJSON(m, text, std::vector<std::array<int, 3>>(text.size(), {255, 0, 0}))));
  ASSERT_TRUE(client->send("/frame_pixels," + testing::twoTonePixelFrameJSON(m, {0, 0, 90}, {0, 90, 0})));
  EXPECT_TRUE(eventually([&] {
    return term.rowText(0).rfind("Real, page", 0) == 0 && term.cell(0, 2).text == "H" && term.cell(1, 2).text == "," &&
           term.cell(2, 2).bg == testing::TermColour::rgb(0, 0, 90);
  })) << onLoop([&] { return term.dump(); });

  // A key: forwarded, then the scroll position.
  onLoop([] {
    handleEvent(screen::KeyEvent{.key = screen::kKeyPgDn});
    return 0;
  });
  EXPECT_EQ(next("/stdin,"), R"(/stdin,{"char":"\u0000","key":267,"mod":0})");
  EXPECT_EQ(next("/tab_command,"), "/tab_command,/scroll_status,0,44");
  EXPECT_TRUE(eventually([&] { return term.cell(0, 2).text == "▄"; }));

  // A click under the scrolled window.
  onLoop([] {
    handleEvent(screen::MouseEvent{.x = 3, .y = 4, .buttons = 1});
    return 0;
  });
  EXPECT_EQ(next("/stdin,"), R"(/stdin,{"button":1,"modifiers":0,"mouse_x":3,"mouse_y":24})");

  // The program's own notice reaches the status line.
  onLoop([] {
    comms::sendMessageToWebExtension("/status,Screenshot saved to /tmp/vantle-screenshot7.jpg");
    return 0;
  });
  EXPECT_TRUE(eventually([&] { return term.rowText(23).rfind("Screenshot saved to /tmp/vantle-screenshot7.jpg", 0) == 0; }))
      << onLoop([&] { return term.dump(); });

  // A frame for a tab nobody knows changes nothing, and the session goes on.
  Meta other = m;
  other.id = 77;
  ASSERT_TRUE(client->send("/frame_text," + testing::uniformTextFrameJSON(other, "x", {0, 0, 0})));
  onLoop([] {
    handleEvent(screen::KeyEvent{.key = screen::kKeyUp});
    return 0;
  });
  EXPECT_EQ(next("/tab_command,"), "/tab_command,/scroll_status,0,40");
  EXPECT_EQ(quits, 0);
}

}  // namespace
}  // namespace vantle::tty
