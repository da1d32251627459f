/*
 * Answers the AirPlay 2 requests of a control connection, reading property lists and keeping what
 * they set in RtspSession. A SETUP with a "streams" array goes to handle_stream_setup; any other
 * prepares the session: it stores the media key and IV, opens the event channel and, for an
 * unpaired sender with a key, starts the timing exchange. Key and IV are written both to the
 * session and to slots in the shared server state. Rate and flush requests become commands to the
 * buffered audio stream and are only logged while there is none. The route tables at the end bind
 * the handlers other than SETUP and RECORD to their methods and paths.
 */
#include "raop/handlers_ap2.hpp"

#include <asio/ip/address.hpp>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "crypto/chacha_transport.hpp"
#include "crypto/video_cipher.hpp"
#include "net/socket.hpp"
#include "raop/device_info.hpp"
#include "raop/rtsp.hpp"
#include "raop/server.hpp"
#include "raop/stream_setup.hpp"
#include "stream/buffered_audio.hpp"
#include "stream/event_channel.hpp"
#include "stream/ntp_timing.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ferrowind::raop {

namespace plist = proto::plist;

namespace {

// The pairing routes log under this same name, so a log filter on it shows both.
constexpr std::string_view kTarget = "ferrowind::raop::handlers_ap2";
// Each WARN a peer can provoke at will, written at most once an interval with its count.
log::BoundedWarn ekey_warn;
// One limiter per message, so that a flood of one warning does not use up the interval of another.
log::BoundedWarn media_key_bind_warn;
log::BoundedWarn event_listeners_warn;
log::BoundedWarn event_keys_warn;
// Also the length of the IV and of the hash prefix that replaces the key of a paired session.
constexpr std::size_t kMediaKeySize = 16;
// What the log shows for a name the sender left out or gave as no string.
constexpr std::string_view kUnnamed = "unknown";

// None leaves the handlers nothing to work on; they then return without a body. The root may be of
// any type, so each caller checks for the dictionary or array it needs.
std::optional<plist::Value> read_body(const proto::RequestParser& request, proto::Response& response) {
  return read_plist_body(request, response, kTarget);
}

// The low 32 bits: the width of the RTP fields that senders give as property-list integers.
constexpr std::uint32_t low_32(std::uint64_t n) { return static_cast<std::uint32_t>(n); }

// Dotted decimal or the standard IPv6 form, without a scope.
std::string ip_text(const std::vector<std::uint8_t>& bytes) {
  // The length alone picks the family, and it must match exactly, because the copy fills a fixed
  // array of 4 or 16 bytes.
  if (bytes.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return asio::ip::address_v4(b).to_string();
  }
  if (bytes.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return asio::ip::address_v6(b).to_string();
  }
  // Any other length gives an empty text, not an error.
  return {};
}

// The media key K of a session SETUP: the data entry "ekey" when it is exactly 16 bytes. Senders
// that wrap the key send it longer, in a form this receiver cannot unwrap.
std::optional<util::SecretBytes> media_key(const plist::Dictionary& body) {
  // A missing key is normal and stays silent; only a key of the wrong length is worth a warning.
  const auto* ekey = body.find_data("ekey");
  if (!ekey) return std::nullopt;
  if (ekey->size() != kMediaKeySize) {
    log::warn_bounded(ekey_warn, kTarget,
                      "SETUP ekey is not a plain 16-byte media key; mirroring will not be available",
                      log::kv("len", ekey->size()));
    return std::nullopt;
  }
  return util::SecretBytes(*ekey);
}

// Keeps the key in the form the video stream needs. With a pending pairing secret that is the
// first 16 bytes of a SHA-512 over key and secret; without one it is the key as sent. The pairing
// must therefore be complete before the SETUP that carries the key, or the unhashed key is stored.
void store_media_key(RtspSession& session, util::SecretBytes key) {
  if (session.pending_secret) {
    auto hashed = crypto::sha512_prefix16(key.span(), session.pending_secret->span());
    // A result of any other length counts as a failed hash. Returning here leaves the earlier key,
    // if there was one, in both places.
    if (hashed.size() != kMediaKeySize) {
      log::warn_bounded(media_key_bind_warn, kTarget, "SETUP media key could not be bound to the pairing; not stored");
      return;
    }
    key = std::move(hashed);
  }
  // The slot takes a fixed array, so the key passes through a plain copy on the stack, which is
  // wiped when the function returns.
  std::array<std::uint8_t, kMediaKeySize> bytes{};
  util::WipeOnExit wipe(bytes);
  std::copy(key.span().begin(), key.span().end(), bytes.begin());
  // The slot is written with the peer's address beside the key. This has to come before the move
  // below, which empties the local key.
  session.shared->video_key_slot.write(bytes, session.peer_address.address());
  session.video_key = std::move(key);
}

// The caller must have checked that the IV is exactly 16 bytes: the copy into the fixed array has
// no bound of its own. Unlike the key, the IV is never hashed with the pairing secret.
void store_media_iv(RtspSession& session, const plist::Data& eiv) {
  std::array<std::uint8_t, kMediaKeySize> bytes{};
  std::copy(eiv.begin(), eiv.end(), bytes.begin());
  session.shared->video_iv_slot.write(bytes, session.peer_address.address());
  session.video_iv = util::SecretBytes(eiv);
  log::debug(kTarget, "Video eiv stored in shared state");
}

// The timing exchange a legacy mirroring sender (a media key without pairing) expects; the
// port to answer, 0 when no socket could be bound.
std::uint16_t start_legacy_video_timing(RtspSession& session, const plist::Dictionary& body) {
  // Only the low 16 bits count: 70000 becomes 4464, and a missing port becomes 0.
  const auto timing_rport = static_cast<std::uint16_t>(body.find_unsigned("timingPort").value_or(0) & 0xFFFF);
  std::uint16_t tport = 0;
  // Without a socket the SETUP still succeeds, with timing port 0 in its answer.
  if (auto socket = open_session_socket(session, "legacy video timing")) {
    tport = socket->port;
    const asio::ip::udp::endpoint remote(session.peer_address.address(), timing_rport);
    // The session's streams own the exchange from here on, so it outlives this request.
    session.streams.set_legacy_video_timing(stream::spawn_ntp_timing(std::move(socket->socket), remote));
  }
  log::debug(kTarget, "Legacy video: NTP timing socket bound", log::kv("tport", tport),
             log::kv("timing_rport", timing_rport));
  return tport;
}

// The order matters: the key is stored first, because the choice to start legacy timing further
// down depends on session.video_key. A return without a body after claim_receiver or
// open_event_channel has failed ends the SETUP early, but a key or IV stored by then stays.
Ap2Body handle_session_setup(RtspSession& session, const plist::Dictionary& body, proto::Response& response) {
  // Only a paired sender's session, on the channel its pairing encrypts, takes the receiver; an
  // unpaired one (a legacy mirroring sender) takes it with the stream it sets up.
  if (session.paired && session.channel_encrypted && !claim_receiver(session)) return std::nullopt;
  plist::Dictionary answer;
  if (auto key = media_key(body)) store_media_key(session, std::move(*key));
  if (const auto* eiv = body.find_data("eiv"); eiv && eiv->size() == kMediaKeySize) store_media_iv(session, *eiv);

  // Such a session gets an event port and nothing else: no timing information and no timing port.
  if (body.find_bool("isRemoteControlOnly").value_or(false)) {
    log::info(kTarget, "Remote Control Only connection - establishing event channel");
    std::uint16_t port = 0;
    // Without a secret no channel keys can be derived, so no listener is opened at all and the
    // port answered is 0.
    if (session.pending_secret) {
      const auto opened = open_event_channel(session, true);
      if (!opened) return std::nullopt;
      port = *opened;
    }
    answer.insert("eventPort", static_cast<std::uint64_t>(port));
    if (port != 0) session.session_set_up = true;
    return proto::set_plist_body(response, plist::Value(std::move(answer)));
  }

  // The receiver names itself by its local address, which serves as both the ID and the only entry
  // of the address list.
  if (const auto* timing = body.find_string("timingProtocol"); timing && *timing == "PTP") {
    const std::string self_ip = ip_text(session.local_ip);
    log::debug(kTarget, "timingPeerInfo address", log::kv("self_ip", self_ip));
    plist::Dictionary peer_info;
    peer_info.insert("Addresses", plist::Array{plist::Value(self_ip)});
    peer_info.insert("ID", self_ip);
    answer.insert("timingPeerInfo", std::move(peer_info));
  }
  const auto event_port = open_event_channel(session, false);
  if (!event_port) return std::nullopt;
  answer.insert("eventPort", static_cast<std::uint64_t>(*event_port));

  std::uint16_t tport = 0;
  // session.video_key may also stem from an earlier SETUP on this connection, so a repeated
  // request without a key starts the timing again.
  if (!session.paired && session.video_key) tport = start_legacy_video_timing(session, body);
  answer.insert("timingPort", static_cast<std::uint64_t>(tport));
  // An event channel or a timing exchange runs: the connection may stay idle between requests
  // from now on. A session SETUP that started neither (no pairing, no media key) leaves the
  // idle deadline as it was.
  if (session.pending_secret || tport != 0) session.session_set_up = true;
  return proto::set_plist_body(response, plist::Value(std::move(answer)));
}

}  // namespace

// Distinguishes two kinds of failure. None means that no listener could be had and makes the
// session SETUP stop without a body; 0 means that the SETUP goes on and tells the sender there is
// no channel.
std::optional<std::uint16_t> open_event_channel(RtspSession& session, bool remote_control_only) {
  // A repeated session SETUP is answered the channel the connection already has: one
  // connection holds one event channel however often it asks.
  if (session.pending_secret && session.event_channel_sender && session.event_channel_sender->channel_open() &&
      session.event_channel_port != 0) {
    log::debug(kTarget, "Event channel already open; its port answered again",
               log::kv("event_port", session.event_channel_port));
    return session.event_channel_port;
  }
  // Checked before binding, so that a refused request costs no socket.
  if (session.listeners.full()) {
    log::warn_bounded(event_listeners_warn, kTarget,
                      "Event channel refused: the connection holds too many listening sockets",
                      log::kv("listeners", session.listeners.held()));
    return std::nullopt;
  }
  // The listener is a local until it moves into the channel's setup below, so each return before
  // that closes it.
  auto listener = open_session_listener(session, remote_control_only ? "RC event channel" : "event channel");
  if (!listener) return std::nullopt;
  const std::uint16_t port = listener->port;
  if (!remote_control_only) log::info(kTarget, "Event channel opened", log::kv("event_port", port));
  if (!session.pending_secret) return 0;

  // The labels give the event channel keys of its own, although they come from the same secret as
  // other uses of the pairing.
  auto cipher = crypto::derive_transport_keys(session.pending_secret->span(), crypto::kEventChannelLabels);
  if (!cipher) {
    // Nobody could speak to a listener without keys: it is closed and not answered.
    log::warn_bounded(event_keys_warn, kTarget, "Event channel keys could not be derived; no event channel",
                      log::kv("error", cipher.error().to_string()));
    return 0;
  }
  // The queue has two ends: the channel reads from rx, while the session keeps tx to send further
  // requests later.
  auto ends = stream::EventChannelQueue::open(session.executor);
  const bool has_pin = session.shared->pin.has_value();
  const bool has_pairings = session.shared->pairing_store && session.shared->pairing_store->has_pairings();
  // Queued before the channel starts, so it is the first request waiting there once the sender
  // connects.
  if (auto update = build_update_info(has_pin, has_pairings)) {
    (void)ends.tx.send(std::move(*update));
    log::debug(kTarget,
               remote_control_only ? "updateInfo queued for RC event channel" : "updateInfo queued for event channel");
  }
  // The claim travels with the acceptor, so the listener counts against the session's limit for as
  // long as the channel holds it.
  stream::EventChannelSetup setup{std::move(listener->acceptor), std::move(*cipher), std::move(ends.rx),
                                  session.listeners.claim(stream::ListenerClaims::Kind::EventChannel)};
  if (remote_control_only) {
    spawn_rc_event_channel(session, std::move(setup));
  } else {
    spawn_event_channel(session, std::move(setup));
  }
  // These two fields let a repeated SETUP find the open channel and answer its port instead of
  // binding another.
  session.event_channel_sender = std::move(ends.tx);
  session.event_channel_port = port;
  return port;
}

// Handles both kinds of SETUP. A body that cannot be read or whose root is no dictionary changes
// nothing in the session.
Ap2Body handle_setup(RtspSession& session, const proto::RequestParser& request, proto::Response& response) {
  const auto root = read_body(request, response);
  const auto* body = root ? root->as_dictionary() : nullptr;
  if (!body) return std::nullopt;

  const auto* streams = body->find("streams");
  const auto* timing = body->find_string("timingProtocol");
  const std::string timing_text = timing ? *timing : std::string();
  log::info(kTarget, "SETUP plist", log::kv("keys", log::peer(util::bracketed_list(body->keys()))),
            log::kv("has_streams", streams != nullptr),
            log::kv("is_mirror", body->find_bool("isScreenMirroringSession").value_or(false)),
            log::kv("timing", log::peer(timing_text)));

  // Only an array selects the stream SETUP, an empty one included; a "streams" entry of another
  // type is treated as a session SETUP.
  if (streams && streams->as_array()) {
    auto answer = handle_stream_setup(session, *streams->as_array());
    // The error value doubles as the RTSP status code, from which the reason text is looked up.
    if (!answer) {
      proto::set_status(response, static_cast<std::uint16_t>(answer.error()), setup_status_reason(answer.error()));
      return std::nullopt;
    }
    return proto::set_plist_body(response, plist::Value(std::move(*answer)));
  }
  return handle_session_setup(session, *body, response);
}

// Starts nothing: the session is not touched, and the sender only learns a latency of 0.
Ap2Body handle_record(RtspSession&, const proto::RequestParser&, proto::Response& response) {
  log::debug(kTarget, "RECORD");
  proto::add_header(response, "Audio-Latency", "0");
  return std::nullopt;
}

std::uint64_t anchor_time_ns(std::uint64_t seconds, std::uint64_t fraction) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kNanos = 1'000'000'000;
  // The largest whole count that fits is 18,446,744,073 seconds; anything above is clamped before
  // the product could wrap.
  const std::uint64_t whole = seconds > kMax / kNanos ? kMax : seconds * kNanos;
  // (2^32 - 1) * 10^9 fits in 64 bits.
  const std::uint64_t part = ((fraction >> 32) * kNanos) >> 32;
  // The sum can pass the limit even when both parts fit, so it is compared by subtraction. For 2
  // seconds and a fraction of 2^63, the part is (2^31 * 10^9) >> 32 = 500,000,000, and the result
  // 2,500,000,000.
  return whole > kMax - part ? kMax : whole + part;
}

// Absent or non-integer entries read as 0, so a dictionary without "rate" is a pause.
std::optional<RateAnchor> read_rate_anchor(const plist::Value& root) {
  const auto* dict = root.as_dictionary();
  if (!dict) return std::nullopt;
  RateAnchor anchor;
  anchor.rate = low_32(dict->find_unsigned("rate").value_or(0));
  anchor.rtp_time = low_32(dict->find_unsigned("rtpTime").value_or(0));
  anchor.anchor_time_ns = anchor_time_ns(dict->find_unsigned("networkTimeSecs").value_or(0),
                                         dict->find_unsigned("networkTimeFrac").value_or(0));
  return anchor;
}

FlushRange read_flush_range(const plist::Value& root) {
  FlushRange range;
  const auto* dict = root.as_dictionary();
  if (!dict) return range;
  range.from_seq = low_32(dict->find_unsigned("flushFromSeq").value_or(0));
  range.until_seq = low_32(dict->find_unsigned("flushUntilSeq").value_or(0));
  // Timestamps stay optional, since 0 is a valid RTP time and must not be confused with an absent
  // one.
  range.from_ts = dict->find_unsigned("flushFromTS").transform(low_32);
  range.until_ts = dict->find_unsigned("flushUntilTS").transform(low_32);
  return range;
}

// The array must outlive the result, because the views point into its strings.
std::vector<std::string_view> collect_peer_strings(const plist::Array& peers) {
  std::vector<std::string_view> out;
  for (const auto& element : peers) {
    if (const auto* text = element.as_string()) out.emplace_back(*text);
  }
  return out;
}

// Sends nothing to playout when the root is no dictionary, so a malformed request cannot pause or
// start the stream.
Ap2Body handle_set_rate_anchor_time(RtspSession& session, const proto::RequestParser& request,
                                    proto::Response& response) {
  const auto root = read_body(request, response);
  if (!root) return std::nullopt;
  const auto anchor = read_rate_anchor(*root);
  if (!anchor) return std::nullopt;
  if (anchor->rate & 1) {
    log::info(kTarget, "AP2 play start", log::kv("rtp_time", anchor->rtp_time),
              log::kv("anchor_time_ns", anchor->anchor_time_ns));
  } else {
    log::info(kTarget, "AP2 play pause");
  }
  // Playout reads any non-zero rate as playing; the anchor time only serves the log.
  if (session.streams.buffered_audio)
    session.streams.buffered_audio->send({stream::PlayoutCommand::Anchor{anchor->rtp_time, anchor->rate}});
  return std::nullopt;
}

// Unlike the rate anchor, a readable root of another type still sends a flush, with sequence range
// 0 to 0 and no timestamps.
Ap2Body handle_flush_buffered(RtspSession& session, const proto::RequestParser& request, proto::Response& response) {
  const auto root = read_body(request, response);
  if (!root) return std::nullopt;
  const FlushRange range = read_flush_range(*root);
  log::debug(kTarget, "FLUSHBUFFERED", log::kv("from_seq", range.from_seq), log::kv("until_seq", range.until_seq));
  if (session.streams.buffered_audio) {
    session.streams.buffered_audio->send(
        {stream::PlayoutCommand::Flush{range.from_seq, range.until_seq, range.from_ts, range.until_ts}});
  }
  return std::nullopt;
}

// The presence of buffered audio decides the answer: a one-entry stream list, or no body.
Ap2Body handle_feedback(RtspSession& session, const proto::RequestParser&, proto::Response& response) {
  if (!session.streams.buffered_audio) return std::nullopt;
  // Fixed values: senders only look for the stream's presence.
  plist::Dictionary stream;
  stream.insert("type", std::uint64_t{103});
  stream.insert("sr", 44100.0);
  plist::Dictionary answer;
  answer.insert("streams", plist::Array{plist::Value(std::move(stream))});
  return proto::set_plist_body(response, plist::Value(std::move(answer)));
}

// The command is only logged, not carried out.
Ap2Body handle_command(RtspSession&, const proto::RequestParser& request, proto::Response& response) {
  const auto root = read_body(request, response);
  const auto* dict = root ? root->as_dictionary() : nullptr;
  if (!dict) return std::nullopt;
  const auto* type = dict->find_string("type");
  log::debug(kTarget, "POST /command", log::kv("cmd_type", log::peer(type ? std::string_view(*type) : kUnnamed)));
  return std::nullopt;
}

Ap2Body handle_audio_mode(RtspSession&, const proto::RequestParser& request, proto::Response& response) {
  const auto root = read_body(request, response);
  const auto* dict = root ? root->as_dictionary() : nullptr;
  if (!dict) return std::nullopt;
  const auto* mode = dict->find_string("audioMode");
  log::debug(kTarget, "POST /audioMode", log::kv("mode", log::peer(mode ? std::string_view(*mode) : kUnnamed)));
  return std::nullopt;
}

Ap2Body handle_get_info(RtspSession& session, const proto::RequestParser&, proto::Response& response) {
  const ServerShared& shared = *session.shared;
  // Designated initializers must follow the order in which DeviceFacts declares its members. A
  // server without a pairing store reports no pairings.
  const DeviceFacts facts{
      .hardware_address = shared.hardware_address,
      .pairing_id = shared.pairing_id,
      .name = shared.name,
      .has_pin = shared.pin.has_value(),
      .has_pairings = shared.pairing_store && shared.pairing_store->has_pairings(),
      .identity_seed = shared.identity_seed.span(),
      .has_video_sink_factory = shared.video_sink_factory != nullptr,
  };
  return proto::set_plist_body(response, plist::Value(build_info_dictionary(facts)));
}

// The peers are only logged; timing does not use them here. SETPEERSX shares this handler, and its
// elements that are not strings do not show.
Ap2Body handle_setpeers(RtspSession&, const proto::RequestParser& request, proto::Response& response) {
  const auto root = read_body(request, response);
  const auto* peers = root ? root->as_array() : nullptr;
  if (!peers) return std::nullopt;
  log::debug(kTarget, "SETPEERS", log::kv("peers", log::peer(util::bracketed_list(collect_peer_strings(*peers)))));
  return std::nullopt;
}

std::span<const Route> ap2_control_routes() {
  // Static, because the returned span only points at the rows; the same holds for the tables
  // below.
  static const Route rows[] = {
      {"POST", "/feedback", handle_feedback},
      {"POST", "/command", handle_command},
      {"POST", "/audioMode", handle_audio_mode},
  };
  return rows;
}

std::span<const Route> ap2_playback_routes() {
  static const Route rows[] = {
      {"SETRATEANCHORTIME", "*", handle_set_rate_anchor_time},
      {"SETPEERS", "*", handle_setpeers},
      {"SETPEERSX", "*", handle_setpeers},
      {"FLUSHBUFFERED", "*", handle_flush_buffered},
  };
  return rows;
}

std::span<const Route> ap2_info_routes() {
  static const Route rows[] = {{"GET", "/info", handle_get_info}};
  return rows;
}

}  // namespace ferrowind::raop
