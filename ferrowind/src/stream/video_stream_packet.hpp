#pragma once

// The framing of a screen-mirroring connection: a 128-byte header in clear before every
// payload, and the kind each payload type stands for. No I/O here, so the fuzz build takes it
// alone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "sink.hpp"

namespace ferrowind::stream {

inline constexpr std::size_t kVideoHeaderSize = 128;
// Larger announced payloads end the stream before anything is read or allocated.
inline constexpr std::uint32_t kMaxVideoPayload = 0x2000000;

// Payload types that choose a kind; any other is carried as Other.
inline constexpr std::uint8_t kVideoTypeFrame = 0;
inline constexpr std::uint8_t kVideoTypeCodecConfig = 1;
inline constexpr std::uint8_t kVideoTypePlist = 5;

struct VideoPacketHeader {
  std::uint32_t payload_size = 0;  // little-endian at offset 0
  std::uint8_t payload_type = 0;   // offset 4; bytes 5 to 7 take no part
  std::uint64_t timestamp = 0;     // little-endian at offset 8, handed on unchanged
  bool operator==(const VideoPacketHeader&) const = default;
};

// None unless the bytes hold a whole header; bytes after the first 128 are not looked at.
std::optional<VideoPacketHeader> parse_video_packet_header(std::span<const std::uint8_t> bytes);

// A codec configuration whose bytes 4 to 7 read "hvc1" is HEVC; shorter ones are AVC.
MirrorPacketKind classify_video_packet(std::uint8_t payload_type, std::span<const std::uint8_t> payload);

// True when a frame's payload, as decrypted, is whole NAL units, each after its 4-byte
// big-endian length, none empty, with no byte left over: a picture, not a packet that only
// looks like one.
bool holds_whole_nal_units(std::span<const std::uint8_t> payload);

}  // namespace ferrowind::stream
