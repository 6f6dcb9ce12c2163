// Version texts made comparable, and the version check on them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantle::firefox
