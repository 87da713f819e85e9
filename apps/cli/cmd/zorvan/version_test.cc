/*
 * Checks how version texts are read and compared, how the update notice is worded and which base
 * addresses yield no latest version. The two tables belong together: text that semver turns down
 * must also leave newer false, on whichever side it stands. Nothing here needs a network, since
 * the addresses tried are ones that must give no answer.
 */
#include "version_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "zorvan/endpoints.h"

namespace zorvan::cmd {
namespace {

TEST(Semver, Table) {
  // One leading "v", a plus sign and leading zeros are accepted, so "01.5.0" reads as 1.5.0. Each
  // part must fit 64 signed bits: 9223372036854775807 is the largest that reads, and one more
  // gives nothing.
  struct Case {
    std::string text;
    std::optional<SemVer> want;
  } cases[] = {
      {"1.4.0", SemVer{1, 4, 0}},
      {"v1.4.0", SemVer{1, 4, 0}},
      {"01.5.0", SemVer{1, 5, 0}},
      {"+1.5.0", SemVer{1, 5, 0}},
      {"0.0.0", SemVer{0, 0, 0}},
      {"9223372036854775807.0.1", SemVer{INT64_MAX, 0, 1}},
      {"9223372036854775808.0.1", std::nullopt},
      {"-1.5.0", std::nullopt},
      {"1.5", std::nullopt},
      {"1.5.0.1", std::nullopt},
      {"1.5.0-rc1", std::nullopt},
      {"V1.5.0", std::nullopt},
      {"vv1.5.0", std::nullopt},
      {"1..0", std::nullopt},
      {"1.5.", std::nullopt},
      {" 1.5.0", std::nullopt},
      {"", std::nullopt},
      {"desktop", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(semver(c.text), c.want) << c.text;
}

TEST(Newer, Table) {
  // Parts compare as numbers, not text: 1.4.10 beats 1.4.9 although "1" sorts before "9".
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"1.5.0", "1.4.9", true},
      {"v1.5.0", "1.4.9", true},
      {"1.4.10", "1.4.9", true},
      {"1.4.9", "1.4.9", false},
      {"1.4.8", "1.4.9", false},
      {"0.02.0", "0.1.0", true},
      {"2.0.0", "1.99.99", true},
      {"1.99.99", "2.0.0", false},
      {"1.5.0-rc1", "1.4.9", false},
      {"1.5.0", "desktop", false},
      {"garbage", "1.4.9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(UpdateNotice, Lines) {
  const std::string site = endpoints::kSiteHost;
  EXPECT_EQ(updateNotice("v1.5.0"),
            "\nzorvan v1.5.0 is out. What changed: https://" + site +
                "/changelog\nUpdate: brew upgrade --cask zorvan, or curl -fsSL https://" + site +
                "/install | sh\n");
}

TEST(LatestVersion, OnlyHTTPAddressesAreAsked) {
  // A release file that a file:// base would find.
  char dir[] = "/tmp/zorvan-release-XXXXXX";
  // mkdtemp writes the final name over the X's, so dir must be a writable array and not a pointer
  // to a literal.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/latest";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("99.0.0\n", f);
  std::fclose(f);

  const auto http = api::New("", "").HTTP;
  // Bounds the whole loop to three seconds, as the one context serves every address.
  const auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(3));
  for (const std::string& base : {"file://" + std::string(dir), "file://" + std::string(dir) + "//",
                                 std::string("ftp://127.0.0.1"), std::string("not an address"),
                                 std::string()}) {
    EXPECT_EQ(latestVersion(ctx, http, base), std::nullopt) << base;
  }
  std::remove(file.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace zorvan::cmd
