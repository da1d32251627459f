// The mirroring path per 1080p-sized frame, from the payload read off the connection to the
// batch the page is handed: decrypt, classify, the bridge's video sink, the media queue, the
// drain into a batch. Beside it, the limit measured in the same run: OpenSSL's AES-128-CTR
// over the same bytes plus one memcpy of them. The path also fills the payload buffer the way
// the task does (made zeroed, then written by a memcpy that stands in for the socket read).

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "airplay/media_bridge.hpp"
#include "airplay/media_packet_queue.hpp"
#include "crypto/video_cipher.hpp"
#include "raop/video_stream.hpp"

namespace {

using namespace orbelune::airplay;
using ferrowind::crypto::VideoCipher;
using ferrowind::raop::VideoPacketHeader;

constexpr std::size_t kFrameBytes = 200 * 1024;
// About one batch's worth of frames.
constexpr int kPerRound = 16;

struct Stream {
  Stream() : ciphertext(kFrameBytes), header(ferrowind::raop::kVideoHeaderSize, 0) {
    RAND_bytes(key.data(), static_cast<int>(key.size()));
    RAND_bytes(iv.data(), static_cast<int>(iv.size()));
    RAND_bytes(ciphertext.data(), static_cast<int>(ciphertext.size()));
    for (int i = 0; i < 4; ++i) header[i] = static_cast<std::uint8_t>(kFrameBytes >> (8 * i));
  }
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 16> iv{};
  std::vector<std::uint8_t> ciphertext;
  std::vector<std::uint8_t> header;
};

// One frame as the mirroring task handles it once its bytes have arrived.
asio::awaitable<void> frames(const Stream& s, VideoCipher& cipher, ferrowind::VideoSink& sink, int count) {
  for (int i = 0; i < count; ++i) {
    VideoPacketHeader header = *ferrowind::raop::parse_video_packet_header(s.header);
    header.timestamp = static_cast<std::uint64_t>(i);
    std::vector<std::uint8_t> payload(header.payload_size);
    std::memcpy(payload.data(), s.ciphertext.data(), payload.size());
    co_await sink.send_video_event(ferrowind::raop::make_video_event(header, std::move(payload), cipher));
  }
}

// One thread: a batch's worth of frames into the queue, then drained.
void BM_MirroringPath_FillThenDrain(benchmark::State& state) {
  const Stream s;
  auto cipher = VideoCipher::create(s.key, s.iv);
  asio::io_context io;
  SessionEndReason stop;
  auto ends = MediaPacketQueue::open();
  MediaBridge bridge(std::move(ends.tx), stop, io.get_executor());
  auto sink = bridge.make_video_sink();
  std::int64_t n = 0;
  for (auto _ : state) {
    asio::co_spawn(io, frames(s, *cipher, *sink, kPerRound), asio::detached);
    io.restart();
    io.run();
    while (auto first = ends.rx.try_recv()) {
      MediaBatch batch = drain_media_batch(std::move(*first), ends.rx);
      benchmark::DoNotOptimize(batch.data());
    }
    n += kPerRound;
  }
  if (read_end_reason(stop) != "unknown") state.SkipWithError("the session ended");
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * static_cast<std::int64_t>(kFrameBytes));
}
BENCHMARK(BM_MirroringPath_FillThenDrain);

// The mirroring task's frames on a runtime thread, waiting for room; the reader drains batches.
void BM_MirroringPath_ProducerToReader(benchmark::State& state) {
  const Stream s;
  constexpr int kPerRun = 512;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto cipher = VideoCipher::create(s.key, s.iv);
    asio::io_context io;
    SessionEndReason stop;
    auto ends = MediaPacketQueue::open();
    {
      auto bridge = std::make_shared<MediaBridge>(std::move(ends.tx), stop, io.get_executor());
      asio::co_spawn(
          io, [&s, &cipher, sink = bridge->make_video_sink()]() mutable -> asio::awaitable<void> {
            co_await frames(s, *cipher, *sink, kPerRun);
          },
          asio::detached);
    }
    std::thread producer([&] { io.run(); });
    int got = 0;
    while (got < kPerRun) {
      auto first = ends.rx.recv_for(std::chrono::seconds(5));
      if (!first) break;
      MediaBatch batch = drain_media_batch(std::move(*first), ends.rx);
      // Each entry: a 4-byte length, the 9-byte header, the frame.
      got += static_cast<int>(batch.size() / (4 + kMediaPacketHeaderSize + kFrameBytes));
      benchmark::DoNotOptimize(batch.data());
    }
    producer.join();
    if (got != kPerRun) state.SkipWithError("frames missing");
    n += kPerRun;
  }
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * static_cast<std::int64_t>(kFrameBytes));
}
BENCHMARK(BM_MirroringPath_ProducerToReader)->UseRealTime();

// The limit: OpenSSL's AES-128-CTR over the frame's bytes in place, plus one memcpy of them.
void BM_Limit_AesCtrPlusMemcpy(benchmark::State& state) {
  const Stream s;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, s.key.data(), s.iv.data());
  std::vector<std::uint8_t> work = s.ciphertext;
  std::vector<std::uint8_t> copy(kFrameBytes);
  std::int64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPerRound; ++i) {
      int out = 0;
      EVP_EncryptUpdate(ctx, work.data(), &out, work.data(), static_cast<int>(work.size()));
      std::memcpy(copy.data(), work.data(), work.size());
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    }
    n += kPerRound;
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * static_cast<std::int64_t>(kFrameBytes));
}
BENCHMARK(BM_Limit_AesCtrPlusMemcpy);

}  // namespace
