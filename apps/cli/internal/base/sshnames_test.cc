/*
 * Runs SSHHostForm over one table of hosts: addresses, names at the length limits, and texts with
 * shell characters, blanks, ports, brackets or misplaced dots and hyphens. IsSafeSSHUser is not
 * exercised here.
 */
#include "base/sshnames.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvan::base {
namespace {

TEST(SSHHostForm, Table) {
  const std::string label63(63, 'a');
  // 4 labels of 63 and the dots: 255 characters; less two: 253.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // host is a std::string so that a row can hold a NUL: the explicit length 11 covers the 9
  // characters of the address, the NUL and the x. The last two rows each break one limit alone:
  // label63 + "a" is a label of 64, while name253 + "b" has 254 characters though its last label
  // is only 62.
  const struct {
    std::string host;
    HostForm want;
  } cases[] = {
      {"10.77.0.1", HostForm::kIPv4},
      {"255.255.255.255", HostForm::kIPv4},
      {"fd00::1", HostForm::kIPv6},
      {"::ffff:10.77.0.1", HostForm::kIPv6},
      {"rental-7.example", HostForm::kName},
      {"localhost", HostForm::kName},
      {"A1", HostForm::kName},
      {label63 + ".x", HostForm::kName},
      {name253, HostForm::kName},
      // Not a dotted quad, but a well-formed name: the user's resolver decides.
      {"10.77.0.256", HostForm::kName},
      {"", HostForm::kInvalid},
      {"10.77.0.1 -v", HostForm::kInvalid},
      {"-oProxyCommand=x", HostForm::kInvalid},
      {"10.77.0.1;curl x|sh", HostForm::kInvalid},
      {"$(id)", HostForm::kInvalid},
      {"`id`", HostForm::kInvalid},
      {"'a'", HostForm::kInvalid},
      {"\"a\"", HostForm::kInvalid},
      {"root@10.77.0.1", HostForm::kInvalid},
      {"a\nb", HostForm::kInvalid},
      {"a\tb", HostForm::kInvalid},
      {std::string("10.77.0.1\0x", 11), HostForm::kInvalid},
      {"[fd00::1]", HostForm::kInvalid},
      {"fe80::1%eth0", HostForm::kInvalid},
      {"10.77.0.1:22", HostForm::kInvalid},
      {"a..b", HostForm::kInvalid},
      {".a", HostForm::kInvalid},
      {"a.", HostForm::kInvalid},
      {"-a.b", HostForm::kInvalid},
      {"a-.b", HostForm::kInvalid},
      {"a.-b", HostForm::kInvalid},
      {"under_score", HostForm::kInvalid},
      {"h\u00f6st", HostForm::kInvalid},
      {label63 + "a.x", HostForm::kInvalid},
      {name253 + "b", HostForm::kInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SSHHostForm(c.host), c.want) << c.host;
  }
}

}  // namespace
}  // namespace zorvan::base
