// Parses any text as an announcement; every value found must be a piece of the text.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto info = ferrowind::proto::parse_sdp(text);
  for (const auto* field : {&info.version, &info.connection, &info.rtpmap, &info.fmtp, &info.aesiv, &info.min_latency})
    if (*field && text.find(**field) == std::string_view::npos) std::abort();
  return 0;
}
