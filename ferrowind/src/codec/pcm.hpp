#pragma once

// Uncompressed audio as senders send it: interleaved 16-bit big-endian samples, the L16 of
// AirPlay 1 streams and the PCM of AirPlay 2 realtime streams alike.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ferrowind::codec {

// Writes the payload's samples into `out` as floats (times 2^-15) and returns how many. None,
// writing nothing, when the payload is empty, is not a whole number of frames of `channels`
// (0 channels included), or holds more samples than `out`. Allocates nothing; inline, as it
// runs for every packet of such a stream.
inline std::optional<std::size_t> decode_pcm_be16(std::span<const std::uint8_t> payload, std::uint8_t channels,
                                                  std::span<float> out) {
  const std::size_t frame_bytes = std::size_t{2} * channels;
  if (payload.empty() || frame_bytes == 0 || payload.size() % frame_bytes != 0 || payload.size() / 2 > out.size())
    return std::nullopt;
  // Every sample's two bytes are inside the payload, checked once above: the loop stays one
  // the compiler can widen.
  const std::size_t count = payload.size() / 2;
  for (std::size_t i = 0; i < count; ++i) {
    const auto s = static_cast<std::int16_t>((payload[2 * i] << 8) | payload[2 * i + 1]);
    out[i] = static_cast<float>(s) * 0x1p-15f;
  }
  return count;
}

}  // namespace ferrowind::codec
