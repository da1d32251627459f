#pragma once

// The format codes that an AirPlay 2 buffered audio packet carries in its SSRC word, and the
// source format each one names.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ferrowind::stream {

enum class BufferedAudioFormat : std::uint32_t {
  None = 0x00000000,
  Alac44100S16Stereo = 0x0000FACE,
  Alac48000S24Stereo = 0x15000000,
  Aac44100F24Stereo = 0x16000000,
  Aac48000F24Stereo = 0x17000000,
  Aac48000F24Surround51 = 0x27000000,
  Aac48000F24Surround71 = 0x28000000,
};
// The name, e.g. "Aac44100F24Stereo".
std::string_view to_string(BufferedAudioFormat format);

struct BufferedSourceFormat {
  BufferedAudioFormat format = BufferedAudioFormat::None;
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  // ALAC with 16 or 24 bits; else AAC.
  bool alac = false;
  std::uint8_t bit_depth = 0;
};
// The six recognised codes; none for None and every other value. A packet whose code names a
// format is decoded as that format; one whose code names none keeps the stream's current
// decoder, and before the stream has one it is dropped.
std::optional<BufferedSourceFormat> recognise_buffered_format(std::uint32_t ssrc);

}  // namespace ferrowind::stream
