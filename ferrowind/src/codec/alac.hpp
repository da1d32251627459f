#pragma once

// Apple Lossless (ALAC) decoding of one packet at a time, for AirPlay 1 "AppleLossless" streams
// and AirPlay 2 realtime streams. One decoder per stream, configured by the 48-byte magic
// cookie; it decodes the first element of a packet (one channel, or a channel pair) into
// interleaved little-endian PCM or into floats. Packets come straight from senders: every read
// stays inside the packet (bits past its end read as zeros), every write inside the caller's
// buffer, and a packet that cannot be decoded safely yields nothing. Nothing here logs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ferrowind::codec {

// The parameters of an AirPlay 2 realtime ALAC stream.
struct AlacFormat {
  std::uint32_t sample_rate = 0;
  std::uint8_t bit_depth = 0;
  std::uint8_t channels = 0;
  bool operator==(const AlacFormat&) const = default;
};
// "AlacFormat { sample_rate: 44100, bit_depth: 16, channels: 2 }"
std::string to_string(const AlacFormat& f);

// Bytes 0-23 are an atom header (ignored), 24-47 the ALACSpecificConfig, big-endian.
inline constexpr std::size_t kAlacCookieSize = 48;
// A cookie asking for longer packets is refused: the decoder's lists are sized from it.
inline constexpr std::uint32_t kAlacMaxFrameLength = 65536;

// The fields of an ALACSpecificConfig, each at its stored width.
struct AlacConfig {
  std::uint32_t frame_length = 0;
  std::uint8_t compatible_version = 0;
  std::uint8_t bit_depth = 0;
  std::uint8_t pb = 0;
  std::uint8_t mb = 0;
  std::uint8_t kb = 0;
  std::uint8_t channels = 0;
  std::uint16_t max_run = 0;
  std::uint32_t max_frame_bytes = 0;
  std::uint32_t avg_bit_rate = 0;
  std::uint32_t sample_rate = 0;
  bool operator==(const AlacConfig&) const = default;
};

// The magic cookie of a config, as alac_config_from_cookie reads it: 24 zero bytes, then the
// config big-endian. Every stream's decoder is configured through one, announced or not.
std::array<std::uint8_t, kAlacCookieSize> alac_cookie(const AlacConfig& config);

class AlacDecoder {
 public:
  // The channel count is the interleaving stride of the output; bytes per frame (the caller's
  // bitDepth / 8 * channels) scales the byte counts returned. Either of them 0, or no cookie
  // applied yet: every packet decodes to nothing.
  AlacDecoder(std::uint32_t channels, std::uint32_t bytes_per_frame);

  std::uint32_t channels() const { return channels_; }
  std::uint32_t bytes_per_frame() const { return bytes_per_frame_; }
  std::uint32_t frame_length() const { return frame_length_; }
  std::uint8_t bit_depth() const { return bit_depth_; }
  std::uint8_t pb() const { return pb_; }
  std::uint8_t mb() const { return mb_; }
  std::uint8_t kb() const { return kb_; }
  std::uint16_t max_run() const { return max_run_; }
  std::uint32_t max_frame_bytes() const { return max_frame_bytes_; }
  std::uint32_t avg_bit_rate() const { return avg_bit_rate_; }
  std::uint32_t sample_rate() const { return sample_rate_; }

 private:
  friend bool alac_config_from_cookie(AlacDecoder& d, std::span<const std::uint8_t> cookie);
  friend struct AlacPacketDecoder;
  friend std::size_t alac_decode_packet(AlacDecoder& d, std::span<const std::uint8_t> packet,
                                        std::span<std::uint8_t> out);
  friend std::optional<std::size_t> alac_decode_to_f32(AlacDecoder& d, std::span<const std::uint8_t> packet,
                                                       std::span<float> out);
  friend std::optional<std::vector<float>> alac_decode_to_f32(AlacDecoder& d, std::span<const std::uint8_t> packet);

  // Per channel: residuals, decoded samples, and the low-order bytes sent apart.
  std::vector<std::int32_t> error_a_, error_b_;
  std::vector<std::int32_t> sample_a_, sample_b_;
  std::vector<std::int32_t> shifted_a_, shifted_b_;
  // The float path of frames wider than their channels decodes into these bytes first.
  std::vector<std::uint8_t> scratch_;
  // What the float path decodes into before it hands on a list of its own.
  std::vector<float> floats_;
  std::uint32_t channels_;
  std::uint32_t bytes_per_frame_;
  std::uint32_t frame_length_ = 0;
  std::uint32_t max_frame_bytes_ = 0;
  std::uint32_t avg_bit_rate_ = 0;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t max_run_ = 0;
  std::uint8_t bit_depth_ = 0;
  std::uint8_t pb_ = 0;
  std::uint8_t mb_ = 0;
  std::uint8_t kb_ = 0;
};

// Applies a magic cookie and resets the decoder's lists to frameLength zeros. A cookie shorter
// than 48 bytes, or with a frameLength above kAlacMaxFrameLength, changes nothing: false.
bool alac_config_from_cookie(AlacDecoder& d, std::span<const std::uint8_t> cookie);

// Decodes one packet into `out` as interleaved little-endian PCM (2 bytes a sample for
// bitDepth 16, 3 for 24; other depths decode but write nothing) and returns bytes per frame
// times the packet's sample count. Only the slots of the channels the packet carries are
// written, so pass a zero-filled buffer; an element other than a channel or a channel pair
// writes nothing and returns one full frame's bytes (silence). Returns 0, writing nothing, for
// an unconfigured decoder, a sample count of 0 or above frameLength, a read size outside 1-32
// bits, three shifted bytes, a channel pair on a one-channel decoder, or when the bytes do not
// fit in `out`.
std::size_t alac_decode_packet(AlacDecoder& d, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);

// Decodes one packet of a 16- or 24-bit stream into interleaved floats (16-bit samples times
// 2^-15, 24-bit times 2^-23; channels the packet does not carry are 0) and returns how many
// floats were written. None when the decoder is unconfigured or of another depth, when the
// packet yields nothing, or when the floats do not fit in `out`. Allocates nothing.
std::optional<std::size_t> alac_decode_to_f32(AlacDecoder& d, std::span<const std::uint8_t> packet,
                                              std::span<float> out);
// The same into a list of its own, sized to the samples decoded.
std::optional<std::vector<float>> alac_decode_to_f32(AlacDecoder& d, std::span<const std::uint8_t> packet);

}  // namespace ferrowind::codec
