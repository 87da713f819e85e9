// The permission set of the window `main`: the application's own manifest for
// its native commands, the manifests of the framework's plug-ins, the one
// capability, and how they resolve into the access list.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acl.h"
#include "base/error.h"

namespace zorvan::desktop {

// The key of the application's own manifest in the manifest map.
inline constexpr char kAppManifestKey[] = "__app-acl__";

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
};

struct Manifest {
  std::map<std::string, Permission> permissions;
  // The identifiers in the manifest's default set, in order; none when the
  // manifest has no default set.
  std::optional<std::vector<std::string>> default_set;
};

using ManifestMap = std::map<std::string, Manifest, std::less<>>;

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = false;
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;
};

// The thirteen manifests: the application's own (an allow- and a deny-
// permission for each command of the native-command table) and the
// framework plug-ins'.
ManifestMap BuiltinManifests();

// The grant to the window `main`: the local page and https://<site>/* and
// https://www.<site>/*.
Capability MainCapability(std::string_view site_host);

// Follows every permission identifier the capabilities name down to its
// commands and builds the access list. Fails on an identifier that names
// nothing or a remote pattern that does not parse.
base::Result<ResolvedAcl> ResolvePermissions(const ManifestMap& manifests,
                                             const std::vector<Capability>& capabilities);

}  // namespace zorvan::desktop
