/*
 * Turns the Brotli-compressed boot page files back into bytes on request, finding them by exact,
 * case-sensitive path and leaving the table unchanged.
 */
#include "assets.h"

#include <brotli/decode.h>

namespace zorvan::desktop {

std::optional<std::string> BrotliDecompress(std::span<const uint8_t> data) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  size_t avail_in = data.size();
  const uint8_t* next_in = data.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buf[16384];
  // The whole input is handed over at once, so the loop only has to drain output; a request for
  // more input means truncated data and ends it.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  }
  // Bytes left over after a complete stream count as failure too.
  bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  BrotliDecoderDestroyInstance(st);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> AssetTable::Get(std::string_view path) const {
  for (const auto& f : files_)
    if (f.path == path) return BrotliDecompress(f.compressed);
  return std::nullopt;
}

std::vector<std::string_view> AssetTable::Paths() const {
  std::vector<std::string_view> out;
  for (const auto& f : files_) out.push_back(f.path);
  return out;
}

std::vector<std::string> AssetTable::inline_script_hashes(std::string_view html_path) const {
  // std::less<> lets find take the view without building a string.
  auto it = inline_hashes_.find(html_path);
  return it == inline_hashes_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace zorvan::desktop
