#pragma once

// An AirPlay 2 realtime audio stream (stream type 96 with a stream key): individually sealed
// RTP packets in UDP datagrams, played as they arrive, without anchor. The task sets up its
// decoder and audio output at the first datagram of a usable size, then decrypts every
// datagram and keeps it by its sequence number in the AirPlay 1 stream's window, which plays
// a lost packet as the silence of its length and puts a packet that came a little late back in
// its place. Unlike AirPlay 1's, this window waits for only a few later packets before it
// plays a missing one as silence, so a stream that arrives in order plays at once and one
// that lost a packet is late by those few packets at most. What leaves the window is
// down-mixed and resampled into the PcmSink.
//
// Beside the data socket the stream has a control socket, whose port the SETUP answers because
// senders will not stream without one. The window waits less than a resend takes, so the
// stream asks for no resends and has no use for sync packets: what arrives there from the
// sender is read and dropped, and the socket closes with the stream.
//
// Stream SETUP starts it and puts its handle into the receiver's slot:
//
//   RealtimeAudioSetup setup{.socket = std::move(data), .key = util::SecretBytes(shk),
//                            .compression_type = ct, .format = *realtime_format_from(ct, af, sr),
//                            .samples_per_frame = spf, .output = {shared.output_sample_rate, shared.max_channels},
//                            .event_sink = shared.event_sink, .sender = session.peer_address.address(),
//                            .control = std::move(control)};
//   set_active_stream(shared.active_stream,
//                     ActiveStream::realtime(start_realtime_audio(session.executor, std::move(setup))));
//
// The task ends with a receive error, with an AAC configuration it cannot open, or when its
// handle is stopped or released (a later stream took the slot; no log event then). TEARDOWN
// leaves it running. However it ends, the packets its window still holds and the frames its
// resampler holds are written before the sink is released (a FLUSH drops them instead), and
// the key is wiped.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codec/alac.hpp"
#include "exec/task.hpp"
#include "net/activity.hpp"
#include "sink.hpp"
#include "stream/ap1_reorder.hpp"
#include "stream/pcm_output.hpp"
#include "stream/udp_receive.hpp"
#include "util/secret_bytes.hpp"

namespace ferrowind::stream {

// The stream's "ct". PCM is 16-bit big-endian interleaved samples, as AirPlay 1's L16.
inline constexpr std::uint32_t kCompressionPcm = 1;
inline constexpr std::uint32_t kCompressionAlac = 2;
inline constexpr std::uint32_t kCompressionAacLc = 4;
inline constexpr std::uint32_t kCompressionAacEld = 8;

// A realtime stream's source rate, bit depth and channels for its compression type "ct" (1 PCM,
// 2 ALAC, 4 AAC-LC, 8 AAC-ELD). An "audioFormat" of 0 (or none) leaves the SETUP's sample rate
// at 16 bits, stereo; otherwise it must be exactly one bit, and that bit a format of the same
// codec, but for ALAC, where any value that names no format of another codec (several bits,
// an unknown bit) leaves the SETUP's rate at 16 bits, stereo too:
//
//   PCM, 16-bit: bits 2-11 (8, 16, 24, 32 and 44.1 kHz, mono then stereo), 14 and 15 (48 kHz)
//   ALAC:        bits 18-21 (44.1 kHz 16 and 24 bits, 48 kHz 16 and 24 bits, stereo)
//   AAC-LC:      bits 22, 23 (44.1 and 48 kHz, stereo)
//   AAC-ELD:     bits 24-27 (44.1, 48 kHz stereo; 16, 24 kHz mono), 31, 32 (44.1, 48 kHz mono)
//
// None for any other compression type or "audioFormat": such a stream is refused, since
// playing one codec or sample format as another is noise.
std::optional<codec::AlacFormat> realtime_format_from(std::uint64_t compression_type, std::uint64_t audio_format,
                                                      std::uint32_t sample_rate);

// The AirPlay 1 description of a realtime stream's audio, sealed or keyless: 16-bit PCM as L16,
// ALAC with the configuration the sealed streams use, AAC with its frame length. Refused for
// any other compression type or PCM sample size.
std::expected<StreamDescription, StreamRefusal> realtime_description(std::uint32_t compression_type,
                                                                     const codec::AlacFormat& format,
                                                                     std::uint32_t samples_per_frame);

// How many later packets the window knows before it plays a missing one as silence: a packet
// overtaken by that many has been lost, not delayed.
inline constexpr std::uint16_t kRealtimeReorderWait = 3;

// Datagrams shorter than this carry no packet and are ignored.
inline constexpr std::size_t kRealtimeMinDatagram = 21;

struct RealtimeAudioSetup {
  // Bound by stream SETUP.
  asio::ip::udp::socket socket;
  // The stream's "shk", 32 bytes.
  util::SecretBytes key;
  std::uint32_t compression_type = kCompressionAlac;
  // Source rate, bit depth and channels, for every compression type.
  codec::AlacFormat format = {};
  // The stream's "spf".
  std::uint32_t samples_per_frame = 352;
  AudioOutputOptions output = {};
  std::shared_ptr<ReceiverEventSink> event_sink = nullptr;
  // The control connection's peer: datagrams from any other address are ignored.
  asio::ip::address sender = {};
  // The stream's control socket, bound like `socket`; read and dropped.
  std::optional<asio::ip::udp::socket> control = std::nullopt;
  // Set by the connection's FLUSH: before its next datagram the stream drops what its
  // resampler holds and flushes its sink, so audio from before the flush never follows it.
  std::shared_ptr<std::atomic<bool>> flush_request = nullptr;
  // The control connection's stream activity, marked at the start and at every datagram that
  // authenticated and decoded to audio.
  std::shared_ptr<net::StreamActivity> activity = nullptr;
  // What the data socket asks of the system for a burst a sender sends after a stall.
  std::size_t receive_buffer = kStreamReceiveBuffer;
};

// How many bytes a datagram of the stream may hold: one packet of spf frames of the format,
// uncompressed (the most an ALAC frame or a PCM packet takes), with its RTP header, tag and
// nonce, and never less than 4,096.
std::size_t realtime_datagram_capacity(const codec::AlacFormat& format, std::uint32_t samples_per_frame);

// The task body.
asio::awaitable<void> realtime_audio_receive_loop(exec::TaskScope& scope, RealtimeAudioSetup& setup);

// Starts the task on the executor; the handle is its stop signal.
[[nodiscard]] exec::TaskHandle start_realtime_audio(const asio::any_io_executor& executor, RealtimeAudioSetup setup);

}  // namespace ferrowind::stream
