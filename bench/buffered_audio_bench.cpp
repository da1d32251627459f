// An AirPlay 2 buffered audio stream of 44.1 kHz stereo AAC-LC resampled to 48 kHz, from the
// sender's socket to the PcmSink, beside decoding and resampling the same packets alone.
//
// - BM_BufferedStreamPacketToSink: the stream is anchored first, so every packet is due when it
//   arrives; one sealed packet at a time goes over loopback TCP to the receive task, and the
//   time from its last byte leaving the sender to the PcmSink's write of its samples is
//   measured (latency_median_us, latency_p99_us).
// - BM_BufferedStreamBurst: packets sent in bursts of two seconds, as senders send ahead of
//   play time, until the sink has them all.
// - BM_BufferedStreamPlayout: three seconds of packets sent ahead, then anchored and played out
//   at the play clock's pace by the stream's delivery task.
// - BM_BufferedStreamPaced: as a sender keeps its lead while the stream plays: a short lead sent
//   at once, then each packet at its own time (per_write 1), or two at a time (per_write 2,
//   what the stream would pay if it read the socket once a period), until all have played.
// - BM_PlainReceiver: the same packets taken by a receiver written plainly for them, without the
//   stream's parts: the paced floor (design 0), that floor opening each packet with the
//   stream's call (design 1), and two other designs for comparison: one thread woken once a
//   period that reads what has come without blocking (design 2), and the floor's player beside
//   a reader woken every 200 ms (design 3); also the played-out stream's floor.
// - BM_AacDecodeAndResample: decoding and resampling alone.
// - BM_DecoderSetup: what a new stream pays once before its first packet's audio, which the
//   floors leave out: the decoder and the resampler made and their first packet.
// - BM_TimedWakeup: a thread that sleeps a delivery period at a time and does nothing else, the
//   price of the wake-ups that any player writing at the play clock's pace pays once a period.
// - BM_SignalWakeup: the same for a task of the runtime that waits on an exec::TaskSignal to a
//   deadline a period ahead with the timer it keeps, as the stream's delivery task waits
//   between passes; and
//   BM_StrandTimerWakeup, its floor: the task waits on a timer of its own, as any task paced on
//   its strand must.
//
// Floor: these packets decoded and resampled in a loop by one warm decoder, fair as the work no receiver can skip.
// Paced floor: the same work packet by packet as each arrives, plus its blocking read and a timed wake-up per 40 ms
// writing to the sink, fair as what every receiver of packets sent one at a time to an 80 ms output buffer must pay.
// The goal is a stream's CPU per second of audio at most 1.2 times the first floor; all else (sockets, decryption, the
// store, the wake-ups, a stream's set-up) counts against the stream. Where a wake-up costs tens of microseconds, as on
// a virtual machine, the paced floor is several times the first, so the paced stream is reported against both.
//
// "cpu_per_audio_s" is the CPU time that one second of audio costs: for the streams and the
// plain receivers, the CPU of the receiver's threads (the process's CPU less the sender's
// thread: the kernel's handling of the loopback segments runs mostly in the sender's sends and
// so is not counted, for the stream and the floors alike), for the decoder its own thread's.
// The paced and plain figures split it into the receiving thread's (the stream's runtime thread,
// which runs the stream's delivery task too) and the rest (the plain player), with the context
// switches of the receiver's threads (voluntary and involuntary) per second of audio. The
// played-out stream's is split into receiving the packets sent ahead and playing them out.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "codec/buffered_aac.hpp"
#include "codec/resample.hpp"
#include "crypto/primitives.hpp"
#include "exec/task.hpp"
#include "raop/rtsp_session.hpp"
#include "sink.hpp"
#include "stream/buffered_audio.hpp"
#include "stream/sealed_audio.hpp"

namespace {

using namespace ferrowind;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 44100;
constexpr int kFrames = 1024;
constexpr std::uint32_t kSsrc = 0x16000000;
// The played-out stream: three seconds of packets.
constexpr std::size_t kPlayoutPackets = 3 * kRate / kFrames;
constexpr double kPlayoutSeconds = static_cast<double>(kPlayoutPackets) * kFrames / kRate;

// Five seconds of stereo tones with a little noise as AAC-LC access units from libavcodec.
std::vector<std::vector<std::uint8_t>> encode_aac() {
  std::vector<std::vector<std::uint8_t>> units;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->sample_rate = kRate;
  ctx->bit_rate = 256000;
  av_channel_layout_default(&ctx->ch_layout, 2);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return units;
  }
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  std::mt19937 rng(5);
  const int total = 5 * kRate;
  for (int at = 0; at <= total; at += ctx->frame_size) {
    const bool flush = at + ctx->frame_size > total;
    if (!flush) {
      frame->nb_samples = ctx->frame_size;
      frame->format = ctx->sample_fmt;
      av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
      av_frame_get_buffer(frame, 0);
      for (int c = 0; c < 2; ++c) {
        auto* s = reinterpret_cast<float*>(frame->data[c]);
        for (int i = 0; i < frame->nb_samples; ++i) {
          const double t = static_cast<double>(at + i) / kRate;
          s[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (220.0 + 110 * c) * t) +
                                    0.2 * std::sin(2 * M_PI * 1870 * t) +
                                    0.01 * (static_cast<double>(rng() % 2001) / 1000.0 - 1.0));
        }
      }
      frame->pts = at;
    }
    avcodec_send_frame(ctx, flush ? nullptr : frame);
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      units.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
    av_frame_unref(frame);
    if (flush) break;
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return units;
}

const std::vector<std::vector<std::uint8_t>>& units() {
  static const auto u = encode_aac();
  return u;
}

const std::array<std::uint8_t, 32>& stream_key() {
  static const std::array<std::uint8_t, 32> k = [] {
    std::array<std::uint8_t, 32> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return a;
  }();
  return k;
}

// Packet i of the stream, sealed and framed as a sender sends it.
std::vector<std::uint8_t> framed_packet(std::size_t i) {
  const auto& unit = units()[i % units().size()];
  const auto seq = static_cast<std::uint16_t>(i);
  const auto ts = static_cast<std::uint32_t>(i * kFrames);
  std::vector<std::uint8_t> header{0x80,
                                   0x60,
                                   static_cast<std::uint8_t>(seq >> 8),
                                   static_cast<std::uint8_t>(seq),
                                   static_cast<std::uint8_t>(ts >> 24),
                                   static_cast<std::uint8_t>(ts >> 16),
                                   static_cast<std::uint8_t>(ts >> 8),
                                   static_cast<std::uint8_t>(ts),
                                   static_cast<std::uint8_t>(kSsrc >> 24),
                                   static_cast<std::uint8_t>(kSsrc >> 16),
                                   static_cast<std::uint8_t>(kSsrc >> 8),
                                   static_cast<std::uint8_t>(kSsrc)};
  std::array<std::uint8_t, 8> tail{};
  for (int b = 0; b < 8; ++b) tail[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
  std::array<std::uint8_t, 12> nonce{};
  std::copy(tail.begin(), tail.end(), nonce.begin() + 4);
  std::vector<std::uint8_t> sealed;
  if (!crypto::chacha_seal(stream_key(), nonce, std::span(header).subspan(4, 8), unit, sealed)) return {};
  const std::size_t length = 2 + header.size() + sealed.size() + tail.size();
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Stamps each write and keeps a sample of it, as an application's sink copies it.
class TimingSinks final : public ReceiverEventSink {
 public:
  class Pcm final : public PcmSink {
   public:
    explicit Pcm(TimingSinks& owner) : owner_(owner) {}
    void write(std::span<const float> samples) override {
      const auto now = Clock::now();
      bool wake = false;
      {
        std::lock_guard lock(owner_.mutex_);
        if (!samples.empty()) owner_.sum_ += samples[samples.size() / 2];
        owner_.writes_.push_back(now);
        wake = owner_.writes_.size() > owner_.awaited_;
      }
      // Only the write awaited wakes the sender, so that the sink costs the stream little.
      if (wake) owner_.cv_.notify_all();
    }
    void flush() override {}

   private:
    TimingSinks& owner_;
  };

  std::unique_ptr<PcmSink> open_audio_sink(AudioFormat) override { return std::make_unique<Pcm>(*this); }
  void on_volume(float) override {}
  void on_metadata(const TrackMetadata&) override {}
  void on_artwork(std::span<const std::uint8_t>) override {}
  void on_progress(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void on_remote_control(std::shared_ptr<RemoteControl>) override {}
  void on_client_connected(const std::string&) override {}
  void on_client_disconnected(const std::string&) override {}
  void on_error(const ReceiverError&) override {}

  // The time of write n (from 0), waiting for it at most the time-out.
  std::optional<Clock::time_point> wait_write(std::size_t n,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(1)) {
    std::unique_lock lock(mutex_);
    awaited_ = n;
    if (!cv_.wait_for(lock, timeout, [&] { return writes_.size() > n; })) return std::nullopt;
    awaited_ = std::numeric_limits<std::size_t>::max();
    return writes_[n];
  }
  double sum() const {
    std::lock_guard lock(mutex_);
    return sum_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> writes_;
  std::size_t awaited_ = std::numeric_limits<std::size_t>::max();
  double sum_ = 0;
};

// A running stream anchored ahead of every packet, and the sender's connection to it.
struct StreamUnderTest {
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread runner;
  std::shared_ptr<TimingSinks> sinks = std::make_shared<TimingSinks>();
  std::optional<stream::BufferedAudioSession> session;
  asio::io_context sender_context;
  asio::ip::tcp::socket sender{sender_context};

  // Anchored ahead of every packet unless told otherwise.
  bool start(bool anchor_ahead = true) {
    work.emplace(context.get_executor());
    runner = std::thread([this] { context.run(); });
    const auto loopback = asio::ip::make_address("127.0.0.1");
    auto listener = raop::bind_tcp_listener(context.get_executor(), asio::ip::tcp::endpoint(loopback, 0));
    if (!listener) return false;
    const auto port = listener->local_endpoint().port();
    stream::BufferedAudioSetup setup{.listener = std::move(*listener),
                                     .key = util::SecretBytes(stream_key()),
                                     .sender = loopback,
                                     .output = {.sample_rate = 48000, .max_channels = 2},
                                     .event_sink = sinks,
                                     .clock = {},
                                     .activity = nullptr};
    auto started = stream::start_buffered_audio(context.get_executor(), std::move(setup));
    if (!started) return false;
    session = std::move(*started);
    if (anchor_ahead) {
      // An anchor far ahead on an empty store: every packet is due as it arrives.
      session->send({stream::PlayoutCommand::Anchor{0x40000000u, 1}});
      for (int i = 0; i < 1000 && !session->store()->playing(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::error_code ec;
    sender.connect(asio::ip::tcp::endpoint(loopback, port), ec);
    if (!ec) sender.set_option(asio::ip::tcp::no_delay(true), ec);
    return !ec && (!anchor_ahead || session->store()->playing());
  }

  // Until the store holds `packets` packets, at most 5 s.
  void wait_stored(std::size_t packets) {
    for (int i = 0; i < 5000 && session->store()->keys().size() < packets; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~StreamUnderTest() {
    std::error_code ignored;
    sender.close(ignored);
    const auto parts = session ? session->parts() : nullptr;
    session.reset();
    if (parts) parts->wait_for(std::chrono::seconds(5));
    work.reset();
    context.stop();
    if (runner.joinable()) runner.join();
  }
};

// Context switches of the process or of the calling thread.
long context_switches(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

void report_cpu(benchmark::State& state, double cpu, std::size_t packets) {
  const double audio_seconds = static_cast<double>(packets) * kFrames / kRate;
  state.counters["cpu_per_audio_s"] = audio_seconds > 0 ? cpu / audio_seconds : 0;
}

void BM_BufferedStreamPacketToSink(benchmark::State& state) {
  if (units().empty()) {
    state.SkipWithError("no AAC encoder");
    return;
  }
  StreamUnderTest s;
  if (!s.start()) {
    state.SkipWithError("stream did not start");
    return;
  }
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t i = 0; i < 4 * units().size(); ++i) packets.push_back(framed_packet(i));
  std::vector<double> latencies;
  std::size_t n = 0;
  const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double own0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    const auto& p = packets[n % packets.size()];
    std::error_code ec;
    asio::write(s.sender, asio::buffer(p), ec);
    const auto sent = Clock::now();
    const auto written = s.sinks->wait_write(n);
    if (ec || !written) {
      state.SkipWithError("a packet did not reach the sink");
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(*written - sent).count());
    ++n;
  }
  const double receiver_cpu = (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0) -
                              (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - own0);
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["latency_median_us"] = latencies[latencies.size() / 2];
    state.counters["latency_p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  report_cpu(state, receiver_cpu, n);
  benchmark::DoNotOptimize(s.sinks->sum());
}

void BM_BufferedStreamBurst(benchmark::State& state) {
  if (units().empty()) {
    state.SkipWithError("no AAC encoder");
    return;
  }
  StreamUnderTest s;
  if (!s.start()) {
    state.SkipWithError("stream did not start");
    return;
  }
  // Two seconds of packets in one write.
  constexpr std::size_t kBurst = 2 * kRate / kFrames;
  std::vector<std::vector<std::uint8_t>> bursts;
  for (std::size_t b = 0; b < 8; ++b) {
    std::vector<std::uint8_t> all;
    for (std::size_t i = 0; i < kBurst; ++i) {
      const auto p = framed_packet(b * kBurst + i);
      all.insert(all.end(), p.begin(), p.end());
    }
    bursts.push_back(std::move(all));
  }
  std::size_t n = 0;
  std::size_t bursts_sent = 0;
  const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double own0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    // Bursts sent again repeat their timestamps, which are still behind the play position.
    const auto& burst = bursts[bursts_sent % bursts.size()];
    std::error_code ec;
    asio::write(s.sender, asio::buffer(burst), ec);
    ++bursts_sent;
    n += kBurst;
    if (ec || !s.sinks->wait_write(n - 1)) {
      state.SkipWithError("a burst did not reach the sink");
      break;
    }
  }
  const double receiver_cpu = (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0) -
                              (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - own0);
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  report_cpu(state, receiver_cpu, n);
}

void BM_BufferedStreamPlayout(benchmark::State& state) {
  if (units().empty()) {
    state.SkipWithError("no AAC encoder");
    return;
  }
  constexpr std::size_t kPackets = kPlayoutPackets;
  std::vector<std::uint8_t> ahead;
  for (std::size_t i = 0; i < kPackets; ++i) {
    const auto p = framed_packet(i);
    ahead.insert(ahead.end(), p.begin(), p.end());
  }
  double cpu = 0;
  double receive_cpu = 0;
  double play_cpu = 0;
  long receive_switches = 0;
  long play_switches = 0;
  std::size_t played = 0;
  for (auto _ : state) {
    StreamUnderTest s;
    if (!s.start(false)) {
      state.SkipWithError("stream did not start");
      return;
    }
    const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double own0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const long switches0 = context_switches(RUSAGE_SELF) - context_switches(RUSAGE_THREAD);
    std::error_code ec;
    asio::write(s.sender, asio::buffer(ahead), ec);
    s.wait_stored(kPackets);
    const double process1 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double own1 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const long switches1 = context_switches(RUSAGE_SELF) - context_switches(RUSAGE_THREAD);
    s.session->send({stream::PlayoutCommand::Anchor{0, 1}});
    // Only the last write wakes this thread: a sink that woke a reader per write would charge
    // the stream a wake-up per frame that an application's sink does not cost.
    const bool all = !ec && s.sinks->wait_write(kPackets - 1, std::chrono::seconds(10)).has_value();
    if (!all) {
      state.SkipWithError("the stream did not play out");
      return;
    }
    const double process2 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double own2 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const long switches2 = context_switches(RUSAGE_SELF) - context_switches(RUSAGE_THREAD);
    receive_switches += switches1 - switches0;
    play_switches += switches2 - switches1;
    receive_cpu += (process1 - process0) - (own1 - own0);
    play_cpu += (process2 - process1) - (own2 - own1);
    cpu += (process2 - process0) - (own2 - own0);
    played += kPackets;
  }
  report_cpu(state, cpu, played);
  const double audio_seconds = static_cast<double>(played) * kFrames / kRate;
  state.counters["receive_cpu_per_audio_s"] = audio_seconds > 0 ? receive_cpu / audio_seconds : 0;
  state.counters["play_cpu_per_audio_s"] = audio_seconds > 0 ? play_cpu / audio_seconds : 0;
  const auto streams = static_cast<double>(state.iterations());
  state.counters["receive_switches_per_stream"] = streams > 0 ? static_cast<double>(receive_switches) / streams : 0;
  state.counters["play_switches_per_audio_s"] = audio_seconds > 0 ? static_cast<double>(play_switches) / audio_seconds
                                                                  : 0;
}

// The CPU that the receiver's threads have used: the process's less the calling thread's, which
// is the sender's; with the context switches counted the same way.
struct ReceiverUsage {
  double cpu = 0;
  long switches = 0;

  static ReceiverUsage now() {
    return {cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_seconds(CLOCK_THREAD_CPUTIME_ID),
            context_switches(RUSAGE_SELF) - context_switches(RUSAGE_THREAD)};
  }
  ReceiverUsage operator-(const ReceiverUsage& o) const { return {cpu - o.cpu, switches - o.switches}; }
  ReceiverUsage operator+(const ReceiverUsage& o) const { return {cpu + o.cpu, switches + o.switches}; }
};

double thread_cpu_seconds(std::thread& thread) {
  clockid_t clock{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0;
  return cpu_seconds(clock);
}

// The paced streams: a short lead sent at once, then one packet per packet of audio on an
// absolute schedule while the stream plays, as a sender keeps its lead.
constexpr std::size_t kPacedLead = 10;
constexpr std::size_t kPacedPackets = kPacedLead + kPlayoutPackets;
const auto kPacketTime = std::chrono::duration_cast<Clock::duration>(
    std::chrono::duration<double>(double{kFrames} / kRate));

const std::vector<std::vector<std::uint8_t>>& paced_packets() {
  static const auto packets = [] {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < kPacedPackets; ++i) out.push_back(framed_packet(i));
    return out;
  }();
  return packets;
}

// Packets [from, to) at their times after `start`, `per_write` of them in each write.
bool send_paced(asio::ip::tcp::socket& socket, std::size_t from, std::size_t to, Clock::time_point start,
                std::size_t per_write = 1) {
  const auto& packets = paced_packets();
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = from; i < to; i += per_write) {
    bytes.clear();
    for (std::size_t k = i; k < std::min(to, i + per_write); ++k)
      bytes.insert(bytes.end(), packets[k].begin(), packets[k].end());
    std::this_thread::sleep_until(start + (i - from) * kPacketTime);
    std::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
    if (ec) return false;
  }
  return true;
}

// Packets [0, lead) in one write.
bool send_lead(asio::ip::tcp::socket& socket, std::size_t lead) {
  std::vector<std::uint8_t> all;
  for (std::size_t i = 0; i < lead; ++i) all.insert(all.end(), paced_packets()[i].begin(), paced_packets()[i].end());
  std::error_code ec;
  asio::write(socket, asio::buffer(all), ec);
  return !ec;
}

void report_paced(benchmark::State& state, const ReceiverUsage& used, double receive_cpu, std::size_t packets,
                  std::size_t streams) {
  const double audio_seconds = static_cast<double>(streams * packets) * kFrames / kRate;
  if (audio_seconds <= 0) return;
  state.counters["cpu_per_audio_s"] = used.cpu / audio_seconds;
  state.counters["receive_thread_cpu_per_audio_s"] = receive_cpu / audio_seconds;
  state.counters["play_thread_cpu_per_audio_s"] = (used.cpu - receive_cpu) / audio_seconds;
  state.counters["switches_per_audio_s"] = static_cast<double>(used.switches) / audio_seconds;
}

// Arg: the packets of each write once the stream plays.
void BM_BufferedStreamPaced(benchmark::State& state) {
  if (units().empty()) {
    state.SkipWithError("no AAC encoder");
    return;
  }
  const auto per_write = static_cast<std::size_t>(state.range(0));
  paced_packets();
  ReceiverUsage used;
  double receive_cpu = 0;
  std::size_t streams = 0;
  for (auto _ : state) {
    StreamUnderTest s;
    if (!s.start(false)) {
      state.SkipWithError("stream did not start");
      return;
    }
    const auto before = ReceiverUsage::now();
    const double runner0 = thread_cpu_seconds(s.runner);
    bool sent = send_lead(s.sender, kPacedLead);
    s.wait_stored(kPacedLead);
    s.session->send({stream::PlayoutCommand::Anchor{0, 1}});
    sent = sent && send_paced(s.sender, kPacedLead, kPacedPackets, Clock::now(), per_write);
    if (!sent || !s.sinks->wait_write(kPacedPackets - 1, std::chrono::seconds(10))) {
      state.SkipWithError("the stream did not play out");
      return;
    }
    used = used + (ReceiverUsage::now() - before);
    receive_cpu += thread_cpu_seconds(s.runner) - runner0;
    ++streams;
  }
  report_paced(state, used, receive_cpu, kPacedPackets, streams);
}

// A receiver written plainly for these packets alone, without the stream's parts.
//
// - Floor (the floor of the paced and played-out streams): what any receiver of them does at
//   their pace. One thread reads the sender's bytes from a blocking loopback socket as they come,
//   cuts them into packets and decodes and resamples each; another wakes once per delivery period
//   on a timed wait and writes the packets due by then to the same sink, one write per packet as
//   the stream does. The packets' opening is left out, to count against the stream.
// - FloorOpening: the same, opening each packet with the stream's own call first.
// - OneWakePerPeriod: not a floor but another design, measured for comparison: one thread that
//   wakes once per period, reads without blocking what has come, opens, decodes and resamples it
//   and writes what is due, so that the sender's packets wake no thread.
// - BatchedReads: another design: the floor's player, and a reader that wakes every 200 ms to
//   read without blocking, open, decode and resample what has come since, many packets at once.
enum class PlainDesign { Floor, FloorOpening, OneWakePerPeriod, BatchedReads };

class PlainReceiver {
 public:
  static constexpr auto kPeriod = std::chrono::milliseconds(40);
  // As the stream's anchor on its oldest frame: that frame is due this much after the anchor.
  static constexpr auto kAnchorLead = std::chrono::milliseconds(100);

  explicit PlainReceiver(PlainDesign design) : design_(design) {}

  bool start() {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    std::error_code ec;
    acceptor_.open(asio::ip::tcp::v4(), ec);
    if (!ec) acceptor_.bind(asio::ip::tcp::endpoint(loopback, 0), ec);
    if (!ec) acceptor_.listen(1, ec);
    if (!ec) sender.connect(acceptor_.local_endpoint(), ec);
    if (!ec) sender.set_option(asio::ip::tcp::no_delay(true), ec);
    if (!ec) acceptor_.accept(socket_, ec);
    if (ec) return false;
    if (design_ == PlainDesign::OneWakePerPeriod || design_ == PlainDesign::BatchedReads) {
      socket_.non_blocking(true, ec);
      if (ec) return false;
    }
    if (design_ == PlainDesign::OneWakePerPeriod) {
      reader_ = std::thread([this] { read_and_play(); });
      return true;
    }
    if (design_ == PlainDesign::BatchedReads)
      reader_ = std::thread([this] { read_in_batches(); });
    else
      reader_ = std::thread([this] { read(); });
    player_ = std::thread([this] { play(); });
    return true;
  }
  void anchor() {
    {
      std::lock_guard lock(mutex_);
      anchor_ = Clock::now();
    }
    changed_.notify_all();
  }
  std::size_t received() const { return received_.load(std::memory_order_acquire); }
  double reader_cpu() { return thread_cpu_seconds(reader_); }

  ~PlainReceiver() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    std::error_code ignored;
    sender.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sender.close(ignored);
    if (reader_.joinable()) reader_.join();
    if (player_.joinable()) player_.join();
  }

  std::shared_ptr<TimingSinks> sinks = std::make_shared<TimingSinks>();

 private:
  // Cuts what has come into packets and decodes them; false when the stream cannot go on.
  bool take_packets() {
    std::size_t at = 0;
    while (filled_ - at >= 2) {
      const std::size_t length = (std::size_t{input_[at]} << 8) | input_[at + 1];
      if (length < 2) return false;
      if (filled_ - at < length) break;
      const std::span<const std::uint8_t> packet(input_.data() + at + 2, length - 2);
      at += length;
      const std::uint8_t* ts = packet.data() + 4;
      const std::size_t index =
          ((std::size_t{ts[0]} << 24) | (std::size_t{ts[1]} << 16) | (std::size_t{ts[2]} << 8) | ts[3]) / kFrames;
      if (!decoder_) {
        auto made = codec::new_buffered_aac_decoder(kRate, 2);
        if (!made) return false;
        decoder_.emplace(std::move(*made));
        resampler_ = codec::new_resampler(kRate, 48000, 2);
      }
      std::span<const std::uint8_t> unit = units()[index % units().size()];
      if (design_ != PlainDesign::Floor) {
        const auto opened = stream::open_audio_packet(cipher_, packet, plain_);
        if (!opened) return false;
        unit = std::span(plain_.data(), *opened);
      }
      auto pcm = codec::decode_buffered_aac(*decoder_, unit);
      auto out = codec::remix_and_resample(pcm.value_or(std::vector<float>{}), 2, 2, resampler_);
      {
        std::lock_guard lock(mutex_);
        decoded_.emplace_back(index, std::move(out));
      }
      received_.fetch_add(1, std::memory_order_release);
    }
    std::memmove(input_.data(), input_.data() + at, filled_ - at);
    filled_ -= at;
    return true;
  }

  // With the lock held: moves out what is due at the clock's reading.
  void take_due(std::vector<std::vector<float>>& due) {
    if (!anchor_) return;
    const auto now = Clock::now();
    const auto first_due = *anchor_ + kAnchorLead;
    while (!decoded_.empty() && first_due + decoded_.front().first * kPacketTime <= now) {
      due.push_back(std::move(decoded_.front().second));
      decoded_.pop_front();
    }
  }

  void read() {
    for (;;) {
      std::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(input_.data() + filled_, input_.size() - filled_), ec);
      if (ec || n == 0) return;
      filled_ += n;
      if (!take_packets()) return;
    }
  }

  void play() {
    const auto pcm = sinks->open_audio_sink(AudioFormat{AudioCodec::Pcm, 32, 2, 48000});
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || anchor_; });
    std::vector<std::vector<float>> due;
    for (auto wake = *anchor_ + kAnchorLead; !stopping_; wake += kPeriod) {
      changed_.wait_until(lock, wake, [&] { return stopping_; });
      take_due(due);
      lock.unlock();
      for (const auto& samples : due) pcm->write(samples);
      due.clear();
      lock.lock();
    }
  }

  // What has come, read without blocking; false when the stream cannot go on.
  bool drain() {
    for (;;) {
      std::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(input_.data() + filled_, input_.size() - filled_), ec);
      if (ec == asio::error::would_block) return true;
      if (ec || n == 0) return false;
      filled_ += n;
      if (!take_packets()) return false;
    }
  }

  void read_in_batches() {
    static constexpr auto kBatch = std::chrono::milliseconds(200);
    std::unique_lock lock(mutex_);
    for (auto wake = Clock::now(); !stopping_; wake += kBatch) {
      changed_.wait_until(lock, wake, [&] { return stopping_; });
      lock.unlock();
      const bool more = drain();
      lock.lock();
      if (!more) return;
    }
  }

  void read_and_play() {
    const auto pcm = sinks->open_audio_sink(AudioFormat{AudioCodec::Pcm, 32, 2, 48000});
    std::vector<std::vector<float>> due;
    std::unique_lock lock(mutex_);
    for (auto wake = Clock::now(); !stopping_; wake += kPeriod) {
      changed_.wait_until(lock, wake, [&] { return stopping_; });
      lock.unlock();
      if (!drain()) return;
      lock.lock();
      take_due(due);
      lock.unlock();
      for (const auto& samples : due) pcm->write(samples);
      due.clear();
      lock.lock();
    }
  }

  PlainDesign design_;
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_{context_};
  asio::ip::tcp::socket socket_{context_};

 public:
  asio::ip::tcp::socket sender{context_};

 private:
  crypto::ChaChaPoly cipher_{stream_key(), false};
  std::vector<std::uint8_t> plain_ = std::vector<std::uint8_t>(1 << 16);
  std::vector<std::uint8_t> input_ = std::vector<std::uint8_t>(1 << 17);
  std::size_t filled_ = 0;
  std::optional<codec::BufferedAacDecoder> decoder_;
  std::optional<codec::Resampler> resampler_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::size_t, std::vector<float>>> decoded_;
  std::optional<Clock::time_point> anchor_;
  bool stopping_ = false;
  std::atomic<std::size_t> received_{0};
  std::thread reader_;
  std::thread player_;
};

// Args: the design, the packets sent at once before the anchor, all the packets, and the
// packets of each write after the anchor.
void BM_PlainReceiver(benchmark::State& state) {
  if (units().empty()) {
    state.SkipWithError("no AAC encoder");
    return;
  }
  const auto design = static_cast<PlainDesign>(state.range(0));
  const auto lead = static_cast<std::size_t>(state.range(1));
  const auto total = static_cast<std::size_t>(state.range(2));
  const auto per_write = static_cast<std::size_t>(state.range(3));
  paced_packets();
  ReceiverUsage used;
  double receive_cpu = 0;
  std::size_t streams = 0;
  for (auto _ : state) {
    PlainReceiver r(design);
    if (!r.start()) {
      state.SkipWithError("the plain receiver did not start");
      return;
    }
    const auto before = ReceiverUsage::now();
    const double reader0 = r.reader_cpu();
    bool sent = send_lead(r.sender, lead);
    for (int i = 0; i < 5000 && r.received() < lead; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    r.anchor();
    sent = sent && send_paced(r.sender, lead, total, Clock::now(), per_write);
    if (!sent || !r.sinks->wait_write(total - 1, std::chrono::seconds(10))) {
      state.SkipWithError("the plain receiver did not play out");
      return;
    }
    used = used + (ReceiverUsage::now() - before);
    receive_cpu += r.reader_cpu() - reader0;
    ++streams;
  }
  report_paced(state, used, receive_cpu, total, streams);
}

void BM_AacDecodeAndResample(benchmark::State& state) {
  auto decoder = codec::new_buffered_aac_decoder(kRate, 2);
  std::optional<codec::Resampler> resampler = codec::new_resampler(kRate, 48000, 2);
  if (units().empty() || !decoder || !resampler) {
    state.SkipWithError("no decoder");
    return;
  }
  double sum = 0;
  std::size_t n = 0;
  const double own0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    auto pcm = codec::decode_buffered_aac(*decoder, units()[n % units().size()]);
    auto out = codec::remix_and_resample(pcm.value_or(std::vector<float>{}), 2, 2, resampler);
    if (!out.empty()) sum += out[out.size() / 2];
    ++n;
  }
  benchmark::DoNotOptimize(sum);
  report_cpu(state, cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - own0, n);
}

void BM_DecoderSetup(benchmark::State& state) {
  if (units().empty()) {
    state.SkipWithError("no AAC encoder");
    return;
  }
  double made = 0;
  double first = 0;
  double sum = 0;
  for (auto _ : state) {
    const double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    auto decoder = codec::new_buffered_aac_decoder(kRate, 2);
    std::optional<codec::Resampler> resampler = codec::new_resampler(kRate, 48000, 2);
    const double t1 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    if (!decoder || !resampler) {
      state.SkipWithError("no decoder");
      return;
    }
    auto pcm = codec::decode_buffered_aac(*decoder, units()[0]);
    auto out = codec::remix_and_resample(pcm.value_or(std::vector<float>{}), 2, 2, resampler);
    if (!out.empty()) sum += out[out.size() / 2];
    made += t1 - t0;
    first += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t1;
  }
  benchmark::DoNotOptimize(sum);
  const auto n = static_cast<double>(state.iterations());
  state.counters["made_us"] = made / n * 1e6;
  state.counters["first_packet_us"] = first / n * 1e6;
  // Spread over the played-out stream's audio.
  state.counters["cpu_per_audio_s_of_playout"] = (made + first) / n / kPlayoutSeconds;
}

void BM_TimedWakeup(benchmark::State& state) {
  const auto period = std::chrono::milliseconds(state.range(0));
  std::size_t wakeups = 0;
  double cpu = 0;
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable never;
    std::thread sleeper([&] {
      const double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      std::unique_lock lock(mutex);
      for (int i = 0; i < 25; ++i) never.wait_for(lock, period);
      cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t0;
    });
    sleeper.join();
    wakeups += 25;
  }
  state.counters["cpu_per_wakeup_us"] = wakeups > 0 ? cpu / static_cast<double>(wakeups) * 1e6 : 0;
  state.counters["cpu_per_audio_s"] =
      wakeups > 0 ? cpu / (static_cast<double>(wakeups) * std::chrono::duration<double>(period).count()) : 0;
}

// 25 waits of a task of the runtime, each a period long, as `wait(period)` waits: the CPU of the
// runtime's thread per wake-up.
template <class Wait>
void measure_task_wakeups(benchmark::State& state, Wait wait) {
  const auto period = std::chrono::milliseconds(state.range(0));
  std::size_t wakeups = 0;
  double cpu = 0;
  for (auto _ : state) {
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::thread runner([&] { context.run(); });
    auto sleeper = ferrowind::exec::spawn_task(context.get_executor(), "wakeup",
                                               [&](ferrowind::exec::TaskScope&) -> asio::awaitable<void> {
                                                 const double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
                                                 co_await wait(period, 25);
                                                 cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t0;
                                               });
    const bool ended = sleeper.wait_for(std::chrono::seconds(10));
    work.reset();
    runner.join();
    if (!ended) {
      state.SkipWithError("the waiting task did not end");
      return;
    }
    wakeups += 25;
  }
  state.counters["cpu_per_wakeup_us"] = wakeups > 0 ? cpu / static_cast<double>(wakeups) * 1e6 : 0;
  state.counters["cpu_per_audio_s"] =
      wakeups > 0 ? cpu / (static_cast<double>(wakeups) * std::chrono::duration<double>(period).count()) : 0;
}

void BM_SignalWakeup(benchmark::State& state) {
  ferrowind::exec::TaskSignal never;
  measure_task_wakeups(state, [&](std::chrono::milliseconds period, int n) -> asio::awaitable<void> {
    asio::steady_timer pace(co_await asio::this_coro::executor);
    for (int i = 0; i < n; ++i) co_await never.wait_until(std::chrono::steady_clock::now() + period, pace);
  });
}

void BM_StrandTimerWakeup(benchmark::State& state) {
  measure_task_wakeups(state, [](std::chrono::milliseconds period, int n) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < n; ++i) {
      timer.expires_after(period);
      co_await timer.async_wait(ferrowind::exec::use_tuple);
    }
  });
}

BENCHMARK(BM_BufferedStreamPacketToSink)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BufferedStreamBurst)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BufferedStreamPlayout)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BufferedStreamPaced)
    ->ArgName("per_write")
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReceiver)
    ->ArgNames({"design", "lead", "packets", "per_write"})
    ->Args({int(PlainDesign::Floor), kPacedLead, kPacedPackets, 1})
    ->Args({int(PlainDesign::FloorOpening), kPacedLead, kPacedPackets, 1})
    ->Args({int(PlainDesign::Floor), kPacedLead, kPacedPackets, 2})
    ->Args({int(PlainDesign::OneWakePerPeriod), kPacedLead, kPacedPackets, 1})
    ->Args({int(PlainDesign::BatchedReads), kPacedLead, kPacedPackets, 1})
    ->Args({int(PlainDesign::Floor), kPlayoutPackets, kPlayoutPackets, 1})
    ->UseRealTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AacDecodeAndResample)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecoderSetup)->Iterations(50)->Unit(benchmark::kMicrosecond);
// The delivery period of the buffered stream's frame store.
BENCHMARK(BM_TimedWakeup)
    ->Arg(stream::FrameStore::kDeliveryPeriod.count())
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignalWakeup)
    ->Arg(stream::FrameStore::kDeliveryPeriod.count())
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrandTimerWakeup)
    ->Arg(stream::FrameStore::kDeliveryPeriod.count())
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
