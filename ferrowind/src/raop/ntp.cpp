/*
 * Keeps up an NTP-style timing exchange with one sender over UDP. The loop opens with three
 * requests when the sender's port is known, then answers incoming requests and sends another of
 * its own after each idle interval. Replies to its own requests are not evaluated. The handle and
 * the coroutine share one State; stop() posts to its strand, which wakes the loop and lets it end.
 */
#include "raop/ntp.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/core.h>

#include "util/log.hpp"

namespace ferrowind::raop {

namespace {

constexpr std::string_view kTarget = "ferrowind::raop::ntp";
// The seconds from 1900, where NTP time begins, to 1970: 25,567 days of 86,400 seconds.
constexpr std::uint32_t kUnixToNtpSeconds = 2'208'988'800u;
constexpr std::size_t kReceiveBuffer = 128;
constexpr std::uint8_t kTimingRequest = 0x52;

// Big-endian, seconds before fraction; the eight bytes from offset must lie inside the packet.
void put_timestamp(TimingPacket& p, std::size_t offset, NtpTimestamp t) {
  for (int i = 0; i < 4; ++i) {
    p[offset + i] = static_cast<std::uint8_t>(t.seconds >> (24 - 8 * i));
    p[offset + 4 + i] = static_cast<std::uint8_t>(t.fraction >> (24 - 8 * i));
  }
}

// A dual-stack socket reports an IPv4 peer as a mapped IPv6 address, which would not compare equal
// to the plain one.
asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string endpoint_text(const asio::ip::udp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

}  // namespace

NtpTimestamp ntp_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  // Times before 1970 are clamped, since a negative remainder would turn into a huge unsigned
  // number.
  if (since_epoch < system_clock::duration::zero()) return {kUnixToNtpSeconds, 0};
  const auto secs = duration_cast<seconds>(since_epoch);
  const auto nanos = static_cast<std::uint64_t>(duration_cast<nanoseconds>(since_epoch - secs).count());
  // The remainder is below 2^30, so the shift fits in 64 bits. Half a second gives (500,000,000 <<
  // 32) / 10^9 = 2^31.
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
  // The top bit is ignored, so 0x52 and 0xD2 both match, while a reply (0xD3) does not and is
  // never answered.
  if (request.size() < kTimingPacketSize || (request[1] & 0x7F) != kTimingRequest) return std::nullopt;
  TimingPacket p{};
  p[0] = request[0];
  p[1] = 0xD3;
  std::copy(request.begin() + 2, request.begin() + 8, p.begin() + 2);
  // The request's send time is echoed, letting the sender pair the reply with its own clock. One
  // reading serves as both receive and transmit time.
  std::copy(request.begin() + 24, request.begin() + 32, p.begin() + 8);
  put_timestamp(p, 16, now);
  put_timestamp(p, 24, now);
  return p;
}

struct NtpTimingHandle::State {
  State(asio::ip::udp::socket s, asio::ip::udp::endpoint r, NtpTimingOptions o)
      : strand(asio::make_strand(s.get_executor())),
        socket(std::move(s)),
        timer(strand),
        remote(r),
        options(std::move(o)) {}
  // Declaration order matters: the strand takes its executor from the socket before that is moved,
  // and the timer needs the strand.
  asio::strand<asio::any_io_executor> strand;
  asio::ip::udp::socket socket;
  asio::steady_timer timer;
  asio::ip::udp::endpoint remote;
  NtpTimingOptions options;
  // Touched only on the strand.
  bool stopped = false;
};

namespace {

using State = NtpTimingHandle::State;

// Send errors are dropped; the next idle interval brings another request.
void send_request(State& s) {
  const auto request = build_timing_request(ntp_timestamp(s.options.clock()));
  std::error_code ignored;
  s.socket.send_to(asio::buffer(request), s.remote, 0, ignored);
}

asio::awaitable<void> ntp_timing_loop(std::shared_ptr<State> s) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  const auto sender = unmapped(s->remote.address());

  if (s->remote.port() != 0) {
    log::debug(kTarget, "NTP: sending initial timing requests", log::kv("remote_timing", endpoint_text(s->remote)));
    for (int i = 0; i < 3; ++i) {
      if (s->stopped) co_return;
      send_request(*s);
      s->timer.expires_after(s->options.initial_spacing);
      co_await s->timer.async_wait(token);
    }
  }

  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  asio::ip::udp::endpoint from;
  while (!s->stopped) {
    // Restarted on every pass, so any datagram, even a dropped one, postpones the next idle
    // request.
    s->timer.expires_after(s->options.idle_interval);
    auto event = co_await (s->socket.async_receive_from(asio::buffer(buffer), from, token) || s->timer.async_wait(token));
    if (s->stopped) co_return;
    if (event.index() == 1) {
      if (s->remote.port() != 0) send_request(*s);
      continue;
    }
    auto [ec, n] = std::get<0>(event);
    // Closing the socket in stop() also ends up here.
    if (ec) co_return;
    // Only the address is compared; the reply goes to whichever port the request came from.
    if (unmapped(from.address()) != sender) {
      log::debug(kTarget, "NTP: dropped datagram from another address", log::kv("from", endpoint_text(from)));
      continue;
    }
    if (auto reply = build_timing_reply(std::span(buffer.data(), n), ntp_timestamp(s->options.clock()))) {
      std::error_code ignored;
      s->socket.send_to(asio::buffer(*reply), from, 0, ignored);
    }
  }
}

}  // namespace

NtpTimingHandle spawn_ntp_timing(asio::ip::udp::socket socket, asio::ip::udp::endpoint remote,
                                 NtpTimingOptions options) {
  auto state = std::make_shared<State>(std::move(socket), remote, std::move(options));
  asio::co_spawn(state->strand, ntp_timing_loop(state), asio::detached);
  return NtpTimingHandle(std::move(state));
}

void NtpTimingHandle::stop() {
  // Emptying the handle first makes a second stop(), or the destructor after it, do nothing.
  auto state = std::move(state_);
  if (!state) return;
  // Copied beforehand, because the lambda moves the state away within the same call.
  auto strand = state->strand;
  asio::post(strand, [state = std::move(state)] {
    state->stopped = true;
    std::error_code ignored;
    state->timer.cancel();
    state->socket.close(ignored);
  });
}

NtpTimingHandle& NtpTimingHandle::operator=(NtpTimingHandle&& other) noexcept {
  if (this != &other) {
    // The exchange held so far must end before its state is replaced.
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

NtpTimingHandle::~NtpTimingHandle() { stop(); }

}  // namespace ferrowind::raop
