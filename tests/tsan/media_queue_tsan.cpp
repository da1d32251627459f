// Many producers and one consumer across threads and runtimes, built with ThreadSanitizer: the
// queue must lose and duplicate nothing, keep each producer's order and close exactly once.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "airplay/media_packet_queue.hpp"
#include "airplay/native_session.hpp"

namespace orbelune::airplay {
namespace {

using namespace std::chrono_literals;

// Six producers with 3000 packets each make 18000 packets in all.
constexpr std::uint32_t kProducers = 6;
constexpr std::uint32_t kPerProducer = 3000;

// Puts the producer's number and the sequence number in the payload in native byte order; account
// reads them back the same way.
MediaPacket numbered(std::uint32_t producer, std::uint32_t seq) {
  std::uint8_t payload[8];
  std::memcpy(payload, &producer, 4);
  std::memcpy(payload + 4, &seq, 4);
  return MediaPacket(MediaPacketKind::VideoFrame, seq, payload);
}

// Takes its sender by value, so each coroutine holds one until it ends. Awaiting each send before
// starting the next is what gives a producer a defined order to check.
asio::awaitable<void> produce(MediaSender tx, std::uint32_t producer, std::atomic<std::uint32_t>& refused) {
  for (std::uint32_t seq = 0; seq < kPerProducer; ++seq) {
    // The time limit turns a stuck queue into a counted refusal, so the test fails instead of
    // hanging.
    const SendResult r = co_await tx.send_for(numbered(producer, seq), 60s);
    if (r != SendResult::Sent) refused.fetch_add(1);
  }
}

// Checks one batch's entries against what each producer sent so far.
void account(const MediaBatch& batch, std::vector<std::uint32_t>& next_seq, std::uint64_t& total, bool& ordered) {
  std::size_t at = 0;
  // Each entry is a 4-byte length and then that many bytes, packet header included, so the payload
  // starts kMediaPacketHeaderSize after the length field.
  while (at + 4 <= batch.size()) {
    std::uint32_t len = 0;
    std::memcpy(&len, batch.data() + at, 4);
    at += 4;
    std::uint32_t producer = 0, seq = 0;
    std::memcpy(&producer, batch.data() + at + kMediaPacketHeaderSize, 4);
    std::memcpy(&seq, batch.data() + at + kMediaPacketHeaderSize + 4, 4);
    at += len;
    if (producer >= next_seq.size() || seq != next_seq[producer]) ordered = false;
    // Continues from what arrived: if 7 comes where 5 was due, ordered turns false and 8 is
    // expected next. A repeated 5 is caught too, as 6 was due.
    if (producer < next_seq.size()) next_seq[producer] = seq + 1;
    ++total;
  }
}

// The reader's runtime: one of its own, or the producers' own three threads.
enum class Consumer { CoroutineOnItsOwnRuntime, CoroutineOnTheProducersRuntime };

class ManyProducers : public ::testing::TestWithParam<Consumer> {};

TEST_P(ManyProducers, LoseAndDuplicateNothing) {
  // Small, so that producers keep meeting a full queue and waiting.
  auto ends = MediaPacketQueue::open(16);
  std::atomic<std::uint32_t> refused{0};
  asio::io_context producers_io;
  // Nothing runs until the workers call run(). Each coroutine gets its own copy of the sender, and
  // the original is dropped after the loop; kept alive, it would still count as a producer and the
  // reader would not see the close.
  for (std::uint32_t p = 0; p < kProducers; ++p) {
    asio::co_spawn(producers_io, produce(ends.tx, p, refused), asio::detached);
  }
  { MediaSender gone = std::move(ends.tx); }

  // Plain variables suffice: only the reader coroutine writes them, and the test reads them after
  // joining the threads.
  std::vector<std::uint32_t> next_seq(kProducers, 0);
  std::uint64_t total = 0;
  bool ordered = true;
  bool closed = false;
  // Bounded: every packet needs at most one wait, plus the close.
  const std::uint64_t max_reads = std::uint64_t{kProducers} * kPerProducer + 1;

  asio::io_context consumer_io;
  // When the reader shares the producers' runtime, consumer_io has no work, its run() returns at
  // once, and joining the workers is what waits for the reader.
  auto& reader_io = GetParam() == Consumer::CoroutineOnItsOwnRuntime ? consumer_io : producers_io;
  asio::co_spawn(
      reader_io,
      [&]() -> asio::awaitable<void> {
        for (std::uint64_t i = 0; i < max_reads && !closed; ++i) {
          auto got = co_await ends.rx.async_recv_for(60s);
          if (!got) {
            // A timeout also ends the loop but leaves closed false, which fails the test.
            closed = got.error() == RecvError::Closed;
            break;
          }
          // One read may account for several packets, so the loop usually needs fewer rounds than
          // max_reads.
          account(drain_media_batch(std::move(*got), ends.rx), next_seq, total, ordered);
        }
      },
      asio::detached);
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back([&] { producers_io.run(); });
  std::thread consumer([&] { consumer_io.run(); });
  consumer.join();
  for (auto& w : workers) w.join();

  EXPECT_TRUE(closed);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(total, std::uint64_t{kProducers} * kPerProducer);
  EXPECT_EQ(refused.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Consumers, ManyProducers,
                         ::testing::Values(Consumer::CoroutineOnItsOwnRuntime,
                                           Consumer::CoroutineOnTheProducersRuntime));

// Four threads race to set a reason while a coroutine waits. The wait may begin before or after
// the first set and must succeed either way.
TEST(SessionEndReasonAcrossThreads, FirstReasonWinsAndTheWaiterWakes) {
  SessionEndReason stop = new_session_end_reason();
  asio::io_context io;
  bool woke = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { woke = co_await stop.notification().wait_until(SteadyClock::now() + 60s); },
      asio::detached);
  std::thread runner([&] { io.run(); });
  const EndReason reasons[] = {EndReason::Watchdog, EndReason::ClientStop, EndReason::Hevc, EndReason::VideoEnd};
  std::vector<std::thread> setters;
  for (EndReason r : reasons) setters.emplace_back([&stop, r] { stop.set(r); });
  for (auto& t : setters) t.join();
  // run() returns once the coroutine has finished, so this join makes woke readable here.
  runner.join();
  EXPECT_TRUE(woke);
  const auto stored = stop.reason();
  ASSERT_TRUE(stored);
  // Any of the four may win the race, so the test asks only that the stored reason is one of them.
  EXPECT_NE(std::find(std::begin(reasons), std::end(reasons), *stored), std::end(reasons));
  EXPECT_EQ(read_end_reason(stop), end_reason_text(*stored));
}

}  // namespace
}  // namespace orbelune::airplay
