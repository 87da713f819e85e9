// What the command tests' tables share: checking one row's result.
#pragma once

#include <gtest/gtest.h>

#include <functional>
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

}  // namespace zorvan::cmd
