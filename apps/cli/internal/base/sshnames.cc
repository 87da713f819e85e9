/*
 * Decides by whitelist which SSH user and host texts are accepted. A host is tried as an address
 * first and as a name last.
 */
#include "base/sshnames.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace zorvan::base {

namespace {

bool AsciiLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // An empty label means a leading, trailing or doubled dot, so "a." fails on its last pass.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!AsciiLetterOrDigit(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool IsSafeSSHUser(std::string_view user) {
  if (user.empty() || user.size() > 32 || user.front() == '-') return false;
  for (char c : user) {
    if (!AsciiLetterOrDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

HostForm SSHHostForm(std::string_view host) {
  // inet_pton reads up to a NUL: one inside the text must not cut it short.
  if (host.find('\0') != std::string_view::npos) return HostForm::kInvalid;
  // A string_view need not end in a NUL, which inet_pton requires.
  const std::string text(host);
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return HostForm::kIPv4;
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) return HostForm::kIPv6;
  return IsHostName(host) ? HostForm::kName : HostForm::kInvalid;
}

}  // namespace zorvan::base
