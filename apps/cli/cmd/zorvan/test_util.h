// What the command tests' tables share: checking one row's result.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorvan::cmd {

// One row of a parser's table: the value `want` when `err` is empty, else a
// failure with the text `err`.
template <typename R, typename T>
void ExpectParsed(const R& got, std::string_view in, const T& want, const std::string& err) {
  if (err.empty()) {
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
  } else {
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().message(), err) << in;
  }
}

// One row of a table whose `want` is the value as `show` gives it when `ok`,
// else the failure's text.
template <typename R, typename Show = std::identity>
void ExpectRow(const R& got, bool ok, const std::string& want, Show show = {}) {
  ASSERT_EQ(got.has_value(), ok) << (got ? std::string() : got.error().message());
  EXPECT_EQ(ok ? std::string(show(*got)) : got.error().message(), want);
}

// Sets the process's time zone (TZ) for as long as it lives, then puts the
// old one back: a member of a fixture whose tests read local time.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace zorvan::cmd
