/*
 * Checks the address lookup and the exact failure texts, running plain system programs as the
 * opener so that no browser starts.
 */
#include "console_pages.h"

#include <gtest/gtest.h>

#include "zorvan/endpoints.h"

namespace zorvan::desktop::console_pages {
namespace {

TEST(ConsolePages, UnknownNamesAreQuotedAsReceived) {
  // Case and a trailing space make a name unknown, and the quoting escapes quotes, backslashes and
  // newlines.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(not a page this app opens: "")"},
      {"a\"b", R"(not a page this app opens: "a\"b")"},
      {"Keys", R"(not a page this app opens: "Keys")"},
      {"keys ", R"(not a page this app opens: "keys ")"},
      {"a\\b\n", R"(not a page this app opens: "a\\b\n")"},
  };
  for (const auto& [page, want] : cases) {
    auto r = PageAddress(page);
    ASSERT_FALSE(r) << page;
    EXPECT_EQ(r.error().message(), want);
  }
  EXPECT_EQ(PageAddress("account").value(),
            std::string("https://") + endpoints::kSiteHost + "/app/settings");
}

TEST(ConsolePages, AFailingOpenerIsReported) {
  const std::string address = "https://site.example/app/billing";
  // Here the program cannot be started, so the text carries the exec error.
  auto missing = OpenWith("/nonexistent/opener", address);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "could not open " + address + ": exec: /nonexistent/opener: No such file or directory");
  // Here the program starts and exits with 1, so the text shows the command line and its status.
  auto failed = OpenWith("/bin/false", address);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "could not open " + address + ": `/bin/false " + address + "` ended with exit status 1");
  EXPECT_TRUE(OpenWith("/bin/true", address));
}

}  // namespace
}  // namespace zorvan::desktop::console_pages
