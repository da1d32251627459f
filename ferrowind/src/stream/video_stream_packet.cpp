/*
 * Decodes mirroring packets from byte spans, keeping no state between calls. A parsed header gives
 * the payload's size and type; the type and leading bytes choose its kind, and a walk over the
 * length prefixes tells whether a frame is a whole picture.
 */
#include "stream/video_stream_packet.hpp"

#include <algorithm>
#include <array>

namespace ferrowind::stream {

namespace {

template <class T>
T read_le(std::span<const std::uint8_t> bytes) {
  T v = 0;
  // Byte i lands at bit 8 * i, so 00 01 00 00 reads as 256.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(bytes[i]) << (8 * i);
  return v;
}

}  // namespace

std::optional<VideoPacketHeader> parse_video_packet_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kVideoHeaderSize) return std::nullopt;
  return VideoPacketHeader{read_le<std::uint32_t>(bytes.subspan(0, 4)), bytes[4],
                           read_le<std::uint64_t>(bytes.subspan(8, 8))};
}

MirrorPacketKind classify_video_packet(std::uint8_t payload_type, std::span<const std::uint8_t> payload) {
  switch (payload_type) {
    case kVideoTypeFrame: return MirrorPacketKind::payload();
    case kVideoTypeCodecConfig: {
      static constexpr std::array<std::uint8_t, 4> kHvc1{'h', 'v', 'c', '1'};
      // The size test comes first because std::equal reads bytes 4 to 7 unchecked.
      if (payload.size() >= 8 && std::equal(kHvc1.begin(), kHvc1.end(), payload.begin() + 4))
        return MirrorPacketKind::hvcc();
      return MirrorPacketKind::avcc();
    }
    case kVideoTypePlist: return MirrorPacketKind::plist();
    default: return MirrorPacketKind::other_type(payload_type);
  }
}

bool holds_whole_nal_units(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return false;
  while (!payload.empty()) {
    if (payload.size() < 4) return false;
    const std::size_t length = (std::size_t{payload[0]} << 24) | (std::size_t{payload[1]} << 16) |
                               (std::size_t{payload[2]} << 8) | std::size_t{payload[3]};
    payload = payload.subspan(4);
    // Checked before subspan, which must not pass the end. 00 00 00 01 65 passes; one more byte
    // fails the next round's prefix test.
    if (length == 0 || length > payload.size()) return false;
    payload = payload.subspan(length);
  }
  return true;
}

}  // namespace ferrowind::stream
