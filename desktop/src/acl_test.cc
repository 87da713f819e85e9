/*
 * Tests how the built-in manifests and the main capability resolve into an access list, and how
 * the checker applies that list to calls. Checker() runs the real resolution for one example host;
 * one test counts what it grants and another judges sample calls against it. Denials are tested on
 * a hand-made list, because the resolved one has none. The last tests query the manifests and the
 * resolver directly, including input that must fail.
 */
#include "acl.h"

#include <gtest/gtest.h>

#include <set>

#include "app_context.h"
#include "permissions.h"

namespace zorvan::desktop {
namespace {

AccessChecker Checker() {
  auto acl = ResolvePermissions(BuiltinManifests(), {MainCapability("zorvan.example")});
  EXPECT_TRUE(acl) << acl.error().message();
  return AccessChecker(std::move(*acl));
}

// The total is the sum of the two groups compared at the end: 7 native commands and 92 plug-in
// commands (8+4+5+22+8+1+12+4+28). Granting or dropping a command changes the total and its group
// together.
TEST(AccessChecker, GrantsNinetyNineCommandsAndNothingElse) {
  AccessChecker c = Checker();
  const auto& acl = c.acl();
  EXPECT_TRUE(acl.has_app_manifest);
  EXPECT_TRUE(acl.denied.empty());
  EXPECT_TRUE(acl.command_scopes.empty());
  EXPECT_TRUE(acl.global_scopes.empty());
  EXPECT_EQ(acl.allowed.size(), 99u);
  std::set<std::string> native;
  std::map<std::string, int> per_plugin;
  for (const auto& [name, entries] : acl.allowed) {
    // An assertion, because the next lines index three entries. Their order is part of the
    // expectation: the local page first, with no remote pattern, then the bare host, then its www
    // name.
    ASSERT_EQ(entries.size(), 3u) << name;
    EXPECT_FALSE(entries[0].remote) << name;
    EXPECT_EQ(entries[1].remote->text(), "https://zorvan.example/*");
    EXPECT_EQ(entries[2].remote->text(), "https://www.zorvan.example/*");
    for (const auto& e : entries) {
      EXPECT_EQ(e.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(e.webviews.empty());
      EXPECT_FALSE(e.scope);
    }
    if (name.starts_with("plugin:")) {
      // Cuts out the plug-in name between the 7-character prefix and the bar: in
      // "plugin:window|title" the bar is at 13, so 13 - 7 = 6 characters give "window".
      per_plugin[name.substr(7, name.find('|') - 7)]++;
    } else {
      native.insert(name);
    }
  }
  // The app manifest declares 11 commands, so four stay ungranted: open_site and the three secret
  // commands, which the next test expects to be refused.
  EXPECT_EQ(native, (std::set<std::string>{"renter_keys", "terminal_open", "terminal_write",
                                           "terminal_resize", "terminal_close", "tunnel_open",
                                           "tunnel_close"}));
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 28}}));
}

TEST(AccessChecker, JudgesByCommandWindowAndOrigin) {
  AccessChecker c = Checker();
  const std::string local = "zorvan://localhost/index.html";
  struct Case {
    std::string command, window, origin;
    bool allowed;
  };
  // The refused rows mostly differ from a granted call in one respect: scheme, subdomain, port,
  // host, window label or command. Path, query and fragment do not matter to the host patterns.
  // Names are matched exactly, so a capital letter or a trailing space is enough to be refused.
  const std::vector<Case> cases = {
      {"tunnel_open", "main", local, true},
      {"tunnel_open", "main", "https://zorvan.example/app/dashboard?x=1#top", true},
      {"tunnel_open", "main", "https://www.zorvan.example/", true},
      {"tunnel_open", "main", "http://zorvan.example/", false},
      {"tunnel_open", "main", "https://a.zorvan.example/", false},
      {"tunnel_open", "main", "https://zorvan.example:8443/", false},
      {"tunnel_open", "main", "https://other.example/", false},
      {"tunnel_open", "other", local, false},
      {"tunnel_open", "other", "https://zorvan.example/", false},
      {"renter_keys", "main", local, true},
      {"terminal_write", "main", "https://zorvan.example/", true},
      {"plugin:window|title", "main", "https://zorvan.example/", true},
      {"plugin:app|version", "main", local, true},
      {"plugin:menu|new", "main", local, true},
      {"plugin:window|close", "main", local, false},
      {"plugin:app|exit", "main", "https://zorvan.example/", false},
      {"plugin:webview|create_webview", "main", local, false},
      {"plugin:http|fetch", "main", local, false},
      {"plugin:http|fetch_send", "main", "https://zorvan.example/", false},
      {"plugin:shell|spawn", "main", local, false},
      {"plugin:shell|open", "main", local, false},
      {"open_site", "main", local, false},
      {"get_secret", "main", "https://zorvan.example/", false},
      {"set_secret", "main", local, false},
      {"delete_secret", "main", local, false},
      {"no_such_command", "main", local, false},
      {"Tunnel_open", "main", local, false},
      {"tunnel_open ", "main", local, false},
  };
  for (const auto& k : cases) {
    auto st = c.Check(k.command, k.window, k.window, CallOrigin::FromAddress(k.origin));
    EXPECT_EQ(static_cast<bool>(st), k.allowed) << k.command << " " << k.window << " " << k.origin;
    if (!st) {
      // A command that exists but is not granted and one that does not exist get the same text, so
      // the page cannot tell them apart by the message.
      EXPECT_EQ(st.error().message(), "Command " + k.command + " not allowed by ACL");
    }
  }
}

// Being local depends on the scheme and on having a host part: the scheme is compared without
// regard to case, "localhost" under https is still remote, and a bare "zorvan:" does not count.
TEST(AccessChecker, OriginOfTheLocalPage) {
  EXPECT_TRUE(CallOrigin::FromAddress("zorvan://localhost/index.html").local);
  EXPECT_TRUE(CallOrigin::FromAddress("ZORVAN://localhost/").local);
  EXPECT_FALSE(CallOrigin::FromAddress("https://localhost/").local);
  EXPECT_FALSE(CallOrigin::FromAddress("https://zorvan.example/").local);
  EXPECT_FALSE(CallOrigin::FromAddress("zorvan:").local);
  EXPECT_FALSE(CallOrigin::FromAddress("about:blank").local);
}

TEST(AccessChecker, DenyWinsAndNativeCommandsNeedTheManifest) {
  ResolvedAcl acl;
  auto site = UrlPattern::Parse("https://zorvan.example/*");
  // The first entry has no pattern and so covers the local page; the second covers the remote
  // site. Both name window "main", so without the denial below both calls would pass.
  acl.allowed["x"] = {AclEntry{std::nullopt, {"main"}, {}, {}}, AclEntry{*site, {"main"}, {}, {}}};
  acl.denied["x"] = {AclEntry{*site, {"other"}, {}, {}}};
  acl.has_app_manifest = true;
  AccessChecker c(acl);
  EXPECT_TRUE(c.Check("x", "main", "main", CallOrigin::FromAddress("zorvan://localhost/")));
  // The deny matches the origin, whatever the window.
  EXPECT_FALSE(c.Check("x", "main", "main", CallOrigin::FromAddress("https://zorvan.example/")));
  // Without an app manifest, a native name that no entry mentions passes from any origin, even a
  // foreign one. Names starting with "plugin:" still need a grant.
  acl.has_app_manifest = false;
  AccessChecker unchecked(acl);
  EXPECT_TRUE(unchecked.Check("y", "main", "main", CallOrigin::FromAddress("https://evil/")));
  EXPECT_FALSE(unchecked.Check("plugin:y|z", "main", "main", CallOrigin::FromAddress("https://evil/")));
}

TEST(Permissions, ManifestsAsDeclared) {
  ManifestMap m = BuiltinManifests();
  EXPECT_EQ(m.size(), 13u);
  std::map<std::string, size_t> commands = {
      {kAppManifestKey, 11}, {"core", 0},       {"core:app", 16},  {"core:event", 4},
      {"core:image", 5},     {"core:menu", 22}, {"core:path", 8},  {"core:resources", 1},
      {"core:tray", 12},     {"core:webview", 18}, {"core:window", 79}, {"http", 5},
      {"shell", 5}};
  for (const auto& [key, n] : commands) {
    ASSERT_TRUE(m.contains(key)) << key;
    // Each command brings a pair of permissions, one to allow it and one to deny it, so 79 window
    // commands make 158. "core" has no commands of its own and therefore none.
    EXPECT_EQ(m[key].permissions.size(), 2 * n) << key;
  }
  EXPECT_FALSE(m[kAppManifestKey].default_set);
  EXPECT_EQ(m[kAppManifestKey].permissions["allow-tunnel-open"].commands_allowed,
            std::vector<std::string>{"tunnel_open"});
  EXPECT_EQ(m[kAppManifestKey].permissions["deny-terminal-resize"].commands_denied,
            std::vector<std::string>{"terminal_resize"});
  EXPECT_EQ(*m["shell"].default_set, std::vector<std::string>{"allow-open"});
}

TEST(Permissions, ResolutionFailsOnUnknownIdentifiersAndBadPatterns) {
  Capability cap = MainCapability("zorvan.example");
  cap.permissions.push_back("allow-launch-rockets");
  EXPECT_FALSE(ResolvePermissions(BuiltinManifests(), {cap}));
  // Starts again from a good capability, so that the bad permission added above cannot be what
  // makes this case fail.
  cap = MainCapability("zorvan.example");
  cap.permissions.push_back("core:nothing:default");
  EXPECT_FALSE(ResolvePermissions(BuiltinManifests(), {cap}));
  EXPECT_FALSE(ResolvePermissions(BuiltinManifests(), {MainCapability("bad host")}));
  EXPECT_FALSE(BuildContext(BootPageAssets(), "bad host"));
}

}  // namespace
}  // namespace zorvan::desktop
