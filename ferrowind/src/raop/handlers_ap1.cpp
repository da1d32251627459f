#include "raop/handlers_ap1.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "dacp/dacp_client.hpp"
#include "proto/dmap.hpp"
#include "proto/sdp.hpp"
#include "raop/rtsp.hpp"
#include "raop/server.hpp"
#include "stream/ap1_rtp.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ferrowind::raop {

namespace {

constexpr std::string_view kTarget = "ferrowind::raop::handlers_ap1";
// Each WARN a peer can provoke at will, written at most once an interval with its count.
log::BoundedWarn active_remote_warn;
log::BoundedWarn announce_warn;
constexpr std::string_view kPublic =
    "ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, FLUSHBUFFERED, TEARDOWN, OPTIONS, POST, GET, PUT";

std::string_view body_text(const proto::RequestParser& request) {
  if (!request.body) return {};
  return {reinterpret_cast<const char*>(request.body->data()), request.body->size()};
}

// What a stream key announced in the SDP is wrapped with, in a user's words: the receiver
// holds neither the RSA nor the FairPlay private key, so no announced key can be used.
std::optional<std::string_view> announced_key(std::string_view sdp) {
  for (std::size_t at = 0; at < sdp.size();) {
    auto end = sdp.find('\n', at);
    if (end == std::string_view::npos) end = sdp.size();
    const std::string_view line = sdp.substr(at, end - at);
    if (line.starts_with("a=rsaaeskey:")) return "RSA-wrapped AES keys are not supported";
    if (line.starts_with("a=fpaeskey:")) return "FairPlay-wrapped AES keys are not supported";
    at = end + 1;
  }
  return std::nullopt;
}

// An announcement the receiver cannot play is answered with an error status, so the sender
// reports the refusal instead of starting a stream that never plays; then the connection ends.
void refuse_announce(proto::Response& response, stream::StreamRefusal::Kind kind) {
  const bool malformed = kind == stream::StreamRefusal::Kind::Malformed;
  if (malformed)
    proto::set_status(response, 400, "Bad Request");
  else
    proto::set_status(response, 415, "Unsupported Media Type");
  response.close_after_reply = true;
}

// A description the receiver cannot read is refused like one it cannot play: a 200 would tell
// the sender that its stream was accepted. Any peer can send one on connection after
// connection, so the WARN is limited over all of them.
void refuse_malformed_announce(proto::Response& response, std::string_view reason) {
  log::warn_bounded(announce_warn, kTarget, "ANNOUNCE refused: malformed session description",
                    log::kv("reason", reason));
  refuse_announce(response, stream::StreamRefusal::Kind::Malformed);
}

std::uint16_t transport_port(std::string_view value) {
  return static_cast<std::uint16_t>(stream::parse_stream_number(value, 0xFFFF).value_or(0));
}

// A 32-bit float in the usual decimal forms; none for anything else and for values that are
// not finite.
std::optional<float> parse_volume(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

void start_remote_control(RtspSession& session, std::string_view dacp_id, std::string_view active_remote) {
  auto client = dacp::new_dacp_client(dacp_id, active_remote);
  if (!client) {
    log::warn_bounded(active_remote_warn, kTarget, "AP1 SETUP: Active-Remote refused; no remote control",
                      log::kv("len", active_remote.size()));
    return;
  }
  auto browsers = session.shared->dacp_browser ? session.shared->dacp_browser : net::system_browser();
  // The browse can take its whole time-out when the sender advertises nothing, so it runs
  // beside the connection and the SETUP answer goes out at once; it ends with the connection.
  session.streams.add(
      dacp::spawn_discovery(session.executor, std::move(*client), session.peer_address.address(), std::move(browsers),
                            [sink = session.shared->event_sink](dacp::DacpClient found) {
                              if (sink) sink->on_remote_control(std::make_shared<dacp::DacpClient>(std::move(found)));
                            }));
}

}  // namespace

HandlerBody handle_options(RtspSession&, const proto::RequestParser&, proto::Response& response) {
  proto::add_header(response, "Public", kPublic);
  return std::nullopt;
}

HandlerBody handle_record_ap1(RtspSession&, const proto::RequestParser&, proto::Response& response) {
  proto::add_header(response, "Audio-Latency", "0");
  return std::nullopt;
}

HandlerBody handle_announce(RtspSession& session, const proto::RequestParser& request, proto::Response& response) {
  const std::string_view text = body_text(request);
  const auto malformed = [&](std::string_view reason) {
    refuse_malformed_announce(response, reason);
    return std::nullopt;
  };
  if (!request.body || request.body->empty()) return malformed("no description");
  if (!util::is_valid_utf8(text)) return malformed("not UTF-8");
  const auto sdp = proto::parse_sdp(text);
  if (!sdp.connection) return malformed("no connection line");
  if (!sdp.rtpmap) return malformed("no rtpmap");

  if (const auto key = announced_key(text)) {
    log::warn_bounded(announce_warn, kTarget, fmt::format("ANNOUNCE refused: {}", *key));
    refuse_announce(response, stream::StreamRefusal::Kind::Unsupported);
    return std::nullopt;
  }
  if (sdp.aesiv) {
    log::warn_bounded(announce_warn, kTarget, "ANNOUNCE refused: an AES IV is announced without an AES key");
    refuse_announce(response, stream::StreamRefusal::Kind::Malformed);
    return std::nullopt;
  }

  stream::AudioStreamParams params{
      .remote = *sdp.connection,
      .rtpmap = *sdp.rtpmap,
      .fmtp = sdp.fmtp,
      .output_rate = session.shared->output_sample_rate,
      .peer_addr = session.peer_address,
      .local_ip = session.local_ip,
      .ended_by = session.streams.connection_end(),
      .activity = session.stream_activity,
  };
  auto context = stream::new_audio_stream_context(std::move(params), session.shared->event_sink);
  if (!context) {
    if (auto old = std::exchange(session.streams.audio_stream, std::nullopt)) stream::stop_ap1_rtp(*old);
    const std::string fmtp = sdp.fmtp.value_or("<missing>");
    log::warn_bounded(announce_warn, kTarget, fmt::format("ANNOUNCE refused: {}", context.error().reason),
                      log::kv("rtpmap", log::peer(*sdp.rtpmap)), log::kv("fmtp", log::peer(fmtp)));
    if (session.shared->event_sink)
      session.shared->event_sink->on_error(CodecError::unsupported_format(
          fmt::format("ANNOUNCE rtpmap={} fmtp={}", log::cut_peer_text(*sdp.rtpmap), log::cut_peer_text(fmtp))));
    refuse_announce(response, context.error().kind);
    return std::nullopt;
  }
  // Only a description the receiver will play takes the receiver, and before it changes anything.
  if (!claim_receiver(session)) return std::nullopt;
  if (auto old = std::exchange(session.streams.audio_stream, std::nullopt)) stream::stop_ap1_rtp(*old);
  session.streams.audio_stream = std::move(*context);
  return std::nullopt;
}

HandlerBody handle_setup_ap1(RtspSession& session, const proto::RequestParser& request, proto::Response& response) {
  const auto transport = proto::get_header(request, "Transport");
  if (!transport) return std::nullopt;
  log::debug(kTarget, "AP1 SETUP", log::kv("transport", log::peer(*transport)));

  const auto dacp_id = proto::get_header(request, "DACP-ID");
  const auto active_remote = proto::get_header(request, "Active-Remote");
  // The remote control steers what plays: a visitor's would take it from the playing sender.
  if (dacp_id && active_remote && holds_receiver(session)) start_remote_control(session, *dacp_id, *active_remote);

  const bool use_udp = !transport->starts_with("RTP/AVP/TCP");
  std::uint16_t control_rport = 0;
  std::uint16_t timing_rport = 0;
  if (use_udp) {
    std::string_view rest = *transport;
    for (;;) {
      const auto semicolon = rest.find(';');
      const std::string_view piece = rest.substr(0, semicolon);
      if (piece.starts_with("control_port=")) control_rport = transport_port(piece.substr(13));
      if (piece.starts_with("timing_port=")) timing_rport = transport_port(piece.substr(12));
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
  }

  if (!session.streams.audio_stream) {
    response.close_after_reply = true;
    return std::nullopt;
  }
  const auto ports = stream::start_ap1_rtp(*session.streams.audio_stream, session.executor, use_udp, control_rport,
                                           timing_rport);
  if (!ports) {
    log::warn(kTarget, "AP1 SETUP rtp.start failed: " + ports.error().to_string());
    if (session.shared->event_sink) session.shared->event_sink->on_error(ports.error());
    return std::nullopt;
  }
  if (use_udp) {
    proto::add_header(
        response, "Transport",
        fmt::format("RTP/AVP/UDP;unicast;mode=record;timing_port={};events;control_port={};server_port={}",
                    ports->timing_port, ports->control_port, ports->server_port));
  } else {
    proto::add_header(
        response, "Transport",
        fmt::format("RTP/AVP/TCP;unicast;interleaved=0-1;mode=record;server_port={}", ports->server_port));
  }
  // A decimal value: senders that keep the session as a number parse it as one.
  proto::add_header(response, "Session", "1");
  // Only a stream that really started lets the connection stay idle between requests.
  session.session_set_up = true;
  return std::nullopt;
}

HandlerBody handle_get_parameter(RtspSession&, const proto::RequestParser& request, proto::Response& response) {
  const std::string_view text = body_text(request);
  if (proto::get_header(request, "Content-Type") != "text/parameters" || !request.body || !util::is_valid_utf8(text) ||
      text.find("volume") == std::string_view::npos)
    return std::nullopt;
  proto::add_header(response, "Content-Type", "text/parameters");
  const std::string_view answer = "volume: 0.000000\r\n";
  return std::vector<std::uint8_t>(answer.begin(), answer.end());
}

HandlerBody handle_set_parameter(RtspSession& session, const proto::RequestParser& request, proto::Response&) {
  const auto content_type = proto::get_header(request, "Content-Type");
  if (!content_type || !request.body) return std::nullopt;
  log::debug(kTarget, "SET_PARAMETER", log::kv("content_type", log::peer(*content_type)),
             log::kv("len", request.body->size()));
  const auto& sink = session.shared->event_sink;
  if (!sink) return std::nullopt;
  // Volume, progress, metadata and artwork belong to the playing session; a visitor's are answered
  // and go nowhere.
  if (!holds_receiver(session)) {
    log::debug(kTarget, "SET_PARAMETER of a connection that does not hold the receiver; ignored");
    return std::nullopt;
  }

  if (*content_type == "image/jpeg" || *content_type == "image/png") {
    sink->on_artwork(*request.body);
  } else if (*content_type == "application/x-dmap-tagged") {
    sink->on_metadata(proto::dmap::parse_dmap_metadata(*request.body));
  } else if (*content_type == "text/parameters") {
    const std::string_view text = body_text(request);
    if (!util::is_valid_utf8(text)) return std::nullopt;
    if (text.starts_with("volume: ")) {
      if (const auto volume = parse_volume(util::trim_ascii_space(text.substr(8)))) sink->on_volume(*volume);
    } else if (text.starts_with("progress: ")) {
      const std::string_view rest = util::trim_ascii_space(text.substr(10));
      std::vector<std::string_view> pieces;
      for (std::size_t at = 0;;) {
        const auto slash = rest.find('/', at);
        pieces.push_back(rest.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        if (slash == std::string_view::npos || pieces.size() > 3) break;
        at = slash + 1;
      }
      if (pieces.size() != 3) return std::nullopt;
      const auto number = [](std::string_view p) { return stream::parse_stream_number(p, 0xFFFFFFFFu).value_or(0); };
      sink->on_progress(number(pieces[0]), number(pieces[1]), number(pieces[2]));
    }
  }
  return std::nullopt;
}

std::span<const Route> ap1_routes() {
  static const Route rows[] = {
      {"OPTIONS", "*", handle_options},
      {"ANNOUNCE", "*", handle_announce},
      {"GET_PARAMETER", "*", handle_get_parameter},
      {"SET_PARAMETER", "*", handle_set_parameter},
  };
  return rows;
}

}  // namespace ferrowind::raop
