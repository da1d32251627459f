#include "stream/realtime_audio.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <variant>
#include <vector>

#include "codec/mirror_aac.hpp"
#include "codec/pcm.hpp"
#include "codec/resample.hpp"
#include "crypto/primitives.hpp"
#include "net/sender_gate.hpp"
#include "net/socket.hpp"
#include "stream/sealed_audio.hpp"
#include "stream/udp_receive.hpp"
#include "util/log.hpp"

namespace ferrowind::stream {

namespace {

constexpr std::string_view kTarget = "ferrowind::raop::realtime_audio";
// Each WARN a peer can provoke at will, written at most once an interval with its count.
log::BoundedWarn aac_config_warn;
log::BoundedWarn alac_config_warn;
log::BoundedWarn compression_type_warn;
constexpr std::size_t kMinReceiveBuffer = 4096;
// RTP header, authentication tag and nonce tail around a packet's payload.
constexpr std::size_t kPacketOverhead = 12 + 16 + 8;
// What an uncompressed ALAC frame adds to its samples: element and frame headers, end tag.
constexpr std::size_t kAlacFrameOverhead = 64;
constexpr std::size_t kControlBuffer = 2048;

bool socket_gone(const std::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

bool not_ready(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted;
}

constexpr std::uint64_t kMissingLogEvery = 100;

// What the set-up at the first usable datagram makes.
struct RealtimeOutput {
  // The stream's decoder and the window its packets wait in.
  std::optional<RtpReorderBuffer> window;
  std::optional<codec::Resampler> resampler;
  std::unique_ptr<PcmSink> sink;
  std::uint8_t source_channels = 0;
  std::uint8_t output_channels = 0;
  // The counts of missing packets last logged, played as silence and passed over.
  std::uint64_t missing_logged = 0;
  std::uint64_t skipped_logged = 0;
  std::uint64_t jumps_logged = 0;
  // The total of both at the last DEBUG line.
  std::uint64_t left_out_logged = 0;
  // A packet's samples resample into this, made once for the stream.
  std::vector<float> resampled;
};

void warn_unsupported(const RealtimeAudioSetup& s) {
  if (s.compression_type == kCompressionAacLc || s.compression_type == kCompressionAacEld) {
    log::warn_bounded(aac_config_warn, kTarget, "Unsupported realtime AAC configuration");
  } else if (s.compression_type == kCompressionAlac) {
    log::warn_bounded(alac_config_warn, kTarget, "Unsupported realtime ALAC configuration");
  } else {
    log::warn_bounded(compression_type_warn, kTarget, "Unsupported realtime compression type",
                      log::kv("ct", s.compression_type), log::kv("bit_depth", s.format.bit_depth));
  }
}

// False when the decoder cannot be made for the stream: the task then ends. One codec is never
// played as another.
bool set_up(const RealtimeAudioSetup& s, RealtimeOutput& out) {
  const auto description = realtime_description(s.compression_type, s.format, s.samples_per_frame);
  auto window = description ? new_reorder_buffer(*description, std::nullopt)
                            : std::expected<RtpReorderBuffer, StreamRefusal>(std::unexpected(description.error()));
  if (!window) {
    warn_unsupported(s);
    return false;
  }
  window->wait_for = kRealtimeReorderWait;
  out.window = std::move(*window);
  const AudioFormat format = pcm_output_format(s.output, s.format.sample_rate, s.format.channels);
  log::info(kTarget, "Realtime audio session initialized", log::kv("format", format));
  auto output = open_pcm_output(*s.event_sink, s.format.sample_rate, format);
  out.sink = std::move(output.sink);
  out.resampler = std::move(output.resampler);
  out.source_channels = s.format.channels;
  out.output_channels = format.channels;
  return true;
}

// One run's samples to the sink: remixed when the output has fewer channels, resampled when
// its rate differs.
void write_run(RealtimeOutput& out, std::span<const float> run) {
  // A missing packet passed over gives no samples.
  if (run.empty()) return;
  if (out.output_channels < out.source_channels || out.output_channels == 0) {
    auto output = codec::remix_and_resample(std::vector<float>(run.begin(), run.end()), out.source_channels,
                                            out.output_channels, out.resampler);
    write_pcm(*out.sink, output, out.output_channels);
    return;
  }
  if (!out.resampler) {
    write_pcm(*out.sink, run, out.output_channels);
    return;
  }
  out.resampled.clear();
  codec::resampler_process(*out.resampler, run, out.resampled);
  write_pcm(*out.sink, out.resampled, out.output_channels);
}

// At the first and then at every kMissingLogEvery more.
void log_count(std::uint64_t count, std::uint64_t& logged, std::string_view message, std::string_view field) {
  if (count == logged || (logged != 0 && count / kMissingLogEvery == logged / kMissingLogEvery)) return;
  log::info(kTarget, message, log::kv(field, count));
  logged = count;
}

// Takes what the window lets go; forced, everything it holds, a missing packet as silence.
void play_out(RealtimeOutput& out, bool force) {
  while (const auto run = reorder_buffer_take(*out.window, force)) write_run(out, *run);
  // A dropout the user hears has its cause in the log: packets that never came, and those
  // whose silence a sender far ahead of its time did not leave room for (passed over, or a
  // gap the window started afresh after).
  log_count(out.window->missing_played, out.missing_logged, "Realtime audio packets missing, played as silence",
            "missing");
  log_count(out.window->missing_skipped, out.skipped_logged,
            "Realtime audio packets missing, passed over: the stream was ahead of its time", "skipped");
  log_count(out.window->gaps_skipped, out.jumps_logged,
            "Realtime audio stream jumped ahead, playing on from the new packet", "jumps");
  if (const auto left_out = out.window->missing_skipped + out.window->gaps_skipped; left_out != out.left_out_logged) {
    log::debug(kTarget, "Realtime audio gap left out", log::kv("skipped", out.window->missing_skipped),
               log::kv("jumps", out.window->gaps_skipped));
    out.left_out_logged = left_out;
  }
}

// The control socket: the sender's sync packets and anything else it sends there are read, so
// they never pile up, and dropped. Ends when the stream closes the socket, or at an error.
asio::awaitable<void> drain_control(exec::TaskScope& scope, asio::ip::udp::socket& socket,
                                    const asio::ip::address& sender) {
  std::vector<std::uint8_t> buffer(kControlBuffer);
  asio::ip::udp::endpoint from;
  net::SenderGate gate(sender, {kTarget, "Realtime control datagram from another address dropped"});
  while (!scope.stopping()) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, exec::use_tuple);
    if (scope.stopping() || (ec && socket_gone(ec))) co_return;
    if (ec) {
      if (not_ready(ec)) continue;
      log::warn(kTarget, "Realtime control socket recv error: " + ec.message());
      co_return;
    }
    gate.admits(from);  // dropped either way; only a stranger's is logged
  }
}

// A FLUSH: the packets the window holds and the frames the resampler holds belong to audio the
// sender has taken back.
void discard_output(RealtimeOutput& out) {
  if (out.window) reorder_buffer_flush(*out.window, kFlushToNextPacket);
  if (out.resampler) {
    std::vector<float> dropped;
    codec::resampler_finish(*out.resampler, dropped);
  }
  if (out.sink) out.sink->flush();
}

// The packets the window still holds and the frames the resampler holds belong to the stream
// that just ended.
void finish_output(RealtimeOutput& out) {
  if (!out.sink) return;
  play_out(out, true);
  if (!out.resampler) return;
  std::vector<float> tail;
  codec::resampler_finish(*out.resampler, tail);
  write_pcm(*out.sink, tail, out.output_channels);
}

}  // namespace

std::size_t realtime_datagram_capacity(const codec::AlacFormat& format, std::uint32_t samples_per_frame) {
  const std::size_t sample_bytes = (std::size_t{format.bit_depth} + 7) / 8;
  const std::size_t packet = std::size_t{samples_per_frame} * format.channels * sample_bytes + kAlacFrameOverhead +
                             kPacketOverhead;
  return std::max(packet, kMinReceiveBuffer);
}

std::expected<StreamDescription, StreamRefusal> realtime_description(std::uint32_t compression_type,
                                                                     const codec::AlacFormat& format,
                                                                     std::uint32_t samples_per_frame) {
  switch (compression_type) {
    case kCompressionPcm:
      if (format.bit_depth != 16) break;
      return describe_l16_stream(format.sample_rate, format.channels);
    case kCompressionAlac: return describe_alac_stream(stream_alac_config(format, samples_per_frame));
    case kCompressionAacLc:
    case kCompressionAacEld:
      return describe_aac_stream(
          compression_type == kCompressionAacLc ? StreamDescription::Codec::AacLc : StreamDescription::Codec::AacEld,
          format.sample_rate, format.channels, samples_per_frame);
    default: break;
  }
  return std::unexpected(StreamRefusal{StreamRefusal::Kind::Unsupported, "the compression type is not supported"});
}

std::optional<codec::AlacFormat> realtime_format_from(std::uint64_t compression_type, std::uint64_t audio_format,
                                                      std::uint32_t sample_rate) {
  struct Row {
    std::uint64_t compression_type;
    codec::AlacFormat format;
  };
  // Indexed by the bit of "audioFormat"; a compression type of 0 marks a format this receiver
  // does not decode (24-bit PCM, Opus).
  static constexpr Row kRows[] = {
      {0, {}},
      {0, {}},
      {kCompressionPcm, {8000, 16, 1}},
      {kCompressionPcm, {8000, 16, 2}},
      {kCompressionPcm, {16000, 16, 1}},
      {kCompressionPcm, {16000, 16, 2}},
      {kCompressionPcm, {24000, 16, 1}},
      {kCompressionPcm, {24000, 16, 2}},
      {kCompressionPcm, {32000, 16, 1}},
      {kCompressionPcm, {32000, 16, 2}},
      {kCompressionPcm, {44100, 16, 1}},
      {kCompressionPcm, {44100, 16, 2}},
      {0, {44100, 24, 1}},
      {0, {44100, 24, 2}},
      {kCompressionPcm, {48000, 16, 1}},
      {kCompressionPcm, {48000, 16, 2}},
      {0, {48000, 24, 1}},
      {0, {48000, 24, 2}},
      {kCompressionAlac, {44100, 16, 2}},
      {kCompressionAlac, {44100, 24, 2}},
      {kCompressionAlac, {48000, 16, 2}},
      {kCompressionAlac, {48000, 24, 2}},
      {kCompressionAacLc, {44100, 16, 2}},
      {kCompressionAacLc, {48000, 16, 2}},
      {kCompressionAacEld, {44100, 16, 2}},
      {kCompressionAacEld, {48000, 16, 2}},
      {kCompressionAacEld, {16000, 16, 1}},
      {kCompressionAacEld, {24000, 16, 1}},
      {0, {16000, 16, 1}},
      {0, {24000, 16, 1}},
      {0, {48000, 16, 1}},
      {kCompressionAacEld, {44100, 16, 1}},
      {kCompressionAacEld, {48000, 16, 1}},
  };
  const bool known = compression_type == kCompressionPcm || compression_type == kCompressionAlac ||
                     compression_type == kCompressionAacLc || compression_type == kCompressionAacEld;
  if (!known) return std::nullopt;
  const codec::AlacFormat fallback{sample_rate, 16, 2};
  if (audio_format == 0) return fallback;
  const bool one_bit = std::popcount(audio_format) == 1;
  const auto bit = static_cast<std::size_t>(std::countr_zero(audio_format));
  const Row* row = one_bit && bit < std::size(kRows) ? &kRows[bit] : nullptr;
  if (row && row->compression_type == compression_type) return row->format;
  // ALAC's own decoder configuration says what the stream is: a value that names no format
  // plays it at the SETUP's rate, and only a format of another codec is refused.
  const bool names_a_format = row && row->format.sample_rate != 0;
  if (compression_type == kCompressionAlac && !names_a_format) return fallback;
  return std::nullopt;
}

namespace {

asio::awaitable<void> receive_data(exec::TaskScope& scope, RealtimeAudioSetup& s, RealtimeOutput& out) {
  crypto::ChaChaPoly cipher(s.key.span(), false);
  bool set_up_done = false;
  const std::size_t capacity = realtime_datagram_capacity(s.format, s.samples_per_frame);
  std::vector<std::uint8_t> buffer(capacity, 0);
  std::vector<std::uint8_t> plain(kRtpHeaderSize + capacity, 0);
  asio::ip::udp::endpoint from;
  net::SenderGate gate(s.sender, {kTarget, "Realtime audio from another address dropped"});
  DroppedDatagrams dropped(kTarget, "Realtime audio datagrams dropped by the system, its receive buffer full");
  for (;;) {
    auto [ec, n] = co_await receive_datagram(s.socket, buffer, from, dropped);
    if (scope.stopping() || (ec && socket_gone(ec))) co_return;
    if (ec) {
      if (not_ready(ec)) continue;
      log::warn(kTarget, "Realtime audio recv error: " + ec.message());
      s.event_sink->on_error(NetError::from_io(ec));
      break;
    }
    // Only the sender that set the stream up may feed it; a datagram of any other host,
    // however short, changes nothing.
    if (!gate.admits(from)) continue;
    if (n < kRealtimeMinDatagram) continue;
    if (!set_up_done) {
      if (!set_up(s, out)) co_return;
      set_up_done = true;
    }
    if (s.flush_request && s.flush_request->exchange(false)) discard_output(out);
    // The window takes the packet as AirPlay 1 sends it: the datagram's RTP header, then the
    // opened payload.
    const auto plain_size = open_audio_packet(cipher, std::span(buffer.data(), n),
                                              std::span(plain).subspan(kRtpHeaderSize));
    if (!plain_size) {
      log::debug(kTarget, "Realtime audio decrypt failed");
      continue;
    }
    std::copy_n(buffer.begin(), kRtpHeaderSize, plain.begin());
    const std::uint64_t with_audio = out.window->packets_with_audio;
    reorder_buffer_put(*out.window, std::span(plain.data(), kRtpHeaderSize + *plain_size), true);
    // Only audio counts as playing: not a datagram that does not authenticate or decodes to
    // nothing.
    if (out.window->packets_with_audio != with_audio) net::note_media_played(s.activity);
    play_out(out, false);
  }
  log::debug(kTarget, "Realtime ALAC receiver ended", log::kv("dropped_by_system", dropped.count()),
             log::kv("missing", out.window ? out.window->missing_played : 0),
             log::kv("skipped", out.window ? out.window->missing_skipped : 0),
             log::kv("jumps", out.window ? out.window->gaps_skipped : 0));
}

}  // namespace

asio::awaitable<void> realtime_audio_receive_loop(exec::TaskScope& scope, RealtimeAudioSetup& s) {
  using namespace asio::experimental::awaitable_operators;
  scope.close_on_stop(s.socket);
  log::info(kTarget, "Realtime ALAC receiver started");
  const ReceiveBufferGrant grant[] = {ask_receive_buffer(s.socket, s.receive_buffer)};
  report_receive_buffers(kTarget, grant);
  RealtimeOutput out;
  if (s.control) {
    scope.close_on_stop(*s.control);
    auto data = [&]() -> asio::awaitable<void> {
      co_await receive_data(scope, s, out);
      // The control socket lives as long as the stream, not longer.
      std::error_code ignored;
      s.control->close(ignored);
    };
    co_await (data() && drain_control(scope, *s.control, s.sender));
  } else {
    co_await receive_data(scope, s, out);
  }
  finish_output(out);
}

exec::TaskHandle start_realtime_audio(const asio::any_io_executor& executor, RealtimeAudioSetup setup) {
  net::note_stream_started(setup.activity);
  auto state = std::make_unique<RealtimeAudioSetup>(std::move(setup));
  return exec::spawn_task(executor, "realtime audio",
                          [s = std::move(state)](exec::TaskScope& scope) -> asio::awaitable<void> {
                            co_await realtime_audio_receive_loop(scope, *s);
                          });
}

}  // namespace ferrowind::stream
