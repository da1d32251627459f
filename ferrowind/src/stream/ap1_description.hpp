#pragma once

// What an AirPlay 1 or legacy type-96 RTP stream announces of itself: its description read
// from the rtpmap and fmtp texts (or, for a keyless realtime stream, made from its SETUP as a
// value), refused whole for anything the receiver cannot play as announced, and the key of an
// encrypted stream.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "codec/alac.hpp"
#include "util/secret_bytes.hpp"

namespace ferrowind::stream {

// The 16-byte AES key and 16-byte IV of an encrypted stream; wiped when dropped.
struct StreamKey {
  util::SecretBytes key;
  util::SecretBytes iv;
};

// Every size a stream description sets is bounded: the slots are allocated from them.
inline constexpr std::uint32_t kMaxStreamFrameLength = 4096;
// The rates the receiver plays, as for every other stream: outside them one small packet could
// stand for seconds of audio.
inline constexpr std::uint32_t kMinStreamRate = 8000;
inline constexpr std::uint32_t kMaxStreamRate = 384000;
inline constexpr std::uint8_t kMaxStreamChannels = 8;
inline constexpr std::size_t kRtpHeaderSize = 12;
inline constexpr std::size_t kMaxRtpPacket = 32768;

// The fields of an ALACSpecificConfig as announced, and the decoder's magic cookie of them.
using AlacConfig = codec::AlacConfig;
using codec::alac_cookie;

// What the rtpmap and fmtp texts announce, before any decoder is made.
struct StreamDescription {
  enum class Codec : std::uint8_t { Alac, AacLc, AacEld, L16 };
  Codec codec = Codec::L16;
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  // Samples per channel in one packet: ALAC frameLength, AAC frame length, 0 for L16.
  std::uint32_t frame_length = 0;
  AlacConfig alac;
  // Interleaved samples a slot holds, and the silence given out for a missing packet.
  std::size_t max_samples = 0;
  std::size_t silence_len = 0;
  bool operator==(const StreamDescription&) const = default;
};

// Why a description (or the stream it describes) is refused; `reason` is in a user's words and
// completes "ANNOUNCE refused: ".
struct StreamRefusal {
  enum class Kind : std::uint8_t { Malformed, Unsupported };
  Kind kind = Kind::Malformed;
  std::string_view reason;
};

// Refused for every malformed, unsupported or oversized description: a value the receiver
// cannot map is never read as another. An absent fmtp is "".
std::expected<StreamDescription, StreamRefusal> describe_stream(std::string_view rtpmap, std::string_view fmtp);

// The descriptions of each codec made as values, refused as describe_stream refuses the texts
// that say the same: L16 at a rate and a channel count, AAC-LC or AAC-ELD with its frame length,
// ALAC with its configuration.
std::expected<StreamDescription, StreamRefusal> describe_l16_stream(std::uint32_t sample_rate, std::uint8_t channels);
std::expected<StreamDescription, StreamRefusal> describe_aac_stream(StreamDescription::Codec codec,
                                                                    std::uint32_t sample_rate, std::uint8_t channels,
                                                                    std::uint32_t frame_length);
std::expected<StreamDescription, StreamRefusal> describe_alac_stream(const AlacConfig& config);

// "L16/RATE[/CHANNELS]": the rate and the channel count (1 when absent).
struct L16Encoding {
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
};
std::optional<L16Encoding> parse_l16_encoding(std::string_view encoding);

// A whole unsigned decimal of the type's width: one optional "+", digits only.
std::optional<std::uint32_t> parse_stream_number(std::string_view text, std::uint32_t max);

}  // namespace ferrowind::stream
