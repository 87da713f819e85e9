// Build-time tool: writes the desktop's window icon as the PNG files of the
// hicolor icon theme.
//
//   zorvan_icons LARGE_RGBA SMALL_RGBA OUT_DIR NAME
//
// LARGE_RGBA holds the 512 x 512 icon, SMALL_RGBA the same picture at 16, 32,
// 48, 64, 128 and 256 pixels one after the other (both straight RGBA, as the
// boot-page packer draws them). OUT_DIR/SIZExSIZE/apps/NAME.png is written for
// each size.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "zorvan_icons: %s\n", msg.c_str());
  std::exit(1);
}

std::string Read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die(std::string("cannot read ") + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WritePNG(const std::string& rgba, size_t at, int size, const std::filesystem::path& dir,
              const std::string& name) {
  const size_t bytes = static_cast<size_t>(size) * size * 4;
  if (rgba.size() < at + bytes) Die("the icon data is shorter than its sizes need");
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(rgba.data() + at),
                                           GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4, nullptr,
                                           nullptr);
  const auto out = dir / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
  std::filesystem::create_directories(out);
  GError* err = nullptr;
  const std::string file = (out / (name + ".png")).string();
  if (!gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr)) {
    Die("cannot write " + file + ": " + (err ? err->message : "unknown error"));
  }
  g_object_unref(pb);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) Die("usage: zorvan_icons LARGE_RGBA SMALL_RGBA OUT_DIR NAME");
  const std::string large = Read(argv[1]), small = Read(argv[2]);
  const std::filesystem::path dir = argv[3];
  const std::string name = argv[4];
  if (large.size() != 512u * 512 * 4) Die("the large icon is not 512 x 512 RGBA");
  size_t at = 0;
  for (int size : {16, 32, 48, 64, 128, 256}) {
    WritePNG(small, at, size, dir, name);
    at += static_cast<size_t>(size) * size * 4;
  }
  if (at != small.size()) Die("the small icons are not 16 to 256 pixels");
  WritePNG(large, 0, 512, dir, name);
  return 0;
}
