// The application context: everything the web-view layer needs to start the
// application, fixed when the program is built. Nothing in it is read from
// disk, the environment or the network.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "acl.h"
#include "assets.h"
#include "base/error.h"
#include "permissions.h"

namespace zorvan::desktop {

inline constexpr char kProductName[] = "Zorvan";
inline constexpr char kAppVersion[] = "0.3.1";

// The settings of one window. Unset optionals are left to the window system
// and the web view.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Zorvan";
  double width = 1180, height = 760;
  double min_width = 900, min_height = 560;
  std::string title_bar_style = "visible";
  std::string scroll_bar_style = "default";

  // Switched on.
  bool create = true, drag_drop_enabled = true, resizable = true, maximizable = true,
       minimizable = true, closable = true, focus = true, focusable = true, visible = true,
       decorations = true, shadow = true, allow_link_preview = true,
       general_autofill_enabled = true;
  // Switched off.
  bool center = false, fullscreen = false, transparent = false, maximized = false,
       always_on_bottom = false, always_on_top = false, visible_on_all_workspaces = false,
       content_protected = false, skip_taskbar = false, no_redirection_bitmap = false,
       hidden_title = false, accept_first_mouse = false, incognito = false,
       zoom_hotkeys_enabled = false, browser_extensions_enabled = false,
       use_https_scheme = false, javascript_disabled = false,
       disable_input_accessory_view = false, limit_navigations_to_app_bound_domains = false;
  // Not set.
  std::optional<double> x, y, max_width, max_height;
  std::optional<bool> prevent_overflow, devtools, background_throttling;
  std::optional<std::string> user_agent, window_classname, theme, traffic_light_position,
      tabbing_identifier, additional_browser_args, window_effects, parent, proxy_url,
      background_color, data_directory, data_store_identifier, activity_name,
      created_by_activity_name, requested_by_scene_identifier;
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  static base::Result<SemVer> Parse(std::string_view text);
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

// A picture stored as raw RGBA rows in read-only memory, never copied.
struct Icon {
  const uint8_t* rgba = nullptr;
  uint32_t width = 0, height = 0;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;
  bool freeze_prototype = false;
  bool dangerous_disable_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::string pattern = "brownfield";
  std::string frontend_dist;
  std::string dev_url;  // parsed at build time of the context
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_bin;
  std::map<std::string, std::string> plugins;  // empty: no plug-in gets settings
};

struct AppContext {
  Config config;
  PackageInfo package;
  std::optional<Icon> app_icon;
  Icon default_window_icon;
  AccessChecker acl{ResolvedAcl{}};
  AssetTable assets;
};

// The application identifier: it names the per-user folders.
const char* AppIdentifier();

// The default window icon's pixels (512 x 512 RGBA, generated at build time).
Icon DefaultWindowIcon();
// The same picture drawn at build time at 16, 32, 48, 64, 128 and 256 pixels,
// smallest first: X11 window managers take icons through a window property
// that GTK 3 keeps under 256 K values, which a 512 x 512 icon alone fills.
std::vector<Icon> SmallWindowIcons();

// Builds the application context from the asset table. `site_host` is the
// maker's web site, whose https origins (bare and www) the permission set
// grants; the program passes the built-in host.
base::Result<AppContext> BuildContext(AssetTable assets, std::string_view site_host);
base::Result<AppContext> BuildContext(AssetTable assets);

}  // namespace zorvan::desktop
