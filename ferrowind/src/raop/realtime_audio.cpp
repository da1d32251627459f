/*
 * Turns each sealed RTP datagram straight into PCM for the application's audio sink. The start
 * moves the setup to the heap and spawns the receive loop, which drops datagrams by sender and
 * size, opens the rest with the stream key, decodes them, fits channels and rate to the output and
 * writes the result. Decoder, resampler and sink are made once, on demand, and live in the loop's
 * own frame, so the end of the task releases them together.
 */
#include "raop/realtime_audio.hpp"

#include <fmt/format.h>

#include <variant>
#include <vector>

#include "codec/mirror_aac.hpp"
#include "codec/resample.hpp"
#include "crypto/primitives.hpp"
#include "raop/rtsp_session.hpp"
#include "util/log.hpp"

namespace ferrowind::raop {

namespace {

constexpr std::string_view kTarget = "ferrowind::raop::realtime_audio";
constexpr std::size_t kReceiveBuffer = 4096;

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// A cancelled or closed socket: the loop ends without reporting anything.
bool socket_gone(const std::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

// Transient results, after which the loop receives again with neither a log line nor an error
// event.
bool not_ready(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted;
}

// What the set-up at the first usable datagram makes.
struct RealtimeOutput {
  // Stays monostate when the ALAC decoder refuses its configuration; every payload then decodes to
  // nothing and is dropped, while the task keeps running.
  std::variant<std::monostate, codec::AlacDecoder, codec::MirrorAacDecoder> decoder;
  std::optional<codec::Resampler> resampler;
  std::unique_ptr<PcmSink> sink;
  std::uint8_t source_channels = 0;
  std::uint8_t output_channels = 0;
};

// Stands in when the event sink opens no output, so the loop can write without testing for null.
class NullPcmSink final : public PcmSink {
 public:
  void write(std::span<const float>) override {}
  void flush() override {}
};

// False when the AAC configuration cannot be opened: the task then ends.
bool set_up(const RealtimeAudioSetup& s, RealtimeOutput& out) {
  out.source_channels = s.format.channels;
  const std::uint32_t output_rate = s.output.sample_rate.value_or(s.format.sample_rate);
  // The limit only lowers the count: stereo with a limit of 1 gives 1 channel, with a limit of 6
  // it stays at 2.
  out.output_channels = s.output.max_channels ? std::min(*s.output.max_channels, s.format.channels) : s.format.channels;
  if (s.compression_type == kCompressionAacLc || s.compression_type == kCompressionAacEld) {
    auto aac = codec::open_aac_decoder(s.format.sample_rate, s.format.channels,
                                       s.compression_type == kCompressionAacEld, s.samples_per_frame);
    if (!aac) {
      log::warn(kTarget, "Unsupported realtime AAC configuration");
      return false;
    }
    out.decoder = std::move(*aac);
  } else if (auto alac = make_stream_alac_decoder(s.format, s.samples_per_frame)) {
    out.decoder = std::move(*alac);
  }
  // Left empty at equal rates. It is made for the output channel count, so it expects samples
  // already down-mixed.
  if (output_rate != s.format.sample_rate)
    out.resampler = codec::new_resampler(s.format.sample_rate, output_rate, out.output_channels);
  const AudioFormat format{AudioCodec::Pcm, 32, out.output_channels, output_rate};
  log::info(kTarget, "Realtime audio session initialized", log::kv("format", format));
  out.sink = s.event_sink->open_audio_sink(format);
  if (!out.sink) out.sink = std::make_unique<NullPcmSink>();
  return true;
}

std::optional<std::vector<float>> decode(RealtimeOutput& out, std::span<const std::uint8_t> payload) {
  if (auto* aac = std::get_if<codec::MirrorAacDecoder>(&out.decoder)) {
    std::vector<float> samples(codec::kAacMaxFrameSamples, 0.0f);
    const auto n = codec::decode_aac_frame(*aac, payload, samples);
    if (!n) return std::nullopt;
    // Cuts the full-size buffer to the count the decoder reported, without ever growing it.
    samples.resize(std::min(*n, samples.size()));
    return samples;
  }
  if (auto* alac = std::get_if<codec::AlacDecoder>(&out.decoder)) return codec::alac_decode_to_f32(*alac, payload);
  return std::nullopt;
}

}  // namespace

std::array<std::uint8_t, codec::kAlacCookieSize> stream_alac_cookie(const codec::AlacFormat& format,
                                                                    std::uint32_t frame_length) {
  // The fields start at offset 24, multi-byte ones big-endian: a frame length of 352 is 00 00 01
  // 60, a rate of 44100 is 00 00 AC 44. Bytes 0 to 23 and 36 to 43 keep their initial zeros.
  std::array<std::uint8_t, codec::kAlacCookieSize> cookie{};
  put_be32(cookie.data() + 24, frame_length);
  cookie[28] = 0;
  cookie[29] = format.bit_depth;
  cookie[30] = 40;
  cookie[31] = 10;
  cookie[32] = 14;
  cookie[33] = format.channels;
  cookie[34] = 0x00;
  cookie[35] = 0xFF;
  put_be32(cookie.data() + 44, format.sample_rate);
  return cookie;
}

std::optional<codec::AlacDecoder> make_stream_alac_decoder(const codec::AlacFormat& format,
                                                           std::uint32_t frame_length) {
  // The second argument is the bytes of one sample across all channels: 16-bit stereo gives 16 / 8
  // * 2 = 4.
  codec::AlacDecoder decoder(format.channels, std::uint32_t{format.bit_depth} / 8 * format.channels);
  if (!codec::alac_config_from_cookie(decoder, stream_alac_cookie(format, frame_length))) return std::nullopt;
  return decoder;
}

asio::awaitable<void> realtime_audio_receive_loop(net::TaskScope& scope, RealtimeAudioSetup& s) {
  scope.close_on_stop(s.socket);
  log::info(kTarget, "Realtime ALAC receiver started");
  crypto::ChaChaPoly cipher(s.key.span(), false);
  RealtimeOutput out;
  bool set_up_done = false;
  std::vector<std::uint8_t> buffer(kReceiveBuffer, 0);
  std::vector<std::uint8_t> plain(kReceiveBuffer, 0);
  asio::ip::udp::endpoint from;
  std::size_t foreign = 0;
  for (;;) {
    auto [ec, n] = co_await s.socket.async_receive_from(asio::buffer(buffer), from, net::use_tuple);
    // Tested before the other errors, so that a stop, which closes the socket, raises no error
    // event.
    if (scope.stopping() || (ec && socket_gone(ec))) co_return;
    if (ec) {
      if (not_ready(ec)) continue;
      log::warn(kTarget, "Realtime audio recv error: " + ec.message());
      s.event_sink->on_error(NetError::from_io(ec));
      break;
    }
    // Only the sender that set the stream up may feed it; a datagram of any other host,
    // however short, changes nothing.
    if (!same_host(from.address(), s.sender)) {
      if (foreign++ == 0)
        log::debug(kTarget, "Realtime audio from another address dropped", log::kv("from", from.address().to_string()));
      continue;
    }
    if (n < kRealtimeMinDatagram) continue;
    if (!set_up_done) {
      if (!set_up(s, out)) co_return;
      set_up_done = true;
    }
    const auto plain_size = open_audio_packet(cipher, std::span(buffer.data(), n), plain);
    if (!plain_size) {
      log::debug(kTarget, "Realtime audio decrypt failed");
      continue;
    }
    // Comes after decryption, so a datagram that fails to open does not count as activity.
    net::mark_activity(s.activity);
    auto samples = decode(out, std::span(plain.data(), *plain_size));
    if (!samples) continue;
    auto output = codec::remix_and_resample(std::move(*samples), out.source_channels, out.output_channels, out.resampler);
    if (!output.empty()) out.sink->write(output);
  }
  log::debug(kTarget, "Realtime ALAC receiver ended");
}

net::TaskHandle start_realtime_audio(const asio::any_io_executor& executor, RealtimeAudioSetup setup) {
  // Must precede the move below, which leaves setup.activity null.
  net::mark_activity(setup.activity);
  // The loop borrows the setup by reference, so it needs an address that stays put when the
  // closure owning it is moved.
  auto state = std::make_unique<RealtimeAudioSetup>(std::move(setup));
  return net::spawn_task(executor, "realtime audio",
                         [s = std::move(state)](net::TaskScope& scope) -> asio::awaitable<void> {
                           co_await realtime_audio_receive_loop(scope, *s);
                         });
}

}  // namespace ferrowind::raop
