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

  // The browser makes each new tab current: the last argument shows.
  ASSERT_TRUE(vantle.waitForText("Welcome to the fixture site", kPageTimeout)) << vantle.dump();
  const int statusRow = 29;
  EXPECT_EQ(vantle.row(statusRow), "Opened \"" + bare + "\" as http://" + bare) << vantle.dump();
  EXPECT_NE(vantle.row(1).find("http://" + bare), std::string::npos) << vantle.dump();

  vantle.send(kCtrlBackslash);
  ASSERT_TRUE(vantle.waitFor([&](const testing::VtermTerminal& t) {
    return t.rowText(1).find("http://localhost:" + port + "/page2.html") != std::string::npos;
  }, kPageTimeout)) << vantle.dump();
  ASSERT_TRUE(vantle.waitForText("This is page two", kPageTimeout)) << vantle.dump();
  // A key press is the user having read the note.
  EXPECT_EQ(vantle.row(statusRow).find("Opened"), std::string::npos) << vantle.dump();

  vantle.send(kF1);
  ASSERT_TRUE(vantle.waitForText("Keys of Vantle", kPageTimeout)) << vantle.dump();
  EXPECT_TRUE(vantle.waitForText("Quit Vantle", kPageTimeout)) << vantle.dump();
  EXPECT_NE(vantle.row(0).find("Vantle help"), std::string::npos) << vantle.dump();

  vantle.send(kCtrlQ);
  EXPECT_EQ(vantle.waitExit(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace vantle::e2e
