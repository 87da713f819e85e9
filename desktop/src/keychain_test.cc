/*
 * Checks, without a running secret store, how keychain entries are validated and how library
 * errors become user-visible text. One test feeds service and name pairs to CheckEntry, the other
 * passes hand-made GErrors to Describe. Both compare whole messages, so any change of wording must
 * be made here too.
 */
#include "keychain.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

namespace zorvan::desktop::keychain {
namespace {

TEST(KeychainEntry, ServiceJudgedBeforeName) {
  using namespace std::string_literals;
  struct Case {
    std::string service, name, want;  // want empty: accepted
  };
  const std::string svc = "keychain unavailable: Attribute service is invalid: ";
  const std::string user = "keychain unavailable: Attribute user is invalid: ";
  // The NUL rows need the s suffix: built from a plain literal, "a\0" would stop at the NUL,
  // arrive as "a" and be accepted.
  const Case cases[] = {
      {"s", "api", ""},
      {" s ", "\xc3\xa9", ""},
      {"", "", svc + "cannot be empty"},
      {"", "api", svc + "cannot be empty"},
      {"s", "", user + "cannot be empty"},
      {"s\0t"s, "", svc + "contains a NUL character"},
      {"s", "a\0"s, user + "contains a NUL character"},
      {"\0"s, "\0"s, svc + "contains a NUL character"},
  };
  for (const auto& c : cases) {
    auto st = CheckEntry(c.service, c.name);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.service << "/" << c.name;
    } else {
      // Stops the test here, because the next line reads an error that an accepted entry does not
      // have.
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(KeychainEntry, FailuresFallIntoThreeFamilies) {
  struct Case {
    GQuark domain;
    int code;
    std::string want;
  };
  const std::string access = "Couldn't access platform secure storage: why";
  const std::string failure = "Platform secure storage failure: why";
  // The domain alone does not decide the family: G_DBUS_ERROR_SERVICE_UNKNOWN expects the access
  // text, G_DBUS_ERROR_ACCESS_DENIED this one.
  const Case cases[] = {
      {SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, kNoEntry},
      {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, access},
      {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, access},
      {G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, access},
      {G_IO_ERROR, G_IO_ERROR_CLOSED, access},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, access},
      {SECRET_ERROR, SECRET_ERROR_PROTOCOL, failure},
      {SECRET_ERROR, SECRET_ERROR_ALREADY_EXISTS, failure},
      {G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, failure},
      {G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, failure},
      {G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, failure},
  };
  for (const auto& c : cases) {
    GError* e = g_error_new_literal(c.domain, c.code, "why");
    EXPECT_EQ(Describe(e), c.want) << g_quark_to_string(c.domain) << " " << c.code;
    g_error_free(e);
  }
}

}  // namespace
}  // namespace zorvan::desktop::keychain
