/*
 * Turns the entries of a stream SETUP request into running media streams and builds the answer
 * with the ports opened for them. handle_stream_setup walks the entries and passes each known type
 * to a set-up function, which checks the entry, claims the receiver, opens sockets, hands them to
 * a stream task and writes the ports into that entry's answer. The session carries the keys,
 * listener claims and stream handles, while its ServerShared carries what connections have in
 * common, such as the active audio stream and the stored media key. The spawn helpers at the end
 * choose the task groups that hold each stream.
 */
#include "raop/stream_setup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <string>
#include <utility>
#include <vector>

#include "crypto/primitives.hpp"
#include "crypto/video_cipher.hpp"
#include "net/socket.hpp"
#include "raop/server.hpp"
#include "stream/active_stream.hpp"
#include "stream/ap1_rtp.hpp"
#include "stream/buffered_audio.hpp"
#include "stream/event_channel.hpp"
#include "stream/realtime_audio.hpp"
#include "stream/sealed_audio.hpp"
#include "stream/video_stream.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ferrowind::raop {

namespace plist = proto::plist;

namespace {

constexpr std::string_view kTarget = "ferrowind::raop::handlers_ap2";
// Each WARN a peer can provoke at will, written at most once an interval with its count.
log::BoundedWarn listeners_warn;
log::BoundedWarn sample_rate_warn;
log::BoundedWarn samples_per_frame_warn;
log::BoundedWarn realtime_format_warn;
log::BoundedWarn realtime_sockets_warn;
log::BoundedWarn compression_warn;
log::BoundedWarn alac_format_warn;
log::BoundedWarn shk_warn;
log::BoundedWarn buffered_start_warn;
log::BoundedWarn media_key_owner_warn;
log::BoundedWarn second_mirror_warn;
log::BoundedWarn no_keys_warn;
log::BoundedWarn no_media_key_warn;
log::BoundedWarn stream_key_warn;
log::BoundedWarn stream_type_warn;
log::BoundedWarn surplus_streams_warn;
log::BoundedWarn no_video_sink_warn;
constexpr std::size_t kStreamKeySize = 32;
constexpr std::uint64_t kDefaultSampleRate = 44100;
constexpr std::uint64_t kDefaultSamplesPerFrame = 352;

// "shk": data of exactly 32 bytes.
const plist::Data* stream_key_of(const plist::Dictionary& dict) {
  // A key of any other length reads the same as an absent one. setup_realtime then takes the RTP
  // path instead, while setup_buffered refuses the request.
  const auto* data = dict.find_data("shk");
  return data && data->size() == kStreamKeySize ? data : nullptr;
}

// Another listener would pass the connection's bound: the stream is refused.
bool listeners_full(RtspSession& session, std::string_view purpose) {
  // Callers ask this before claim_receiver, so a connection already at its bound is turned away
  // without disturbing whichever sender holds the receiver.
  if (!session.listeners.full()) return false;
  log::warn_bounded(listeners_warn, kTarget,
                    fmt::format("Stream SETUP: {} refused; the connection holds too many listening sockets", purpose),
                    log::kv("listeners", session.listeners.held()));
  return true;
}

// With no event sink the error is dropped here; the status returned to the peer does not depend on
// it.
void report(const RtspSession& session, ReceiverError error) {
  if (session.shared->event_sink) session.shared->event_sink->on_error(error);
}

// Clears the IPv6 scope on a local copy, so a link-local peer is written as fe80::1 and not as
// fe80::1%2. The session's own address keeps its scope.
std::string peer_ip_text(const RtspSession& session) {
  auto address = session.peer_address.address();
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    v6.scope_id(0);
    return v6.to_string();
  }
  return address.to_string();
}

// "sr" and "spf" of a realtime stream: the defaults when absent, a failed SETUP when outside
// what a receiver can be asked to hold.
struct RealtimeRates {
  std::uint32_t sample_rate = 0;
  std::uint32_t samples_per_frame = 0;
};
// The bounds are checked on the 64-bit values before they are narrowed. Narrowing first would turn
// a sample rate of 4295011396 (2^32 + 44100) into 44100 and let it pass. The defaults for absent
// keys, 44100 and 352, go through the same checks.
std::optional<RealtimeRates> read_rates(const plist::Dictionary& stream) {
  const std::uint64_t sr = stream.find_unsigned("sr").value_or(kDefaultSampleRate);
  const std::uint64_t spf = stream.find_unsigned("spf").value_or(kDefaultSamplesPerFrame);
  if (sr < kMinStreamSampleRate || sr > kMaxStreamSampleRate) {
    log::warn_bounded(sample_rate_warn, kTarget, "Stream SETUP: sample rate out of range; stream refused",
                      log::kv("sample_rate", sr));
    return std::nullopt;
  }
  if (spf < kMinSamplesPerFrame || spf > kMaxRealtimeSamplesPerFrame) {
    log::warn_bounded(samples_per_frame_warn, kTarget, "Stream SETUP: samples per frame out of range; stream refused",
                      log::kv("samples_per_frame", spf));
    return std::nullopt;
  }
  return RealtimeRates{static_cast<std::uint32_t>(sr), static_cast<std::uint32_t>(spf)};
}

// One of the four ALAC formats, named by one bit of "audioFormat" each.
bool names_alac_format(std::uint64_t audio_format) {
  // The mask covers bits 18 to 21. 0x40000 passes; 0xC0000 fails because it has two bits set,
  // 0x400000 because its single bit lies outside the mask, and 0, the value used when the key is
  // absent, because it has none.
  constexpr std::uint64_t kAlacBits = 0x3C0000;
  return std::popcount(audio_format) == 1 && (audio_format & kAlacBits) != 0;
}

// What a realtime stream decodes, however it is carried.
struct RealtimeCodec {
  std::uint64_t compression_type = 0;
  codec::AlacFormat format;
  std::uint32_t samples_per_frame = 0;
};

// A type-96 stream without a stream key: the AirPlay 1 RTP receiver, with the session's media
// key when it has one and in clear otherwise. Like the AirPlay 1 stream it is stopped, and
// awaited, when a later one replaces it and when the connection ends.
SetupStatus setup_rtp_stream(RtspSession& session, const RealtimeCodec& c, const plist::Dictionary& stream,
                             plist::Dictionary& answer) {
  auto description = stream::realtime_description(static_cast<std::uint32_t>(c.compression_type), c.format,
                                                  c.samples_per_frame);
  std::optional<stream::StreamKey> key;
  // Cloned because the session keeps its own copy: video_base_key reads the same key if this
  // connection sets up a mirroring stream later.
  if (session.video_key)
    key = stream::StreamKey{.key = session.video_key->clone(),
                            .iv = session.video_iv ? session.video_iv->clone() : util::SecretBytes(std::size_t{16})};
  // The previous stream ends here even when the new one cannot be made.
  if (auto old = std::exchange(session.streams.audio_stream, std::nullopt)) stream::stop_ap1_rtp(*old);
  // Two steps can reject the format, making the description and making the context from it. Both
  // end in this one log line and status, and both come before the receiver is claimed.
  const auto refused = [&] {
    log::warn_bounded(realtime_format_warn, kTarget, "Stream SETUP: realtime stream format refused",
                      log::kv("ct", c.compression_type), log::kv("sample_rate", c.format.sample_rate),
                      log::kv("samples_per_frame", c.samples_per_frame));
    return SetupStatus::Unsupported;
  };
  if (!description) return refused();
  auto context = stream::new_audio_stream_context(
      stream::AudioStreamParams{.remote = peer_ip_text(session),
                                .description = std::move(*description),
                                .output_rate = session.shared->output_sample_rate,
                                .peer_addr = session.peer_address,
                                .local_ip = session.local_ip,
                                .stream_key = std::move(key),
                                .ended_by = session.streams.connection_end(),
                                .activity = session.stream_activity},
      session.shared->event_sink);
  if (!context) return refused();
  // Each kind of stream takes the receiver once it is known to start, before it changes the
  // server's current stream or binds a socket: a refused entry never takes a holder's place.
  if (!claim_receiver(session)) return SetupStatus::Busy;
  // The context goes into the session before it is started, so that start_ap1_rtp works on the
  // object the session keeps. It stays there when the sockets cannot be opened, and the next call
  // of this function takes it out and stops it.
  session.streams.audio_stream = std::move(*context);
  // Only the low 16 bits are kept, so 71537 becomes 6001. An absent port is passed on as 0.
  const auto control_rport = static_cast<std::uint16_t>(stream.find_unsigned("controlPort").value_or(0) & 0xFFFF);
  const auto ports = stream::start_ap1_rtp(*session.streams.audio_stream, session.executor, true, control_rport, 0);
  if (!ports) {
    log::warn_bounded(realtime_sockets_warn, kTarget,
                      "Stream SETUP: realtime RTP sockets not opened: " + ports.error().to_string());
    return SetupStatus::Failed;
  }
  // The ports are known only once the sockets are open, so the answer is filled in last. An entry
  // that failed earlier returns without them.
  answer.insert("dataPort", static_cast<std::uint64_t>(ports->server_port));
  answer.insert("controlPort", static_cast<std::uint64_t>(ports->control_port));
  // A stream runs: the connection may stay idle between requests from now on.
  session.session_set_up = true;
  return SetupStatus::Started;
}

// Rates and format are settled first, since both carriers need them and a refusal at that point
// has changed nothing. The presence of a valid "shk" then decides the carrier: without it the
// entry goes to setup_rtp_stream, with it the encrypted stream is started here and becomes the
// server's active one.
SetupStatus setup_realtime(RtspSession& session, const plist::Dictionary& stream, plist::Dictionary& answer) {
  const auto rates = read_rates(stream);
  if (!rates) return SetupStatus::Unsupported;
  // A missing "ct" means ALAC. A missing "audioFormat" reads as 0, which names no ALAC format, so
  // an encrypted ALAC stream that gets past the format check with it is logged below as using the
  // fallback.
  const std::uint64_t ct = stream.find_unsigned("ct").value_or(stream::kCompressionAlac);
  const std::uint64_t audio_format = stream.find_unsigned("audioFormat").value_or(0);
  const auto format = stream::realtime_format_from(ct, audio_format, rates->sample_rate);
  if (!format) {
    log::warn_bounded(compression_warn, kTarget,
                      "Stream SETUP: compression type and audioFormat not supported; stream refused", log::kv("ct", ct),
                      log::kv("audio_format", audio_format), log::kv("sample_rate", rates->sample_rate));
    return SetupStatus::Unsupported;
  }
  const RealtimeCodec chosen{ct, *format, rates->samples_per_frame};
  const auto* shk = stream_key_of(stream);
  if (!shk) return setup_rtp_stream(session, chosen, stream, answer);

  log::info(kTarget, "AP2 realtime ALAC (ChaCha20)", log::kv("stream_type", 96),
            log::kv("sample_rate", rates->sample_rate), log::kv("samples_per_frame", rates->samples_per_frame),
            log::kv("audio_format", audio_format), log::kv("alac_format", *format), log::kv("ct", ct));
  if (!claim_receiver(session)) return SetupStatus::Busy;
  // Only this path reads audioFormat; the keyless one always describes 16-bit stereo at "sr".
  if (ct == stream::kCompressionAlac && !names_alac_format(audio_format))
    log::warn_bounded(alac_format_warn, kTarget,
                      "Unknown AP2 realtime ALAC audioFormat; falling back to SETUP sr and 16-bit stereo",
                      log::kv("audio_format", audio_format), log::kv("sample_rate", rates->sample_rate));
  // Both sockets belong to local variables until they are moved into the set-up. If the second
  // cannot be opened, returning drops the first, and the server's active stream has not been
  // touched yet.
  auto data = open_session_socket(session, "realtime audio");
  if (!data) return SetupStatus::Failed;
  auto control = open_session_socket(session, "realtime audio control");
  if (!control) return SetupStatus::Failed;
  // Read now because the sockets are moved out of their holders below, while the port numbers are
  // needed for the answer at the end.
  const std::uint16_t data_port = data->port;
  const std::uint16_t control_port = control->port;
  const ServerShared& shared = *session.shared;
  stream::RealtimeAudioSetup setup{
      .socket = std::move(data->socket),
      .key = util::SecretBytes(*shk),
      .compression_type = static_cast<std::uint32_t>(ct),
      .format = *format,
      .samples_per_frame = rates->samples_per_frame,
      .output = {.sample_rate = shared.output_sample_rate, .max_channels = shared.max_channels},
      .event_sink = shared.event_sink,
      .sender = session.peer_address.address(),
      .control = std::move(control->socket),
      .flush_request = std::make_shared<std::atomic<bool>>(false),
      .activity = session.stream_activity,
  };
  // The session and the stream share one atomic flag through this pointer. It has to be copied
  // before the set-up is moved away in the next statement; afterwards the session would get an
  // empty pointer.
  session.realtime_flush = setup.flush_request;
  stream::set_active_stream(session.shared->active_stream, stream::ActiveStream::realtime(stream::start_realtime_audio(
                                                               session.executor, std::move(setup))));
  answer.insert("dataPort", static_cast<std::uint64_t>(data_port));
  answer.insert("controlPort", static_cast<std::uint64_t>(control_port));
  session.session_set_up = true;
  return SetupStatus::Started;
}

// Sets up the stream that is received over one TCP listener. Unlike a realtime stream it has no
// keyless form, so the key is checked before anything is claimed or opened. The listener bound,
// the receiver and the socket follow in that order, and the stream becomes the server's active one
// only after it has started.
SetupStatus setup_buffered(RtspSession& session, const plist::Dictionary& stream, plist::Dictionary& answer) {
  log::info(kTarget, "AP2 buffered audio stream setup", log::kv("stream_type", 103),
            log::kv("audio_format", stream.find_unsigned("audioFormat").value_or(0)));
  const auto* shk = stream_key_of(stream);
  if (!shk) {
    // Looked up again because stream_key_of hides the reason for its null. A 16-byte key is
    // reported with length 16, a missing one with length 0.
    const auto* data = stream.find_data("shk");
    const std::size_t n = data ? data->size() : 0;
    log::warn_bounded(shk_warn, kTarget, "Invalid shk length", log::kv("len", n));
    report(session, ProtocolError::invalid_request(fmt::format("buffered (type 103) SETUP: invalid shk length {}", n)));
    return SetupStatus::BadRequest;
  }
  if (listeners_full(session, "buffered audio")) return SetupStatus::Busy;
  if (!claim_receiver(session)) return SetupStatus::Busy;
  auto listener = open_session_listener(session, "buffered audio");
  if (!listener) return SetupStatus::Failed;
  const std::uint16_t port = listener->port;
  log::info(kTarget, "Buffered audio TCP port opened", log::kv("audio_port", port));
  const ServerShared& shared = *session.shared;
  stream::BufferedAudioSetup setup{
      .listener = std::move(listener->acceptor),
      .key = util::SecretBytes(*shk),
      .sender = session.peer_address.address(),
      .output = {.sample_rate = shared.output_sample_rate, .max_channels = shared.max_channels},
      .event_sink = shared.event_sink,
      // The steady clock.
      .clock = {},
      .store_max_bytes = shared.buffered_store_max_bytes,
      .activity = session.stream_activity,
  };
  // An absent or out-of-range "spf" is not an error here, as it is for a realtime stream: the
  // set-up just keeps its own default for frames_per_packet.
  if (const auto spf = stream.find_unsigned("spf"); spf && *spf >= kMinSamplesPerFrame && *spf <= kMaxSamplesPerFrame)
    setup.frames_per_packet = static_cast<std::uint32_t>(*spf);
  // A stream that cannot start leaves nothing behind: its listener closes with the set-up.
  auto started = stream::start_buffered_audio(session.executor, std::move(setup));
  if (!started) {
    log::warn_bounded(buffered_start_warn, kTarget,
                      "Buffered audio stream could not start: " + started.error().to_string());
    report(session, started.error());
    return SetupStatus::Failed;
  }
  // The claim lasts as long as this predicate is true, which is while the stream still has running
  // parts. It holds them weakly, so the session's bookkeeping cannot keep a finished stream alive.
  session.listeners.claim_while(stream::ListenerClaims::Kind::BufferedAudio, [parts = std::weak_ptr(started->parts())] {
    const auto held = parts.lock();
    return held && held->running() > 0;
  });
  // The session takes a copy of the handle before the original is moved into the active slot. In
  // the other order the session would be left with a moved-from handle.
  session.streams.buffered_audio = *started;
  stream::set_active_stream(session.shared->active_stream, stream::ActiveStream::buffered(std::move(*started)));
  answer.insert("dataPort", static_cast<std::uint64_t>(port));
  answer.insert("audioBufferSize", std::uint64_t{kBufferedAudioBufferSize});
  session.session_set_up = true;
  return SetupStatus::Started;
}

// The session's own media key, or the one another connection of the same sender stored.
std::optional<util::SecretBytes> video_base_key(const RtspSession& session) {
  // The session's own key wins, and no sender check is needed for it. The shared slot is consulted
  // only when this connection has no key.
  if (session.video_key) return session.video_key->clone();
  auto slot = session.shared->video_key_slot.read();
  if (!slot) return std::nullopt;
  util::WipeOnExit wipe(slot->bytes);
  // The slot is shared by every connection of the server, so the host that wrote the key must be
  // the host asking. Another sender's key is treated as no key. The bytes read from the slot are
  // wiped on this return as on the last one, where the result is built before the wipe runs.
  if (!net::same_host(slot->writer, session.peer_address.address())) {
    log::warn_bounded(media_key_owner_warn, kTarget,
                      "Video key: the stored media key belongs to another sender; not used");
    return std::nullopt;
  }
  return util::SecretBytes(slot->bytes);
}

// Everything that can refuse the entry without side effects comes first: a mirroring stream
// already on this connection, a missing media key, a cipher that cannot be made, a full listener
// count. Only then is the receiver claimed and a listener opened.
SetupStatus setup_mirroring(RtspSession& session, const plist::Dictionary& stream, plist::Dictionary& answer) {
  const std::uint64_t id = read_stream_connection_id(stream);
  // The id is logged as signed although it is used as unsigned, so an id of 18446744073709551615
  // appears as -1, matching a sender that sent it as a negative number.
  log::info(kTarget, "AP2 video stream setup", log::kv("stream_type", 110),
            log::kv("stream_connection_id", static_cast<std::int64_t>(id)));
  // The application has one video sink, and a connection one mirroring stream.
  if (session.listeners.holds(stream::ListenerClaims::Kind::Mirroring)) {
    log::warn_bounded(second_mirror_warn, kTarget,
                      "Stream SETUP: a mirroring stream already runs on this connection; stream refused");
    return SetupStatus::Busy;
  }
  auto base = video_base_key(session);
  if (!base) {
    // The entry is refused in both cases; only the reported reason differs. A pair-verify secret
    // does not stand in for the media key, it just shows that the session was paired.
    if (!session.pair_verify_secret) {
      log::warn_bounded(no_keys_warn, kTarget, "Video stream: no encryption keys available");
      report(session, CryptoError::aes("video stream key derivation: no encryption keys available"));
    } else {
      log::warn_bounded(no_media_key_warn, kTarget,
                        "Video stream: no media key was supplied for this paired session; stream declined");
      report(session, CryptoError::aes("video stream key derivation: no media key supplied for the paired session"));
    }
    return SetupStatus::Unsupported;
  }
  log::debug(kTarget, "Video key: Stage 3 derivation from aeskey_audio");
  // The stream's connection id goes into the derivation along with the media key, so it must be
  // the id the sender used. A wrong id gives a key that does not match the sender's.
  auto derived = crypto::derive_stream_key_iv(base->span(), id);
  auto cipher = crypto::VideoCipher::create(derived.key.span(), derived.iv.span());
  if (!cipher) {
    log::warn_bounded(stream_key_warn, kTarget, "Video stream: stream key could not be derived");
    report(session, CryptoError::aes("video stream key derivation failed"));
    return SetupStatus::Failed;
  }
  if (listeners_full(session, "video stream")) return SetupStatus::Busy;
  if (!claim_receiver(session)) return SetupStatus::Busy;
  auto listener = open_session_listener(session, "video stream");
  if (!listener) return SetupStatus::Failed;
  const std::uint16_t port = listener->port;
  log::info(kTarget, "Video stream TCP port opened", log::kv("video_port", port));
  // The sink is left null so that spawn_video_stream asks for one at the right moment. The
  // Mirroring claim travels with the stream and is what the holds() check above looks for when a
  // second entry arrives.
  if (session.shared->video_sink_factory &&
      !spawn_video_stream(session, stream::VideoStreamSetup{
                                       .listener = std::move(listener->acceptor),
                                       .cipher = std::move(*cipher),
                                       .sink = nullptr,
                                       .claim = session.listeners.claim(stream::ListenerClaims::Kind::Mirroring)})) {
    return SetupStatus::Failed;
  }
  answer.insert("dataPort", static_cast<std::uint64_t>(port));
  session.session_set_up = true;
  return SetupStatus::Started;
}

// An entry without "seed" is answered with the stream id alone: no receiver claim, no listener,
// and session_set_up stays as it was. With a "seed", whose value is not used here, a data channel
// is opened and its port added.
SetupStatus setup_remote_control(RtspSession& session, const plist::Dictionary& stream, plist::Dictionary& answer) {
  log::info(kTarget, "Remote Control stream setup (type 130)");
  answer.insert("streamID", std::uint64_t{1});
  if (!stream.find_unsigned("seed")) return SetupStatus::Started;
  if (listeners_full(session, "RC data channel")) return SetupStatus::Busy;
  if (!claim_receiver(session)) return SetupStatus::Busy;
  auto listener = open_session_listener(session, "RC data channel");
  if (!listener) return SetupStatus::Failed;
  const std::uint16_t port = listener->port;
  log::debug(kTarget, "RC data channel opened", log::kv("data_port", port));
  spawn_rc_data_channel(session, std::move(listener->acceptor),
                        session.listeners.claim(stream::ListenerClaims::Kind::RemoteControlData));
  answer.insert("dataPort", static_cast<std::uint64_t>(port));
  session.session_set_up = true;
  return SetupStatus::Started;
}

}  // namespace

// A negative id keeps its bit pattern, so -1 becomes 18446744073709551615. An absent id, or one
// that is not an integer, gives 0 and never fails the set-up.
std::uint64_t read_stream_connection_id(const plist::Dictionary& stream) {
  if (const auto n = stream.find_unsigned("streamConnectionID")) return *n;
  if (const auto n = stream.find_signed("streamConnectionID")) return std::bit_cast<std::uint64_t>(*n);
  return 0;
}

// There is no default label, so a compiler can warn when a new status is left out. The return
// after the switch covers a value that matches no enumerator.
std::string_view setup_status_reason(SetupStatus status) {
  switch (status) {
    case SetupStatus::Started: return "OK";
    case SetupStatus::BadRequest: return "Bad Request";
    case SetupStatus::Unsupported: return "Unsupported Media Type";
    case SetupStatus::Busy: return "Not Enough Bandwidth";
    case SetupStatus::Failed: return "Internal Server Error";
  }
  return "Internal Server Error";
}

// Entries are handled in the order sent. The first one that fails ends the loop, and its status
// becomes the result of the whole request in place of the answers gathered so far.
std::expected<plist::Dictionary, SetupStatus> handle_stream_setup(RtspSession& session, const plist::Array& streams) {
  plist::Array answers;
  std::vector<std::uint64_t> taken;
  std::size_t refused = 0;
  for (const auto& element : streams) {
    const auto* stream = element.as_dictionary();
    const auto type = stream ? stream->find_unsigned("type") : std::nullopt;
    // This comes before the check for repeats, so an entry that is not a dictionary or has no
    // unsigned "type" fails the request even when it would have been skipped as surplus.
    if (!type) return std::unexpected(SetupStatus::BadRequest);
    // A repeated type, or one past the limit, is counted and left out of the answer without
    // failing the request. With room for two types, entries 110, 110 and 130 give two answers and
    // a refused count of 1.
    if (taken.size() == kMaxStreamsPerSetup || std::ranges::find(taken, *type) != taken.end()) {
      ++refused;
      continue;
    }
    // Recorded before the set-up runs and for unknown types too, so those also use up places under
    // the limit.
    taken.push_back(*type);
    log::info(kTarget, "Stream SETUP", log::kv("stream_type", *type),
              log::kv("stream_keys", log::peer(util::bracketed_list(stream->keys()))));
    plist::Dictionary answer;
    answer.insert("type", *type);
    SetupStatus status = SetupStatus::Started;
    switch (static_cast<StreamType>(*type)) {
      case StreamType::RealtimeAudio: status = setup_realtime(session, *stream, answer); break;
      case StreamType::BufferedAudio: status = setup_buffered(session, *stream, answer); break;
      case StreamType::ScreenMirroring: status = setup_mirroring(session, *stream, answer); break;
      case StreamType::RemoteControlData: status = setup_remote_control(session, *stream, answer); break;
      // The status stays Started, so an unknown type is answered with its "type" alone and the
      // entries after it are still handled.
      default:
        // Bounded for each type, so that one SETUP's unknown types are all named.
        if (std::size_t count = 0; stream_type_warn.note(std::to_string(*type), count))
          log::warn(kTarget, "Unknown AP2 stream type", log::kv("stream_type", *type), log::kv("count", count));
        break;
    }
    if (status != SetupStatus::Started) return std::unexpected(status);
    answers.emplace_back(std::move(answer));
  }
  // One event for the whole request: a sender that repeats itself a thousand times does not
  // write a thousand lines.
  if (refused > 0)
    log::warn_bounded(surplus_streams_warn, kTarget, "Stream SETUP: repeated or surplus stream entries refused",
                      log::kv("refused", refused), log::kv("taken", taken.size()));
  plist::Dictionary out;
  out.insert("streams", std::move(answers));
  return out;
}

// The group for streams that may outlive their control connection. A session without shared state
// has no such group, so its streams stay in the connection's own and end with it.
std::shared_ptr<exec::TaskGroup> streams_of(const RtspSession& session) {
  return session.shared ? session.shared->streams : session.streams.connection_end();
}

// Two groups are passed because the channel changes hands: it waits for its client under the
// control connection, and once accepted it belongs to the longer-lived group.
void spawn_event_channel(RtspSession& session, stream::EventChannelSetup setup) {
  stream::spawn_event_channel(session.executor, std::move(setup), session.peer_address.address(),
                              *session.streams.connection_end(), streams_of(session));
}

void spawn_rc_event_channel(RtspSession& session, stream::EventChannelSetup setup) {
  stream::spawn_rc_event_channel(session.executor, std::move(setup), session.peer_address.address(),
                                 *session.streams.connection_end(), streams_of(session));
}

// Only the connection's group is passed, so unlike an event channel this one is never handed to
// the server's streams. The claim goes along with the channel and keeps its place in the listener
// count while it is held.
void spawn_rc_data_channel(RtspSession& session, asio::ip::tcp::acceptor listener, std::shared_ptr<const void> claim) {
  stream::spawn_rc_data_channel(session.executor, std::move(listener), session.peer_address.address(),
                                *session.streams.connection_end(), std::move(claim));
}

// Registers the stream with the server, makes sure it has a sink and starts it. It returns false
// only when no sink could be had; the set-up, with its listener and claim, is then dropped on
// return.
bool spawn_video_stream(RtspSession& session, stream::VideoStreamSetup setup) {
  auto streams = streams_of(session);
  stream::VideoStreamClaim claim;
  // Without shared state the stream claim stays empty: there is no registry to join, no earlier
  // stream to replace and no factory. The caller must then have supplied the sink itself.
  if (session.shared) {
    claim.registry = session.shared->mirroring_streams;
    claim.connection = session.streams.connection_end();
    claim.replaced = session.shared->mirroring_streams->end_for_next_sender();
    claim.factory = session.shared->video_sink_factory;
  }
  // Made once the streams giving the sink up are known: a sink made while one of them still
  // holds the application's is not that one, and the stream makes it again once they are gone.
  // Made before, it could miss a stream that gave the sink up just after, and stay one that
  // shows nothing.
  if (!setup.sink && claim.factory) setup.sink = claim.factory->make_video_sink();
  if (!setup.sink) {
    log::warn_bounded(no_video_sink_warn, kTarget, "Video stream: the application gave no video sink; stream refused");
    return false;
  }
  // The stream reports to the same activity record as the session. The start is noted before the
  // task is spawned and before the set-up is moved into it.
  setup.options.activity = session.stream_activity;
  net::note_stream_started(setup.options.activity);
  stream::spawn_video_stream(session.executor, std::move(setup), session.peer_address.address(),
                             *session.streams.connection_end(), std::move(streams), std::move(claim));
  return true;
}

// Ends the mirroring streams of this connection and leaves those of other connections running. The
// connection's task group serves as the key: spawn_video_stream stored the same group in the
// stream's claim, which is how accepted streams can still be found.
void end_video_streams(RtspSession& session) {
  if (!session.shared) return;
  session.shared->mirroring_streams->end_streams_of(*session.streams.connection_end(),
                                                    stream::VideoStreamEndReason::Teardown);
}

}  // namespace ferrowind::raop
