#include "acl.h"

namespace zorvan::desktop {
namespace {

// Whether the entry grants (or denies) the calling page: the local page, or
// a remote page whose address its pattern matches.
bool OriginMatches(const AclEntry& e, const CallOrigin& origin) {
  if (e.remote) return !origin.local && origin.parts && e.remote->Matches(*origin.parts);
  return origin.local;
}

bool EntryMatches(const AclEntry& e, std::string_view window, std::string_view webview,
                  const CallOrigin& origin) {
  if (!OriginMatches(e, origin)) return false;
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
  o.parts = SplitUrl(address);
  // Only an address of our own scheme is the local page. Anything that does
  // not even parse is a remote page that no pattern will match.
  o.local = o.parts && o.parts->scheme == kAppScheme;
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

  if (auto d = acl_.denied.find(command); d != acl_.denied.end()) {
    // A deny applies to its origin whatever the window.
    for (const auto& e : d->second)
      if (OriginMatches(e, origin)) return out;
  }
  auto a = acl_.allowed.find(command);
  if (a == acl_.allowed.end()) return out;
  for (const auto& e : a->second)
    if (EntryMatches(e, window, webview, origin)) out.push_back(&e);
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
