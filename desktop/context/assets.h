// The built-in boot page: its files stored Brotli-compressed in the program,
// looked up by exact path and decompressed afresh on every lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan::desktop {

struct AssetFile {
  std::string_view path;               // "/index.html"
  std::span<const uint8_t> compressed;  // Brotli data in read-only memory
};

class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::vector<AssetFile> files, std::vector<std::string> global_script_hashes,
             std::map<std::string, std::vector<std::string>, std::less<>> inline_hashes)
      : files_(std::move(files)),
        global_script_hashes_(std::move(global_script_hashes)),
        inline_hashes_(std::move(inline_hashes)) {}

  // The decompressed bytes of the file at exactly `path`, in a new buffer; no
  // value for any other path (or for data that does not decompress).
  std::optional<std::string> Get(std::string_view path) const;
  std::vector<std::string_view> Paths() const;
  // Hash sources ("'sha256-…'") for the content policy: the script hashes of
  // every page, and those of one HTML file's inline scripts.
  const std::vector<std::string>& global_script_hashes() const { return global_script_hashes_; }
  std::vector<std::string> inline_script_hashes(std::string_view html_path) const;
  // The set-up step the framework calls; there is nothing to set up.
  void SetUp() const {}

 private:
  std::vector<AssetFile> files_;
  std::vector<std::string> global_script_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> inline_hashes_;
};

// Decompresses Brotli data; no value when it is not valid Brotli.
std::optional<std::string> BrotliDecompress(std::span<const uint8_t> data);

// The boot page's table as the build made it (generated at build time).
AssetTable BootPageAssets();

// The build record stamped into the boot page's script (generated).
struct BuildRecord {
  std::string_view version, sha, built_at;
  bool dirty;
};
BuildRecord BootPageBuildRecord();

}  // namespace zorvan::desktop
