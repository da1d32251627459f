// Media packets from the receiver's threads to the reader's batches: packets per second and
// bytes per second for encoded 1080p video frames and AirPlay-sized PCM blocks, beside a plain
// memcpy of the same bytes (the limit: a packet costs two copies, into the packet and into
// the batch).

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "airplay/media_packet_queue.hpp"

namespace {

using namespace orbelune::airplay;

// An encoded 1080p frame at a high bit rate, and 352 stereo float frames.
constexpr std::int64_t kFrameBytes = 256 * 1024;
constexpr std::int64_t kPcmBytes = 352 * 2 * 4;

MediaPacketKind kind_for(std::int64_t size) {
  return size == kPcmBytes ? MediaPacketKind::AudioPcm : MediaPacketKind::VideoFrame;
}

// One thread: fill the queue, then drain it in batches.
void BM_PushAndDrain(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> payload(size, 0x5a);
  auto ends = MediaPacketQueue::open();
  const MediaPacketKind kind = kind_for(state.range(0));
  // About one batch's worth of frames.
  const std::size_t per_round = size == kFrameBytes ? 16 : 128;
  std::int64_t packets = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < per_round; ++i) ends.tx.try_send(MediaPacket(kind, i, payload));
    while (auto first = ends.rx.try_recv()) {
      MediaBatch batch = drain_media_batch(std::move(*first), ends.rx);
      benchmark::DoNotOptimize(batch.data());
    }
    packets += static_cast<std::int64_t>(per_round);
  }
  state.SetItemsProcessed(packets);
  state.SetBytesProcessed(packets * state.range(0));
}
BENCHMARK(BM_PushAndDrain)->Arg(kFrameBytes)->Arg(kPcmBytes);

// A producer coroutine on its own runtime thread waits for room; the reader, a coroutine on a
// runtime of its own, waits for packets.
void BM_ProducerToReader(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> payload(size, 0x5a);
  const MediaPacketKind kind = kind_for(state.range(0));
  const std::int64_t per_run = size == kFrameBytes ? 1024 : 32768;
  std::int64_t packets = 0;
  for (auto _ : state) {
    auto ends = MediaPacketQueue::open();
    asio::io_context io;
    asio::co_spawn(
        io,
        [tx = std::move(ends.tx), &payload, kind, per_run]() -> asio::awaitable<void> {
          for (std::int64_t i = 0; i < per_run; ++i) {
            co_await tx.send_for(MediaPacket(kind, static_cast<std::uint64_t>(i), payload), std::chrono::seconds(5));
          }
        },
        asio::detached);
    std::thread producer([&] { io.run(); });
    // The reader as the read command is: a coroutine on a runtime of its own.
    asio::io_context reader;
    asio::co_spawn(
        reader,
        [&]() -> asio::awaitable<void> {
          for (std::int64_t reads = 0; reads <= per_run; ++reads) {
            auto first = co_await ends.rx.async_recv_for(std::chrono::seconds(5));
            if (!first) break;
            MediaBatch batch = drain_media_batch(std::move(*first), ends.rx);
            benchmark::DoNotOptimize(batch.data());
          }
        },
        asio::detached);
    reader.run();
    producer.join();
    packets += per_run;
  }
  state.SetItemsProcessed(packets);
  state.SetBytesProcessed(packets * state.range(0));
}
BENCHMARK(BM_ProducerToReader)->Arg(kFrameBytes)->Arg(kPcmBytes)->UseRealTime();

// The same bytes copied once into a fresh buffer of the packet's size.
void BM_Memcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> payload(size, 0x5a);
  std::int64_t packets = 0;
  for (auto _ : state) {
    for (int i = 0; i < 128; ++i) {
      std::vector<std::uint8_t> copy(size + kMediaPacketHeaderSize);
      std::memcpy(copy.data() + kMediaPacketHeaderSize, payload.data(), size);
      benchmark::DoNotOptimize(copy.data());
    }
    packets += 128;
  }
  state.SetItemsProcessed(packets);
  state.SetBytesProcessed(packets * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(kFrameBytes)->Arg(kPcmBytes);

}  // namespace
