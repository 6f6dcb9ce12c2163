// The HTTP text service with the real Firefox: pages come back as plain text,
// HTML and markup, each request with its own page.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "e2e/support/http_get.h"
#include "e2e/support/vantle_session.h"

namespace vantle::e2e {
namespace {

constexpr int kServicePort = 4333;

// Pages made for this test: each names its own number, so a reply can only
// match its own request.
void writeNumberedPages(const std::filesystem::path& dir, int count) {
  for (int n = 1; n <= count; ++n) {
    std::ofstream page(dir / ("page" + std::to_string(n) + ".html"));
    page << "<!doctype html><html><head><title>Numbered " << n << "</title></head><body>"
         << "<h1>This is page number " << n << " of the set</h1>"
         << "<p><a href=\"page" << (n % count + 1) << ".html\">Next page</a></p></body></html>";
  }
}

// A page that is not finished at its load event: its script adds a line
// 50 ms after the load, within the render delay that counts from the load.
void writeLatePage(const std::filesystem::path& dir) {
  std::ofstream page(dir / "late.html");
  page << "<!doctype html><html><head><title>Late</title></head><body><p>Early line of the page</p><script>"
          "addEventListener('load', () => setTimeout(() => {"
          "const p = document.createElement('p'); p.textContent = 'Line added after the load';"
          "document.body.appendChild(p); }, 50));</script></body></html>";
}

// A page dressed up as the browser's window: the attribute that marks a
// popup's hidden toolbars, and elements with the ids of its tab strip and
// status panel. It tells its own viewport.
void writeWindowPage(const std::filesystem::path& dir) {
  std::ofstream page(dir / "window.html");
  page << "<!doctype html><html chromehidden=\"menubar toolbar location\"><head><title>Window</title></head>"
          "<body><p id=\"size\">Viewport unknown</p>"
          "<div id=\"TabsToolbar\">Text in the page's own tab strip</div>"
          "<div id=\"statuspanel\">Text in the page's own status panel</div>"
          "<script>document.getElementById('size').textContent = "
          "'Viewport ' + innerWidth + ' by ' + innerHeight;</script></body></html>";
}

class HttpServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pages_ = new TempDir();
    writeNumberedPages(pages_->path(), 10);
    writeLatePage(pages_->path());
    writeWindowPage(pages_->path());
    site_ = new FixtureSite(pages_->path());
    // The debug log tells when the service's windows have lost their furniture.
    vantle_ = new VantleSession({"--http-server-mode", "--debug"});
    // Ready once a request is answered with a rendered page.
    waitForRenderedPage(kServicePort, "/" + site_->url("page1.html"), "page number 1");
  }
  static void TearDownTestSuite() {
    delete vantle_;
    delete site_;
    delete pages_;
    vantle_ = nullptr;
  }
  void SetUp() override {
    if (!vantle_) GTEST_SKIP();
  }

  static std::string page(int n) { return "/" + site_->url("page" + std::to_string(n) + ".html"); }

  static bool furnitureHidden() {
    auto deadline = std::chrono::steady_clock::now() + 90s;
    for (;;) {
      std::ifstream in(vantle_->home() / "debug.log");
      std::stringstream log;
      log << in.rdbuf();
      if (log.str().find("The service windows' own furniture is hidden") != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  static TempDir* pages_;
  static FixtureSite* site_;
  static VantleSession* vantle_;
};

TempDir* HttpServiceTest::pages_ = nullptr;
FixtureSite* HttpServiceTest::site_ = nullptr;
VantleSession* HttpServiceTest::vantle_ = nullptr;

TEST_F(HttpServiceTest, AnswersInAllThreeForms) {
  struct Case {
    const char* mode;
    const char* mustContain;
  };
  const Case cases[] = {
      {"PLAIN", "This is page number 2 of the set"},
      {"HTML", "This is page number 2 of the set"},
      {"DOM", "<h1>This is page number 2 of the set</h1>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto reply = httpGet(kServicePort, page(2), {{"X-Vantle-Raw-Mode", c.mode}});
    ASSERT_EQ(reply.status, 200) << reply.error;
    EXPECT_NE(reply.body.find(c.mustContain), std::string::npos) << reply.body.substr(0, 2000);
    for (const char* header : {"x-vantle-duration-total", "x-vantle-duration-pageload", "x-vantle-duration-parsing"}) {
      EXPECT_TRUE(reply.headers.count(header)) << header;
    }
    EXPECT_EQ(reply.headers["cache-control"], "public, max-age=600");
  }
}

// The render delay counts from the page's load (not from the page's
// configuration, which often comes later): what the page does within it
// after its load is still in every form of the reply.
TEST_F(HttpServiceTest, ChangesWithinTheRenderDelayAfterTheLoadAreInTheReply) {
  for (const char* mode : {"PLAIN", "HTML", "DOM"}) {
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(std::string(mode) + " " + std::to_string(i));
      auto reply = httpGet(kServicePort, "/" + site_->url("late.html"), {{"X-Vantle-Raw-Mode", mode}});
      ASSERT_EQ(reply.status, 200) << reply.error;
      EXPECT_NE(reply.body.find("Early line of the page"), std::string::npos) << reply.body.substr(0, 1000);
      EXPECT_NE(reply.body.find("Line added after the load"), std::string::npos) << reply.body.substr(0, 1000);
    }
  }
}

TEST_F(HttpServiceTest, HtmlLinksLeadBackIntoTheService) {
  auto reply = httpGet(kServicePort, page(3), {{"X-Vantle-Raw-Mode", "HTML"}});
  ASSERT_EQ(reply.status, 200) << reply.error;
  auto href = reply.body.find("href=\"/" + site_->url("page4.html"));
  EXPECT_NE(href, std::string::npos) << reply.body.substr(0, 3000);
  EXPECT_NE(reply.body.find("<html"), std::string::npos);
}

TEST_F(HttpServiceTest, ConcurrentRequestsEachGetTheirOwnPage) {
  std::vector<std::future<HttpReply>> replies;
  for (int n = 1; n <= 10; ++n) {
    replies.push_back(std::async(std::launch::async, [n] {
      return httpGet(kServicePort, page(n), {{"X-Vantle-Raw-Mode", "PLAIN"}});
    }));
  }
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    auto reply = replies[static_cast<std::size_t>(n - 1)].get();
    ASSERT_EQ(reply.status, 200) << reply.error;
    EXPECT_NE(reply.body.find("page number " + std::to_string(n) + " of"), std::string::npos)
        << reply.body.substr(0, 1000);
  }
}

// Tabs are kept and navigated from one request to the next: round after
// round of requests at once, for different pages and in different forms, and
// no reply may show any page but its own.
TEST_F(HttpServiceTest, ReusedTabsNeverShowAnotherRequestsPage) {
  const char* modes[] = {"PLAIN", "DOM", "HTML"};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::future<HttpReply>> replies;
    std::vector<int> numbers;
    for (int i = 0; i < 10; ++i) {
      int n = (i * 3 + round) % 10 + 1;
      numbers.push_back(n);
      replies.push_back(std::async(std::launch::async, [n, mode = modes[(i + round) % 3]] {
        return httpGet(kServicePort, page(n), {{"X-Vantle-Raw-Mode", mode}});
      }));
    }
    for (std::size_t i = 0; i < replies.size(); ++i) {
      auto reply = replies[i].get();
      ASSERT_EQ(reply.status, 200) << reply.error;
      for (int other = 1; other <= 10; ++other) {
        bool found = reply.body.find("page number " + std::to_string(other) + " of the set") != std::string::npos;
        EXPECT_EQ(found, other == numbers[i]) << "request for page " << numbers[i] << ", page " << other << " in:\n"
                                              << reply.body.substr(0, 1000);
      }
    }
  }
}

// The service's windows lose their own furniture (a tab strip and a status
// panel nobody sees), and nothing else may change: not the page's viewport,
// which the text is laid out in, nor what a page shows, even a page that
// dresses up as the browser's window with its attribute and its ids.
TEST_F(HttpServiceTest, OnlyTheWindowsOwnFurnitureGoes) {
  ASSERT_TRUE(furnitureHidden());
  ASSERT_TRUE(waitForRenderedPage(kServicePort, "/" + site_->url("window.html"), "Viewport"));
  // Every pool window, not only the first: requests at once take several.
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < 6; ++i) {
    replies.push_back(std::async(std::launch::async, [] {
      return httpGet(kServicePort, "/" + site_->url("window.html"), {{"X-Vantle-Raw-Mode", "PLAIN"}});
    }));
  }
  for (auto& pending : replies) {
    auto reply = pending.get();
    ASSERT_EQ(reply.status, 200) << reply.error;
    // 100 columns of 9 px; (30 - 2 + 3) rows of 20 px less the popup
    // window's one-pixel toolbox border, as before the sheet.
    EXPECT_NE(reply.body.find("Viewport 900 by 619"), std::string::npos) << reply.body.substr(0, 1000);
    EXPECT_NE(reply.body.find("Text in the page's own tab strip"), std::string::npos) << reply.body.substr(0, 1000);
    EXPECT_NE(reply.body.find("Text in the page's own status panel"), std::string::npos)
        << reply.body.substr(0, 1000);
  }
}

}  // namespace
}  // namespace vantle::e2e
