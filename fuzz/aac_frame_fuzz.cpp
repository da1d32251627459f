// Opens a raw AAC decoder from the first byte (AAC-LC or AAC-ELD, rate, channels, frame
// length) and feeds it the rest as access units, each prefixed by a one-byte length. Every
// decoded unit must fit its buffer and stay in the 16-bit range; failures leave the buffer as
// it was.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/mirror_aac.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ferrowind::codec;
  if (size < 1) return 0;
  constexpr std::array<std::uint32_t, 4> kRates = {44100, 48000, 32000, 16000};
  const bool eld = (data[0] & 1) != 0;
  const std::uint32_t rate = kRates[(data[0] >> 1) & 3];
  const auto channels = static_cast<std::uint8_t>(1 + ((data[0] >> 3) & 1));
  const std::uint32_t frame = eld ? ((data[0] & 0x10) ? 480 : 512) : 1024;
  auto decoder = open_aac_decoder(rate, channels, eld, frame);
  if (!decoder) std::abort();

  std::vector<float> out(kAacMaxFrameSamples);
  std::size_t at = 1;
  for (int units = 0; units < 16 && at < size; ++units) {
    const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
    const std::span<const std::uint8_t> unit(data + at + 1, n);
    at += 1 + n;
    // A capacity short of a stereo frame now and then.
    const std::size_t capacity = (units % 3 == 2) ? 1000 : out.size();
    std::fill(out.begin(), out.end(), 9.0f);
    const auto count = decode_aac_frame(*decoder, unit, std::span(out).first(capacity));
    if (!count) {
      if (!std::all_of(out.begin(), out.end(), [](float v) { return v == 9.0f; })) std::abort();
      continue;
    }
    if (*count > capacity) std::abort();
    for (std::size_t i = 0; i < *count; ++i)
      if (!(out[i] >= -1.0f && out[i] <= 32767.0f / 32768.0f)) std::abort();
  }
  return 0;
}
