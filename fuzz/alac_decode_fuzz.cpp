// Decodes the rest of the input as one ALAC packet with a decoder configured from its first 26
// bytes: the channel count, the bytes per frame, and the 24-byte ALACSpecificConfig (its frame
// length kept to 4,096 so that each input runs fast; longer ones are the unit tests' part).
// Every result must fit the buffer it was given, and a second decode must give the same bytes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/alac.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ferrowind::codec;
  if (size < 26) return 0;
  const std::uint32_t channels = data[0] % 4;
  const std::uint32_t bytes_per_frame = data[1] % 16;
  std::vector<std::uint8_t> cookie(24, 0);
  cookie.insert(cookie.end(), data + 2, data + 26);
  cookie[24] = 0;
  cookie[25] = 0;
  cookie[26] &= 0x0f;
  const std::span<const std::uint8_t> packet(data + 26, size - 26);

  AlacDecoder d(channels, bytes_per_frame);
  if (!alac_config_from_cookie(d, cookie)) std::abort();
  const std::size_t capacity = std::size_t{bytes_per_frame} * d.frame_length();
  std::vector<std::uint8_t> first(capacity, 0), second(capacity, 0);
  const std::size_t n = alac_decode_packet(d, packet, first);
  if (n > capacity) std::abort();
  if (alac_decode_packet(d, packet, second) != n || first != second) std::abort();
  // Room for half the frame too: never more than that is written.
  std::vector<std::uint8_t> half(capacity / 2 + 8, 0x5a);
  if (alac_decode_packet(d, packet, std::span(half).first(capacity / 2)) > capacity / 2) std::abort();
  if (!std::all_of(half.end() - 8, half.end(), [](std::uint8_t b) { return b == 0x5a; })) std::abort();

  std::vector<float> floats(std::size_t{std::max(channels, 1u)} * d.frame_length());
  if (const auto count = alac_decode_to_f32(d, packet, floats)) {
    if (*count > floats.size()) std::abort();
    for (std::size_t i = 0; i < *count; ++i)
      if (!(floats[i] >= -1.0f && floats[i] < 1.0f)) std::abort();
  }
  return 0;
}
