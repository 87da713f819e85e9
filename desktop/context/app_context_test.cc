/*
 * Checks the built-in settings, pictures and boot page against literal expectations, so a
 * deliberate change to one of these values must be repeated here. What a test needs it builds
 * itself, and no state passes from one test to the next. The asset names contain a part that these
 * tests do not fix, so they read index.html first and take the script and style sheet paths out of
 * it before looking those files up.
 */
#include "app_context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>

namespace zorvan::desktop {
namespace {

// The 32 digest bytes encode to 44 Base64 characters, and EVP_EncodeBlock also writes a
// terminating NUL, so it needs 45 bytes of the 48. It returns the length without the NUL, and the
// resize trims the string to exactly that.
std::string Sha256Base64(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out(48, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, len));
  return out;
}

TEST(AppContext, ConfigurationAndPackage) {
  auto ctx = BuildContext(BootPageAssets());
  // An assertion, not an expectation: the lines below dereference ctx, which holds no value after
  // a failure.
  ASSERT_TRUE(ctx) << ctx.error().message();
  const Config& c = ctx->config;
  EXPECT_EQ(c.product_name, "Zorvan");
  EXPECT_EQ(c.version, "0.3.1");
  EXPECT_EQ(c.identifier, AppIdentifier());
  EXPECT_EQ(c.csp, "default-src 'self'; style-src 'self' 'unsafe-inline'");
  EXPECT_TRUE(c.plugins.empty());
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.external_bin, std::vector<std::string>{"binaries/zorvan"});
  EXPECT_EQ(c.pattern, "brownfield");
  EXPECT_FALSE(c.asset_protocol_enabled);

  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Zorvan");
  EXPECT_EQ(w.width, 1180);
  EXPECT_EQ(w.height, 760);
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(w.min_height, 560);
  // An unset limit leaves the choice to the window system, which a stored 0 would not express.
  EXPECT_FALSE(w.max_width);
  EXPECT_FALSE(w.max_height);
  EXPECT_FALSE(w.x);
  EXPECT_TRUE(w.create && w.resizable && w.visible && w.decorations && w.focus && w.closable);
  EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.always_on_top || w.incognito ||
               w.javascript_disabled || w.transparent);

  EXPECT_EQ(ctx->package.name, "Zorvan");
  EXPECT_EQ(ctx->package.version.major, 0u);
  EXPECT_EQ(ctx->package.version.minor, 3u);
  EXPECT_EQ(ctx->package.version.patch, 1u);
  EXPECT_EQ(ctx->package.version.pre, "");
  EXPECT_EQ(ctx->package.version.build, "");
  EXPECT_EQ(ctx->package.authors, "");
  EXPECT_EQ(ctx->package.description, "Rent a GPU and get a terminal on it");
  EXPECT_EQ(ctx->package.crate_name, "zorvan-desktop");
  EXPECT_FALSE(ctx->app_icon);
}

TEST(AppContext, SemVer) {
  auto v = SemVer::Parse("1.20.3-rc.1+b5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "b5");
  // Each of these breaks one rule: missing or empty parts, a non-numeric patch, a leading zero as
  // in "01.2.3", or a "-" or "+" with nothing after it.
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "1..3"})
    EXPECT_FALSE(SemVer::Parse(bad)) << bad;
}

TEST(AppContext, WindowIconIsRawOpaquePixels) {
  Icon icon = DefaultWindowIcon();
  ASSERT_NE(icon.rgba, nullptr);
  ASSERT_EQ(icon.width, 512u);
  ASSERT_EQ(icon.height, 512u);
  size_t light = 0;
  for (size_t i = 0; i < 512u * 512u; ++i) {
    // Four bytes per pixel and no padding between rows, so pixel i starts at byte 4 * i.
    const uint8_t* p = icon.rgba + 4 * i;
    ASSERT_EQ(p[3], 255) << "pixel " << i;
    if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++light;
  }
  // Near-black square inside the rounded corners, white mark in the middle.
  const uint8_t* inside = icon.rgba + 4 * (256 * 512 + 60);
  // Row 256, column 60: halfway down, and far enough from the left edge to hit the background, not
  // the mark.
  EXPECT_EQ(inside[0], 10);
  EXPECT_EQ(inside[1], 10);
  EXPECT_EQ(inside[2], 12);
  // Loose bounds on the mark's area: more than 13107 and fewer than 131072 of the 262144 pixels,
  // so small drawing changes still pass.
  EXPECT_GT(light, 512u * 512u / 20);
  EXPECT_LT(light, 512u * 512u / 2);
}

TEST(AppContext, SmallerRenderingsOfTheIcon) {
  std::vector<Icon> icons = SmallWindowIcons();
  std::vector<uint32_t> sizes;
  for (const Icon& i : icons) {
    ASSERT_EQ(i.width, i.height);
    sizes.push_back(i.width);
    for (size_t p = 0; p < size_t{i.width} * i.height; ++p) ASSERT_EQ(i.rgba[4 * p + 3], 255);
    // The background at the middle of the left edge, inside the corners.
    const uint8_t* bg = i.rgba + 4 * (size_t{i.height} / 2 * i.width + i.width / 16);
    // The sample point scales with the picture: row 8, column 1 at 16 pixels, and row 128, column
    // 16 at 256.
    EXPECT_EQ(bg[0], 10) << i.width;
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{16, 32, 48, 64, 128, 256}));
}

TEST(Assets, ExactPathsOnly) {
  AssetTable t = BootPageAssets();
  auto paths = t.Paths();
  ASSERT_EQ(paths.size(), 3u);
  std::string html = t.Get("/index.html").value_or("");
  ASSERT_FALSE(html.empty());
  // Match results hold iterators into the searched string, so html must stay alive and unchanged
  // while js and css are used.
  std::smatch js, css;
  ASSERT_TRUE(std::regex_search(html, js, std::regex(R"re(src="(/assets/index-[^"]+\.js)")re")));
  ASSERT_TRUE(std::regex_search(html, css, std::regex(R"re(href="(/assets/index-[^"]+\.css)")re")));
  std::string script = t.Get(js[1].str()).value_or("");
  EXPECT_NE(script.find("Opening your console"), std::string::npos);
  EXPECT_NE(t.Get(css[1].str()).value_or("").find(".retry"), std::string::npos);
  // Compared as sets because the table's order does not matter here. The temporary strings behind
  // the views last until the end of this statement.
  EXPECT_EQ(std::set<std::string_view>(paths.begin(), paths.end()),
            (std::set<std::string_view>{"/index.html", js[1].str(), css[1].str()}));
  for (const char* other : {"", "/", "index.html", "/index.html/", "/INDEX.html", "/index.htm",
                            "/index.html?x", "/assets/", "/assets/index.js", "//index.html"})
    EXPECT_FALSE(t.Get(other)) << other;
  // Each lookup decompresses afresh into a new buffer.
  EXPECT_EQ(t.Get("/index.html"), t.Get("/index.html"));

  // The script's hash source is the digest of the script as served; the
  // document carries no inline script.
  EXPECT_EQ(t.global_script_hashes(),
            std::vector<std::string>{"'sha256-" + Sha256Base64(script) + "'"});
  EXPECT_TRUE(t.inline_script_hashes("/index.html").empty());
}

TEST(Assets, BuildRecordIsStampedIntoTheScript) {
  BuildRecord r = BootPageBuildRecord();
  // The boot page carries its own version, separate from the application's 0.3.1.
  EXPECT_EQ(r.version, "0.1.0");
  EXPECT_TRUE(r.sha.empty() || std::regex_match(std::string(r.sha), std::regex("[0-9a-f]{8}")));
  EXPECT_TRUE(std::regex_match(std::string(r.built_at),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  AssetTable t = BootPageAssets();
  std::string html = *t.Get("/index.html");
  std::smatch js;
  ASSERT_TRUE(std::regex_search(html, js, std::regex(R"re(src="(/assets/index-[^"]+\.js)")re")));
  std::string script = *t.Get(js[1].str());
  // Searching for the key together with its value makes sure the stamp sits in the right field.
  EXPECT_NE(script.find("\"builtAt\":\"" + std::string(r.built_at) + "\""), std::string::npos);
  EXPECT_NE(script.find("\"sha\":\"" + std::string(r.sha) + "\""), std::string::npos);
}

TEST(Assets, BrotliRejectsGarbage) {
  const uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(BrotliDecompress(junk));
  // Empty input is an unfinished stream, so it fails and does not yield an empty string.
  EXPECT_FALSE(BrotliDecompress({}));
}

}  // namespace
}  // namespace zorvan::desktop
