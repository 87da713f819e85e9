/*
 * Assembles the context the desktop program starts from: window settings, content policy, access
 * rules, package data, icons and page assets. BuildContext fills it step by step, and a bad
 * development URL, permission set or version string returns an error instead of a half-filled
 * context. The version is kept twice, as text in the configuration and parsed by SemVer::Parse in
 * the package data.
 */
#include "app_context.h"

#include <cctype>
#include <charconv>

#include "url_pattern.h"
#include "zorvan/endpoints.h"

#ifndef ZORVAN_APP_ID
// Used only when the build does not define an identifier of its own.
#define ZORVAN_APP_ID "example.zorvan.desktop"
#endif

extern "C" const uint8_t zorvan_window_icon_rgba[];
extern "C" const uint8_t zorvan_window_icon_rgba_end[];
extern "C" const uint8_t zorvan_window_icon_small_rgba[];

namespace zorvan::desktop {
namespace {

// Loopback address of the page build's development server; only a
// development build would load from it, this program never does.
constexpr char kDevUrl[] = "http://127.0.0.1:1420/";

base::Result<uint64_t> Number(std::string_view s, std::string_view what) {
  uint64_t v = 0;
  // "0" passes but "01" does not, as semantic versioning forbids leading zeros.
  if (s.empty() || (s.size() > 1 && s[0] == '0'))
    return base::Fail("invalid " + std::string(what) + " in version");
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for 64 bits sets `ec`; trailing text such as the "x" in "1x" leaves `p`
  // short of the end.
  if (ec != std::errc() || p != s.data() + s.size())
    return base::Fail("invalid " + std::string(what) + " in version");
  return v;
}

}  // namespace

base::Result<SemVer> SemVer::Parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build metadata is cut off first because it may hold a '-': "1.2.3+a-b" has build "a-b" and no
  // pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) return base::Fail("empty build metadata in version");
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre.empty()) return base::Fail("empty pre-release in version");
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return base::Fail("version needs major.minor.patch");
  v.major = TRY(Number(core.substr(0, d1), "major"));
  v.minor = TRY(Number(core.substr(d1 + 1, d2 - d1 - 1), "minor"));
  v.patch = TRY(Number(core.substr(d2 + 1), "patch"));
  return v;
}

const char* AppIdentifier() { return ZORVAN_APP_ID; }

Icon DefaultWindowIcon() {
  return Icon{zorvan_window_icon_rgba, 512, 512};
}

std::vector<Icon> SmallWindowIcons() {
  std::vector<Icon> out;
  // The images lie back to back at 4 bytes a pixel, in the order of the list below. The first
  // takes 16 * 16 * 4 = 1024 bytes, so the 32-pixel one starts at 1024 and the 48-pixel one at
  // 5120. Changing the list without the data shifts every later icon.
  const uint8_t* p = zorvan_window_icon_small_rgba;
  for (uint32_t size : {16u, 32u, 48u, 64u, 128u, 256u}) {
    out.push_back(Icon{p, size, size});
    p += static_cast<size_t>(size) * size * 4;
  }
  return out;
}

base::Result<AppContext> BuildContext(AssetTable assets, std::string_view site_host) {
  AppContext ctx;
  Config& c = ctx.config;
  c.product_name = kProductName;
  c.version = kAppVersion;
  c.identifier = AppIdentifier();
  c.windows.push_back(WindowConfig{});
  // Scripts have no entry and fall back to 'self', so inline script stays blocked while inline
  // styles work.
  c.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'";

  if (!SplitUrl(kDevUrl)) return base::Fail(std::string("invalid development URL ") + kDevUrl);
  c.dev_url = kDevUrl;
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/icon.icns", "icons/icon.ico"};
  c.external_bin = {"binaries/zorvan"};

  // `site_host` has an effect only here, through the main capability.
  ctx.acl = AccessChecker(
      TRY(ResolvePermissions(BuiltinManifests(), {MainCapability(site_host)})));

  ctx.package.name = kProductName;
  ctx.package.version = TRY(SemVer::Parse(kAppVersion));
  ctx.package.authors = "";
  ctx.package.description = "Rent a GPU and get a terminal on it";
  ctx.package.crate_name = "zorvan-desktop";

  ctx.default_window_icon = DefaultWindowIcon();
  ctx.assets = std::move(assets);
  return ctx;
}

base::Result<AppContext> BuildContext(AssetTable assets) {
  return BuildContext(std::move(assets), endpoints::kSiteHost);
}

}  // namespace zorvan::desktop
