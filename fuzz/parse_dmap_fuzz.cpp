// Parses any body as DMAP track metadata; text fields must be valid UTF-8 found in the body.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "proto/dmap.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto meta = ferrowind::proto::dmap::parse_dmap_metadata(std::span(data, size));
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const auto* field : {&meta.title, &meta.artist, &meta.album, &meta.genre})
    if (*field && (!ferrowind::util::is_valid_utf8(**field) || body.find(**field) == std::string_view::npos))
      std::abort();
  return 0;
}
