#include "stream/buffered_audio.hpp"

#include <fmt/format.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "codec/alac.hpp"
#include "codec/buffered_aac.hpp"
#include "codec/resample.hpp"
#include "crypto/primitives.hpp"
#include "net/sender_gate.hpp"
#include "net/server.hpp"
#include "net/socket.hpp"
#include "stream/buffered_format.hpp"
#include "stream/sealed_audio.hpp"
#include "util/big_endian.hpp"
#include "util/log.hpp"

namespace ferrowind::stream {

namespace {

constexpr std::string_view kTarget = "ferrowind::raop::buffered_audio";
// Each WARN a peer can provoke at will, written at most once an interval with its count.
log::BoundedWarn alac_decoder_warn;
log::BoundedWarn aac_decoder_warn;
constexpr std::size_t kMinPacket = 21;
// A frame's 16-bit length counts its own two bytes.
constexpr std::size_t kMaxFrame = 65535;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The delivery task

asio::awaitable<void> buffered_audio_delivery_loop(exec::TaskScope& scope, FrameStore& store,
                                                   std::shared_ptr<ReceiverEventSink> event_sink) {
  scope.on_stop([&store] { store.delivery_signal().notify(); });
  // The one timer that paces the passes, kept from pass to pass.
  asio::steady_timer pace(co_await asio::this_coro::executor);
  std::optional<PcmOutput> output;
  std::vector<FrameStore::Frame> due;
  for (;;) {
    const auto pass = store.take_due(due);
    for (const auto& frame : due) {
      if (!output || frame.format != output->format) {
        log::info(kTarget, "Audio session initialized", log::kv("format", frame.format));
        // The frames come at the output rate: nothing is resampled here.
        output = open_pcm_output(*event_sink, frame.format.sample_rate, frame.format);
      }
      output->sink->write(frame.samples);
    }
    // The written frames' memory goes outside the lock; the list keeps its room for the next pass.
    due.clear();
    if (pass.closed || scope.stopping()) break;
    // The play clock says how far ahead the pass is, the steady clock waits for it.
    const auto deadline = pass.next ? std::chrono::steady_clock::now() + (*pass.next - store.now())
                                    : std::chrono::steady_clock::time_point::max();
    co_await store.delivery_signal().wait_until(deadline, pace);
    if (scope.stopping()) break;
  }
  log::info(kTarget, "Delivery loop ended", log::kv("by", scope.stopping() ? "stop request" : "store closed"));
  output.reset();
  event_sink.reset();
}

namespace detail {

struct BufferedStream {
  std::shared_ptr<FrameStore> store;
  // The receive task and the delivery task.
  std::shared_ptr<exec::TaskGroup> parts = std::make_shared<exec::TaskGroup>();

  BufferedStream() = default;
  BufferedStream(const BufferedStream&) = delete;
  BufferedStream& operator=(const BufferedStream&) = delete;
  // The last session's release: playout ends as at Stop, and the parts are stopped.
  ~BufferedStream() {
    store->close_store();
    parts->stop();
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The receive task

namespace {

struct BufferedReceive {
  asio::ip::tcp::acceptor listener;
  util::SecretBytes key;
  asio::ip::address sender = {};
  AudioOutputOptions output = {};
  std::shared_ptr<ReceiverEventSink> event_sink = nullptr;
  std::shared_ptr<FrameStore> store = nullptr;
  std::uint32_t frames_per_packet = kBufferedAlacFramesPerPacket;
  std::shared_ptr<net::StreamActivity> activity = nullptr;
};

// The decoder and resampler of the current format.
struct BufferedDecoder {
  std::optional<BufferedSourceFormat> format;
  std::optional<codec::BufferedAacDecoder> aac;
  std::optional<codec::AlacDecoder> alac;
  std::optional<codec::Resampler> resampler;
  std::uint8_t source_channels = 2;
  std::uint8_t output_channels = 2;
  // The timestamp of the latest frame stored at this format: what the resampler still holds
  // follows it.
  std::optional<std::uint32_t> last_rtp;
  // The store's flush count when the resampler was last fed.
  std::uint64_t flushes = 0;

  bool ready() const { return aac || alac; }

  // False when the packet does not decode.
  bool decode(std::span<const std::uint8_t> packet, std::vector<float>& out) {
    if (aac) return codec::decode_buffered_aac(*aac, packet, out);
    if (!alac) return false;
    auto samples = codec::alac_decode_to_f32(*alac, packet);
    if (!samples) return false;
    out = std::move(*samples);
    return true;
  }
};

// The frames the resampler still holds of the audio fed so far, keyed right after the latest
// frame so that they play after it and before what follows.
void hand_on_tail(BufferedDecoder& d, std::vector<FrameStore::Incoming>& out) {
  if (!d.resampler || !d.last_rtp) return;
  std::vector<float> tail;
  codec::resampler_finish(*d.resampler, tail);
  if (!tail.empty()) out.push_back({*d.last_rtp + 1, std::move(tail)});
  d.last_rtp.reset();
}

// What the resampler holds of the audio before a flush is not played after it.
void discard_tail_after_flush(BufferedDecoder& d, const FrameStore& store) {
  const auto flushes = store.flushes();
  if (flushes == d.flushes) return;
  d.flushes = flushes;
  if (d.resampler) {
    std::vector<float> discarded;
    codec::resampler_finish(*d.resampler, discarded);
  }
  d.last_rtp.reset();
}

void change_format(BufferedReceive& r, BufferedDecoder& d, const BufferedSourceFormat& f,
                   std::vector<FrameStore::Incoming>& batch) {
  // The old format's frames, its tail among them, are stored at the old output format.
  hand_on_tail(d, batch);
  r.store->insert_frames(batch);
  batch.clear();
  d.format = f;
  const auto name = to_string(f.format);
  log::info(kTarget, "Audio format detected", log::kv("ssrc", name), log::kv("src_sr", f.sample_rate),
            log::kv("src_ch", f.channels));
  d.aac.reset();
  d.alac.reset();
  if (f.alac) {
    d.alac = make_stream_alac_decoder(codec::AlacFormat{f.sample_rate, f.bit_depth, f.channels}, r.frames_per_packet);
    if (!d.alac) {
      log::warn_bounded(alac_decoder_warn, kTarget, fmt::format("Failed to create ALAC decoder for {}", name));
      r.event_sink->on_error(CodecError::unsupported_format(fmt::format(
          "ALAC decoder init failed (ssrc={}, sample_rate={}, channels={})", name, f.sample_rate, f.channels)));
    }
  } else if (auto made = codec::new_buffered_aac_decoder(f.sample_rate, f.channels)) {
    d.aac = std::move(*made);
  } else {
    log::warn_bounded(aac_decoder_warn, kTarget, fmt::format("Failed to create AAC decoder for {}", name));
    r.event_sink->on_error(CodecError::unsupported_format(fmt::format(
        "AAC decoder init failed (ssrc={}, sample_rate={}, channels={})", name, f.sample_rate, f.channels)));
  }
  // The frames are stored at the output format; the sink for it opens when they play.
  const AudioFormat output = pcm_output_format(r.output, f.sample_rate, f.channels);
  d.resampler = output_resampler(f.sample_rate, output);
  if (d.resampler)
    log::debug(kTarget, "Resampler initialized", log::kv("from", f.sample_rate), log::kv("to", output.sample_rate));
  d.source_channels = f.channels;
  d.output_channels = output.channels;
  r.store->set_format(output.sample_rate, output.channels, f.sample_rate);
}

using net::endpoint_text;

asio::awaitable<void> buffered_audio_receive_loop(exec::TaskScope& scope, BufferedReceive& r) {
  scope.close_on_stop(r.listener);
  // Only the sender that set the stream up may feed it.
  net::SenderGate gate(r.sender, {kTarget, "Buffered audio connection from another address refused"});
  auto accepted = co_await net::accept_from_sender(scope, r.listener, gate);
  if (scope.stopping()) co_return;
  if (!accepted) {
    log::warn(kTarget, "Buffered audio accept failed: " + accepted.error().message());
    r.event_sink->on_error(NetError::from_io(accepted.error()));
    co_return;
  }
  std::optional<asio::ip::tcp::socket> connection(std::move(accepted->socket));
  scope.close_on_stop(*connection);
  log::info(kTarget, "Buffered audio client connected", log::kv("addr", endpoint_text(accepted->peer)));
  // A sender that vanishes without a FIN is found, and the stream ends.
  if (const auto keepalive_ec = net::set_keepalive(*connection, net::ConnectionTimeouts{}))
    log::debug(kTarget, "TCP keepalive not set", log::kv("error", keepalive_ec.message()));

  crypto::ChaChaPoly cipher(r.key.span(), false);
  BufferedDecoder decoder;
  decoder.flushes = r.store->flushes();
  std::vector<std::uint8_t> plain(kMaxFrame);
  // The frames of one read, stored together.
  std::vector<FrameStore::Incoming> batch;
  // What the decoder and the resampler write into, kept from packet to packet: the store gets
  // each frame at its size, one allocation for it.
  std::vector<float> decoded;
  std::vector<float> resampled;
  const auto handle_packet = [&](std::span<const std::uint8_t> packet) {
    if (packet.size() < kMinPacket) return;
    // The RTP timestamp and, in the SSRC's place, the format code.
    util::BigEndianReader header(packet, 4);
    const std::uint32_t rtp_time = header.u32();
    const std::uint32_t code = header.u32();
    if (!header.ok()) return;
    // Only a packet that authenticates may change the format: the code is authenticated data.
    const auto plain_size = open_audio_packet(cipher, packet, plain);
    if (!plain_size) {
      log::debug(kTarget, "Audio decrypt failed");
      return;
    }
    discard_tail_after_flush(decoder, *r.store);
    // A code that names no format (0 among them) keeps the current decoder and format.
    const auto format = recognise_buffered_format(code);
    if (format && (!decoder.format || decoder.format->format != format->format))
      change_format(r, decoder, *format, batch);
    if (!decoder.ready()) return;
    if (!decoder.decode(std::span(plain.data(), *plain_size), decoded)) return;
    // Only audio counts as playing: not bytes that never made a packet, nor one that does not
    // authenticate or decodes to nothing.
    if (!decoded.empty() && decoded.size() >= decoder.source_channels) net::note_media_played(r.activity);
    std::vector<float> frame;
    std::span<const float> source = decoded;
    if (decoder.output_channels < decoder.source_channels || decoder.output_channels == 0 ||
        decoder.source_channels == 0) {
      frame = codec::downmix(std::move(decoded), decoder.source_channels, decoder.output_channels);
      decoded.clear();
      source = frame;
    }
    if (decoder.resampler) {
      resampled.clear();
      codec::resampler_process(*decoder.resampler, source, resampled);
      frame.assign(resampled.begin(), resampled.end());
    } else if (source.data() == decoded.data()) {
      frame.assign(decoded.begin(), decoded.end());
    }
    batch.push_back({rtp_time, std::move(frame)});
    decoder.last_rtp = rtp_time;
  };

  // Whatever the connection has ready is read at once and cut into frames; room for two
  // whole frames keeps every frame in one piece.
  std::vector<std::uint8_t> input(2 * kMaxFrame);
  std::size_t filled = 0;
  for (;;) {
    std::size_t at = 0;
    bool ended = false;
    for (util::BigEndianReader frames(std::span(input.data(), filled));;) {
      const std::size_t length = frames.u16();
      if (!frames.ok()) break;
      if (length < 2) {
        ended = true;
        break;
      }
      const auto packet = frames.bytes(length - 2);
      if (!frames.ok()) break;
      handle_packet(packet);
      at = frames.position();
    }
    r.store->insert_frames(batch);
    batch.clear();
    if (ended) break;
    std::memmove(input.data(), input.data() + at, filled - at);
    filled -= at;
    auto [ec, n] = co_await connection->async_read_some(asio::buffer(input.data() + filled, input.size() - filled),
                                                        exec::use_tuple);
    if (scope.stopping()) co_return;
    if (ec || n == 0) break;
    filled += n;
  }
  log::debug(kTarget, "Buffered audio receive loop ended");
  // The sender has sent all it will: what the resampler holds ends the stream.
  discard_tail_after_flush(decoder, *r.store);
  hand_on_tail(decoder, batch);
  r.store->insert_frames(batch);
  r.store->end_input();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sessions and the start

void BufferedAudioSession::send(PlayoutCommand command) const {
  if (!stream_) return;
  FrameStore& store = *stream_->store;
  if (const auto* anchor = std::get_if<PlayoutCommand::Anchor>(&command.command)) store.anchor(*anchor);
  if (const auto* flush = std::get_if<PlayoutCommand::Flush>(&command.command)) store.flush(*flush);
  if (std::holds_alternative<PlayoutCommand::Stop>(command.command)) store.close_store();
}

const std::shared_ptr<FrameStore>& BufferedAudioSession::store() const { return stream_->store; }

std::shared_ptr<const exec::TaskGroup> BufferedAudioSession::parts() const { return stream_->parts; }

Result<BufferedAudioSession> start_buffered_audio(const asio::any_io_executor& executor, BufferedAudioSetup setup) {
  if (setup.key.size() != crypto::ChaChaPoly::kKeySize)
    return std::unexpected(
        ProtocolError::invalid_request(fmt::format("buffered audio stream key of {} bytes", setup.key.size())));
  if (!setup.event_sink) return std::unexpected(ReceiverError(std::make_error_code(std::errc::invalid_argument)));

  auto stream = std::make_shared<detail::BufferedStream>();
  stream->store = std::make_shared<FrameStore>(setup.output, std::move(setup.clock), setup.store_max_bytes);

  stream->parts->add(exec::spawn_task(
      executor, "buffered audio delivery",
      [store = stream->store, sink = setup.event_sink](exec::TaskScope& scope) mutable -> asio::awaitable<void> {
        co_await buffered_audio_delivery_loop(scope, *store, std::move(sink));
      }));

  auto receive = std::make_unique<BufferedReceive>(BufferedReceive{.listener = std::move(setup.listener),
                                                                   .key = std::move(setup.key),
                                                                   .sender = setup.sender,
                                                                   .output = setup.output,
                                                                   .event_sink = setup.event_sink,
                                                                   .store = stream->store,
                                                                   .frames_per_packet = setup.frames_per_packet,
                                                                   .activity = setup.activity});
  net::note_stream_started(setup.activity);
  stream->parts->add(exec::spawn_task(executor, "buffered audio receive",
                                      [state = std::move(receive)](exec::TaskScope& scope) -> asio::awaitable<void> {
                                        co_await buffered_audio_receive_loop(scope, *state);
                                      }));
  return BufferedAudioSession(std::move(stream));
}

}  // namespace ferrowind::stream
