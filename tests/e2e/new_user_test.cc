// What a new user meets first, with the real Firefox in a real terminal:
// addresses typed as in the URL bar on the command line, the status line
// saying what became of them, and the help key's page with no network at
// all (the tests run without one under tools/isolated.sh).
#include <gtest/gtest.h>

#include "e2e/support/vantle_session.h"

namespace vantle::e2e {
namespace {

constexpr auto kPageTimeout = std::chrono::seconds(60);
const std::string kCtrlQ = "\x11";
const std::string kCtrlBackslash = "\x1c";
const std::string kF1 = "\x1bOP";

TEST(NewUser, BareAddressesOpenTheirPagesAndHelpNeedsNoNetwork) {
  FixtureSite site;
  const std::string port = std::to_string(site.port());
  // The first is a request URI to the filter (its scheme is "localhost"),
  // the second is none; both are host:port/path to a user.
  const std::string viaLocalhost = "localhost:" + port + "/page2.html";
  const std::string bare = "127.0.0.1:" + port + "/index.html";
  VantleSession vantle({viaLocalhost, bare});

  // The note stands over the first pages' loading until a key is pressed.
  const int statusRow = 29;
  const std::string note = "Opened \"" + bare + "\" as http://" + bare;
  ASSERT_TRUE(vantle.waitFor([&](const testing::VtermTerminal& t) {
    return t.rowText(statusRow) == note && t.rowText(0).find("Vantle Fixture") != std::string::npos;
  }, kPageTimeout)) << vantle.dump();

  // Each argument has its page in a tab of its own; which one is current
  // first is the browser's choice, so go through the tabs.
  auto showsTab = [&](const std::string& url, const std::string& text) {
    for (int tries = 0; tries < 4; ++tries) {
      if (vantle.waitFor([&](const testing::VtermTerminal& t) {
            return t.rowText(1).find(url) != std::string::npos;
          }, std::chrono::seconds(8))) {
        return vantle.waitForText(text, kPageTimeout);
      }
      vantle.send(kCtrlBackslash);
    }
    return false;
  };
  EXPECT_TRUE(showsTab("http://" + bare, "Welcome to the fixture site")) << vantle.dump();
  EXPECT_TRUE(showsTab("http://" + viaLocalhost, "This is page two")) << vantle.dump();
  // Going through the tabs with a key was the user having read the note;
  // any key would have done.
  vantle.send(kCtrlBackslash);
  EXPECT_TRUE(vantle.waitFor([&](const testing::VtermTerminal& t) {
    return t.rowText(statusRow).find("Opened") == std::string::npos;
  }, std::chrono::seconds(10))) << vantle.dump();

  vantle.send(kF1);
  ASSERT_TRUE(vantle.waitForText("Keys of Vantle", kPageTimeout)) << vantle.dump();
  EXPECT_TRUE(vantle.waitForText("Quit Vantle", kPageTimeout)) << vantle.dump();
  EXPECT_NE(vantle.row(0).find("Vantle help"), std::string::npos) << vantle.dump();

  vantle.send(kCtrlQ);
  EXPECT_EQ(vantle.waitExit(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace vantle::e2e
