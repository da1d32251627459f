// End to end on loopback: a mirroring stream set up by stream SETUP (type 110) receives 1,000
// frames of 1080p size from a sender on another thread, which encrypts them with the stream's
// AES-CTR keystream; each frame's latency runs from the sender's write of its last byte to the
// video event reaching the sink. Beside it in the same run, the same packets through a plain
// TCP connection to a reader that takes header and payload off the socket: the part of the
// latency that loopback TCP itself costs. The sender waits for each frame to arrive before it
// sends the next, so no frame waits behind another. Reported as median and 99th percentile.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "crypto/video_cipher.hpp"
#include "exec/task.hpp"
#include "proto/plist.hpp"
#include "raop/config.hpp"
#include "raop/rtsp_session.hpp"
#include "raop/server.hpp"
#include "raop/stream_setup.hpp"
#include "sink.hpp"
#include "stream/video_stream_packet.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kFrameBytes = 200 * 1024;
constexpr int kFrames = 1000;

// When each frame reached the far end, handed over one at a time.
class Arrivals {
 public:
  void arrived() {
    {
      std::lock_guard lock(mutex_);
      times_.push_back(Clock::now());
    }
    cv_.notify_all();
  }
  // The arrival of the n-th frame (counting from 1), waiting at most a few seconds for it.
  std::optional<Clock::time_point> wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return times_.size() >= n; })) return std::nullopt;
    return times_[n - 1];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> times_;
};

class TimingSink final : public ferrowind::VideoSink {
 public:
  explicit TimingSink(Arrivals& arrivals) : arrivals_(arrivals) {}
  asio::awaitable<void> send_video_event(ferrowind::VideoEvent event) override {
    if (event.kind == ferrowind::MirrorPacketKind::payload()) arrivals_.arrived();
    co_return;
  }
  void on_video_stream_end() override {}

 private:
  Arrivals& arrivals_;
};

class TimingFactory final : public ferrowind::VideoSinkFactory {
 public:
  explicit TimingFactory(Arrivals& arrivals) : arrivals_(arrivals) {}
  std::unique_ptr<ferrowind::VideoSink> make_video_sink() override { return std::make_unique<TimingSink>(arrivals_); }

 private:
  Arrivals& arrivals_;
};

class NullEvents final : public ferrowind::ReceiverEventSink {
 public:
  std::unique_ptr<ferrowind::PcmSink> open_audio_sink(ferrowind::AudioFormat) override { return nullptr; }
  void on_volume(float) override {}
  void on_metadata(const ferrowind::TrackMetadata&) override {}
  void on_artwork(std::span<const std::uint8_t>) override {}
  void on_progress(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void on_remote_control(std::shared_ptr<ferrowind::RemoteControl>) override {}
  void on_client_connected(const std::string&) override {}
  void on_client_disconnected(const std::string&) override {}
  void on_error(const ferrowind::ReceiverError&) override {}
};

struct Runtime {
  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { context.run(); });
  }
  ~Runtime() {
    work.reset();
    context.stop();
    for (auto& t : threads) t.join();
  }
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{context.get_executor()};
  std::vector<std::thread> threads;
};

// Sends the frames as mirroring packets, each after the previous one arrived; the latencies in
// microseconds, empty when a frame did not arrive.
std::vector<double> send_frames(std::uint16_t port, Arrivals& arrivals, std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> iv) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  socket.set_option(asio::ip::tcp::no_delay(true));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data());
  std::vector<std::uint8_t> clear(kFrameBytes);
  RAND_bytes(clear.data(), static_cast<int>(clear.size()));
  std::vector<std::uint8_t> packet(ferrowind::stream::kVideoHeaderSize + kFrameBytes, 0);
  for (int i = 0; i < 4; ++i) packet[i] = static_cast<std::uint8_t>(kFrameBytes >> (8 * i));
  std::vector<double> latencies;
  for (int n = 1; n <= kFrames; ++n) {
    for (int i = 0; i < 8; ++i) packet[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i));
    int out = 0;
    EVP_EncryptUpdate(ctx, packet.data() + ferrowind::stream::kVideoHeaderSize, &out, clear.data(),
                      static_cast<int>(clear.size()));
    asio::write(socket, asio::buffer(packet));
    const auto sent = Clock::now();
    const auto arrived = arrivals.wait(static_cast<std::size_t>(n));
    if (!arrived) return {};
    latencies.push_back(std::chrono::duration<double, std::micro>(*arrived - sent).count());
  }
  EVP_CIPHER_CTX_free(ctx);
  return latencies;
}

void report(benchmark::State& state, std::vector<double> latencies) {
  if (latencies.empty()) {
    state.SkipWithError("a frame did not arrive");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  state.counters["frames"] = static_cast<double>(latencies.size());
}

void BM_MirroringFrameToSink(benchmark::State& state) {
  for (auto _ : state) {
    Arrivals arrivals;
    Runtime runtime;
    auto config = ferrowind::raop::default_server_config();
    config = ferrowind::raop::set_video_sink_factory(std::move(config), std::make_shared<TimingFactory>(arrivals));
    auto server = ferrowind::raop::new_raop_server(std::move(config), std::make_shared<NullEvents>());
    if (!server) {
      state.SkipWithError("no server");
      return;
    }
    ferrowind::raop::RtspSession session;
    session.shared = server->shared;
    session.executor = runtime.context.get_executor();
    session.local_ip = {127, 0, 0, 1};
    session.peer_address = {asio::ip::make_address("127.0.0.1"), 50000};
    std::array<std::uint8_t, 16> media_key{};
    RAND_bytes(media_key.data(), 16);
    session.video_key = ferrowind::util::SecretBytes(media_key);
    namespace plist = ferrowind::proto::plist;
    const auto answer = ferrowind::raop::handle_stream_setup(
        session, plist::Array{plist::Dictionary{{"type", 110u}, {"streamConnectionID", 7u}}});
    const auto* streams = answer ? answer->find("streams") : nullptr;
    if (!streams) {
      state.SkipWithError("stream SETUP failed");
      return;
    }
    const auto port = static_cast<std::uint16_t>(
        *streams->as_array()->front().as_dictionary()->find("dataPort")->as_unsigned());
    const auto keys = ferrowind::crypto::derive_stream_key_iv(media_key, 7);
    report(state, send_frames(port, arrivals, keys.key.span(), keys.iv.span()));
    session.streams.stop();
    session.shared->streams->stop();
    session.shared->streams->wait_for(std::chrono::seconds(2));
  }
}

// The same packets through loopback TCP to a reader that only takes them off the socket.
void BM_PlainTcpOfTheSameBytes(benchmark::State& state) {
  for (auto _ : state) {
    Arrivals arrivals;
    Runtime runtime;
    asio::ip::tcp::acceptor acceptor(runtime.context, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    asio::co_spawn(
        runtime.context,
        [&]() -> asio::awaitable<void> {
          auto [accept_ec, socket] = co_await acceptor.async_accept(ferrowind::exec::use_tuple);
          if (accept_ec) co_return;
          std::vector<std::uint8_t> header(ferrowind::stream::kVideoHeaderSize);
          for (;;) {
            auto [header_ec, n] = co_await asio::async_read(socket, asio::buffer(header), ferrowind::exec::use_tuple);
            if (header_ec) co_return;
            std::uint32_t size = 0;
            for (int i = 0; i < 4; ++i) size |= static_cast<std::uint32_t>(header[i]) << (8 * i);
            std::vector<std::uint8_t> payload(size);
            auto [payload_ec, m] = co_await asio::async_read(socket, asio::buffer(payload), ferrowind::exec::use_tuple);
            if (payload_ec) co_return;
            arrivals.arrived();
          }
        },
        asio::detached);
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 16> iv{};
    report(state, send_frames(port, arrivals, key, iv));
  }
}

BENCHMARK(BM_MirroringFrameToSink)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTcpOfTheSameBytes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
