#pragma once

// The stream SETUP of an AirPlay 2 session: for each stream the sender describes, the socket it
// needs on the control connection's local address, the task that receives it, and the ports
// answered.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "exec/task.hpp"
#include "proto/plist.hpp"
#include "stream/event_channel.hpp"
#include "stream/video_stream.hpp"

namespace ferrowind::raop {

struct RtspSession;

enum class StreamType : std::uint64_t {
  RealtimeAudio = 96,
  BufferedAudio = 103,
  ScreenMirroring = 110,
  RemoteControlData = 130,
};

// What the sender may ask of a realtime stream; outside these a stream SETUP fails. Frames
// per packet are bounded as for AirPlay 1, so that one datagram never costs more than a packet
// of a real stream.
inline constexpr std::uint64_t kMinStreamSampleRate = 8000;
inline constexpr std::uint64_t kMaxStreamSampleRate = 384000;
inline constexpr std::uint64_t kMinSamplesPerFrame = 1;
inline constexpr std::uint64_t kMaxRealtimeSamplesPerFrame = 4096;
// The frame lengths a buffered stream's "spf" may set.
inline constexpr std::uint64_t kMaxSamplesPerFrame = 16384;

inline constexpr std::uint32_t kBufferedAudioBufferSize = 0x100000;

// How a stream entry's set-up ended: started, or the RTSP status that answers its refusal, so a
// sender reads a refusal as one instead of a stream that never plays.
enum class SetupStatus : std::uint16_t {
  Started = 200,
  BadRequest = 400,
  Unsupported = 415,
  Busy = 453,
  Failed = 500,
};
std::string_view setup_status_reason(SetupStatus status);

// The answer {"streams": [...]} in request order, or the status of the first entry refused
// (streams that earlier elements started keep running).
std::expected<proto::plist::Dictionary, SetupStatus> handle_stream_setup(RtspSession& session,
                                                                         const proto::plist::Array& streams);

// At most this many entries of one stream SETUP are set up, no two of the same type; the rest
// are refused, so that one request cannot open sockets without bound.
inline constexpr std::size_t kMaxStreamsPerSetup = 4;

// "streamConnectionID" as its 64-bit pattern, whichever sign the sender gave it; 0 when absent
// or not an integer.
std::uint64_t read_stream_connection_id(const proto::plist::Dictionary& stream);

// What the SETUP handlers call to start a session's channels and streams: the session's
// runtime, the control connection's peer as the only client served, its end signal for the
// wait for that client, and the server's streams group (ServerShared::streams) for what is
// accepted, so that a channel or stream outlives the connection that set it up. A session made
// outside a server (tests) keeps them with its connection. Each returns at once. Session SETUP
// then puts the queue's producing end into the session:
//
//   auto ends = stream::EventChannelQueue::open(session.executor);
//   ends.tx.send(update_info);
//   spawn_event_channel(session, {std::move(listener), std::move(cipher), std::move(ends.rx)});
//   session.event_channel_sender = std::move(ends.tx);
void spawn_event_channel(RtspSession& session, stream::EventChannelSetup setup);
void spawn_rc_event_channel(RtspSession& session, stream::EventChannelSetup setup);
void spawn_rc_data_channel(RtspSession& session, asio::ip::tcp::acceptor listener,
                           std::shared_ptr<const void> claim = nullptr);
// The mirroring stream is also made known to the server's MirroringStreams: streams whose
// control connection has ended are ended first, and the stream's sink is made again once they
// and those already asked to end have given the application's one up. A setup without a sink
// gets one from the server's factory; false (logged) when the application gives none.
bool spawn_video_stream(RtspSession& session, stream::VideoStreamSetup setup);
// What TEARDOWN calls: ends the mirroring streams this session's connection set up.
void end_video_streams(RtspSession& session);
// Where a session's accepted channels and streams are held.
std::shared_ptr<exec::TaskGroup> streams_of(const RtspSession& session);

}  // namespace ferrowind::raop
