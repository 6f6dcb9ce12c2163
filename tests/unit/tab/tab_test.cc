// The tab registry: tab states from the browser, the tab keys' operations and
// what they tell the browser.
#include "tab/tab.h"

#include <gtest/gtest.h>

#include "input_box/input_box.h"
#include "unit/ui/support/frames_json.h"

namespace vantle::tab {
namespace {

using testing::tabStateJSON;

class TabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetRegistry();
    input_box::resetForTests();
    setSender([this](std::string m) { sent.push_back(std::move(m)); });
    setEffects({.renderUI = [this] { ++uiDraws; },
                .renderCurrentTabWindow = [this] { ++windowDraws; },
                .focusURLBar = [this] { ++focuses; },
                .quit = [this] { ++quits; }});
  }
  void TearDown() override {
    setSender({});
    setEffects({});
    resetRegistry();
  }

  void state(std::int64_t id, bool active, const std::string& title = "", const std::string& pageState = "") {
    parseJSONTabState(tabStateJSON(id, active, title, "http://" + std::to_string(id) + "/", pageState));
  }
  std::vector<std::int64_t> order() const { return registry().TabsOrder; }
  std::int64_t currentID() const { return registry().CurrentTab ? registry().CurrentTab->ID : -999; }
  std::vector<std::string> takeSent() { return std::exchange(sent, {}); }

  std::vector<std::string> sent;
  int uiDraws = 0, windowDraws = 0, focuses = 0, quits = 0;
};

TEST_F(TabTest, StatesRegisterAndUpdateInPlace) {
  state(5, false, "five");
  state(3, false, "three");
  EXPECT_EQ(order(), (std::vector<std::int64_t>{5, 3}));
  EXPECT_EQ(registry().CurrentTab, nullptr);  // nothing said active yet
  state(5, true, "five again");
  EXPECT_EQ(order(), (std::vector<std::int64_t>{5, 3}));
  EXPECT_EQ(currentID(), 5);
  EXPECT_EQ(findTab(5)->Title, "five again");
  // An empty title replaces a stored one.
  state(5, false, "");
  EXPECT_EQ(findTab(5)->Title, "");
  EXPECT_EQ(currentID(), 5);  // not active does not take the current tab away
  EXPECT_TRUE(takeSent().empty());
}

TEST_F(TabTest, MissingKeysLeaveFieldsEmpty) {
  parseJSONTabState(R"({"id":9,"active":true,"title":"T","uri":"u","page_state":"x","status_message":"m"})");
  parseJSONTabState(R"({"id":9,"unknown":[1,2]})");
  const Tab* t = findTab(9);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Title, "");
  EXPECT_EQ(t->URI, "");
  EXPECT_EQ(t->PageState, "");
  EXPECT_EQ(t->StatusMessage, "");
  EXPECT_FALSE(t->Active);
}

TEST_F(TabTest, PageInitResetsVerticalScrollOnceOnTheChange) {
  struct Step {
    const char* pageState;
    std::int64_t scrollBefore;
    std::int64_t scrollAfter;
  };
  const Step steps[] = {
      {"parsing_complete", 30, 30},
      {"page_init", 30, 0},
      {"page_init", 12, 12},  // no change of state: scroll kept
      {"info", 12, 12},
      {"window_unload", 12, 12},
      {"page_init", 40, 0},
  };
  state(1, true);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.pageState);
    findTab(1)->frame.yScroll = s.scrollBefore;
    findTab(1)->frame.xScroll = 4;
    state(1, true, "", s.pageState);
    EXPECT_EQ(findTab(1)->frame.yScroll, s.scrollAfter);
    EXPECT_EQ(findTab(1)->frame.xScroll, 4);
    EXPECT_EQ(findTab(1)->PageState, s.pageState);
  }
}

TEST_F(TabTest, ANewPageInTheCurrentTabEndsEditingOfTheOldPagesField) {
  state(1, true, "", "parsing_complete");
  state(2, false, "", "parsing_complete");
  auto field = input_box::newInputBox("old-field");
  input_box::setActiveInputBox(field);
  state(2, false, "", "page_init");  // another tab's page: the field stays
  EXPECT_EQ(input_box::activeInputBox(), field);
  state(1, true, "", "page_init");  // the form was submitted
  EXPECT_EQ(input_box::activeInputBox(), nullptr);

  input_box::setActiveInputBox(input_box::urlBarBox());
  state(1, true, "", "parsing_complete");
  state(1, true, "", "page_init");  // an address being typed is kept
  EXPECT_EQ(input_box::activeInputBox(), input_box::urlBarBox());
}

TEST_F(TabTest, StateOfAClosedTabIsIgnored) {
  state(7, true);
  state(8, false);
  removeTab(7);
  EXPECT_EQ(order(), (std::vector<std::int64_t>{8}));
  state(7, true, "back?");
  EXPECT_EQ(order(), (std::vector<std::int64_t>{8}));
  EXPECT_FALSE(isTabPresent(7));
  EXPECT_EQ(currentID(), 8);
}

TEST_F(TabTest, StateUnderThePlaceholderIDIsDropped) {
  // Alone, it would register -1 and close it again: the last tab, a quit.
  state(kNewEmptyTabID, true, "bogus");
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(registry().Tabs.empty());
  state(1, true);
  createNewEmptyTab();
  state(kNewEmptyTabID, false, "bogus");
  EXPECT_EQ(findTab(kNewEmptyTabID)->Title, "New Tab");
  EXPECT_EQ(currentID(), kNewEmptyTabID);
  EXPECT_TRUE(takeSent().empty());
}

TEST_F(TabTest, ClosingTabs) {
  struct Case {
    const char* name;
    std::int64_t current, closed;
    std::vector<std::string> messages;
    std::vector<std::int64_t> order;
    std::int64_t currentAfter;
  };
  const Case cases[] = {
      {"middle current", 2, 2, {"/remove_tab,2", "/switch_to_tab,3"}, {1, 3}, 3},
      {"last current", 3, 3, {"/remove_tab,3", "/switch_to_tab,1"}, {1, 2}, 1},
      {"first current", 1, 1, {"/remove_tab,1", "/switch_to_tab,2"}, {2, 3}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetRegistry();
    for (std::int64_t id : {1, 2, 3}) state(id, id == c.current);
    takeSent();
    uiDraws = windowDraws = 0;
    removeTab(c.closed);
    EXPECT_EQ(takeSent(), c.messages);
    EXPECT_EQ(order(), c.order);
    EXPECT_EQ(currentID(), c.currentAfter);
    EXPECT_TRUE(isTabPreviouslyDeleted(c.closed));
    EXPECT_GE(uiDraws, 1);
    EXPECT_GE(windowDraws, 1);
  }
}

TEST_F(TabTest, ClosingTheOnlyTabQuitsWithoutTellingTheBrowser) {
  state(4, true);
  removeTab(4);
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(takeSent().empty());
  EXPECT_TRUE(isTabPresent(4));
}

TEST_F(TabTest, NextTab) {
  state(1, true);
  nextTab();
  EXPECT_EQ(takeSent(), (std::vector<std::string>{"/switch_to_tab,1"}));  // a single tab: itself
  EXPECT_EQ(windowDraws, 1);
  state(2, false);
  nextTab();
  nextTab();
  EXPECT_EQ(takeSent(), (std::vector<std::string>{"/switch_to_tab,2", "/switch_to_tab,1"}));
  EXPECT_EQ(currentID(), 1);
}

// The browser's states cross our switch on the way: one sent before it got
// the switch still calls the old tab active, and must not undo the switch.
TEST_F(TabTest, AStateOlderThanOurSwitchDoesNotUndoIt) {
  state(1, false);
  state(2, true);
  nextTab();  // to 1
  EXPECT_EQ(currentID(), 1);
  state(2, true);  // sent before the browser switched
  EXPECT_EQ(currentID(), 1);
  state(1, true);  // the switch, confirmed
  EXPECT_EQ(currentID(), 1);
  state(2, true);  // a switch made in the browser itself now counts
  EXPECT_EQ(currentID(), 2);
}

TEST_F(TabTest, NextTabWithoutCurrentDoesNothing) {
  state(1, false);
  nextTab();
  EXPECT_TRUE(takeSent().empty());
  EXPECT_EQ(windowDraws, 0);
}

TEST_F(TabTest, NewEmptyTabIsReplacedByTheFirstNewTab) {
  state(10, true, "A");
  createNewEmptyTab();
  createNewEmptyTab();  // a second press does nothing
  EXPECT_EQ(order(), (std::vector<std::int64_t>{10, kNewEmptyTabID}));
  EXPECT_EQ(currentID(), kNewEmptyTabID);
  EXPECT_EQ(focuses, 1);
  const Tab* placeholder = findTab(kNewEmptyTabID);
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(placeholder->Title, "New Tab");
  EXPECT_TRUE(placeholder->Active);
  ASSERT_TRUE(placeholder->frame.cells);  // drawn as hatching
  EXPECT_TRUE(takeSent().empty());        // the browser learns nothing yet

  // While the placeholder exists, an active state does not take over...
  state(10, true, "A");
  EXPECT_EQ(currentID(), kNewEmptyTabID);
  // ...but the first state of an unknown tab replaces it.
  state(11, true, "N");
  EXPECT_EQ(takeSent(), (std::vector<std::string>{"/remove_tab,-1", "/switch_to_tab,11"}));
  EXPECT_EQ(order(), (std::vector<std::int64_t>{10, 11}));
  EXPECT_EQ(currentID(), 11);
  EXPECT_FALSE(isNewEmptyTabActive());
}

TEST_F(TabTest, PlaceholderReplacedAfterTheUserMovedAway) {
  state(10, true, "A");
  createNewEmptyTab();
  nextTab();  // from the placeholder back to A
  EXPECT_EQ(currentID(), 10);
  takeSent();
  // The advance inside the replacement lands on the placeholder being
  // removed; the user stays on A.
  state(11, false, "N");
  EXPECT_EQ(takeSent(), (std::vector<std::string>{"/remove_tab,-1", "/switch_to_tab,-1"}));
  EXPECT_EQ(currentID(), 10);
  EXPECT_EQ(order(), (std::vector<std::int64_t>{10, 11}));
  ASSERT_NE(registry().CurrentTab, nullptr);
  EXPECT_TRUE(isTabPresent(registry().CurrentTab->ID));
}

TEST_F(TabTest, FramesGoToTheirTab) {
  state(1, true);
  const testing::Meta m{.id = 1, .sub_width = 2, .sub_height = 2, .total_width = 2, .total_height = 2};
  // A pixel frame before any text frame is dropped...
  EXPECT_FALSE(parseJSONFramePixels(testing::twoTonePixelFrameJSON(m, {1, 1, 1}, {2, 2, 2})));
  EXPECT_FALSE(findTab(1)->frame.pixels);
  // ...and applied after one.
  parseJSONFrameText(testing::uniformTextFrameJSON(m, "", {0, 0, 0}));
  EXPECT_TRUE(parseJSONFramePixels(testing::twoTonePixelFrameJSON(m, {1, 1, 1}, {2, 2, 2})));
  ASSERT_TRUE(findTab(1)->frame.pixels);
  EXPECT_EQ(findTab(1)->frame.cells->load(0)->bg, screen::rgb(1, 1, 1));
  // The same pixels again change no cell, so nothing needs drawing; other
  // pixels do.
  EXPECT_FALSE(parseJSONFramePixels(testing::twoTonePixelFrameJSON(m, {1, 1, 1}, {2, 2, 2})));
  EXPECT_TRUE(parseJSONFramePixels(testing::twoTonePixelFrameJSON(m, {1, 1, 1}, {3, 2, 2})));
  // Frames for a tab nobody knows change nothing.
  testing::Meta other = m;
  other.id = 99;
  parseJSONFrameText(testing::uniformTextFrameJSON(other, "a", {0, 0, 0}));
  parseJSONFramePixels(testing::twoTonePixelFrameJSON(other, {1, 1, 1}, {2, 2, 2}));
  EXPECT_FALSE(isTabPresent(99));
}

using TabDeathTest = TabTest;

TEST_F(TabDeathTest, UndecodableJSONEndsTheProgram) {
  struct Case {
    const char* name;
    void (*parse)(std::string_view);
    const char* json;
  };
  const Case cases[] = {
      {"tab state syntax", parseJSONTabState, R"({"id":)"},
      {"tab state wrong type", parseJSONTabState, R"({"id":"seven"})"},
      {"tab state list", parseJSONTabState, R"([1])"},
      {"tab id beyond 64 bits", parseJSONTabState, R"({"id":1e300})"},
      {"tab id with a fraction", parseJSONTabState, R"({"id":2.5})"},
      {"text frame", parseJSONFrameText, R"({"text":5})"},
      {"pixel frame", [](std::string_view json) { (void)parseJSONFramePixels(json); }, R"({"colours":)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.parse(c.json), ::testing::ExitedWithCode(1), "shutting down");
  }
}

}  // namespace
}  // namespace vantle::tab
