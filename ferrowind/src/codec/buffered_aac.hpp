#pragma once

// AAC packets of AirPlay 2 buffered audio: raw packets of 1,024 frames with no configuration
// record, decoded by FFmpeg's AAC decoder from the stream's sample rate and a channel layout
// chosen by its channel count. Failures are returned; nothing here logs.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ferrowind::codec {

// The speaker-position mask of a channel count: 8 channels 0x63F, 6 channels 0x3F, 1 channel
// front centre 0x4, any other count stereo 0x3.
std::uint64_t buffered_aac_channel_mask(std::uint8_t channels);

class BufferedAacDecoder {
 public:
  BufferedAacDecoder(BufferedAacDecoder&&) noexcept;
  BufferedAacDecoder& operator=(BufferedAacDecoder&&) noexcept;
  ~BufferedAacDecoder();

  struct State;

 private:
  friend std::expected<BufferedAacDecoder, std::string> new_buffered_aac_decoder(std::uint32_t, std::uint8_t);
  friend bool decode_buffered_aac(BufferedAacDecoder&, std::span<const std::uint8_t>, std::vector<float>&);
  explicit BufferedAacDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The decoder, or the library's reason for refusing it.
std::expected<BufferedAacDecoder, std::string> new_buffered_aac_decoder(std::uint32_t sample_rate,
                                                                        std::uint8_t channels);

// One packet into interleaved floats in the layout's speaker order; none when it does not decode.
std::optional<std::vector<float>> decode_buffered_aac(BufferedAacDecoder& decoder,
                                                      std::span<const std::uint8_t> packet);
// The same into `out`, whose room a stream keeps from packet to packet; false, and `out` in no
// particular state, when it does not decode.
bool decode_buffered_aac(BufferedAacDecoder& decoder, std::span<const std::uint8_t> packet, std::vector<float>& out);

}  // namespace ferrowind::codec
