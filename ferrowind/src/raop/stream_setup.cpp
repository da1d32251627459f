#include "raop/stream_setup.hpp"

#include <fmt/format.h>

#include <bit>
#include <string>
#include <utility>
#include <vector>

#include "crypto/primitives.hpp"
#include "crypto/video_cipher.hpp"
#include "net/socket.hpp"
#include "raop/active_stream.hpp"
#include "raop/buffered_audio.hpp"
#include "raop/event_channel.hpp"
#include "raop/realtime_audio.hpp"
#include "raop/rtp.hpp"
#include "raop/server.hpp"
#include "raop/video_stream.hpp"
#include "util/log.hpp"

namespace ferrowind::raop {

namespace plist = proto::plist;

namespace {

constexpr std::string_view kTarget = "ferrowind::raop::handlers_ap2";
constexpr std::size_t kStreamKeySize = 32;
constexpr std::uint64_t kDefaultSampleRate = 44100;
constexpr std::uint64_t kDefaultSamplesPerFrame = 352;

// A property-list integer from 0 to 2^64 - 1; none when absent or of another kind or range.
std::optional<std::uint64_t> unsigned_of(const plist::Dictionary& dict, std::string_view key) {
  const auto* value = dict.find(key);
  return value ? value->as_unsigned() : std::nullopt;
}

// "shk": data of exactly 32 bytes.
const plist::Data* stream_key_of(const plist::Dictionary& dict) {
  const auto* value = dict.find("shk");
  const auto* data = value ? value->as_data() : nullptr;
  return data && data->size() == kStreamKeySize ? data : nullptr;
}

std::string join_keys(const plist::Dictionary& dict) {
  std::string out = "[";
  bool first = true;
  for (const auto& [key, value] : dict) {
    if (!first) out += ", ";
    out += key;
    first = false;
  }
  return out + "]";
}

void report(const RtspSession& session, ReceiverError error) {
  if (session.shared->event_sink) session.shared->event_sink->on_error(error);
}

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
std::optional<RealtimeRates> read_rates(const plist::Dictionary& stream) {
  const std::uint64_t sr = unsigned_of(stream, "sr").value_or(kDefaultSampleRate);
  const std::uint64_t spf = unsigned_of(stream, "spf").value_or(kDefaultSamplesPerFrame);
  if (sr < kMinStreamSampleRate || sr > kMaxStreamSampleRate) {
    log::warn(kTarget, "Stream SETUP: sample rate out of range; stream refused", log::kv("sample_rate", sr));
    return std::nullopt;
  }
  if (spf < kMinSamplesPerFrame || spf > kMaxSamplesPerFrame) {
    log::warn(kTarget, "Stream SETUP: samples per frame out of range; stream refused",
              log::kv("samples_per_frame", spf));
    return std::nullopt;
  }
  return RealtimeRates{static_cast<std::uint32_t>(sr), static_cast<std::uint32_t>(spf)};
}

// A type-96 stream without a stream key: the AirPlay 1 RTP receiver, with the session's media
// key when it has one and in clear otherwise.
bool setup_rtp_stream(RtspSession& session, const plist::Dictionary& stream, const RealtimeRates& rates,
                      plist::Dictionary& answer) {
  const std::uint64_t ct = unsigned_of(stream, "ct").value_or(2);
  std::string rtpmap;
  std::string fmtp;
  if (ct == 2) {
    rtpmap = "96 AppleLossless";
    fmtp = fmt::format("96 {} 0 16 40 10 14 2 255 0 0 {}", rates.samples_per_frame, rates.sample_rate);
  } else if (ct == 4 || ct == 8) {
    rtpmap = fmt::format("96 AAC-{}/{}/2", ct == 4 ? "lc" : "eld", rates.sample_rate);
    fmtp = std::to_string(rates.samples_per_frame);
  } else {
    log::warn(kTarget, "Stream SETUP: unknown compression type; stream refused", log::kv("ct", ct));
    return false;
  }

  AudioStreamParams params;
  params.remote = peer_ip_text(session);
  params.rtpmap = std::move(rtpmap);
  params.fmtp = std::move(fmtp);
  params.output_rate = session.shared->output_sample_rate;
  params.peer_addr = session.peer_address;
  params.local_ip = session.local_ip;
  params.activity = session.stream_activity;
  if (session.video_key) {
    StreamKey key;
    key.key = session.video_key->clone();
    key.iv = session.video_iv ? session.video_iv->clone() : util::SecretBytes(std::size_t{16});
    params.stream_key = std::move(key);
  }
  // The previous stream ends here even when the new one cannot be made.
  session.audio_stream.reset();
  auto context = new_audio_stream_context(std::move(params), session.shared->event_sink);
  if (!context) {
    log::warn(kTarget, "Stream SETUP: realtime stream format refused", log::kv("ct", ct),
              log::kv("sample_rate", rates.sample_rate), log::kv("samples_per_frame", rates.samples_per_frame));
    return false;
  }
  session.audio_stream = std::move(*context);
  const auto control_rport = static_cast<std::uint16_t>(unsigned_of(stream, "controlPort").value_or(0) & 0xFFFF);
  const auto ports = start_ap1_rtp(*session.audio_stream, session.executor, true, control_rport, 0);
  if (!ports) {
    log::warn(kTarget, "Stream SETUP: realtime RTP sockets not opened: " + ports.error().to_string());
    return false;
  }
  answer.insert("dataPort", static_cast<std::uint64_t>(ports->server_port));
  answer.insert("controlPort", static_cast<std::uint64_t>(ports->control_port));
  return true;
}

bool setup_realtime(RtspSession& session, const plist::Dictionary& stream, plist::Dictionary& answer) {
  const auto rates = read_rates(stream);
  if (!rates) return false;
  const auto audio_format = static_cast<std::uint32_t>(unsigned_of(stream, "audioFormat").value_or(0));
  const auto picked = alac_format_from(audio_format, rates->sample_rate);
  const auto* shk = stream_key_of(stream);
  if (!shk) return setup_rtp_stream(session, stream, *rates, answer);

  log::info(kTarget, "AP2 realtime ALAC (ChaCha20)", log::kv("stream_type", 96), log::kv("sample_rate", rates->sample_rate),
            log::kv("samples_per_frame", rates->samples_per_frame), log::kv("audio_format", audio_format),
            log::kv("alac_format", picked.format));
  if (!picked.selected) {
    log::warn(kTarget, "Unknown AP2 realtime ALAC audioFormat; falling back to SETUP sr and 16-bit stereo",
              log::kv("audio_format", audio_format), log::kv("sample_rate", rates->sample_rate));
  }
  auto socket = open_session_socket(session, "realtime audio");
  if (!socket) return false;
  const std::uint16_t port = socket->port;
  const ServerShared& shared = *session.shared;
  RealtimeAudioSetup setup{std::move(socket->socket),
                           util::SecretBytes(*shk),
                           static_cast<std::uint32_t>(unsigned_of(stream, "ct").value_or(kCompressionAlac)),
                           picked.format,
                           rates->samples_per_frame,
                           {shared.output_sample_rate, shared.max_channels},
                           shared.event_sink,
                           session.peer_address.address()};
  setup.activity = session.stream_activity;
  set_active_stream(session.shared->active_stream,
                    ActiveStream::realtime(start_realtime_audio(session.executor, std::move(setup))));
  answer.insert("dataPort", static_cast<std::uint64_t>(port));
  return true;
}

bool setup_buffered(RtspSession& session, const plist::Dictionary& stream, plist::Dictionary& answer) {
  log::info(kTarget, "AP2 buffered audio stream setup", log::kv("stream_type", 103),
            log::kv("audio_format", unsigned_of(stream, "audioFormat").value_or(0)));
  const auto* shk = stream_key_of(stream);
  if (!shk) {
    const auto* value = stream.find("shk");
    const auto* data = value ? value->as_data() : nullptr;
    const std::size_t n = data ? data->size() : 0;
    log::warn(kTarget, "Invalid shk length", log::kv("len", n));
    report(session, ProtocolError::invalid_request(fmt::format("buffered (type 103) SETUP: invalid shk length {}", n)));
    return false;
  }
  auto listener = open_session_listener(session, "buffered audio");
  if (!listener) return false;
  const std::uint16_t port = listener->port;
  log::info(kTarget, "Buffered audio TCP port opened", log::kv("audio_port", port));
  const ServerShared& shared = *session.shared;
  BufferedAudioSetup setup{std::move(listener->acceptor), util::SecretBytes(*shk), session.peer_address.address(),
                           {shared.output_sample_rate, shared.max_channels}, shared.event_sink};
  setup.activity = session.stream_activity;
  if (const auto spf = unsigned_of(stream, "spf"); spf && *spf >= kMinSamplesPerFrame && *spf <= kMaxSamplesPerFrame)
    setup.frames_per_packet = static_cast<std::uint32_t>(*spf);
  // A stream that cannot start leaves nothing behind: its listener closes with the set-up.
  auto started = start_buffered_audio(session.executor, std::move(setup));
  if (!started) {
    log::warn(kTarget, "Buffered audio stream could not start: " + started.error().to_string());
    report(session, started.error());
    return false;
  }
  session.buffered_audio = *started;
  set_active_stream(session.shared->active_stream, ActiveStream::buffered(std::move(*started)));
  answer.insert("dataPort", static_cast<std::uint64_t>(port));
  answer.insert("audioBufferSize", std::uint64_t{kBufferedAudioBufferSize});
  return true;
}

// The session's own media key, or the one another connection of the same sender stored.
std::optional<util::SecretBytes> video_base_key(const RtspSession& session) {
  if (session.video_key) return session.video_key->clone();
  auto slot = session.shared->video_key_slot.read();
  if (!slot) return std::nullopt;
  util::WipeOnExit wipe(slot->bytes);
  if (!same_host(slot->writer, session.peer_address.address())) {
    log::warn(kTarget, "Video key: the stored media key belongs to another sender; not used");
    return std::nullopt;
  }
  return util::SecretBytes(slot->bytes);
}

bool setup_mirroring(RtspSession& session, const plist::Dictionary& stream, plist::Dictionary& answer) {
  const std::uint64_t id = read_stream_connection_id(stream);
  log::info(kTarget, "AP2 video stream setup", log::kv("stream_type", 110),
            log::kv("stream_connection_id", static_cast<std::int64_t>(id)));
  auto base = video_base_key(session);
  if (!base) {
    if (!session.pair_verify_secret) {
      log::warn(kTarget, "Video stream: no encryption keys available");
      report(session, CryptoError::aes("video stream key derivation: no encryption keys available"));
    } else {
      log::warn(kTarget, "Video stream: no media key was supplied for this paired session; stream declined");
      report(session, CryptoError::aes("video stream key derivation: no media key supplied for the paired session"));
    }
    return false;
  }
  log::debug(kTarget, "Video key: Stage 3 derivation from aeskey_audio");
  auto derived = derive_stream_key_iv(base->span(), id);
  auto cipher = crypto::VideoCipher::create(derived.key.span(), derived.iv.span());
  if (!cipher) {
    log::warn(kTarget, "Video stream: stream key could not be derived");
    report(session, CryptoError::aes("video stream key derivation failed"));
    return false;
  }
  auto listener = open_session_listener(session, "video stream");
  if (!listener) return false;
  const std::uint16_t port = listener->port;
  log::info(kTarget, "Video stream TCP port opened", log::kv("video_port", port));
  if (session.shared->video_sink_factory) {
    auto sink = session.shared->video_sink_factory->make_video_sink();
    if (!sink) {
      log::warn(kTarget, "Video stream: the application gave no video sink; stream refused");
      return false;
    }
    spawn_video_stream(session, VideoStreamSetup{std::move(listener->acceptor), std::move(*cipher), std::move(sink)});
  }
  answer.insert("dataPort", static_cast<std::uint64_t>(port));
  return true;
}

bool setup_remote_control(RtspSession& session, const plist::Dictionary& stream, plist::Dictionary& answer) {
  log::info(kTarget, "Remote Control stream setup (type 130)");
  answer.insert("streamID", std::uint64_t{1});
  if (!unsigned_of(stream, "seed")) return true;
  auto listener = open_session_listener(session, "RC data channel");
  if (!listener) return false;
  const std::uint16_t port = listener->port;
  log::debug(kTarget, "RC data channel opened", log::kv("data_port", port));
  spawn_rc_data_channel(session, std::move(listener->acceptor));
  answer.insert("dataPort", static_cast<std::uint64_t>(port));
  return true;
}

}  // namespace

PickedAlacFormat alac_format_from(std::uint32_t audio_format, std::uint32_t sample_rate) {
  if (std::popcount(audio_format) == 1) {
    switch (std::countr_zero(audio_format)) {
      case 18: return {{44100, 16, 2}, true};
      case 19: return {{44100, 24, 2}, true};
      case 20: return {{48000, 16, 2}, true};
      case 21: return {{48000, 24, 2}, true};
      default: break;
    }
  }
  return {{sample_rate, 16, 2}, false};
}

util::SecretBytes sha512_prefix16(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  crypto::Sha512 hash;
  crypto::Sha512Digest digest{};
  util::WipeOnExit wipe(digest);
  if (!hash.update(first).update(second).finish(digest)) return {};
  return util::SecretBytes(std::span<const std::uint8_t>(digest.data(), 16));
}

StreamKeyIv derive_stream_key_iv(std::span<const std::uint8_t> base_key, std::uint64_t stream_connection_id) {
  const std::string id = std::to_string(stream_connection_id);
  StreamKeyIv out;
  out.key = sha512_prefix16(crypto::as_bytes("AirPlayStreamKey" + id), base_key);
  out.iv = sha512_prefix16(crypto::as_bytes("AirPlayStreamIV" + id), base_key);
  if (out.key.empty() || out.iv.empty()) return {};
  return out;
}

std::uint64_t read_stream_connection_id(const plist::Dictionary& stream) {
  const auto* value = stream.find("streamConnectionID");
  if (!value) return 0;
  if (value->kind() == plist::Kind::Unsigned) return *value->as_unsigned();
  if (value->kind() == plist::Kind::Signed) return std::bit_cast<std::uint64_t>(*value->as_signed());
  return 0;
}

std::optional<plist::Dictionary> handle_stream_setup(RtspSession& session, const plist::Array& streams) {
  plist::Array answers;
  for (const auto& element : streams) {
    const auto* stream = element.as_dictionary();
    const auto type = stream ? unsigned_of(*stream, "type") : std::nullopt;
    if (!type) return std::nullopt;
    log::info(kTarget, "Stream SETUP", log::kv("stream_type", *type), log::kv("stream_keys", log::peer(join_keys(*stream))));
    plist::Dictionary answer;
    answer.insert("type", *type);
    bool ok = true;
    switch (static_cast<StreamType>(*type)) {
      case StreamType::RealtimeAudio: ok = setup_realtime(session, *stream, answer); break;
      case StreamType::BufferedAudio: ok = setup_buffered(session, *stream, answer); break;
      case StreamType::ScreenMirroring: ok = setup_mirroring(session, *stream, answer); break;
      case StreamType::RemoteControlData: ok = setup_remote_control(session, *stream, answer); break;
      default: log::warn(kTarget, "Unknown AP2 stream type", log::kv("stream_type", *type)); break;
    }
    if (!ok) return std::nullopt;
    answers.emplace_back(std::move(answer));
  }
  plist::Dictionary out;
  out.insert("streams", std::move(answers));
  return out;
}

}  // namespace ferrowind::raop
