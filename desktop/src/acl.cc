#include "acl.h"

namespace zorvan::desktop {
namespace {

bool EntryMatches(const AclEntry& e, std::string_view window, std::string_view webview,
                  const CallOrigin& origin, const std::optional<UrlParts>& parts) {
  if (e.remote) {
    if (origin.local || !parts || !e.remote->Matches(*parts)) return false;
  } else if (!origin.local) {
    return false;
  }
  for (const auto& w : e.webviews)
    if (GlobMatch(w, webview)) return true;
  for (const auto& w : e.windows)
    if (GlobMatch(w, window)) return true;
  return false;
}

}  // namespace

CallOrigin CallOrigin::FromAddress(std::string_view address) {
  CallOrigin o;
  o.url = std::string(address);
  auto parts = SplitUrl(address);
  // Only an address of our own scheme is the local page. Anything that does
  // not even parse is a remote page that no pattern will match.
  o.local = parts && parts->scheme == kAppScheme;
  return o;
}

std::string RefusalText(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::vector<const AclEntry*> AccessChecker::Resolve(std::string_view command,
                                                    std::string_view window,
                                                    std::string_view webview,
                                                    const CallOrigin& origin,
                                                    bool* judged) const {
  std::vector<const AclEntry*> out;
  bool is_plugin = command.starts_with("plugin:");
  if (judged) *judged = is_plugin || acl_.has_app_manifest;
  if (!is_plugin && !acl_.has_app_manifest) return out;

  std::optional<UrlParts> parts;
  if (!origin.local) parts = SplitUrl(origin.url);

  if (auto d = acl_.denied.find(command); d != acl_.denied.end()) {
    for (const auto& e : d->second) {
      // A deny applies to its origin whatever the window.
      bool origin_matches = e.remote ? (!origin.local && parts && e.remote->Matches(*parts))
                                     : origin.local;
      if (origin_matches) return out;
    }
  }
  auto a = acl_.allowed.find(command);
  if (a == acl_.allowed.end()) return out;
  for (const auto& e : a->second)
    if (EntryMatches(e, window, webview, origin, parts)) out.push_back(&e);
  return out;
}

base::Status AccessChecker::Check(std::string_view command, std::string_view window,
                                  std::string_view webview, const CallOrigin& origin) const {
  bool judged = false;
  auto entries = Resolve(command, window, webview, origin, &judged);
  if (!judged || !entries.empty()) return base::Ok();
  return base::Fail(RefusalText(command));
}

}  // namespace zorvan::desktop
