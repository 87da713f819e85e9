// Fuzzes how a caller's address is judged: the URL splitter, the address
// patterns of the permission set and the access checker. The input is a
// pattern, a line feed and an address.
//
// Whatever the pattern, a grant of the console's two sites never lets in an
// address that is not https on one of those two hosts at the default port,
// and the local page is only ever the application's own scheme.
#include <cstdint>
#include <string>
#include <string_view>

#include "acl.h"
#include "url_pattern.h"

namespace desktop = zorvan::desktop;

namespace {

constexpr char kSite[] = "console.example";
constexpr char kWww[] = "www.console.example";

const desktop::AccessChecker& SiteChecker() {
  static const desktop::AccessChecker checker = [] {
    desktop::ResolvedAcl acl;
    acl.has_app_manifest = true;
    for (const char* p : {"https://console.example/*", "https://www.console.example/*"}) {
      desktop::AclEntry e;
      e.remote = *desktop::UrlPattern::Parse(p);
      e.windows = {"main"};
      acl.allowed["open"].push_back(std::move(e));
    }
    desktop::AclEntry local;
    local.windows = {"main"};
    acl.allowed["open"].push_back(std::move(local));
    return desktop::AccessChecker(std::move(acl));
  }();
  return checker;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view pattern = input.substr(0, nl);
  const std::string_view address = nl == std::string_view::npos ? input : input.substr(nl + 1);

  const auto parts = desktop::SplitUrl(address);
  if (auto p = desktop::UrlPattern::Parse(pattern)) {
    const bool by_text = p->Matches(address);
    if (parts && by_text != p->Matches(*parts)) __builtin_trap();
    if (!parts && by_text) __builtin_trap();
  }
  (void)desktop::GlobMatch(pattern, address);

  const auto origin = desktop::CallOrigin::FromAddress(address);
  if (SiteChecker().Check("open", "main", "main", origin)) {
    if (origin.local) {
      if (!parts || parts->scheme != desktop::kAppScheme) __builtin_trap();
    } else if (!parts || parts->scheme != "https" || !parts->port.empty() ||
               (parts->host != kSite && parts->host != kWww)) {
      __builtin_trap();
    }
  }
  if (SiteChecker().Check("close", "main", "main", origin)) __builtin_trap();
  return 0;
}
