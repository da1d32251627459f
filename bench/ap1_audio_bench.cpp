// CPU per second of a 44.1 kHz stereo ALAC stream of an AirPlay 1 sender, from the packet as
// the receiving task has it to the PcmSink (the pending-flush check, the buffer lock, the
// reorder window, decoding, resampling to 48 kHz and the write), beside decoding and
// resampling the same packets alone. The packets come from libavcodec's ALAC encoder, 352
// frames each, as senders send them; the counter "cpu_per_audio_s" is the CPU seconds one
// second of audio costs. BM_Ap1L16PacketToSink is the same path for an uncompressed (L16) stream.
//
// End to end over loopback sockets (BM_Ap1StreamOverLoopback): a sender thread sends the same
// packets, sealed with AES-128-CBC as a realtime (type 96) sender seals them, at the sender's
// real pace (one packet every 352 frames at 44.1 kHz); the receiver's UDP stream on a runtime
// of one thread receives, decrypts, decodes, resamples and writes them. Its floor
// (BM_Ap1FloorOverLoopback) is the cheapest correct way to do the same work: one thread in a
// blocking receive loop on a plain socket that decrypts, decodes, resamples and writes each
// datagram as it comes, fed by the same sender at the same pace; BM_PlainReceiveLoop is that
// loop receiving only, the share of the floor that waking up and receiving costs. All three
// count the CPU time of the receiving thread only, never the sender's.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <openssl/evp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "codec/alac.hpp"
#include "codec/resample.hpp"
#include "crypto/aes.hpp"
#include "sink.hpp"
#include "stream/ap1_reorder.hpp"
#include "stream/ap1_rtp.hpp"

namespace {

using namespace ferrowind;

constexpr int kRate = 44100;
constexpr int kFrames = 352;
constexpr std::string_view kFmtp = "96 352 0 16 40 10 14 2 255 0 0 44100";

// Two seconds of music-like stereo (tones and a little noise), as ALAC packets.
std::vector<std::vector<std::uint8_t>> encode_alac() {
  std::vector<std::vector<std::uint8_t>> packets;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = kRate;
  ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
  av_channel_layout_default(&ctx->ch_layout, 2);
  ctx->frame_size = kFrames;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return packets;
  AVFrame* frame = av_frame_alloc();
  frame->nb_samples = kFrames;
  frame->format = ctx->sample_fmt;
  av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  std::mt19937 noise(7);
  std::normal_distribution<double> n(0.0, 300.0);
  for (int f = 0; f < 2 * kRate / kFrames; ++f) {
    av_frame_make_writable(frame);
    for (int ch = 0; ch < 2; ++ch) {
      auto* s = reinterpret_cast<std::int16_t*>(frame->data[ch]);
      for (int i = 0; i < kFrames; ++i) {
        const double t = static_cast<double>(f * kFrames + i) / kRate;
        const double v = 6000 * std::sin(2 * M_PI * (220 + 110 * ch) * t) + 3000 * std::sin(2 * M_PI * 1375 * t) +
                         n(noise);
        s[i] = static_cast<std::int16_t>(v);
      }
    }
    frame->pts = static_cast<std::int64_t>(f) * kFrames;
    avcodec_send_frame(ctx, frame);
    while (avcodec_receive_packet(ctx, packet) == 0) {
      std::vector<std::uint8_t> rtp = {0x80, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      rtp.insert(rtp.end(), packet->data, packet->data + packet->size);
      packets.push_back(std::move(rtp));
      av_packet_unref(packet);
    }
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return packets;
}

const std::vector<std::vector<std::uint8_t>>& packets() {
  static const auto p = encode_alac();
  return p;
}

// Keeps what it is given from being optimised away, as an application's sink copies it.
class CountingSink final : public PcmSink {
 public:
  void write(std::span<const float> samples) override {
    if (!samples.empty()) sum_ += samples[samples.size() / 2];
    count_ += samples.size();
  }
  void flush() override {}
  double sum_ = 0;
  std::size_t count_ = 0;
};

void report(benchmark::State& state, std::int64_t packets_done) {
  const double audio_seconds = static_cast<double>(packets_done) * kFrames / kRate;
  state.counters["cpu_per_audio_s"] = benchmark::Counter(audio_seconds,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Ap1PacketToSink(benchmark::State& state) {
  const auto& input = packets();
  auto buffer = stream::new_reorder_buffer("96 AppleLossless", kFmtp, std::nullopt);
  auto resampler = codec::new_resampler(kRate, 48000, 2);
  if (!buffer || !resampler || input.empty()) {
    state.SkipWithError("no stream");
    return;
  }
  std::mutex lock;
  std::atomic<std::int32_t> flush_request{stream::kNoFlush};
  CountingSink sink;
  std::vector<float> resampled;
  std::vector<std::uint8_t> datagram;
  std::uint16_t seq = 0;
  std::int64_t done = 0;
  for (auto _ : state) {
    const auto& p = input[static_cast<std::size_t>(done) % input.size()];
    datagram.assign(p.begin(), p.end());
    datagram[2] = static_cast<std::uint8_t>(seq >> 8);
    datagram[3] = static_cast<std::uint8_t>(seq);
    ++seq;
    if (flush_request.exchange(stream::kNoFlush) != stream::kNoFlush) stream::reorder_buffer_flush(*buffer, 0);
    std::lock_guard guard(lock);
    stream::reorder_buffer_put(*buffer, datagram, true);
    while (const auto run = stream::reorder_buffer_take(*buffer, false)) {
      resampled.clear();
      codec::resampler_process(*resampler, *run, resampled);
      sink.write(resampled);
    }
    ++done;
  }
  benchmark::DoNotOptimize(sink.sum_);
  state.counters["out_per_packet"] = static_cast<double>(sink.count_) /
                                     static_cast<double>(std::max<std::int64_t>(done, 1));
  report(state, done);
}

void BM_AlacDecodeAndResample(benchmark::State& state) {
  const auto& input = packets();
  codec::AlacDecoder decoder(2, 4);
  const auto config = stream::describe_stream("96 AppleLossless", kFmtp);
  auto resampler = codec::new_resampler(kRate, 48000, 2);
  if (!config || !codec::alac_config_from_cookie(decoder, stream::alac_cookie(config->alac)) || !resampler ||
      input.empty()) {
    state.SkipWithError("no decoder");
    return;
  }
  std::vector<float> decoded(kFrames * 2);
  std::vector<float> resampled;
  CountingSink sink;
  std::int64_t done = 0;
  for (auto _ : state) {
    const auto& p = input[static_cast<std::size_t>(done) % input.size()];
    const auto n = codec::alac_decode_to_f32(decoder, std::span(p).subspan(12), decoded);
    resampled.clear();
    codec::resampler_process(*resampler, std::span<const float>(decoded.data(), n.value_or(0)), resampled);
    sink.write(resampled);
    ++done;
  }
  benchmark::DoNotOptimize(sink.sum_);
  state.counters["out_per_packet"] = static_cast<double>(sink.count_) /
                                     static_cast<double>(std::max<std::int64_t>(done, 1));
  report(state, done);
}

// The same path for an uncompressed stream: 352 stereo frames of 16-bit big-endian samples a
// packet, through the header reads, the sample conversion and the window, without resampling.
void BM_Ap1L16PacketToSink(benchmark::State& state) {
  auto buffer = stream::new_reorder_buffer("96 L16/44100/2", "", std::nullopt);
  if (!buffer) {
    state.SkipWithError("no stream");
    return;
  }
  std::vector<std::uint8_t> datagram = {0x80, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::mt19937 noise(7);
  for (int i = 0; i < 2 * kFrames; ++i) {
    const auto v = static_cast<std::uint16_t>(noise());
    datagram.push_back(static_cast<std::uint8_t>(v >> 8));
    datagram.push_back(static_cast<std::uint8_t>(v));
  }
  CountingSink sink;
  std::uint16_t seq = 0;
  std::int64_t done = 0;
  for (auto _ : state) {
    datagram[2] = static_cast<std::uint8_t>(seq >> 8);
    datagram[3] = static_cast<std::uint8_t>(seq);
    ++seq;
    stream::reorder_buffer_put(*buffer, datagram, true);
    while (const auto run = stream::reorder_buffer_take(*buffer, false)) sink.write(*run);
    ++done;
  }
  benchmark::DoNotOptimize(sink.sum_);
  state.counters["out_per_packet"] = static_cast<double>(sink.count_) /
                                     static_cast<double>(std::max<std::int64_t>(done, 1));
  report(state, done);
}

// The realtime stream's key and IV; each packet's whole blocks are one CBC chain from the IV.
const std::vector<std::uint8_t> kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const std::vector<std::uint8_t> kIv = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

const std::vector<std::vector<std::uint8_t>>& sealed_packets() {
  static const auto sealed = [] {
    auto out = packets();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto& p : out) {
      EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey.data(), kIv.data());
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      int n = 0;
      const int whole = static_cast<int>((p.size() - 12) / 16 * 16);
      EVP_EncryptUpdate(ctx, p.data() + 12, &n, p.data() + 12, whole);
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
  }();
  return sealed;
}

// Seconds of audio each stream of the loopback benchmarks plays.
constexpr int kStreamPackets = 2 * kRate / kFrames;

// Sends the sealed packets to the port at the sender's pace, numbered from 0; returns when the
// last has gone.
void send_paced(std::uint16_t port) {
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  const auto& input = sealed_packets();
  std::vector<std::uint8_t> datagram;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kStreamPackets; ++i) {
    datagram = input[static_cast<std::size_t>(i) % input.size()];
    datagram[2] = static_cast<std::uint8_t>(i >> 8);
    datagram[3] = static_cast<std::uint8_t>(i);
    std::error_code ignored;
    socket.send_to(asio::buffer(datagram), to, 0, ignored);
    std::this_thread::sleep_until(
        start + std::chrono::microseconds(static_cast<std::int64_t>(i + 1) * kFrames * 1'000'000 / kRate));
  }
}

double thread_cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Counts what the stream writes; the receiver hands it nothing else.
class BenchEventSink final : public ReceiverEventSink {
 public:
  struct Sink final : PcmSink {
    explicit Sink(std::atomic<std::size_t>& samples) : samples_(samples) {}
    void write(std::span<const float> s) override {
      if (!s.empty()) sum_ += s[s.size() / 2];
      samples_ += s.size();
    }
    void flush() override {}
    std::atomic<std::size_t>& samples_;
    double sum_ = 0;
  };
  std::unique_ptr<PcmSink> open_audio_sink(AudioFormat) override { return std::make_unique<Sink>(samples); }
  void on_volume(float) override {}
  void on_metadata(const TrackMetadata&) override {}
  void on_artwork(std::span<const std::uint8_t>) override {}
  void on_progress(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void on_remote_control(std::shared_ptr<RemoteControl>) override {}
  void on_client_connected(const std::string&) override {}
  void on_client_disconnected(const std::string&) override {}
  void on_error(const ReceiverError&) override {}
  std::atomic<std::size_t> samples{0};
};

void report_stream(benchmark::State& state, double cpu_seconds, std::int64_t streams) {
  const double audio_seconds = static_cast<double>(streams) * kStreamPackets * kFrames / kRate;
  state.counters["cpu_per_audio_s"] = cpu_seconds / std::max(audio_seconds, 1e-9);
  state.counters["us_per_packet"] = cpu_seconds * 1e6 /
                                    static_cast<double>(std::max<std::int64_t>(streams, 1) * kStreamPackets);
}

void BM_Ap1StreamOverLoopback(benchmark::State& state) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  clockid_t runtime_clock{};
  pthread_getcpuclockid(runtime.native_handle(), &runtime_clock);
  auto events = std::make_shared<BenchEventSink>();
  double cpu = 0;
  std::int64_t streams = 0;
  for (auto _ : state) {
    stream::AudioStreamParams p;
    p.remote = "IN IP4 127.0.0.1";
    p.rtpmap = "96 AppleLossless";
    p.fmtp = std::string(kFmtp);
    p.output_rate = 48000;
    p.peer_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 50000);
    p.local_ip = {127, 0, 0, 1};
    p.stream_key = stream::StreamKey{util::SecretBytes(kKey), util::SecretBytes(kIv)};
    auto made = stream::new_audio_stream_context(std::move(p), events);
    if (!made) {
      state.SkipWithError("no stream");
      break;
    }
    std::optional<stream::AudioStreamContext> context(std::move(*made));
    const auto ports = stream::start_ap1_rtp(*context, io.get_executor(), true, 0, 0);
    if (!ports) {
      state.SkipWithError("no sockets");
      break;
    }
    const std::size_t before = events->samples.load();
    const double cpu_before = thread_cpu_seconds(runtime_clock);
    send_paced(ports->server_port);
    // The last packet's samples, within a bounded wait.
    const std::size_t expected = before + std::size_t{kStreamPackets - 1} * kFrames * 2 * 48000 /
                                              static_cast<std::size_t>(kRate);
    for (int i = 0; i < 1000 && events->samples.load() < expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cpu += thread_cpu_seconds(runtime_clock) - cpu_before;
    state.SetIterationTime(thread_cpu_seconds(runtime_clock) - cpu_before);
    stream::stop_ap1_rtp(*context);
    context.reset();
    ++streams;
  }
  work.reset();
  io.stop();
  runtime.join();
  report_stream(state, cpu, streams);
}

// The floor's receiving thread: with `work`, each datagram is decrypted, decoded, resampled
// and written; without, only received.
void BM_ReceiveLoop(benchmark::State& state, bool work) {
  auto cipher = crypto::AesCbcDecryptor::create(kKey, kIv);
  codec::AlacDecoder decoder(2, 4);
  const auto config = stream::describe_stream("96 AppleLossless", kFmtp);
  auto resampler = codec::new_resampler(kRate, 48000, 2);
  if (!cipher || !config || !codec::alac_config_from_cookie(decoder, stream::alac_cookie(config->alac)) || !resampler) {
    state.SkipWithError("no decoder");
    return;
  }
  double cpu = 0;
  std::int64_t streams = 0;
  CountingSink sink;
  for (auto _ : state) {
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = socket.local_endpoint().port();
    std::atomic<double> used{0};
    std::thread receiver([&] {
      std::vector<std::uint8_t> buffer(32768);
      std::vector<float> decoded(kFrames * 2);
      std::vector<float> resampled;
      const double start = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      for (int i = 0; i < kStreamPackets; ++i) {
        const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
        if (n < 12) break;
        if (!work) continue;
        const std::span<std::uint8_t> payload(buffer.data() + 12, static_cast<std::size_t>(n) - 12);
        if (!cipher->decrypt_blocks(payload)) continue;
        const auto frames = codec::alac_decode_to_f32(decoder, payload, decoded);
        resampled.clear();
        codec::resampler_process(*resampler, std::span<const float>(decoded.data(), frames.value_or(0)), resampled);
        sink.write(resampled);
      }
      used = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    });
    send_paced(port);
    receiver.join();
    cpu += used.load();
    state.SetIterationTime(used.load());
    ++streams;
  }
  benchmark::DoNotOptimize(sink.sum_);
  report_stream(state, cpu, streams);
}

void BM_Ap1FloorOverLoopback(benchmark::State& state) { BM_ReceiveLoop(state, true); }
void BM_PlainReceiveLoop(benchmark::State& state) { BM_ReceiveLoop(state, false); }

BENCHMARK(BM_Ap1PacketToSink);
BENCHMARK(BM_AlacDecodeAndResample);
BENCHMARK(BM_Ap1L16PacketToSink);
BENCHMARK(BM_Ap1StreamOverLoopback)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ap1FloorOverLoopback)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReceiveLoop)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
