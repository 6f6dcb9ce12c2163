// The pure parts of Firefox control: version ordering, the command line, the
// process-list check, command frames and preference scripts.
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "firefox/launch.h"
#include "firefox/marionette.h"
#include "firefox/version.h"

namespace vantle::firefox {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

TEST(VersionOrdinal, DigitRunsBecomeLengthAndDigits) {
  struct Case {
    std::string version;
    std::string expected;
  } cases[] = {
      {"57", bytes({2, '5', '7'})},
      {"115.0", bytes({3, '1', '1', '5', '.', 1, '0'})},
      {"9.0", bytes({1, '9', '.', 1, '0'})},
      {"007", bytes({1, '7'})},
      {"0", bytes({1, '0'})},
      {"00", bytes({1, '0'})},
      {"100", bytes({3, '1', '0', '0'})},
      {"153.9.0esr", bytes({3, '1', '5', '3', '.', 1, '9', '.', 1, '0', 'e', 's', 'r'})},
      {"a1b02", bytes({'a', 1, '1', 'b', 1, '2'})},
      {"", ""},
      {"esr", "esr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(versionOrdinal(c.version), c.expected);
  }
}

TEST(VersionOrdinal, OrdersNumbersByValue) {
  struct Case {
    std::string lower, higher;
  } cases[] = {
      {"57", "100.0"}, {"9.0", "10.0"}, {"56.0.2", "57"}, {"57", "57.0"},
      {"115.0", "115.0.1"}, {"99.9", "153.0esr"}, {"57.0", "057.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lower + " < " + c.higher);
    EXPECT_LT(versionOrdinal(c.lower), versionOrdinal(c.higher));
    EXPECT_FALSE(versionOrdinal(c.higher) < versionOrdinal(c.lower));
  }
}

TEST(VersionCheck, OutputToVerdict) {
  struct Case {
    std::string output;
    std::string version;
    bool tooOld;
  } cases[] = {
      {"Mozilla Firefox 56.0.2", "56.0.2", true},
      {"Mozilla Firefox 57.0", "57.0", false},
      {"Mozilla Firefox 100.0", "100.0", false},
      {"Mozilla Firefox 115.0.1", "115.0.1", false},
      {"Mozilla Firefox 153.0esr", "153.0esr", false},
      {"  Mozilla Firefox 153.9.0esr\n", "153.9.0esr", false},
      {"Mozilla Firefox 9.0", "9.0", true},
      {"56", "56", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(versionFromOutput(c.output), c.version);
    EXPECT_EQ(firefoxVersionTooOld(c.version), c.tooOld);
  }
}

TEST(FirefoxArguments, ByWindowAndProfile) {
  using V = std::vector<std::string>;
  struct Case {
    bool withGui;
    std::string profile;
    V expected;
  } cases[] = {
      {false, "vantle-default", V{"--marionette", "-remote-allow-system-access", "--headless", "--profile", "/p/firefox_profile"}},
      {true, "vantle-default", V{"--marionette", "-remote-allow-system-access", "--profile", "/p/firefox_profile"}},
      {false, "work", V{"--marionette", "-remote-allow-system-access", "--headless", "-P", "work"}},
      {true, "work", V{"--marionette", "-remote-allow-system-access", "-P", "work"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + (c.withGui ? " with window" : " headless"));
    EXPECT_EQ(firefoxArguments(c.withGui, c.profile, "/p/firefox_profile"), c.expected);
  }
}

TEST(HeadlessFirefoxCheck, MatchesOnlyWithinOneLine) {
  struct Case {
    std::string list;
    bool found;
  } cases[] = {
      {"root 1 0.0 /usr/lib/firefox-esr/firefox-esr --marionette --headless --profile /x\n", true},
      {"USER PID\nme 9 firefox --headless", true},
      {"me 9 /usr/bin/firefox --marionette\nme 10 chromium --headless\n", false},
      {"me 9 /usr/bin/firefox -contentproc -isForBrowser\n", false},
      {"me 9 vim notes.txt\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(listsHeadlessFirefox(c.list), c.found);
  }
}

TEST(CommandFrame, LengthPrefixCountsBytes) {
  struct Case {
    std::int64_t id;
    std::string name;
    boost::json::object params;
    std::string expected;
  } cases[] = {
      {0, "WebDriver:NewSession", {}, R"(31:[0,0,"WebDriver:NewSession",{}])"},
      {7, "Marionette:SetContext", {{"value", "chrome"}}, R"(48:[0,7,"Marionette:SetContext",{"value":"chrome"}])"},
      // "é" and "✓" are two and three bytes.
      {12, "X", {{"v", "%d:%s é✓"}}, "30:[0,12,\"X\",{\"v\":\"%d:%s é✓\"}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string frame = commandFrame(c.id, c.name, c.params);
    EXPECT_EQ(frame, c.expected);
    auto colon = frame.find(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(std::stoul(frame.substr(0, colon)), frame.size() - colon - 1);
  }
}

TEST(PreferenceScript, ValueIsScriptNameIsLiteral) {
  const std::string head =
      "\n\t\tconst { Preferences } = ChromeUtils.importESModule(\"resource://gre/modules/Preferences.sys.mjs\");"
      "\n\t\tconst prefs = new Preferences({defaultBranch: \"root\"});"
      "\n    prefs.set(";
  struct Case {
    std::string name, value, tail;
  } cases[] = {
      {"browser.reader.detectedFirstArticle", "true", R"("browser.reader.detectedFirstArticle", true);)"},
      {"network.proxy.http", "'localhost'", R"("network.proxy.http", 'localhost');)"},
      {"a", "172800", R"("a", 172800);)"},
      // A name cannot close its string: quotes, backslashes and line breaks
      // stay inside the literal.
      {R"(x", 1); evil("y)", "1", R"("x\", 1); evil(\"y", 1);)"},
      {"a\\", "1", R"("a\\", 1);)"},
      {"a\nb", "1", R"("a\nb", 1);)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preferenceScript(c.name, c.value), head + c.tail);
  }
}

TEST(ConfiguredPreferences, SplitAtFirstEquals) {
  std::vector<std::string> entries{"network.proxy.type=1", "a=b=c", "no-equals", "=1", "empty=", "s='x=y'"};
  std::vector<Preference> expected{{"network.proxy.type", "1"}, {"a", "b=c"}, {"empty", ""}, {"s", "'x=y'"}};
  EXPECT_EQ(configuredPreferences(entries), expected);
}

TEST(DefaultPreferences, ElevenEntries) {
  const auto& table = defaultFirefoxPreferences();
  ASSERT_EQ(table.size(), 11u);
  EXPECT_EQ(table[0], (Preference{"startup.homepage_welcome_url.additional", "''"}));
  EXPECT_EQ(table[4], (Preference{"urlclassifier.updateinterval", "172800"}));
}

}  // namespace
}  // namespace vantle::firefox
