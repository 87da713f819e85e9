// Build-time tool: turns the boot page's sources into the asset table that
// the program embeds, and draws the window icon.
//
//   pack_boot_page SRC_DIR RECORD_JSON SITE_HOST OUT_CC OUT_ICON OUT_DIR OUT_SMALL_ICONS
//
// SRC_DIR holds index.html, assets/index.js, assets/index.css and mark.txt
// (the product's mark: one path per line, "opacity d" with absolute M, L, H,
// V and Z commands in the 265 140 470 470 view box). The script gets the
// build record, the site host and the mark stamped in; the script and style
// sheet get content-hashed names that the document is rewritten to use; each
// file is Brotli-compressed; OUT_CC gets the table with the script's hash
// source; OUT_ICON gets the 512 x 512 RGBA icon; OUT_DIR gets the files as
// served, for inspection; OUT_SMALL_ICONS gets the same picture drawn at 16,
// 32, 48, 64, 128 and 256 pixels, one after the other, for window systems
// that take no icon as large as 512.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& msg) {
  std::cerr << "pack_boot_page: " << msg << "\n";
  std::exit(1);
}

std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) Die("cannot read " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out || !out.write(data.data(), static_cast<std::streamsize>(data.size())))
    Die("cannot write " + p.string());
}

void ReplaceOnce(std::string& s, const std::string& from, const std::string& to) {
  auto pos = s.find(from);
  if (pos == std::string::npos) Die("placeholder " + from + " not found");
  s.replace(pos, from.size(), to);
  if (s.find(from, pos + to.size()) != std::string::npos) Die("placeholder " + from + " twice");
}

std::string Sha256(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(n);
  return out;
}

// Eight characters of the content's digest, safe in a file name.
std::string NameHash(const std::string& content) {
  std::string b = Base64(Sha256(content)).substr(0, 8);
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return b;
}

std::string Compress(const std::string& data) {
  size_t cap = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(cap, '\0');
  size_t n = cap;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data())))
    Die("brotli compression failed");
  out.resize(n);
  return out;
}

struct Pt {
  double x, y;
};
struct Path {
  double opacity;
  std::string d;
  std::vector<Pt> poly;
};

std::vector<Path> ReadMark(const std::string& text) {
  std::vector<Path> paths;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::istringstream in(line);
    Path p;
    in >> p.opacity;
    std::getline(in >> std::ws, p.d);
    std::istringstream cmd(p.d);
    Pt cur{0, 0};
    char c;
    while (cmd >> c) {
      switch (c) {
        case 'M':
        case 'L':
          cmd >> cur.x >> cur.y;
          p.poly.push_back(cur);
          break;
        case 'H':
          cmd >> cur.x;
          p.poly.push_back(cur);
          break;
        case 'V':
          cmd >> cur.y;
          p.poly.push_back(cur);
          break;
        case 'Z':
          break;
        default:
          Die(std::string("unsupported path command ") + c);
      }
      if (!cmd && !cmd.eof()) Die("malformed path: " + p.d);
    }
    if (p.poly.size() < 3) Die("path with fewer than three points: " + p.d);
    paths.push_back(std::move(p));
  }
  if (paths.size() != 4) Die("the mark has four paths");
  return paths;
}

bool Inside(const std::vector<Pt>& poly, double x, double y) {
  bool in = false;
  for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const Pt &a = poly[i], &b = poly[j];
    if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) in = !in;
  }
  return in;
}

// The product's mark in white on a near-black square with rounded corners;
// every pixel opaque.
std::string DrawIcon(const std::vector<Path>& mark, int kSize) {
  constexpr int kSub = 4;
  const double kRadius = kSize * 104.0 / 512;
  const double bg[3] = {10, 10, 12};
  // The mark's 470-unit view box fills 62% of the icon, centred.
  const double scale = kSize * 0.62 / 470.0;
  const double off = (kSize - 470.0 * scale) / 2;
  std::string out(static_cast<size_t>(kSize) * kSize * 4, '\0');
  for (int py = 0; py < kSize; ++py) {
    for (int px = 0; px < kSize; ++px) {
      double acc[3] = {0, 0, 0};
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          double x = px + (sx + 0.5) / kSub, y = py + (sy + 0.5) / kSub;
          // Outside the rounded square: black.
          double cx = std::clamp(x, kRadius, kSize - kRadius);
          double cy = std::clamp(y, kRadius, kSize - kRadius);
          double col[3] = {0, 0, 0};
          if (std::hypot(x - cx, y - cy) <= kRadius) {
            col[0] = bg[0], col[1] = bg[1], col[2] = bg[2];
            double mx = (x - off) / scale + 265, my = (y - off) / scale + 140;
            for (const auto& p : mark) {
              if (!Inside(p.poly, mx, my)) continue;
              for (double& v : col) v = 255 * p.opacity + v * (1 - p.opacity);
            }
          }
          for (int k = 0; k < 3; ++k) acc[k] += col[k];
        }
      }
      size_t o = (static_cast<size_t>(py) * kSize + px) * 4;
      for (int k = 0; k < 3; ++k)
        out[o + k] = static_cast<char>(std::lround(acc[k] / (kSub * kSub)));
      out[o + 3] = static_cast<char>(255);
    }
  }
  return out;
}

std::string CArray(const std::string& name, const std::string& data) {
  std::string s = "alignas(8) const uint8_t " + name + "[] = {";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i % 16 == 0) s += "\n   ";
    s += " " + std::to_string(static_cast<unsigned char>(data[i])) + ",";
  }
  return s + "\n};\n";
}

std::string CString(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8)
    Die("usage: pack_boot_page SRC_DIR RECORD_JSON SITE_HOST OUT_CC OUT_ICON OUT_DIR "
        "OUT_SMALL_ICONS");
  std::filesystem::path src = argv[1], out_dir = argv[6];
  std::string site = argv[3];
  for (char c : site)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'))
      Die("the site host " + site + " is not a plain host name");

  nlohmann::json record = nlohmann::json::parse(Read(argv[2]), nullptr, false);
  if (!record.is_object()) Die("the build record is not a JSON object");
  nlohmann::json stamp = {{"version", record.value("version", "")},
                          {"sha", record.value("sha", "")},
                          {"dirty", record.value("dirty", false)},
                          {"builtAt", record.value("builtAt", "")}};

  std::vector<Path> mark = ReadMark(Read(src / "mark.txt"));
  nlohmann::json mark_json = nlohmann::json::array();
  for (const auto& p : mark) mark_json.push_back({{"d", p.d}, {"opacity", p.opacity}});

  std::string js = Read(src / "assets" / "index.js");
  ReplaceOnce(js, "__BUILD_RECORD__", stamp.dump());
  ReplaceOnce(js, "__SITE_HOST__", nlohmann::json(site).dump());
  ReplaceOnce(js, "__MARK_PATHS__", mark_json.dump());
  std::string css = Read(src / "assets" / "index.css");

  std::string js_path = "/assets/index-" + NameHash(js) + ".js";
  std::string css_path = "/assets/index-" + NameHash(css) + ".css";
  std::string html = Read(src / "index.html");
  ReplaceOnce(html, "/assets/index.js", js_path);
  ReplaceOnce(html, "/assets/index.css", css_path);
  // The document carries no inline script, so it needs no per-page hashes.
  if (html.find("<script>") != std::string::npos || html.find("<script ") == std::string::npos)
    Die("index.html must load its one module script and carry no inline script");
  std::string script_hash = "'sha256-" + Base64(Sha256(js)) + "'";

  struct File {
    std::string path, data;
  };
  std::vector<File> files = {{css_path, css}, {"/index.html", html}, {js_path, js}};

  std::filesystem::create_directories(out_dir / "assets");
  std::string cc =
      "// Generated by pack_boot_page from desktop/context/boot. Do not edit.\n"
      "#include <cstdint>\n\n#include \"assets.h\"\n\nnamespace zorvan::desktop {\n"
      "namespace {\n\n";
  std::string table;
  for (size_t i = 0; i < files.size(); ++i) {
    Write(out_dir / files[i].path.substr(1), files[i].data);
    std::string z = Compress(files[i].data);
    std::string name = "kFile" + std::to_string(i);
    cc += "// " + files[i].path + ": " + std::to_string(z.size()) + " bytes stored, " +
          std::to_string(files[i].data.size()) + " served.\n" + CArray(name, z) + "\n";
    table += "      AssetFile{" + CString(files[i].path) + ", std::span<const uint8_t>(" + name +
             ", sizeof " + name + ")},\n";
  }
  cc += "}  // namespace\n\nAssetTable BootPageAssets() {\n  return AssetTable(\n"
        "      {\n" + table + "      },\n      {" + CString(script_hash) +
        "},\n      {{\"/index.html\", {}}});\n}\n\n";
  cc += "BuildRecord BootPageBuildRecord() {\n  return BuildRecord{" +
        CString(stamp["version"]) + ", " + CString(stamp["sha"]) + ", " +
        CString(stamp["builtAt"]) + ", " + (stamp["dirty"].get<bool>() ? "true" : "false") +
        "};\n}\n\n}  // namespace zorvan::desktop\n";
  Write(argv[4], cc);
  Write(argv[5], DrawIcon(mark, 512));
  std::string small;
  for (int size : {16, 32, 48, 64, 128, 256}) small += DrawIcon(mark, size);
  Write(argv[7], small);
  return 0;
}
