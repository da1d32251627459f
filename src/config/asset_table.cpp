/*
 * Finds entries and page hash sources by binary search and unpacks stored streams into buffers of
 * a size fixed beforehand. A load runs find first and hands the entry to decompress_asset, so an
 * absent path and a stream that fails to decode both come back as nullopt.
 */
#include "config/asset_table.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace orbelune::config {

const AssetEntry* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const AssetEntry& entry, std::string_view key) { return entry.path < key; });
  // lower_bound yields the first path not below the key, which for an absent path is its neighbour
  // or the end, so both must be ruled out.
  if (it == entries.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::vector<std::uint8_t>> AssetTable::load(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  return decompress_asset(entry->stored, entry->size);
}

std::span<const HashSource> AssetTable::hashes_of_page(std::string_view page) const {
  auto it = std::lower_bound(page_hashes.begin(), page_hashes.end(), page,
                             [](const PageHashes& entry, std::string_view key) { return entry.page < key; });
  if (it == page_hashes.end() || it->page != page) return {};
  return it->hashes;
}

std::optional<std::vector<std::uint8_t>> decompress_asset(std::string_view stored, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  // The decoded length is known, so the output is sized once; a stream that wants to write
  // more than that, or ends early, is broken.
  std::vector<std::uint8_t> out(size);
  std::size_t available_in = stored.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::size_t available_out = out.size();
  std::uint8_t* next_out = out.data();
  BrotliDecoderResult result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out,
                                                             nullptr);
  bool trailing = available_in != 0;
  BrotliDecoderDestroyInstance(state);
  // Success alone does not suffice: a short stream leaves available_out above zero, and bytes
  // after the stream's end leave available_in above zero.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_out != 0 || trailing) return std::nullopt;
  return out;
}

}  // namespace orbelune::config
