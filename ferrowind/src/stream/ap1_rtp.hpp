#pragma once

// The RTP audio of an AirPlay 1 (or legacy type-96) stream: the stream's context, kept in the
// control connection's session, and the task that receives its packets over UDP (data and
// control sockets, with the NTP timing exchange beside them) or over one interleaved TCP
// connection, puts them back into sequence, resamples and writes them to the stream's PcmSink.
//
// Packets are taken only from the sender's address, and once a UDP stream has taken its first
// data packet, data only from that packet's port. A UDP stream whose sender named its control
// port asks that port for the packets its window waits on; the answers come on the stream's
// control socket. A start replaces the previous start of
// the same context; dropping the context, or stop_ap1_rtp, ends the task at its next wait,
// and with it the timing exchange, the PcmSink and the resampler.

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "exec/task.hpp"
#include "net/activity.hpp"
#include "sink.hpp"
#include "stream/ap1_reorder.hpp"
#include "stream/udp_receive.hpp"

namespace ferrowind::stream {

// The pending flush when there is none. Flushes are posted as a sequence number or as
// kFlushToNextPacket, so none is mistaken for this.
inline constexpr std::int32_t kNoFlush = -42;
static_assert(kNoFlush != kFlushToNextPacket && (kNoFlush < 0 || kNoFlush > 0xFFFF));

// What the receiving task shares with the control connection: the window and the pending
// flush. Lock order: a flush is taken before the buffer lock.
struct RtpStreamShared {
  explicit RtpStreamShared(RtpReorderBuffer b) : buffer(std::move(b)) {}
  std::mutex buffer_mutex;
  RtpReorderBuffer buffer;
  std::atomic<std::int32_t> flush_request{kNoFlush};
  // Set by a FLUSH, taken by the task: what the resampler still holds then is flushed audio,
  // never handed on, even when the stream ends before the flush was applied.
  std::atomic<bool> flushed{false};
};

struct AudioStreamContext {
  // Shown in the "AP1 RTP starting" event only.
  std::string remote;
  std::optional<std::uint32_t> output_rate;
  // The sender on the control connection: packets come from its address only.
  asio::ip::tcp::endpoint peer_addr;
  std::shared_ptr<ReceiverEventSink> event_sink;
  std::shared_ptr<RtpStreamShared> shared;
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  // The receiving task of the current start (the stream's stop signal).
  exec::TaskHandle stop_signal;
  // The control connection's end signal. A task this context stops is handed to it, so the
  // connection's end (and the server's shutdown) awaits the task's last sink call.
  std::shared_ptr<exec::TaskGroup> ended_by;
  std::uint16_t control_rport = 0;
  std::uint16_t control_port = 0;
  std::uint16_t timing_port = 0;
  std::uint16_t server_port = 0;
  // The control connection's local address, 4 or 16 bytes: the stream's sockets bind on it.
  std::vector<std::uint8_t> local_ip;
  // The control connection's stream activity, marked at the start and at every packet stored
  // that decoded to audio.
  std::shared_ptr<net::StreamActivity> activity;
  // Asked for each of the UDP data and control sockets.
  std::size_t receive_buffer = 0;
};

struct AudioStreamParams {
  std::string remote = {};
  // What an ANNOUNCE's SDP says of the stream, read by describe_stream.
  std::string rtpmap = {};
  std::optional<std::string> fmtp = std::nullopt;
  // What a keyless realtime stream's SETUP says of it, made as a value: when present, the
  // texts are not read.
  std::optional<StreamDescription> description = std::nullopt;
  std::optional<std::uint32_t> output_rate = std::nullopt;
  asio::ip::tcp::endpoint peer_addr = {};
  std::vector<std::uint8_t> local_ip = {};
  std::optional<StreamKey> stream_key = std::nullopt;
  std::shared_ptr<exec::TaskGroup> ended_by = nullptr;
  std::shared_ptr<net::StreamActivity> activity = nullptr;
  // What the UDP sockets ask of the system for a burst a sender sends after a stall.
  std::size_t receive_buffer = kStreamReceiveBuffer;
};

// Refused when the description is refused, the decoder cannot be made or the stream's rate
// cannot be resampled to the output rate; nothing is logged.
std::expected<AudioStreamContext, StreamRefusal> new_audio_stream_context(
    AudioStreamParams params, std::shared_ptr<ReceiverEventSink> event_sink);

struct RtpPorts {
  std::uint16_t control_port = 0;
  std::uint16_t timing_port = 0;
  std::uint16_t server_port = 0;
};

// Binds the stream's sockets on the context's local address (":" for a link-local IPv6 one)
// and starts its task on the executor; the previous start's task ends in any case.
Result<RtpPorts> start_ap1_rtp(AudioStreamContext& context, const asio::any_io_executor& executor, bool use_udp,
                               std::uint16_t control_rport, std::uint16_t timing_rport);
// Ends the task and makes the next packet start the window afresh. What the resampler still
// holds reaches the sink before the task ends, unless a flush came after the last packet.
void stop_ap1_rtp(AudioStreamContext& context);
// Posts a flush for the task to apply before it stores the next packet; never waits. The
// flush discards the audio the resampler holds. A value outside 0 to 65535 (the sender's
// number is any 32-bit one) is posted as kFlushToNextPacket.
void flush_ap1_rtp(AudioStreamContext& context, std::int32_t value);

// The octets of an address text, a leading "IP6 " removed; empty when it is not an address.
std::vector<std::uint8_t> strip_ip6_tag(std::string_view text);

}  // namespace ferrowind::stream
