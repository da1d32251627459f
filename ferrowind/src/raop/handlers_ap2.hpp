#pragma once

// The AirPlay 2 requests of a control connection: the session SETUP (media key and IV, the
// event channel, timing information), the stream SETUP it hands on (raop/stream_setup), RECORD,
// and the playback and control requests that follow once streams are set up (rate anchor,
// flushes, feedback, commands, audio mode, peer lists), and GET /info, which a sender asks before
// any of them. None answers with an error status.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/http.hpp"
#include "proto/plist.hpp"

namespace ferrowind::raop {

struct Route;
struct RtspSession;

using Ap2Body = std::optional<std::vector<std::uint8_t>>;

Ap2Body handle_setup(RtspSession& session, const proto::RequestParser& request, proto::Response& response);
Ap2Body handle_record(RtspSession& session, const proto::RequestParser& request, proto::Response& response);
Ap2Body handle_set_rate_anchor_time(RtspSession& session, const proto::RequestParser& request,
                                    proto::Response& response);
Ap2Body handle_flush_buffered(RtspSession& session, const proto::RequestParser& request, proto::Response& response);
Ap2Body handle_feedback(RtspSession& session, const proto::RequestParser& request, proto::Response& response);
Ap2Body handle_command(RtspSession& session, const proto::RequestParser& request, proto::Response& response);
Ap2Body handle_audio_mode(RtspSession& session, const proto::RequestParser& request, proto::Response& response);
Ap2Body handle_setpeers(RtspSession& session, const proto::RequestParser& request, proto::Response& response);
// The device description (raop/device_info) of the server's state at the time of the request;
// the request itself is not read.
Ap2Body handle_get_info(RtspSession& session, const proto::RequestParser& request, proto::Response& response);

// Binds the session's event-channel listener and, when the session has a pending secret from
// which the channel keys derive, queues the updateInfo request and starts the channel. The port
// to answer: the listener's, or 0 when no channel was started (the listener is then closed).
// None when the listener cannot be bound.
std::optional<std::uint16_t> open_event_channel(RtspSession& session, bool remote_control_only);

// SETRATEANCHORTIME as read from its property list.
struct RateAnchor {
  std::uint32_t rate = 0;
  std::uint32_t rtp_time = 0;
  std::uint64_t anchor_time_ns = 0;
};
// None unless the root is a dictionary.
std::optional<RateAnchor> read_rate_anchor(const proto::plist::Value& root);
// Seconds and a 64-bit binary fraction (only its upper 32 bits count) in nanoseconds,
// saturating at 2^64 - 1.
std::uint64_t anchor_time_ns(std::uint64_t seconds, std::uint64_t fraction);

// FLUSHBUFFERED as read from its property list: the sequence range (0 when absent, and for a
// root that is no dictionary) and, when the sender gives them, the RTP timestamps of the range.
struct FlushRange {
  std::uint32_t from_seq = 0;
  std::uint32_t until_seq = 0;
  std::optional<std::uint32_t> from_ts;
  std::optional<std::uint32_t> until_ts;
};
FlushRange read_flush_range(const proto::plist::Value& root);

// The strings of a SETPEERS array, in order, as views into it; other elements are skipped.
std::vector<std::string_view> collect_peer_strings(const proto::plist::Array& peers);

// POST /feedback, /command and /audioMode.
std::span<const Route> ap2_control_routes();
// SETRATEANCHORTIME, SETPEERS, SETPEERSX and FLUSHBUFFERED, any path.
std::span<const Route> ap2_playback_routes();
// GET /info.
std::span<const Route> ap2_info_routes();

}  // namespace ferrowind::raop
