#pragma once

// The stream SETUP of an AirPlay 2 session: for each stream the sender describes, the socket it
// needs on the control connection's local address, the task that receives it, and the ports
// answered. Also the per-stream key and IV of a mirroring stream.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/alac.hpp"
#include "proto/plist.hpp"
#include "util/secret_bytes.hpp"

namespace ferrowind::raop {

struct RtspSession;

enum class StreamType : std::uint64_t {
  RealtimeAudio = 96,
  BufferedAudio = 103,
  ScreenMirroring = 110,
  RemoteControlData = 130,
};

// What the sender may ask of a realtime stream; outside these a stream SETUP fails.
inline constexpr std::uint64_t kMinStreamSampleRate = 8000;
inline constexpr std::uint64_t kMaxStreamSampleRate = 384000;
inline constexpr std::uint64_t kMinSamplesPerFrame = 1;
inline constexpr std::uint64_t kMaxSamplesPerFrame = 16384;

inline constexpr std::uint32_t kBufferedAudioBufferSize = 0x100000;

// The answer {"streams": [...]} in request order, or none when the SETUP fails (streams that
// earlier elements started keep running).
std::optional<proto::plist::Dictionary> handle_stream_setup(RtspSession& session, const proto::plist::Array& streams);

// A realtime ALAC stream's format: one of four rows chosen by exactly one of bits 18 to 21 of
// "audioFormat", otherwise the SETUP's sample rate at 16 bits, stereo. `selected` says which.
struct PickedAlacFormat {
  codec::AlacFormat format;
  bool selected = false;
};
PickedAlacFormat alac_format_from(std::uint32_t audio_format, std::uint32_t sample_rate);

// The first 16 bytes of SHA-512 over `first` followed by `second`; empty if the library fails.
util::SecretBytes sha512_prefix16(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);

struct StreamKeyIv {
  util::SecretBytes key;
  util::SecretBytes iv;
};
// From the session's media key and the stream's connection id, whose 64 bits are written as an
// unsigned decimal. Both empty if the library fails.
StreamKeyIv derive_stream_key_iv(std::span<const std::uint8_t> base_key, std::uint64_t stream_connection_id);

// "streamConnectionID" as its 64-bit pattern, whichever sign the sender gave it; 0 when absent
// or not an integer.
std::uint64_t read_stream_connection_id(const proto::plist::Dictionary& stream);

}  // namespace ferrowind::raop
