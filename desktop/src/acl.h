// The access checker: which page may call which command, judged on every
// call before any handler runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "url_pattern.h"

namespace zorvan::desktop {

// The application's own origin: the built-in assets are served at
// zorvan://localhost/, and every address of the zorvan scheme is ours.
inline constexpr char kAppScheme[] = "zorvan";
inline constexpr char kAppHost[] = "localhost";
inline constexpr char kAppOrigin[] = "zorvan://localhost/";

// Where a call came from: the local page (an address the application serves
// itself) or a remote page, by its full address.
struct CallOrigin {
  bool local = false;
  std::string url;  // the calling frame's address, as its document has it
  std::optional<UrlParts> parts;  // `url` split; none when it does not parse

  static CallOrigin FromAddress(std::string_view address);
};

// One grant of a command: for the local page or one remote pattern, in the
// windows and webviews whose labels match the glob patterns.
struct AclEntry {
  std::optional<UrlPattern> remote;  // none: the local page
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<uint64_t> scope;
};

// The resolved access list: the permission set after its identifiers have
// been followed down to commands.
struct ResolvedAcl {
  std::map<std::string, std::vector<AclEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<AclEntry>, std::less<>> denied;
  std::map<uint64_t, std::vector<std::string>> command_scopes;
  std::map<std::string, std::vector<std::string>, std::less<>> global_scopes;
  // Set when the application declares its own manifest: its native commands
  // are judged too, not only the plug-ins' "plugin:" commands.
  bool has_app_manifest = false;
};

// "Command " + name + " not allowed by ACL".
std::string RefusalText(std::string_view command);

class AccessChecker {
 public:
  explicit AccessChecker(ResolvedAcl acl) : acl_(std::move(acl)) {}

  // The entries that let `command` run for this window, webview and origin;
  // empty when the call is refused. A command that is not judged at all (a
  // native command when the application has no manifest) gets no entries
  // and `judged` false.
  std::vector<const AclEntry*> Resolve(std::string_view command, std::string_view window,
                                       std::string_view webview, const CallOrigin& origin,
                                       bool* judged = nullptr) const;

  // Ok when the call may run; otherwise the refusal text.
  base::Status Check(std::string_view command, std::string_view window,
                     std::string_view webview, const CallOrigin& origin) const;

  const ResolvedAcl& acl() const { return acl_; }

 private:
  ResolvedAcl acl_;
};

}  // namespace zorvan::desktop
