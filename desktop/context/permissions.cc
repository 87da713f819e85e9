/*
 * Turns permission names into the list of commands that the access checker consults. Command
 * tables become manifests, a capability names permissions in those manifests, and
 * ResolvePermissions follows each name down to commands and records who may call them. Sets may
 * refer to other sets, so the walk is recursive and guards against cycles. The order of use is
 * BuiltinManifests and MainCapability first, then ResolvePermissions on both results; an unknown
 * name fails there and not while the manifests are built.
 */
#include "permissions.h"

#include <set>

#include "commands.h"

namespace zorvan::desktop {
namespace {

// "tunnel_open" -> "tunnel-open".
std::string Hyphenated(std::string_view command) {
  // Only permission identifiers are hyphenated; the commands inside a permission keep their
  // underscores, because calls are looked up by that spelling.
  std::string s(command);
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

// A manifest with an allow- and a deny- permission for every command and,
// when `granted_by_default` is given, a default set of the allow- permissions
// of those commands (in the order given).
Manifest CommandManifest(const std::vector<std::string>& commands,
                         std::optional<std::vector<std::string>> granted_by_default) {
  Manifest m;
  for (const auto& c : commands) {
    std::string allow = "allow-" + Hyphenated(c), deny = "deny-" + Hyphenated(c);
    // Both permissions exist for every command, whether or not the default set grants it. Command
    // names that differ only in "_" and "-" would share one key, and the later would replace the
    // earlier.
    m.permissions[allow] = Permission{allow, {c}, {}};
    m.permissions[deny] = Permission{deny, {}, {c}};
  }
  if (granted_by_default) {
    std::vector<std::string> set;
    // Nothing here checks that the command is also in `commands`. A name that is not makes the
    // default set fail as "not defined" when it is resolved.
    for (const auto& c : *granted_by_default) set.push_back("allow-" + Hyphenated(c));
    m.default_set = std::move(set);
  }
  return m;
}

// The first list is taken by value, so the constants passed in stay unchanged.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The framework's core plug-ins: the commands that their default sets grant,
// then the ones they do not.
const std::vector<std::string> kAppGranted = {
    "bundle_type",  "identifier", "name", "register_listener", "remove_listener",
    "supports_multiple_windows", "framework_version", "version"};
// Commands in an "Other" list are defined but left out of the default set. They are refused
// because nothing allows them, not because of a deny, so a capability can still grant one by name.
const std::vector<std::string> kAppOther = {
    "app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers",
    "remove_data_store", "set_app_theme", "set_dock_visibility"};
const std::vector<std::string> kEvent = {"emit", "emit_to", "listen", "unlisten"};
const std::vector<std::string> kImage = {"from_bytes", "from_path", "new", "rgba", "size"};
const std::vector<std::string> kMenu = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
    "set_checked", "set_enabled", "set_icon", "set_text", "text"};
const std::vector<std::string> kPath = {"basename", "dirname", "extname", "is_absolute",
                                        "join", "normalize", "resolve", "resolve_directory"};
const std::vector<std::string> kResources = {"close"};
const std::vector<std::string> kTray = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
    "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
const std::vector<std::string> kWebviewGranted = {"get_all_webviews", "internal_toggle_devtools",
                                                  "webview_position", "webview_size"};
const std::vector<std::string> kWebviewOther = {
    "create_webview", "create_webview_window", "webview_close", "webview_show",
    "webview_hide", "set_webview_position", "set_webview_size", "set_webview_auto_resize",
    "set_webview_zoom", "set_webview_focus", "print", "reparent",
    "set_webview_background_color", "clear_all_browsing_data"};
// Moving a name between this list and the next changes what core:default, and with it the main
// window, may call.
const std::vector<std::string> kWindowGranted = {
    "activity_name", "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
    "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
    "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
    "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"};
const std::vector<std::string> kWindowOther = {
    "create", "close", "destroy", "show", "hide", "center", "set_position", "set_size",
    "set_min_size", "set_max_size", "set_size_constraints", "set_focus", "set_focusable",
    "set_enabled", "maximize", "unmaximize", "toggle_maximize", "minimize", "unminimize",
    "start_dragging", "start_resize_dragging", "set_decorations", "set_shadow", "set_title",
    "set_title_bar_style", "set_resizable", "set_maximizable", "set_minimizable",
    "set_closable", "set_fullscreen", "set_simple_fullscreen", "set_always_on_top",
    "set_always_on_bottom", "set_visible_on_all_workspaces", "set_content_protected",
    "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible", "set_cursor_icon",
    "set_cursor_position", "set_ignore_cursor_events", "set_icon", "set_progress_bar",
    "set_badge_count", "set_badge_label", "set_overlay_icon", "set_effects", "set_theme",
    "set_background_color", "request_user_attention", "set_traffic_light_position"};
const std::vector<std::string> kHttp = {"fetch", "fetch_cancel", "fetch_cancel_body",
                                        "fetch_read_body", "fetch_send"};
const std::vector<std::string> kShell = {"execute", "kill", "open", "spawn", "stdin_write"};

// The plug-in name under which a manifest's commands are called: the key
// without "core:" for the core plug-ins, the key itself otherwise.
std::string PluginName(std::string_view key) {
  // "core:window" becomes "window", while "http" stays as it is.
  if (key.starts_with("core:")) key.remove_prefix(5);
  return std::string(key);
}

// Follows one identifier at a time, depth first, and stops at the first failure. It keeps a
// reference to the manifests, so they must outlive it.
struct Resolver {
  const ManifestMap& manifests;
  std::set<std::pair<std::string, std::string>> seen;  // (manifest, identifier) on the path

  // Calls `on_permission(manifest_key, permission)` for every permission that
  // `id` stands for, following sets down.
  template <class F>
  base::Status Walk(std::string_view id, F&& on_permission) {
    std::string key, name;
    // The last colon separates manifest from permission, since manifest keys may contain colons
    // themselves: "core:window:default" gives key "core:window" and name "default". An identifier
    // without a colon belongs to the application's manifest.
    if (auto colon = id.rfind(':'); colon != std::string_view::npos) {
      key = std::string(id.substr(0, colon));
      name = std::string(id.substr(colon + 1));
    } else {
      key = kAppManifestKey;
      name = std::string(id);
    }
    auto m = manifests.find(key);
    if (m == manifests.end())
      return base::Fail("permission " + std::string(id) + " names no known manifest");
    // `seen` holds only the path from the starting identifier to this one, so a repeat means a
    // cycle, which would otherwise recurse without end. This return leaves the entry in place, as
    // it belongs to the outer call.
    if (!seen.emplace(key, name).second)
      return base::Fail("permission " + std::string(id) + " refers to itself");
    base::Status st = base::Ok();
    if (name == "default") {
      if (!m->second.default_set) {
        st = base::Fail("manifest " + key + " has no default set");
      } else {
        for (const auto& member : *m->second.default_set) {
          // Members are bare identifiers of the same manifest or full ones.
          std::string full = member.find(':') != std::string::npos || key == kAppManifestKey
                                 ? member
                                 : key + ":" + member;
          // For example "core:default" leads to "core:path:default", whose member "allow-join" has
          // no colon and is walked as "core:path:allow-join".
          st = Walk(full, on_permission);
          if (!st) break;
        }
      }
    } else if (auto p = m->second.permissions.find(name); p != m->second.permissions.end()) {
      on_permission(key, p->second);
    } else {
      st = base::Fail("permission " + std::string(id) + " is not defined");
    }
    // Taken off the path again, so that two sets may both lead to the same permission without
    // being mistaken for a cycle.
    seen.erase({key, name});
    return st;
  }
};

}  // namespace

// The command lists above are built during program start, so this must not be called from a static
// initializer in another source file.
ManifestMap BuiltinManifests() {
  ManifestMap m;
  // No default set: each native command has to be granted by name.
  m[kAppManifestKey] = CommandManifest(NativeCommandNames(), std::nullopt);
  Manifest core;
  // These members are full identifiers because they point into other manifests; "core" has no
  // permissions of its own.
  core.default_set = std::vector<std::string>{
      "core:path:default",      "core:event:default", "core:window:default",
      "core:webview:default",   "core:app:default",   "core:image:default",
      "core:resources:default", "core:menu:default",  "core:tray:default"};
  m["core"] = core;
  m["core:app"] = CommandManifest(Concat(kAppGranted, kAppOther), kAppGranted);
  m["core:event"] = CommandManifest(kEvent, kEvent);
  m["core:image"] = CommandManifest(kImage, kImage);
  m["core:menu"] = CommandManifest(kMenu, kMenu);
  m["core:path"] = CommandManifest(kPath, kPath);
  m["core:resources"] = CommandManifest(kResources, kResources);
  m["core:tray"] = CommandManifest(kTray, kTray);
  m["core:webview"] = CommandManifest(Concat(kWebviewGranted, kWebviewOther), kWebviewGranted);
  m["core:window"] = CommandManifest(Concat(kWindowGranted, kWindowOther), kWindowGranted);
  m["http"] = CommandManifest(
      kHttp, std::vector<std::string>{"fetch", "fetch_cancel", "fetch_send", "fetch_read_body",
                                      "fetch_cancel_body"});
  // Only "open" is in the default set, and the main capability does not name "shell:default", so
  // no shell command is granted to it.
  m["shell"] = CommandManifest(kShell, std::vector<std::string>{"open"});
  return m;
}

Capability MainCapability(std::string_view site_host) {
  Capability c;
  c.identifier = "main-window";
  // `webviews` stays empty; a match on the window label alone is enough for the checker.
  c.windows = {"main"};
  c.local = true;
  c.remote_urls = {"https://" + std::string(site_host) + "/*",
                   "https://www." + std::string(site_host) + "/*"};
  // The hyphenated names must match commands from NativeCommandNames. If one is renamed there,
  // resolving this capability fails.
  c.permissions = {"core:default",         "allow-renter-keys",    "allow-terminal-open",
                   "allow-terminal-write", "allow-terminal-resize", "allow-terminal-close",
                   "allow-tunnel-open",    "allow-tunnel-close"};
  return c;
}

base::Result<ResolvedAcl> ResolvePermissions(const ManifestMap& manifests,
                                             const std::vector<Capability>& capabilities) {
  ResolvedAcl acl;
  // Set even when no capability grants a native command. The checker then refuses such commands,
  // whereas without the manifest it would let them run unjudged.
  acl.has_app_manifest = manifests.contains(kAppManifestKey);
  for (const auto& cap : capabilities) {
    std::vector<UrlPattern> remotes;
    // Parsed once per capability, before its permissions are followed; one bad pattern fails the
    // whole resolution.
    for (const auto& u : cap.remote_urls) remotes.push_back(TRY(UrlPattern::Parse(u)));
    auto add = [&](auto& map, const std::string& name) {
      // A permission reached by two routes adds its entries twice, which does not change the
      // verdict. If the capability is neither local nor remote, the list stays empty and matches
      // nothing.
      auto& entries = map[name];
      if (cap.local) entries.push_back(AclEntry{std::nullopt, cap.windows, cap.webviews, {}});
      // One entry per origin: the main capability, local with two remote patterns, yields three
      // entries for each command.
      for (const auto& r : remotes) entries.push_back(AclEntry{r, cap.windows, cap.webviews, {}});
    };
    for (const auto& id : cap.permissions) {
      Resolver r{manifests, {}};
      TRY(r.Walk(id, [&](const std::string& key, const Permission& p) {
        auto call_name = [&](const std::string& cmd) {
          // "join" from "core:path" becomes "plugin:path|join"; a native command such as
          // "tunnel_open" keeps its bare name.
          return key == kAppManifestKey ? cmd : "plugin:" + PluginName(key) + "|" + cmd;
        };
        for (const auto& c : p.commands_allowed) add(acl.allowed, call_name(c));
        // Allows and denies are kept apart, and the order of permissions does not matter: the
        // checker looks at denies first, so a deny wins for its origin.
        for (const auto& c : p.commands_denied) add(acl.denied, call_name(c));
      }));
    }
  }
  return acl;
}

}  // namespace zorvan::desktop
