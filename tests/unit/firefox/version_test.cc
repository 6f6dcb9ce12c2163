// Version texts made comparable, and the version check on them.
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "firefox/version.h"

namespace vantle::firefox {
namespace {

// Taking ints lets length bytes and characters stand side by side in one list, as in `{2, '5',
// '7'}`.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Each run of digits drops its leading zeros and gets a byte with its length in front: `115.0`
// becomes 3, `115`, a dot, 1, `0`. A run of zeros keeps one, so `0` and `00` come out equal. Other
// characters pass unchanged.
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

// The length byte decides before the digits do: `57` starts with 2 and `100.0` with 3, where plain
// text would put `100.0` first. With equal lengths the digits decide, and a text that is a prefix
// of another, as `57` is of `57.0`, sorts below it.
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

// Numbers with random leading zeros, and dotted pairs of them, order by
// value, whatever their digit counts.
TEST(VersionOrdinal, AgreesWithNumericOrder) {
  std::mt19937 random(20261220);
  // Up to two leading zeros, which must not affect the order.
  auto text = [&](std::uint32_t n) { return std::string(random() % 3, '0') + std::to_string(n); };
  // Shifting by 0 to 31 bits spreads the values over all digit counts; unshifted numbers would
  // nearly all have nine or ten digits.
  auto number = [&] { return static_cast<std::uint32_t>(random() >> (random() % 32)); };
  for (int i = 0; i < 5000; ++i) {
    std::uint32_t a = number(), b = number(), c = number(), d = number();
    SCOPED_TRACE(std::to_string(a) + "." + std::to_string(b) + " vs " + std::to_string(c) + "." + std::to_string(d));
    std::string x = text(a) + "." + text(b), y = text(c) + "." + text(d);
    EXPECT_EQ(versionOrdinal(x) < versionOrdinal(y), std::pair(a, b) < std::pair(c, d));
    EXPECT_EQ(versionOrdinal(x) == versionOrdinal(y), std::pair(a, b) == std::pair(c, d));
  }
}

// Any bytes at all, as a broken --version might print: no crash, and the
// digits' run lengths always fit.
TEST(VersionOrdinal, ArbitraryBytes) {
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    std::string junk(random() % 400, '\0');
    // About a third of the bytes are digits, so runs of them turn up among arbitrary bytes.
    for (auto& ch : junk) ch = static_cast<char>(random() % 3 == 0 ? '0' + random() % 10 : random());
    std::string ordinal = versionOrdinal(junk);
    // The worst case is a lone digit, which turns into two bytes; a longer run gains
    // proportionally less.
    EXPECT_LE(ordinal.size(), junk.size() * 2);
    (void)firefoxVersionTooOld(versionFromOutput(junk));
  }
  // 300 does not fit in a byte, so the length must stop at 255 rather than wrap to 44 and sort
  // below shorter numbers.
  EXPECT_EQ(versionOrdinal(std::string(300, '9')).substr(0, 1), std::string(1, static_cast<char>(255)));
}

// The limit lies between 56.0.2 and 57.0. Output without a version gives an empty text, which
// counts as too old.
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
    // The verdict is taken on the expected version, not on the extracted one, so the two functions
    // are tested apart.
    EXPECT_EQ(firefoxVersionTooOld(c.version), c.tooOld);
  }
}

}  // namespace
}  // namespace vantle::firefox
