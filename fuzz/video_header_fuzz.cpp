// Reads any bytes as a mirroring connection: header after header, each followed by its
// payload, as far as the bytes reach. A header must reproduce its own fields, and a kind must
// agree with its payload type.

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "stream/video_stream_packet.hpp"

using namespace ferrowind;

static_assert(std::endian::native == std::endian::little, "the checks read the fields in host order");

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  std::size_t at = 0;
  while (auto header = stream::parse_video_packet_header(input.subspan(at))) {
    std::uint32_t size_field = 0;
    std::uint64_t timestamp = 0;
    std::memcpy(&size_field, data + at, 4);
    std::memcpy(&timestamp, data + at + 8, 8);
    if (header->payload_size != size_field || header->timestamp != timestamp || header->payload_type != data[at + 4])
      std::abort();
    at += stream::kVideoHeaderSize;
    if (header->payload_size > stream::kMaxVideoPayload) break;
    if (header->payload_size > input.size() - at) break;
    const auto payload = input.subspan(at, header->payload_size);
    const MirrorPacketKind kind = stream::classify_video_packet(header->payload_type, payload);
    using Tag = MirrorPacketKind::Tag;
    const bool consistent = [&] {
      switch (header->payload_type) {
        case 0: return kind.tag == Tag::Payload;
        case 1: return kind.tag == Tag::AvcC || (kind.tag == Tag::HvcC && payload.size() >= 8);
        case 5: return kind.tag == Tag::Plist;
        default: return kind.tag == Tag::Other && kind.other == header->payload_type;
      }
    }();
    if (!consistent) std::abort();
    at += payload.size();
  }
  return 0;
}
