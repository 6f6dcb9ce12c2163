#include "config/request_uri.h"

#include <gtest/gtest.h>

namespace vantle::config {
namespace {

TEST(RequestURI, KeepsRequestURIsDropsTheRest) {
  struct Case {
    std::string text;
    bool kept;
  };
  const Case cases[] = {
      {"*", true},
      {"/x", true},
      {"/", true},
      {"https://example.org/", true},
      {"http://example.org:8080/a?b=c#d", true},
      {"localhost:8080", true},  // the scheme is "localhost"
      {"about:blank", true},
      {"view-source:https://example.org/", true},
      {"mailto:someone@example.org", true},
      {"file:///etc/hosts", true},
      {"http://user:pw@host/", true},
      {"http://[::1]:3000/", true},
      {"http://host:/", true},  // an empty port is well formed
      {"https://example.org#top", true},
      {"https://example.org/%41%2f", true},
      {"http://caf%C3%A9.example/", true},  // escaped non-ASCII in a host
      {"http://[fe80::1%25eth0]/", true},
      {"a+b.c-d:rest", true},
      {"http://a@b@host/", true},  // split at the last "@"
      {"http://[v1.x]/", true},    // an IPvFuture literal
      {"https://example.org/a b{|}", true},  // the path is not held to RFC 3986

      {"", false},
      {"example.com", false},  // bare host name: no scheme, no "/"
      {"example.com/path", false},
      {"1http://x/", false},  // a scheme starts with a letter
      {":8080", false},
      {"-", false},
      {"http://[bad", false},
      {"http://[::1]x/", false},
      {"http://host:80a/", false},
      {"http://host:8080:/", false},
      {"http://exa mple.com/", false},
      {"http://host%zz/", false},
      {"http://ho%41st/", false},  // escapes in a host only for non-ASCII
      {"/a%zz", false},
      {"/a%4", false},
      {"/a%", false},
      {"https://example.org/?q=100%", false},
      {"/a\tb", false},
      {"/a\nb", false},
      {std::string("/a\0b", 4), false},
      {"/a\x7f", false},
      {"http://us{er@host/", false},
      {"http://[bad]/", false},  // brackets hold an IPv6 or IPvFuture address only
      {"http://[1.2.3.4]/", false},
      {"http://[fe80::1%25]/", false},  // an empty zone
      {"http://a[b]/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isRequestURI(c.text), c.kept);
  }
}

TEST(RequestURI, FilterKeepsOrderAndText) {
  EXPECT_EQ(filterRequestURIs({"example.com", "https://b.example/", "/a", "x y", "https://a.example/"}),
            (std::vector<std::string>{"https://b.example/", "/a", "https://a.example/"}));
  EXPECT_TRUE(filterRequestURIs({}).empty());
}

}  // namespace
}  // namespace vantle::config
