/*
 * Checks the pattern matcher from the outside in: whole addresses against parsed patterns,
 * patterns that must be refused, then the splitter and the wildcard matcher on their own. The
 * tests share no state, so each can run alone.
 */
#include "url_pattern.h"

#include <gtest/gtest.h>

namespace zorvan::desktop {
namespace {

TEST(UrlPattern, MatchesWholeAddress) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  };
  // The refused rows put the wanted host where it is not the host: in a subdomain, a longer name,
  // the path, the fragment or the query. "about:blank" and the empty string have no "://", so
  // SplitUrl yields nothing and Matches is false.
  const Case cases[] = {
      {"https://zorvan.example/*", "https://zorvan.example/", true},
      {"https://zorvan.example/*", "https://zorvan.example", true},
      {"https://zorvan.example/*", "https://zorvan.example/any/path?q#f", true},
      {"https://zorvan.example/*", "https://ZORVAN.example/app", true},
      {"https://zorvan.example/*", "https://zorvan.example:443/app", true},
      {"https://zorvan.example/*", "https://user:pw@zorvan.example/", true},
      {"https://zorvan.example/*", "http://zorvan.example/", false},
      {"https://zorvan.example/*", "https://zorvan.example:8443/", false},
      {"https://zorvan.example/*", "https://a.zorvan.example/", false},
      {"https://zorvan.example/*", "https://zorvan.example.evil/", false},
      {"https://zorvan.example/*", "https://evil/zorvan.example/", false},
      {"https://zorvan.example/*", "https://evil#@zorvan.example/", false},
      {"https://zorvan.example/*", "https://other.example/?https://zorvan.example/", false},
      {"https://zorvan.example/*", "about:blank", false},
      {"https://zorvan.example/*", "zorvan://localhost/index.html", false},
      {"https://zorvan.example/*", "", false},
      {"https://www.zorvan.example/*", "https://www.zorvan.example/x", true},
      {"https://www.zorvan.example/*", "https://zorvan.example/x", false},
      {"https://zorvan.example/app/*", "https://zorvan.example/app/x", true},
      {"https://zorvan.example/app/*", "https://zorvan.example/other", false},
      {"https://zorvan.example/", "https://zorvan.example/deep/path", true},
      {"https://zorvan.example/*?a=1", "https://zorvan.example/x?a=1", true},
      {"https://zorvan.example/*?a=1", "https://zorvan.example/x?a=2", false},
      {"https://zorvan.example:8443/*", "https://zorvan.example:8443/", true},
      {"https://zorvan.example:8443/*", "https://zorvan.example/", false},
  };
  for (const auto& c : cases) {
    auto p = UrlPattern::Parse(c.pattern);
    // Stops the test here, since reading a failed result below would be invalid.
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->Matches(c.url), c.match) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPattern, RefusesMalformedPatterns) {
  // The inputs reach different checks in Parse: no "://" in the first two, then an empty host, a
  // blank, a wildcard in the scheme, a user name, a port above 65535 and a control character.
  for (const char* bad : {"", "zorvan.example/*", "https:///*", "https://a b/*", "ht*ps://x/*",
                          "https://u:p@x/*", "https://x:99999/*", "https://x\n/*"}) {
    EXPECT_FALSE(UrlPattern::Parse(bad)) << bad;
  }
}

TEST(SplitUrl, Parts) {
  auto u = SplitUrl("https://Host.Example:443/a/b?c=d#e");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "host.example");
  EXPECT_EQ(u->port, "");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "c=d");
  EXPECT_EQ(u->fragment, "e");
  // 65536 is the first port past the limit, and the data address has a colon but no "://".
  EXPECT_FALSE(SplitUrl("https://x:65536/"));
  EXPECT_FALSE(SplitUrl("https://x y/"));
  EXPECT_FALSE(SplitUrl("data:text/html,hi"));
}

TEST(GlobMatch, Wildcards) {
  EXPECT_TRUE(GlobMatch("main", "main"));
  EXPECT_FALSE(GlobMatch("main", "main2"));
  EXPECT_FALSE(GlobMatch("main", "Main"));
  EXPECT_TRUE(GlobMatch("*", ""));
  EXPECT_TRUE(GlobMatch("/*", "/a/b"));
  // The first star takes "xx" and the second "yy". Without the final "c", the second star runs to
  // the end of the text and "c" is left unmatched in the pattern, so the next case fails.
  EXPECT_TRUE(GlobMatch("a*b*c", "axxbyyc"));
  EXPECT_FALSE(GlobMatch("a*b*c", "axxbyy"));
}

}  // namespace
}  // namespace zorvan::desktop
