/*
 * Tests the parts of the connect commands that need neither a network nor a rental: the ssh
 * argument list, the user name check, the not-ready text, the target address and the clean-up
 * stack. Expected values are written out in full, so a change of wording or order in the code
 * shows up here.
 */
#include "connect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvan::cmd {
namespace {

using Args = std::vector<std::string>;

// Repeats the options buildSSHArgs adds to each call, in the same order, because the lists are
// compared element by element.
const Args kFixed = {"-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "LogLevel=ERROR",
                     "-a", "-x", "-o", "ClearAllForwardings=yes"};

Args Join(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(BuildSSHArgs, Table) {
  struct Case {
    int port;
    std::string user, identity;
    bool only;
    Args extra, want;
  };
  const Case cases[] = {
      {2222, "root", "", false, {}, Join({{"-p", "2222"}, kFixed, {"root@127.0.0.1"}})},
      // The flag alone changes nothing.
      {1, "ubuntu", "", true, {}, Join({{"-p", "1"}, kFixed, {"ubuntu@127.0.0.1"}})},
      {65535, "u", "/k/id", false, {}, Join({{"-p", "65535", "-i", "/k/id"}, kFixed, {"u@127.0.0.1"}})},
      {40000, "u", "rel/id", true, {}, Join({{"-p", "40000", "-i", "rel/id", "-o", "IdentitiesOnly=yes"}, kFixed,
                                             {"u@127.0.0.1"}})},
      // Extra words follow the destination unchanged, "--" included.
      {22, "root", "", false, {"--", "echo", "a b", "-p", ""},
       Join({{"-p", "22"}, kFixed, {"root@127.0.0.1", "--", "echo", "a b", "-p", ""}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildSSHArgs(c.port, c.user, c.identity, c.only, c.extra), c.want) << c.user << " " << c.identity;
  }
}

TEST(CheckSSHUser, SafeNamesOnly) {
  // The last name has 32 characters, the most allowed; the refused row with one more has 33.
  for (const char* ok : {"root", "ubuntu", "a", "x.y_z-1", "Admin", "ends-", "u.", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_TRUE(checkSSHUser(ok)) << ok;
  }
  // Pairs each name with its quoted form in the message. The explicit length of 3 keeps the text
  // after the zero byte, where a plain literal would end at "a".
  const std::pair<std::string, std::string> bad[] = {
      {"", "\"\""},
      {"-oProxyCommand=x", "\"-oProxyCommand=x\""},
      {"-", "\"-\""},
      {"abcdefghijklmnopqrstuvwxyz0123456", "\"abcdefghijklmnopqrstuvwxyz0123456\""},
      {"root@host", "\"root@host\""},
      {"a b", "\"a b\""},
      {"ro\not", "\"ro\\not\""},
      {"us\u00e9r", "\"us\u00e9r\""},
      {"x;id", "\"x;id\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
  };
  for (const auto& [user, quoted] : bad) {
    auto st = checkSSHUser(user);
    // Ends the test if a bad name passes, since the next line reads an error that would not be
    // there.
    ASSERT_FALSE(st) << user;
    EXPECT_EQ(st.error().message(), "the SSH user " + quoted + " is not a safe user name");
  }
}

TEST(NotReady, DetailWheneverPresent) {
  // One object goes through three states: detail absent, empty and filled. Only an absent detail
  // gives "not ready"; an empty one is kept, which leaves the leading space.
  api::Connect c;
  c.State = "starting";
  EXPECT_EQ(notReady(c).message(), "not ready (state: starting)");
  c.Detail = "";
  EXPECT_EQ(notReady(c).message(), " (state: starting)");
  c.Detail = "no capacity";
  c.State = "failed";
  EXPECT_EQ(notReady(c).message(), "no capacity (state: failed)");
}

TEST(SSHTarget, HostColonPortWithAnIPv6AddressBracketed) {
  EXPECT_EQ(sshTarget(api::SSH{"10.77.0.1", 22, "root"}), "10.77.0.1:22");
  EXPECT_EQ(sshTarget(api::SSH{"fd00::1", 2222, "root"}), "[fd00::1]:2222");
  // An IPv4 address mapped into IPv6 still holds colons, so it is bracketed too.
  EXPECT_EQ(sshTarget(api::SSH{"::ffff:10.77.0.1", 22, "root"}), "[::ffff:10.77.0.1]:22");
}

TEST(Cleanups, RunLastFiledFirstAndOnce) {
  std::string order;
  {
    Cleanups c;
    c.Add([&] { order += "tunnel "; });
    c.Add([&] { order += "listener "; });
    c.Run();
    c.Run();
    // Run has emptied the stack by now, so this entry waits for the destructor at the closing
    // brace; that is why the order is compared outside the block.
    c.Add([&] { order += "late "; });
  }
  EXPECT_EQ(order, "listener tunnel late ");
}

}  // namespace
}  // namespace zorvan::cmd
