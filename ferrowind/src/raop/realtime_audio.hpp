#pragma once

// An AirPlay 2 realtime audio stream (stream type 96 with a stream key): individually sealed
// RTP packets in UDP datagrams, played as they arrive, without anchor, buffering or reordering.
// The task sets up its decoder and audio output at the first datagram of a usable size, then
// decrypts, decodes, down-mixes and resamples every datagram into the PcmSink.
//
// Stream SETUP starts it and puts its handle into the receiver's slot:
//
//   auto socket = bind_udp_socket(session.executor, udp::endpoint(local_bind_addr(session).address(), 0));
//   RealtimeAudioSetup setup{std::move(*socket), util::SecretBytes(shk), ct, alac_format, spf,
//                            {shared.output_sample_rate, shared.max_channels}, shared.event_sink,
//                            session.peer_address.address()};
//   set_active_stream(shared.active_stream,
//                     ActiveStream::realtime(start_realtime_audio(session.executor, std::move(setup))));
//
// The task ends with a receive error, with an AAC configuration it cannot open, or when its
// handle is stopped or released (a later stream took the slot; no log event then). TEARDOWN
// leaves it running. The key is wiped however it ends.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <memory>

#include "codec/alac.hpp"
#include "net/activity.hpp"
#include "net/task.hpp"
#include "raop/buffered_audio.hpp"
#include "sink.hpp"
#include "util/secret_bytes.hpp"

namespace ferrowind::raop {

// The stream's "ct".
inline constexpr std::uint32_t kCompressionAlac = 2;
inline constexpr std::uint32_t kCompressionAacLc = 4;
inline constexpr std::uint32_t kCompressionAacEld = 8;

// Datagrams shorter than this carry no packet and are ignored.
inline constexpr std::size_t kRealtimeMinDatagram = 21;

struct RealtimeAudioSetup {
  // Bound by stream SETUP.
  asio::ip::udp::socket socket;
  // The stream's "shk", 32 bytes.
  util::SecretBytes key;
  std::uint32_t compression_type = kCompressionAlac;
  // Source rate, bit depth and channels, for every compression type.
  codec::AlacFormat format;
  // The stream's "spf".
  std::uint32_t samples_per_frame = 352;
  AudioOutputOptions output;
  std::shared_ptr<ReceiverEventSink> event_sink;
  // The control connection's peer: datagrams from any other address are ignored.
  asio::ip::address sender;
  // The control connection's stream activity, marked at the start and at every datagram taken.
  std::shared_ptr<net::StreamActivity> activity;
};

// The 48-byte ALAC configuration of a stream that sends none: frameLength, bitDepth,
// numChannels and sampleRate from the stream, pb 40, mb 10, kb 14, maxRun 255.
std::array<std::uint8_t, codec::kAlacCookieSize> stream_alac_cookie(const codec::AlacFormat& format,
                                                                    std::uint32_t frame_length);
// An AlacDecoder configured with that cookie; none when the decoder refuses it.
std::optional<codec::AlacDecoder> make_stream_alac_decoder(const codec::AlacFormat& format,
                                                           std::uint32_t frame_length);

// The task body.
asio::awaitable<void> realtime_audio_receive_loop(net::TaskScope& scope, RealtimeAudioSetup& setup);

// Starts the task on the executor; the handle is its stop signal.
[[nodiscard]] net::TaskHandle start_realtime_audio(const asio::any_io_executor& executor, RealtimeAudioSetup setup);

}  // namespace ferrowind::raop
