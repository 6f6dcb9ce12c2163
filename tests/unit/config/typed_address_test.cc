#include "config/typed_address.h"

#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace vantle::config {
namespace {

// The extension's URL bar is tested on the same table: the two readings of
// typed text cannot drift apart.
TEST(TypedAddress, FollowsTheSharedTable) {
  std::ifstream in(VANTLE_TYPED_ADDRESSES_PATH);
  ASSERT_TRUE(in) << VANTLE_TYPED_ADDRESSES_PATH;
  std::stringstream text;
  text << in.rdbuf();
  const boost::json::object table = boost::json::parse(text.str()).as_object();
  const std::string base(table.at("searchBase").as_string());
  const auto& cases = table.at("cases").as_array();
  ASSERT_FALSE(cases.empty());
  for (const auto& v : cases) {
    const auto& c = v.as_object();
    const std::string input(c.at("input").as_string());
    SCOPED_TRACE(input);
    const TypedAddress got = typedAddress(input, base);
    if (const auto* address = c.if_contains("address")) {
      EXPECT_EQ(got.kind, TypedAddress::Kind::address);
      EXPECT_EQ(got.url, std::string(address->as_string()));
    } else {
      EXPECT_EQ(got.kind, TypedAddress::Kind::search);
      EXPECT_EQ(got.url, base + std::string(c.at("search").as_string()));
    }
  }
}

// A long argument must not make the patterns backtrack for ever.
TEST(TypedAddress, LongTextIsReadInTime) {
  std::string text = "//a";
  for (int i = 0; i < 20000; ++i) text += "/aa";
  text += "!";
  EXPECT_EQ(typedAddress(text, "s:").kind, TypedAddress::Kind::search);
}

}  // namespace
}  // namespace vantle::config
