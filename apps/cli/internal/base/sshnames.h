// The rules for the SSH user and host a control plane hands over. Both end up
// on command lines: the user on the system ssh's, the host in the line that
// `connect` prints for a person to paste. Shared by the program and the
// desktop application, so the two cannot drift apart.
#pragma once

#include <string_view>

namespace zorvan::base {

// 1 to 32 of letters, digits, ".", "_" and "-", not starting with "-": never
// an option, never shell text, never "user@host".
bool IsSafeSSHUser(std::string_view user);

// What an SSH host is: an IPv4 address (dotted quad), an IPv6 address
// (without brackets or zone), a host name of letters, digits, "-" and "."
// (labels of 1 to 63 characters that neither start nor end with "-", at most
// 253 characters in all), or none of these.
enum class HostForm { kInvalid, kName, kIPv4, kIPv6 };
HostForm SSHHostForm(std::string_view host);

}  // namespace zorvan::base
