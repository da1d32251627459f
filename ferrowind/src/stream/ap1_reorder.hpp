#pragma once

// The audio of one AirPlay 1 or legacy type-96 RTP stream after its description: its decoder
// and the 32-slot window that puts decoded packets back into sequence order and turns gaps
// into silence. Nothing here waits or logs; the receiving task decides when audio is taken.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/alac.hpp"
#include "codec/mirror_aac.hpp"
#include "crypto/aes.hpp"
#include "stream/ap1_description.hpp"

namespace ferrowind::stream {

inline constexpr std::size_t kReorderSlots = 32;
// How many later packets an AirPlay 1 window knows before it plays a missing one as silence:
// the whole window, which gives a resent packet its time.
inline constexpr std::uint16_t kReorderWaitWhole = kReorderSlots - 1;

struct AlacStreamDecoder {
  codec::AlacDecoder decoder;
};
struct AacStreamDecoder {
  codec::MirrorAacDecoder decoder;
};
struct L16StreamDecoder {};
using AudioDecoder = std::variant<AlacStreamDecoder, AacStreamDecoder, L16StreamDecoder>;

struct ReorderSlot {
  std::vector<float> samples;
  std::size_t sample_count = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::uint16_t seq = 0;
  bool ready = false;
  std::uint8_t header_byte0 = 0;
  std::uint8_t header_byte1 = 0;
};

struct RtpReorderBuffer {
  StreamDescription description;
  AudioDecoder decoder;
  std::array<ReorderSlot, kReorderSlots> slots = {};
  std::size_t max_samples = 0;
  std::size_t silence_len = 0;
  std::uint16_t read_seq = 0;
  // An unforced take plays a missing packet as silence once this many later ones are known.
  std::uint16_t wait_for = kReorderWaitWhole;
  // The newest sequence number stored, in the window or beyond it.
  std::uint16_t write_seq = 0;
  bool first_packet = true;
  // A packet that came beyond the window's far edge while the window still waited on a gap:
  // the window moves on to it (playing what it holds, silence for what never came) before it
  // takes its slot, so nothing held is thrown away for it.
  ReorderSlot beyond = {};
  // Packets that never came and were played as silence, since the buffer was made.
  std::uint64_t missing_played = 0;
  // Windows started afresh at a packet far ahead (a gap too long to play as silence), since
  // the buffer was made.
  std::uint64_t gaps_skipped = 0;
  // Packets that never came and were passed over without silence, their time not having come.
  std::uint64_t missing_skipped = 0;
  // The frames of silence the stream may still give out: they come with the time that passes
  // on the arrival clock, at the stream's rate, up to a second and a packet, and go with every
  // frame that comes or plays as silence. A gap never plays ahead of the time that passed,
  // whatever numbers the sender skips.
  std::int64_t silence_credit = 0;
  std::chrono::steady_clock::time_point credit_at = {};
  // Present for an encrypted stream; holds the key schedule and the IV, wiped with the buffer.
  std::optional<crypto::AesCbcDecryptor> cipher = std::nullopt;
  // The decrypted copy of a payload, reused for every packet.
  std::vector<std::uint8_t> payload_copy = {};
  // Packets stored that decoded to a frame of audio at least, since the buffer was made: what
  // tells a stream that plays from one that only sends packets.
  std::uint64_t packets_with_audio = 0;
};

// A buffer with its decoder, in the first-packet state; refused when the decoder cannot be made.
std::expected<RtpReorderBuffer, StreamRefusal> new_reorder_buffer(const StreamDescription& description,
                                                                  const std::optional<StreamKey>& key);
// The same from the rtpmap and fmtp texts; refused also when describe_stream refuses them.
std::expected<RtpReorderBuffer, StreamRefusal> new_reorder_buffer(std::string_view rtpmap, std::string_view fmtp,
                                                                  const std::optional<StreamKey>& key);

enum class ReorderPutResult : std::uint8_t {
  Stored,
  // Late, a duplicate, a second one beyond the window's far edge, or ALAC that decoded to no
  // samples.
  Dropped,
  // Not a packet of the stream: no whole header, too long a payload, one that does not
  // decrypt, or AAC or L16 that does not decode.
  Rejected,
};

// A gap is measured in packets of the stream's own length (the description's, or the silence
// a missing packet plays as when that is longer). A packet after a gap that would stand for
// more than a second starts the window afresh at itself, as does one after a gap longer than
// the silence the stream may give out when the window holds nothing to play first. A packet
// beyond the window's far edge is held aside until takes have moved the window on to it; while
// one is held, a second such packet is dropped, so a caller takes between puts. `now` is the
// packet's arrival.
ReorderPutResult reorder_buffer_put(RtpReorderBuffer& buffer, std::span<const std::uint8_t> packet, bool use_header_seq,
                                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The next packet's samples, silence for a missing one, or none while nothing may be taken.
// Unforced, a missing packet is waited for until `wait_for` later numbers are known. A missing packet
// whose silence the stream may not give out yet is passed over as a run of no samples. The
// samples stay valid until the next put.
std::optional<std::span<const float>> reorder_buffer_take(
    RtpReorderBuffer& buffer, bool force, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The flush that waits for the next packet to start the window, whatever its number.
inline constexpr std::int32_t kFlushToNextPacket = -1;
// Values 0 to 65535 make that sequence number the next expected; any other value flushes as
// kFlushToNextPacket does.
void reorder_buffer_flush(RtpReorderBuffer& buffer, std::int32_t value);

// A is ahead of B when A - B, read as a signed 16-bit number, is positive.
inline std::int16_t seq_diff(std::uint16_t a, std::uint16_t b) { return static_cast<std::int16_t>(a - b); }

}  // namespace ferrowind::stream
