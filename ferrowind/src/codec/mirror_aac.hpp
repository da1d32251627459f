#pragma once

// Raw AAC-LC and AAC-ELD access units of AirPlay 1 streams and AirPlay 2 realtime streams: one
// decoder per stream, opened once from an AudioSpecificConfig built from the stream's rate,
// channel count and frame length, then fed one access unit at a time (no transport header).
// FFmpeg's float AAC decoder does the decoding. Failures are returned; nothing here logs
// (libavcodec's own messages go to TRACE).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace ferrowind::codec {

// Interleaved samples one access unit may produce, at most.
inline constexpr std::size_t kAacMaxFrameSamples = 4096;

// The AudioSpecificConfig for AAC-LC (1,024 samples a frame; 2 bytes) or AAC-ELD (480 or 512
// samples; 4 bytes): none for a rate outside the twelve standard rates from 8,000 to 96,000 Hz,
// a channel count other than 1 or 2, or another frame length.
std::optional<std::vector<std::uint8_t>> aac_audio_specific_config(std::uint32_t sample_rate, std::uint8_t channels,
                                                                   bool eld, std::uint32_t frame_length);

class MirrorAacDecoder {
 public:
  MirrorAacDecoder(MirrorAacDecoder&&) noexcept;
  MirrorAacDecoder& operator=(MirrorAacDecoder&&) noexcept;
  ~MirrorAacDecoder();

  struct State;

 private:
  friend std::optional<MirrorAacDecoder> open_aac_decoder(std::uint32_t, std::uint8_t, bool, std::uint32_t);
  friend std::optional<std::size_t> decode_aac_frame(MirrorAacDecoder&, std::span<const std::uint8_t>,
                                                     std::span<float>);
  explicit MirrorAacDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// None when the configuration is refused (see aac_audio_specific_config) or the decoder does
// not accept it.
std::optional<MirrorAacDecoder> open_aac_decoder(std::uint32_t sample_rate, std::uint8_t channels, bool eld,
                                                 std::uint32_t frame_length);

// Decodes one whole access unit into `out` as interleaved floats clamped to the 16-bit range
// (-1 to 32767/32768) and returns how many were written. None, writing nothing, for an empty
// unit, a unit that does not decode, a unit with bytes left over after its frame, or a frame
// larger than `out` or than kAacMaxFrameSamples. The decoder stays usable after a failure.
std::optional<std::size_t> decode_aac_frame(MirrorAacDecoder& decoder, std::span<const std::uint8_t> unit,
                                            std::span<float> out);

}  // namespace ferrowind::codec
