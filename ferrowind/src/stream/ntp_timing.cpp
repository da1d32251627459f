/*
 * Keeps a timing exchange going with one sender over a UDP socket. Two coroutines share that
 * socket and one RequestSchedule: one sends a short burst of requests and then a request after
 * each silent interval, the other reads datagrams, moves the schedule on and answers the timing
 * requests among them. The packet builders are pure functions of their arguments; the clocks and
 * the wait come from the options. Send errors are ignored, and the exchange ends when the task is
 * stopped or a receive fails.
 */
#include "stream/ntp_timing.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <fmt/core.h>

#include "net/sender_gate.hpp"
#include "net/socket.hpp"
#include "util/big_endian.hpp"
#include "util/log.hpp"

namespace ferrowind::stream {

namespace {

constexpr std::string_view kTarget = "ferrowind::raop::ntp";
// The seconds from 1900 to 1970: 70 years with 17 leap days are 25,567 days of 86,400 s.
constexpr std::uint32_t kUnixToNtpSeconds = 2'208'988'800u;
constexpr std::size_t kReceiveBuffer = 128;
constexpr std::uint8_t kTimingRequest = 0x52;

void put_timestamp(TimingPacket& p, std::size_t offset, NtpTimestamp t) {
  util::BigEndianWriter w(p, offset);
  w.u32(t.seconds);
  w.u32(t.fraction);
}

using net::endpoint_text;

}  // namespace

// At 1.5 s after 1970 this gives seconds 2,208,988,801 and fraction 2^31, half of 2^32. The
// seconds are cut to 32 bits, so they wrap to 0 once the time since 1970 reaches 2,085,978,496 s.
NtpTimestamp ntp_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  if (since_epoch < system_clock::duration::zero()) return {kUnixToNtpSeconds, 0};
  const auto secs = duration_cast<seconds>(since_epoch);
  const auto nanos = static_cast<std::uint64_t>(duration_cast<nanoseconds>(since_epoch - secs).count());
  // The remainder is below 10^9, which is less than 2^30, so the shift by 32 stays within 64 bits.
  return {static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs.count()) + kUnixToNtpSeconds),
          static_cast<std::uint32_t>((nanos << 32) / 1'000'000'000u)};
}

TimingPacket build_timing_request(NtpTimestamp now) {
  TimingPacket p{};
  p[0] = 0x80;
  p[1] = 0x80 | kTimingRequest;
  p[3] = 0x07;
  put_timestamp(p, 24, now);
  return p;
}

std::optional<TimingPacket> build_timing_reply(std::span<const std::uint8_t> request, NtpTimestamp now) {
  // The top bit of the type byte is masked off, so 0x52 and 0xD2 both count as requests. The size
  // check comes first because the bytes up to 31 are read below.
  if (request.size() < kTimingPacketSize || (request[1] & 0x7F) != kTimingRequest) return std::nullopt;
  TimingPacket p{};
  p[0] = request[0];
  p[1] = 0xD3;
  std::copy(request.begin() + 2, request.begin() + 8, p.begin() + 2);
  // The sender's own send time, at 24 in its request, goes back to it at 8; the receive and
  // transmit times that follow are one and the same reading.
  std::copy(request.begin() + 24, request.begin() + 32, p.begin() + 8);
  put_timestamp(p, 16, now);
  put_timestamp(p, 24, now);
  return p;
}

namespace {

void send_request(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& remote,
                  const NtpTimingOptions& options) {
  const auto request = build_timing_request(ntp_timestamp(options.clock()));
  std::error_code ignored;
  socket.send_to(asio::buffer(request), remote, 0, ignored);
}

// When the next request is due: every datagram from the sender pushes it back, so a request
// goes out only after a silent interval.
struct RequestSchedule {
  std::chrono::steady_clock::time_point next_due;
};

asio::awaitable<void> send_requests(exec::TaskScope& scope, asio::ip::udp::socket& socket,
                                    asio::ip::udp::endpoint remote, const NtpTimingOptions& options,
                                    RequestSchedule& schedule) {
  // Without a port there is nobody to ask, but only this half ends: answer_requests goes on.
  if (remote.port() == 0) co_return;
  log::debug(kTarget, "NTP: sending initial timing requests", log::kv("remote_timing", endpoint_text(remote)));
  auto due = options.schedule_clock();
  for (int i = 0; i < 3; ++i) {
    send_request(socket, remote, options);
    // Due times add up from the start rather than from each wake-up, so a late wake-up does not
    // shift the rest. With the defaults the requests go out at 0, 100 and 200 ms, and the first
    // idle one is due at 3300 ms.
    due += options.initial_spacing;
    const bool waited = co_await options.wait_until(scope, due);
    if (!waited) co_return;
  }
  schedule.next_due = due + options.idle_interval;
  for (;;) {
    const auto now = options.schedule_clock();
    if (now >= schedule.next_due) {
      send_request(socket, remote, options);
      // Counted from now, not from the missed due time, so a long delay leads to one request and
      // not to a run of them.
      schedule.next_due = now + options.idle_interval;
    }
    // A datagram that came during the wait has moved next_due on; the loop waits again.
    const bool waited = co_await options.wait_until(scope, schedule.next_due);
    if (!waited) co_return;
  }
}

asio::awaitable<void> answer_requests(exec::TaskScope& scope, asio::ip::udp::socket& socket,
                                      asio::ip::udp::endpoint remote, const NtpTimingOptions& options,
                                      RequestSchedule& schedule) {
  net::SenderGate gate(remote.address(), {kTarget, "NTP: dropped datagram from another address"});
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  asio::ip::udp::endpoint from;
  while (!scope.stopping()) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, exec::use_tuple);
    if (ec || scope.stopping()) {
      // A socket that fails ends the exchange, requests included.
      scope.stop();
      co_return;
    }
    if (!gate.admits(from)) continue;
    // Done before the datagram is looked at: whatever the sender sends counts as a sign of life,
    // not just timing requests.
    schedule.next_due = options.schedule_clock() + options.idle_interval;
    if (auto reply = build_timing_reply(std::span(buffer.data(), n), ntp_timestamp(options.clock()))) {
      std::error_code ignored;
      // The reply goes to the port the request came from, which may differ from the one in
      // `remote`.
      socket.send_to(asio::buffer(*reply), from, 0, ignored);
    }
  }
}

}  // namespace

NtpTimingHandle spawn_ntp_timing(asio::ip::udp::socket socket, asio::ip::udp::endpoint remote,
                                 NtpTimingOptions options) {
  // Read before the call, since the lambda's capture moves the socket away.
  const auto executor = socket.get_executor();
  return exec::spawn_task(executor, "ntp timing",
                          [socket = std::move(socket), remote,
                           options = std::move(options)](exec::TaskScope& scope) mutable -> asio::awaitable<void> {
                            using namespace asio::experimental::awaitable_operators;
                            scope.close_on_stop(socket);
                            RequestSchedule schedule{options.schedule_clock() + options.idle_interval};
                            // Both run until the stop; neither wait is given up for the other.
                            co_await (answer_requests(scope, socket, remote, options, schedule) &&
                                      send_requests(scope, socket, remote, options, schedule));
                          });
}

}  // namespace ferrowind::stream
