// Feeds RTP packets to a reorder buffer and takes audio out as a receiving task would.
// Byte 0 picks the stream (L16, 16- or 24-bit ALAC, encrypted or clear) and how packets are
// stored and taken; then each packet is a 2-byte big-endian length and its bytes. The window
// must keep every parked packet within 32 numbers of the next one taken (a packet held beyond
// its far edge further on), and every run taken must fit its slot.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "stream/ap1_reorder.hpp"

namespace {
using namespace ferrowind::stream;

void check_window(const RtpReorderBuffer& b) {
  if (b.first_packet) return;
  for (const auto& slot : b.slots) {
    if (!slot.ready) continue;
    const auto ahead = static_cast<std::uint16_t>(slot.seq - b.read_seq);
    if (ahead >= kReorderSlots || slot.sample_count > b.max_samples) std::abort();
  }
  if (b.beyond.ready &&
      (seq_diff(b.beyond.seq, b.read_seq) < static_cast<int>(kReorderSlots) || b.beyond.sample_count > b.max_samples))
    std::abort();
}

// A put moves the window on by at most a second of silence (at one frame a packet, every
// number ahead) and the window itself.
constexpr int kMostTakesPerPut = 32768 + 2 * static_cast<int>(kReorderSlots);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const char* fmtp[] = {"", "96 352 0 16 40 10 14 2 255 0 0 44100", "96 352 0 24 40 10 14 2 255 0 0 48000"};
  const int stream = (mode & 3) % 3;
  const char* rtpmap = stream == 0 ? "96 L16/44100/2" : "96 AppleLossless";
  std::optional<StreamKey> key;
  if (mode & 4) {
    const std::uint8_t k[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    key = StreamKey{ferrowind::util::SecretBytes(std::span(k)), ferrowind::util::SecretBytes(std::span(k))};
  }
  auto buffer = new_reorder_buffer(rtpmap, fmtp[stream], key);
  if (!buffer) std::abort();
  const bool use_header_seq = (mode & 8) == 0;
  const bool force = (mode & 16) != 0;

  std::span<const std::uint8_t> rest(data + 1, size - 1);
  while (rest.size() >= 2) {
    const std::size_t len = std::min<std::size_t>((std::size_t{rest[0]} << 8) | rest[1], rest.size() - 2);
    const auto packet = rest.subspan(2, len);
    rest = rest.subspan(2 + len);
    reorder_buffer_put(*buffer, packet, use_header_seq);
    check_window(*buffer);
    // One call gives out at most one packet.
    for (int i = 0; i < kMostTakesPerPut; ++i) {
      const auto run = reorder_buffer_take(*buffer, force);
      if (!run) break;
      if (run->size() > buffer->max_samples) std::abort();
      if (i == kMostTakesPerPut - 1) std::abort();
    }
    check_window(*buffer);
    if (packet.size() == 3) reorder_buffer_flush(*buffer, static_cast<std::int32_t>(packet[0]) - 128);
  }
  return 0;
}
