// The AirPlay 1 stream (RTP over UDP, ALAC whose leading whole 16-byte blocks are AES-128-CBC
// encrypted from the stream's IV, as senders send it) and the AirPlay 2 realtime stream (type
// 96, every packet ChaCha20-Poly1305 sealed ALAC), both 352-frame packets of 44.1 kHz stereo
// resampled to 48 kHz, end to end over loopback UDP at the sender's real pace: from the
// sender's socket through the receiver's task to the PcmSink.
//
// The floor is one thread in a blocking recvfrom loop on a loopback UDP socket, fed the same
// datagrams by the same paced sender, that checks the sender's address and then decrypts in
// place, decodes and resamples each packet into the same sink with the library's own codec and
// cipher calls, into buffers made once: the least any receiver of this stream must do (one
// wake-up and one receive call a packet, the same decryption, decoding and resampling), so it
// is fair.
//
// Each iteration sends kRunPackets (two seconds of audio) to each of, in turn: the receiver,
// the floor, and the plain loop alone (receive calls only). Counters, CPU seconds per second
// of audio unless named otherwise:
// - cpu_per_audio_s: the receiver's threads (the process's CPU less the sender's thread), and
//   runner_cpu_per_audio_s: the runtime's one thread alone, which should be nearly all of it;
// - floor_cpu_per_audio_s and ratio (receiver over floor; the goal is at most 1.5);
// - work_cpu_per_audio_s: decryption, decoding and resampling alone, the same datagrams in a
//   loop without sockets;
// - receiving_us_per_packet: the receiver's CPU beyond that work, per packet; and
//   recv_loop_us_per_packet, recv_loop_share: what the plain receive loop alone costs, and the
//   part of the receiver's receiving cost that it pays too; floor_receiving_us_per_packet and
//   floor_receiving_share: the same for the floor's CPU beyond the work (its receive calls,
//   its wake-ups, and the work run on the caches its wait left cold);
// - wakeups_per_packet, floor_wakeups_per_packet: voluntary context switches per packet.
// The argument is 1 for uncompressed (verbatim) ALAC packets, 0 for compressed ones.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <openssl/evp.h>

#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "codec/alac.hpp"
#include "codec/resample.hpp"
#include "crypto/aes.hpp"
#include "crypto/primitives.hpp"
#include "exec/task.hpp"
#include "raop/rtsp_session.hpp"
#include "sink.hpp"
#include "stream/ap1_reorder.hpp"
#include "stream/ap1_rtp.hpp"
#include "stream/buffered_audio.hpp"
#include "stream/realtime_audio.hpp"
#include "stream/sealed_audio.hpp"

namespace {

using namespace ferrowind;
using Bytes = std::vector<std::uint8_t>;

constexpr int kRate = 44100;
constexpr std::uint32_t kOutputRate = 48000;
constexpr int kFrames = 352;
constexpr std::string_view kFmtp = "96 352 0 16 40 10 14 2 255 0 0 44100";
constexpr std::uint32_t kSsrc = 0x5ca1ab1e;
// Two seconds of audio a run; the stream is primed with a quarter second before the first.
constexpr std::size_t kRunPackets = 2 * kRate / kFrames;
constexpr std::size_t kPrimePackets = 32;
constexpr auto kPacketPeriod = std::chrono::nanoseconds(std::int64_t{1'000'000'000} * kFrames / kRate);
constexpr auto kDrainTimeout = std::chrono::seconds(3);
constexpr std::size_t kDatagramMax = 4096;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// Two seconds of music-like stereo (tones and a little noise) as libavcodec's ALAC packets;
// compression level 0 makes every packet verbatim.
std::vector<Bytes> encode_alac(bool verbatim) {
  std::vector<Bytes> packets;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
  if (!codec) return packets;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = kRate;
  ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
  av_channel_layout_default(&ctx->ch_layout, 2);
  ctx->frame_size = kFrames;
  ctx->compression_level = verbatim ? 0 : 2;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return packets;
  }
  AVFrame* frame = av_frame_alloc();
  frame->nb_samples = kFrames;
  frame->format = ctx->sample_fmt;
  av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  std::mt19937 noise(7);
  std::normal_distribution<double> n(0.0, 300.0);
  for (std::size_t f = 0; f < kRunPackets; ++f) {
    av_frame_make_writable(frame);
    for (int ch = 0; ch < 2; ++ch) {
      auto* s = reinterpret_cast<std::int16_t*>(frame->data[ch]);
      for (int i = 0; i < kFrames; ++i) {
        const double t = static_cast<double>(f * kFrames + static_cast<std::size_t>(i)) / kRate;
        const double v = 6000 * std::sin(2 * M_PI * (220 + 110 * ch) * t) + 3000 * std::sin(2 * M_PI * 1375 * t) +
                         n(noise);
        s[i] = static_cast<std::int16_t>(v);
      }
    }
    frame->pts = static_cast<std::int64_t>(f) * kFrames;
    avcodec_send_frame(ctx, frame);
    while (avcodec_receive_packet(ctx, packet) == 0) {
      packets.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet);
    }
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return packets;
}

const std::vector<Bytes>& alac_packets(bool verbatim) {
  static const auto compressed = encode_alac(false);
  static const auto plain = encode_alac(true);
  return verbatim ? plain : compressed;
}

constexpr std::array<std::uint8_t, 16> kAesKey = {0x14, 0x49, 0x7d, 0x1a, 0xa5, 0x06, 0x3c, 0xe2,
                                                  0x9b, 0x51, 0x08, 0x7f, 0x66, 0xc0, 0x2d, 0x91};
constexpr std::array<std::uint8_t, 16> kAesIv = {0x78, 0xf4, 0x41, 0x2c, 0x1d, 0x03, 0xae, 0x55,
                                                 0x90, 0x6b, 0xe7, 0x12, 0x38, 0xcd, 0x4a, 0xb6};
const std::array<std::uint8_t, 32>& chacha_key() {
  static const auto k = [] {
    std::array<std::uint8_t, 32> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(0x31 * i + 7);
    return a;
  }();
  return k;
}

Bytes rtp_header(std::uint16_t seq, std::uint32_t ts) {
  return {0x80,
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
}

// The sender's side is OpenSSL called directly, not the receiver's cipher wrappers.
class SenderCiphers {
 public:
  SenderCiphers() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~SenderCiphers() { EVP_CIPHER_CTX_free(ctx_); }
  SenderCiphers(const SenderCiphers&) = delete;
  SenderCiphers& operator=(const SenderCiphers&) = delete;

  // Packet n of an AirPlay 1 stream: the payload's leading whole blocks encrypted, a chain of
  // their own from the IV; the 0 to 15 bytes after them in the clear.
  Bytes ap1(std::size_t n, const Bytes& alac) {
    Bytes out = rtp_header(static_cast<std::uint16_t>(n), static_cast<std::uint32_t>(n * kFrames));
    const std::size_t at = out.size();
    out.insert(out.end(), alac.begin(), alac.end());
    const int whole = static_cast<int>(alac.size() / 16 * 16);
    int len = 0;
    if (whole > 0 && (EVP_EncryptInit_ex(ctx_, EVP_aes_128_cbc(), nullptr, kAesKey.data(), kAesIv.data()) != 1 ||
                      EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1 ||
                      EVP_EncryptUpdate(ctx_, out.data() + at, &len, out.data() + at, whole) != 1 || len != whole))
      return {};
    return out;
  }

  // Packet n of a realtime stream: header, sealed payload (the header's timestamp and SSRC as
  // associated data), tag, and the nonce's last 8 bytes.
  Bytes realtime(std::size_t n, const Bytes& alac) {
    Bytes out = rtp_header(static_cast<std::uint16_t>(n), static_cast<std::uint32_t>(n * kFrames));
    std::array<std::uint8_t, 12> nonce{};
    for (int b = 0; b < 8; ++b) nonce[static_cast<std::size_t>(4 + b)] = static_cast<std::uint8_t>(n >> (8 * b));
    const std::size_t at = out.size();
    out.resize(at + alac.size() + 16);
    int len = 0;
    const bool sealed = EVP_EncryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
                        EVP_EncryptInit_ex(ctx_, nullptr, nullptr, chacha_key().data(), nonce.data()) == 1 &&
                        EVP_EncryptUpdate(ctx_, nullptr, &len, out.data() + 4, 8) == 1 &&
                        EVP_EncryptUpdate(ctx_, out.data() + at, &len, alac.data(), static_cast<int>(alac.size())) ==
                            1 &&
                        EVP_EncryptFinal_ex(ctx_, out.data() + at + len, &len) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + at + alac.size()) == 1;
    if (!sealed) return {};
    out.insert(out.end(), nonce.begin() + 4, nonce.end());
    return out;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

double seconds(const timespec& ts) { return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9; }

// CPU seconds and voluntary context switches (the wake-ups after a blocking wait).
struct Usage {
  double cpu = 0;
  long wakeups = 0;
  Usage operator-(const Usage& o) const { return {cpu - o.cpu, wakeups - o.wakeups}; }
};

Usage usage_of_thread() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return {seconds(ts), ru.ru_nvcsw};
}

Usage usage_of_process() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return {seconds(ts), ru.ru_nvcsw};
}

// Counts what it is given and keeps a sample of it, as an application's sink copies it. The
// sender polls the count, so the sink wakes nobody.
class CountingSinks final : public ReceiverEventSink {
 public:
  class Pcm final : public PcmSink {
   public:
    explicit Pcm(CountingSinks& owner) : owner_(owner) {}
    void write(std::span<const float> samples) override {
      if (samples.empty()) return;
      owner_.sum_.store(owner_.sum_.load(std::memory_order_relaxed) + samples[samples.size() / 2],
                        std::memory_order_relaxed);
      owner_.samples_.fetch_add(samples.size(), std::memory_order_relaxed);
      owner_.writes_.fetch_add(1, std::memory_order_release);
    }
    void flush() override {}

   private:
    CountingSinks& owner_;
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

  std::size_t writes() const { return writes_.load(std::memory_order_acquire); }
  std::size_t samples() const { return samples_.load(std::memory_order_relaxed); }
  double sum() const { return sum_.load(std::memory_order_relaxed); }

  // Polls until `n` non-empty writes have been made, within the time-out.
  bool wait_writes(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + kDrainTimeout;
    while (writes() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

 private:
  std::atomic<std::size_t> writes_{0};
  std::atomic<std::size_t> samples_{0};
  std::atomic<double> sum_{0};
};

// A blocking UDP socket on loopback, closed on destruction.
class UdpFd {
 public:
  UdpFd() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = address(0);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    // A lost datagram ends a floor run instead of blocking it.
    timeval tv{1, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpFd(const UdpFd&) = delete;
  UdpFd& operator=(const UdpFd&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
  }
  bool connect(std::uint16_t port) {
    sockaddr_in a = address(port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool send(std::span<const std::uint8_t> d) const {
    return ::send(fd_, d.data(), d.size(), 0) == static_cast<ssize_t>(d.size());
  }

  static sockaddr_in address(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

 private:
  int fd_;
};

// Sends `count` datagrams, packet `first` onwards, one every packet's length of audio from now.
bool send_paced(const UdpFd& to, std::size_t first, std::size_t count, const std::function<Bytes(std::size_t)>& make) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const std::int64_t start_ns = std::int64_t{start.tv_sec} * 1'000'000'000 + start.tv_nsec;
  for (std::size_t k = 0; k < count; ++k) {
    const Bytes datagram = make(first + k);
    const std::int64_t due = start_ns + static_cast<std::int64_t>(k) * kPacketPeriod.count();
    const timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    if (datagram.empty() || !to.send(datagram)) return false;
  }
  return true;
}

// The floor's loop: `count` datagrams from the sender's address by blocking recvfrom, each
// handed to `work`. Measures its own thread.
struct LoopResult {
  Usage used;
  std::size_t received = 0;
  std::size_t refused = 0;
};

LoopResult blocking_receive(const UdpFd& socket, std::size_t count,
                            const std::function<bool(std::span<std::uint8_t>)>& work) {
  LoopResult r;
  std::vector<std::uint8_t> buffer(kDatagramMax);
  const in_addr_t sender = htonl(INADDR_LOOPBACK);
  const Usage start = usage_of_thread();
  while (r.received < count) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(socket.fd(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) break;
    if (from.sin_addr.s_addr != sender) continue;
    ++r.received;
    if (!work(std::span(buffer.data(), static_cast<std::size_t>(n)))) ++r.refused;
  }
  r.used = usage_of_thread() - start;
  return r;
}

// The decryption, decoding and resampling of one stream, into buffers made once.
class FloorWork {
 public:
  static std::unique_ptr<FloorWork> create(bool realtime) {
    auto resampler = codec::new_resampler(kRate, kOutputRate, 2);
    if (!resampler) return nullptr;
    if (realtime) {
      auto decoder = stream::make_stream_alac_decoder({kRate, 16, 2}, kFrames);
      if (!decoder) return nullptr;
      return std::unique_ptr<FloorWork>(new FloorWork(std::move(*decoder), std::move(*resampler), std::nullopt));
    }
    const auto config = stream::describe_stream("96 AppleLossless", kFmtp);
    codec::AlacDecoder decoder(2, 4);
    auto aes = crypto::AesCbcDecryptor::create(kAesKey, kAesIv);
    if (!config || !aes || !codec::alac_config_from_cookie(decoder, stream::alac_cookie(config->alac))) return nullptr;
    return std::unique_ptr<FloorWork>(new FloorWork(std::move(decoder), std::move(*resampler), std::move(aes)));
  }

  // False when the datagram does not decrypt or decode.
  bool operator()(std::span<std::uint8_t> datagram, PcmSink& sink) {
    if (datagram.size() < stream::kRtpHeaderSize + 1) return false;
    std::span<const std::uint8_t> alac;
    if (aes_) {
      const auto payload = datagram.subspan(stream::kRtpHeaderSize);
      if (!aes_->decrypt_blocks(payload)) return false;
      alac = payload;
    } else {
      const auto n = stream::open_audio_packet(chacha_, datagram, plain_);
      if (!n) return false;
      alac = std::span(plain_.data(), *n);
    }
    const auto n = codec::alac_decode_to_f32(decoder_, alac, decoded_);
    if (!n || *n == 0) return false;
    resampled_.clear();
    codec::resampler_process(resampler_, std::span<const float>(decoded_.data(), *n), resampled_);
    sink.write(resampled_);
    return true;
  }

 private:
  FloorWork(codec::AlacDecoder decoder, codec::Resampler resampler, std::optional<crypto::AesCbcDecryptor> aes)
      : decoder_(std::move(decoder)),
        resampler_(std::move(resampler)),
        aes_(std::move(aes)),
        chacha_(chacha_key(), false),
        plain_(kDatagramMax),
        decoded_(2 * kFrames) {
    resampled_.reserve(4 * kFrames);
  }
  codec::AlacDecoder decoder_;
  codec::Resampler resampler_;
  std::optional<crypto::AesCbcDecryptor> aes_;
  crypto::ChaChaPoly chacha_;
  std::vector<std::uint8_t> plain_;
  std::vector<float> decoded_;
  std::vector<float> resampled_;
};

// The receiver's runtime: one thread, as a receiver that serves one sender needs.
struct Runtime {
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{context.get_executor()};
  std::thread runner{[this] { context.run(); }};
  // The runner's CPU seconds; 0 when its clock cannot be read.
  double cpu() {
    clockid_t id{};
    timespec ts{};
    if (pthread_getcpuclockid(runner.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return seconds(ts);
  }
  ~Runtime() {
    work.reset();
    context.stop();
    if (runner.joinable()) runner.join();
  }
};

// A running receiver of one kind of stream, and the sender's socket to it.
class StreamUnderTest {
 public:
  virtual ~StreamUnderTest() = default;
  virtual bool start() = 0;
  virtual Bytes datagram(std::size_t n) = 0;
  CountingSinks& sinks() { return *sinks_; }
  double runner_cpu() { return runtime_.cpu(); }
  const UdpFd& sender() const { return sender_; }

 protected:
  Runtime runtime_;
  std::shared_ptr<CountingSinks> sinks_ = std::make_shared<CountingSinks>();
  UdpFd sender_;
  SenderCiphers ciphers_;
};

class Ap1Stream final : public StreamUnderTest {
 public:
  explicit Ap1Stream(bool verbatim) : packets_(alac_packets(verbatim)) {}
  ~Ap1Stream() override {
    if (!context_) return;
    stream::stop_ap1_rtp(*context_);
    ended_->wait_for(std::chrono::seconds(5));
  }

  bool start() override {
    if (packets_.empty() || !sender_.ok() || !control_.ok() || !timing_.ok()) return false;
    stream::AudioStreamParams p;
    p.remote = "IN IP4 127.0.0.1";
    p.rtpmap = "96 AppleLossless";
    p.fmtp = std::string(kFmtp);
    p.output_rate = kOutputRate;
    p.peer_addr = asio::ip::tcp::endpoint(kLoopback, 50000);
    p.local_ip = {127, 0, 0, 1};
    p.stream_key = stream::StreamKey{util::SecretBytes(kAesKey), util::SecretBytes(kAesIv)};
    p.ended_by = ended_;
    auto made = stream::new_audio_stream_context(std::move(p), sinks_);
    if (!made) return false;
    context_ = std::move(*made);
    // The sender's control and timing ports are real sockets of its own, as a sender's are.
    auto ports = stream::start_ap1_rtp(*context_, runtime_.context.get_executor(), true, control_.port(),
                                       timing_.port());
    return ports && sender_.connect(ports->server_port);
  }

  Bytes datagram(std::size_t n) override { return ciphers_.ap1(n, packets_[n % packets_.size()]); }

 private:
  const std::vector<Bytes>& packets_;
  UdpFd control_;
  UdpFd timing_;
  std::shared_ptr<exec::TaskGroup> ended_ = std::make_shared<exec::TaskGroup>();
  std::optional<stream::AudioStreamContext> context_;
};

class RealtimeStream final : public StreamUnderTest {
 public:
  explicit RealtimeStream(bool verbatim) : packets_(alac_packets(verbatim)) {}
  ~RealtimeStream() override {
    task_.stop();
    task_.wait_for(std::chrono::seconds(5));
  }

  bool start() override {
    if (packets_.empty() || !sender_.ok()) return false;
    auto socket = raop::bind_udp_socket(runtime_.context.get_executor(), asio::ip::udp::endpoint(kLoopback, 0));
    if (!socket) return false;
    const auto port = socket->local_endpoint().port();
    stream::RealtimeAudioSetup setup{.socket = std::move(*socket),
                                     .key = util::SecretBytes(chacha_key()),
                                     .compression_type = stream::kCompressionAlac,
                                     .format = {kRate, 16, 2},
                                     .samples_per_frame = kFrames,
                                     .output = {.sample_rate = kOutputRate, .max_channels = 2},
                                     .event_sink = sinks_,
                                     .sender = kLoopback,
                                     .activity = nullptr};
    task_ = stream::start_realtime_audio(runtime_.context.get_executor(), std::move(setup));
    return sender_.connect(port);
  }

  Bytes datagram(std::size_t n) override { return ciphers_.realtime(n, packets_[n % packets_.size()]); }

 private:
  const std::vector<Bytes>& packets_;
  exec::TaskHandle task_;
};

struct Totals {
  Usage receiver, floor, recv_loop;
  double runner_cpu = 0;
  double work_cpu = 0;
  std::size_t packets = 0;
  std::size_t receiver_samples = 0;
  std::size_t alac_bytes = 0;
};

void report(benchmark::State& state, const Totals& t) {
  const double audio_s = static_cast<double>(t.packets) * kFrames / kRate;
  const double packets = static_cast<double>(std::max<std::size_t>(t.packets, 1));
  if (audio_s <= 0) return;
  state.counters["cpu_per_audio_s"] = t.receiver.cpu / audio_s;
  state.counters["runner_cpu_per_audio_s"] = t.runner_cpu / audio_s;
  state.counters["floor_cpu_per_audio_s"] = t.floor.cpu / audio_s;
  state.counters["ratio"] = t.floor.cpu > 0 ? t.receiver.cpu / t.floor.cpu : 0;
  state.counters["work_cpu_per_audio_s"] = t.work_cpu / audio_s;
  state.counters["recv_loop_cpu_per_audio_s"] = t.recv_loop.cpu / audio_s;
  const double receiving = t.receiver.cpu - t.work_cpu;
  state.counters["receiving_us_per_packet"] = receiving * 1e6 / packets;
  state.counters["recv_loop_us_per_packet"] = t.recv_loop.cpu * 1e6 / packets;
  state.counters["recv_loop_share"] = receiving > 0 ? t.recv_loop.cpu / receiving : 0;
  const double floor_receiving = t.floor.cpu - t.work_cpu;
  state.counters["floor_receiving_us_per_packet"] = floor_receiving * 1e6 / packets;
  state.counters["floor_receiving_share"] = receiving > 0 ? floor_receiving / receiving : 0;
  state.counters["wakeups_per_packet"] = static_cast<double>(t.receiver.wakeups) / packets;
  state.counters["floor_wakeups_per_packet"] = static_cast<double>(t.floor.wakeups) / packets;
  state.counters["out_frames_per_packet"] = static_cast<double>(t.receiver_samples) / 2 / packets;
  state.counters["alac_bytes_per_packet"] = static_cast<double>(t.alac_bytes) / packets;
}

// One floor run of `count` packets from `first` through `work` on a thread of its own.
std::optional<LoopResult> floor_run(StreamUnderTest& s, const UdpFd& socket, const UdpFd& sender, std::size_t first,
                                    std::size_t count, const std::function<bool(std::span<std::uint8_t>)>& work) {
  LoopResult result;
  std::atomic<bool> ready{false};
  std::thread receiver([&] {
    ready.store(true);
    result = blocking_receive(socket, count, work);
  });
  while (!ready.load()) std::this_thread::yield();
  const bool sent = send_paced(sender, first, count, [&](std::size_t n) { return s.datagram(n); });
  receiver.join();
  if (!sent || result.received != count || result.refused != 0) return std::nullopt;
  return result;
}

void run_stream(benchmark::State& state, StreamUnderTest& s, bool realtime) {
  auto work = FloorWork::create(realtime);
  UdpFd floor_socket;
  UdpFd floor_sender;
  if (!work || !floor_socket.ok() || !floor_sender.ok() || !floor_sender.connect(floor_socket.port()) || !s.start()) {
    state.SkipWithError("the stream or its floor did not start");
    return;
  }
  CountingSinks floor_sinks;
  const auto floor_sink = floor_sinks.open_audio_sink({});
  std::size_t next = 0;
  // The stream opens its output and fills the resampler's delay before anything is measured.
  if (!send_paced(s.sender(), next, kPrimePackets, [&](std::size_t n) { return s.datagram(n); }) ||
      !s.sinks().wait_writes(kPrimePackets - 1)) {
    state.SkipWithError("the stream did not play");
    return;
  }
  next += kPrimePackets;
  Totals t;
  for (auto _ : state) {
    // The receiver: every thread of the process but this one, which sends and then polls.
    const std::size_t writes0 = s.sinks().writes();
    const std::size_t samples0 = s.sinks().samples();
    const Usage process0 = usage_of_process();
    const Usage own0 = usage_of_thread();
    const double runner0 = s.runner_cpu();
    const bool sent = send_paced(s.sender(), next, kRunPackets, [&](std::size_t n) { return s.datagram(n); });
    const bool played = sent && s.sinks().wait_writes(writes0 + kRunPackets);
    const Usage own1 = usage_of_thread();
    const double runner1 = s.runner_cpu();
    const Usage process1 = usage_of_process();
    if (!played) {
      state.SkipWithError("a packet did not reach the sink");
      return;
    }
    t.receiver.cpu += (process1 - process0).cpu - (own1 - own0).cpu;
    t.receiver.wakeups += (process1 - process0).wakeups - (own1 - own0).wakeups;
    t.receiver_samples += s.sinks().samples() - samples0;
    t.runner_cpu += runner1 - runner0;

    const auto floor = floor_run(s, floor_socket, floor_sender, next, kRunPackets,
                                 [&](std::span<std::uint8_t> d) { return (*work)(d, *floor_sink); });
    const auto plain = floor_run(s, floor_socket, floor_sender, next, kRunPackets, [](std::span<std::uint8_t> d) {
      benchmark::DoNotOptimize(d[0]);
      return true;
    });
    if (!floor || !plain) {
      state.SkipWithError("the floor did not receive or decode every packet");
      return;
    }
    t.floor.cpu += floor->used.cpu;
    t.floor.wakeups += floor->used.wakeups;
    t.recv_loop.cpu += plain->used.cpu;
    t.recv_loop.wakeups += plain->used.wakeups;

    // The same work without sockets, on the same datagrams.
    std::vector<Bytes> datagrams;
    for (std::size_t k = 0; k < kRunPackets; ++k) {
      datagrams.push_back(s.datagram(next + k));
      t.alac_bytes += datagrams.back().size() - stream::kRtpHeaderSize - (realtime ? 24 : 0);
    }
    const Usage alone0 = usage_of_thread();
    for (auto& d : datagrams) (*work)(d, *floor_sink);
    t.work_cpu += (usage_of_thread() - alone0).cpu;

    next += kRunPackets;
    t.packets += kRunPackets;
  }
  benchmark::DoNotOptimize(s.sinks().sum());
  benchmark::DoNotOptimize(floor_sinks.sum());
  report(state, t);
}

void BM_Ap1StreamEndToEnd(benchmark::State& state) {
  Ap1Stream s(state.range(0) != 0);
  run_stream(state, s, false);
}

void BM_RealtimeStreamEndToEnd(benchmark::State& state) {
  RealtimeStream s(state.range(0) != 0);
  run_stream(state, s, true);
}

BENCHMARK(BM_Ap1StreamEndToEnd)
    ->ArgName("verbatim")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_RealtimeStreamEndToEnd)
    ->ArgName("verbatim")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
