/*
 * Checks the exact text that writeJSON returns for strings, numbers and nested values, both with
 * its default options and with escapeHTML or indent set.
 */
#include "config/json.h"

#include <cmath>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace vantle::config {
namespace {

TEST(JSON, StringsEscapedAsTheExtensionExpects) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\ttab\rcr", R"("line\nfeed\ttab\rcr")"},
      {"\x01\x1c\x1f", R"("\u0001\u001c\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", R"("sep\u2028par\u2029")"},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = writeJSON(boost::json::string(c.in));
    EXPECT_EQ(got, c.want);
    // Whatever we write, a standard reader takes back.
    EXPECT_NO_THROW(boost::json::parse(got));
  }
  EXPECT_EQ(writeJSON(boost::json::string("<&>"), {.escapeHTML = false}), R"("<&>")");
}

TEST(JSON, ObjectsSortedNumbersPlain) {
  // Boost.JSON turns a braced list into an object when each element is a pair starting with a
  // string, and into an array otherwise, so "a" holds an object and "c" an array.
  boost::json::value v = {{"b", 1}, {"a", {{"z", true}, {"y", nullptr}}}, {"c", {1.5, -2, "x"}}};
  EXPECT_EQ(writeJSON(v), R"({"a":{"y":null,"z":true},"b":1,"c":[1.5,-2,"x"]})");
  EXPECT_EQ(writeJSON(boost::json::value(INFINITY)), "null");
  EXPECT_EQ(writeJSON(boost::json::value(NAN)), "null");
  EXPECT_EQ(writeJSON(boost::json::object{}), "{}");
  EXPECT_EQ(writeJSON(boost::json::value{{"k", boost::json::array{}}}, {.indent = 2}),
            "{\n  \"k\": []\n}");
  EXPECT_EQ(writeJSON(boost::json::value{{"k", {1, 2}}}, {.indent = 2}),
            "{\n  \"k\": [\n    1,\n    2\n  ]\n}");
}

}  // namespace
}  // namespace vantle::config
