// The mirroring path per 1080p-sized frame, from the payload read off the connection to the
// batch the page is handed: the payload's buffer made and decrypted as the task does it, the
// classification, the bridge's video sink, the media queue and the drain into the reader's
// batch. The socket read that fills the buffer is left out, here and from the floor alike, and
// the frame is decrypted from whatever the buffer holds.
//
// The floor is the cheapest correct way to do the same work in the same cache state: a batch's
// frames decrypted in place in buffers of their own (as the path leaves them before the
// drain), then each copied once, behind its entry head, into one reused, pre-faulted buffer of
// the batch's size. Run both with and without
// GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=4194304: the copy of a 200 KiB frame is
// where glibc's memcpy may choose `rep movsb`, whose speed varies between machines.
//
// Producer-to-reader has a floor of its own: the same work split over the same two threads as
// the program splits it (the receiver's thread decrypts, the page's reader copies into its
// batch), handed over through the plainest queue there is, a mutex and a condition variable.
// A reader faster than its producer sleeps and is woken once per frame on both, so the
// single-thread floor would charge the path for a hand-over that any two-thread design pays.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "airplay/media_bridge.hpp"
#include "airplay/media_packet_queue.hpp"
#include "crypto/video_cipher.hpp"
#include "stream/video_stream.hpp"

namespace {

using namespace orbelune::airplay;
using ferrowind::crypto::VideoCipher;
using ferrowind::stream::VideoPacketHeader;

constexpr std::size_t kFrameBytes = 200 * 1024;
// About one batch's worth of frames.
constexpr int kPerRound = 16;
// Each batch entry: a 4-byte length, the 9-byte header, the frame.
constexpr std::size_t kEntryBytes = 4 + kMediaPacketHeaderSize + kFrameBytes;

struct Stream {
  Stream() : ciphertext(kFrameBytes), header(ferrowind::stream::kVideoHeaderSize, 0) {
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

// One frame as the mirroring task handles it: its buffer taken as the header is read, its bytes
// decrypted as they land (here in one piece), then handed to the sink.
asio::awaitable<void> frames(const Stream& s, VideoCipher& cipher, ferrowind::VideoSink& sink, int count,
                             ferrowind::stream::PayloadRecycler& recycler) {
  for (int i = 0; i < count; ++i) {
    VideoPacketHeader header = *ferrowind::stream::parse_video_packet_header(s.header);
    header.timestamp = static_cast<std::uint64_t>(i);
    ferrowind::stream::VideoPayload payload(header, recycler.take());
    while (!payload.complete()) payload.arrived(payload.space().size(), cipher);
    co_await sink.send_video_event(ferrowind::stream::make_video_event(header, std::move(payload).take(), &recycler));
  }
}

// One thread: a batch's worth of frames into the queue, then drained into the reader's batch.
void BM_MirroringPath_FillThenDrain(benchmark::State& state) {
  const Stream s;
  auto cipher = VideoCipher::create(s.key, s.iv);
  asio::io_context io;
  SessionEndReason stop;
  auto ends = MediaPacketQueue::open();
  MediaBridge bridge(std::move(ends.tx), stop, io.get_executor());
  auto sink = bridge.make_video_sink();
  auto recycler = std::make_shared<ferrowind::stream::PayloadRecycler>();
  MediaBatch batch;
  std::int64_t n = 0;
  for (auto _ : state) {
    asio::co_spawn(io, frames(s, *cipher, *sink, kPerRound, *recycler), asio::detached);
    io.restart();
    io.run();
    while (auto first = ends.rx.try_recv()) {
      drain_media_batch(std::move(*first), ends.rx, batch);
      benchmark::DoNotOptimize(batch.data());
    }
    n += kPerRound;
  }
  if (read_end_reason(stop) != "unknown") state.SkipWithError("the session ended");
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * static_cast<std::int64_t>(kFrameBytes));
}
BENCHMARK(BM_MirroringPath_FillThenDrain);

// The mirroring task's frames on a runtime thread, waiting for room; the reader, a coroutine on
// a runtime of its own, drains batches.
void BM_MirroringPath_ProducerToReader(benchmark::State& state) {
  const Stream s;
  constexpr int kPerRun = 512;
  MediaBatch batch;
  std::int64_t n = 0;
  // Both threads' CPU, comparable with the floor's CPU time when the machine is shared.
  const auto process_cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  };
  double cpu_us = 0;
  // Made once, as the floor's pool is: a stream keeps its recycler as long as it runs, so the
  // buffers that the first frames make and fault in are not a cost of every run.
  auto recycler = std::make_shared<ferrowind::stream::PayloadRecycler>();
  for (auto _ : state) {
    const double cpu_start = process_cpu();
    auto cipher = VideoCipher::create(s.key, s.iv);
    asio::io_context io;
    SessionEndReason stop;
    auto ends = MediaPacketQueue::open();
    {
      auto bridge = std::make_shared<MediaBridge>(std::move(ends.tx), stop, io.get_executor());
      asio::co_spawn(
          io,
          [&s, &cipher, &recycler, sink = bridge->make_video_sink()]() mutable -> asio::awaitable<void> {
            co_await frames(s, *cipher, *sink, kPerRun, *recycler);
          },
          asio::detached);
    }
    std::thread producer([&] { io.run(); });
    int got = 0;
    // The reader as the read command is: a coroutine on a runtime of its own.
    asio::io_context reader;
    asio::co_spawn(
        reader,
        [&]() -> asio::awaitable<void> {
          while (got < kPerRun) {
            auto first = co_await ends.rx.async_recv_for(std::chrono::seconds(5));
            if (!first) break;
            drain_media_batch(std::move(*first), ends.rx, batch);
            got += static_cast<int>(batch.size() / kEntryBytes);
            benchmark::DoNotOptimize(batch.data());
          }
        },
        asio::detached);
    reader.run();
    producer.join();
    cpu_us += process_cpu() - cpu_start;
    if (got != kPerRun) state.SkipWithError("frames missing");
    n += kPerRun;
  }
  state.counters["cpu_us_per_round_of_16"] = cpu_us / static_cast<double>(n) * kPerRound;
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * static_cast<std::int64_t>(kFrameBytes));
}
BENCHMARK(BM_MirroringPath_ProducerToReader)->UseRealTime();

// The floors' copy: frame i behind its entry head (length, kind, value i) at entry i of the batch.
void copy_entry(std::uint8_t* batch, std::size_t i, const std::uint8_t* frame) {
  std::uint8_t* at = batch + i * kEntryBytes;
  const auto length = static_cast<std::uint32_t>(kMediaPacketHeaderSize + kFrameBytes);
  std::memcpy(at, &length, 4);
  at[4] = static_cast<std::uint8_t>(MediaPacketKind::VideoFrame);
  std::memcpy(at + 5, &i, 8);
  std::memcpy(at + 4 + kMediaPacketHeaderSize, frame, kFrameBytes);
}

// The floor: OpenSSL's AES-128-CTR in place over each frame of a batch, then one memcpy of each
// into the reused batch buffer behind its entry head.
void BM_Floor_DecryptInPlaceThenCopyIntoBatch(benchmark::State& state) {
  const Stream s;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, s.key.data(), s.iv.data());
  std::vector<std::vector<std::uint8_t>> work(kPerRound, s.ciphertext);
  // Value-initialised, so every page is faulted in before the first round.
  std::vector<std::uint8_t> batch(kPerRound * kEntryBytes);
  std::int64_t n = 0;
  for (auto _ : state) {
    for (auto& frame : work) {
      int out = 0;
      EVP_EncryptUpdate(ctx, frame.data(), &out, frame.data(), static_cast<int>(frame.size()));
    }
    for (std::size_t i = 0; i < work.size(); ++i) copy_entry(batch.data(), i, work[i].data());
    benchmark::DoNotOptimize(batch.data());
    benchmark::ClobberMemory();
    n += kPerRound;
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * static_cast<std::int64_t>(kFrameBytes));
}
BENCHMARK(BM_Floor_DecryptInPlaceThenCopyIntoBatch);

// The two-thread floor: a producer thread decrypts each frame in place in a buffer of a pool
// made and faulted in once, and hands it over; the reader takes what is there (at least one
// frame), copies each behind its entry head into its reused batch and gives the buffers back.
void BM_Floor_DecryptThenHandOverToReader(benchmark::State& state) {
  const Stream s;
  constexpr int kPerRun = 512;
  // As many buffers in flight as the path's media queue may hold of these frames.
  constexpr std::size_t kPool = 24;
  const auto process_cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  };
  std::vector<std::vector<std::uint8_t>> pool(kPool, s.ciphertext);
  std::vector<std::uint8_t> batch(kPerRound * kEntryBytes);
  std::int64_t n = 0;
  double cpu_us = 0;
  for (auto _ : state) {
    const double cpu_start = process_cpu();
    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable room;
    std::deque<std::vector<std::uint8_t>*> queued;
    std::vector<std::vector<std::uint8_t>*> free_buffers;
    for (auto& b : pool) free_buffers.push_back(&b);
    std::thread producer([&] {
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, s.key.data(), s.iv.data());
      for (int i = 0; i < kPerRun; ++i) {
        std::vector<std::uint8_t>* frame = nullptr;
        {
          std::unique_lock lock(mutex);
          room.wait(lock, [&] { return !free_buffers.empty(); });
          frame = free_buffers.back();
          free_buffers.pop_back();
        }
        int out = 0;
        EVP_EncryptUpdate(ctx, frame->data(), &out, frame->data(), static_cast<int>(frame->size()));
        {
          std::lock_guard lock(mutex);
          queued.push_back(frame);
        }
        ready.notify_one();
      }
      EVP_CIPHER_CTX_free(ctx);
    });
    int got = 0;
    std::vector<std::vector<std::uint8_t>*> taken;
    while (got < kPerRun) {
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return !queued.empty(); });
        while (!queued.empty() && taken.size() < static_cast<std::size_t>(kPerRound)) {
          taken.push_back(queued.front());
          queued.pop_front();
        }
      }
      for (std::size_t i = 0; i < taken.size(); ++i) copy_entry(batch.data(), i, taken[i]->data());
      benchmark::DoNotOptimize(batch.data());
      benchmark::ClobberMemory();
      got += static_cast<int>(taken.size());
      {
        std::lock_guard lock(mutex);
        free_buffers.insert(free_buffers.end(), taken.begin(), taken.end());
      }
      room.notify_one();
      taken.clear();
    }
    producer.join();
    cpu_us += process_cpu() - cpu_start;
    n += kPerRun;
  }
  state.counters["cpu_us_per_round_of_16"] = cpu_us / static_cast<double>(n) * kPerRound;
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * static_cast<std::int64_t>(kFrameBytes));
}
BENCHMARK(BM_Floor_DecryptThenHandOverToReader)->UseRealTime();

}  // namespace
