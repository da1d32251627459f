#include "net/ptp.hpp"

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/core.h>

#include <array>
#include <cstdlib>

#include "util/big_endian.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ferrowind::net {

namespace {

constexpr std::string_view kTarget = "ferrowind::net::ptp";
constexpr std::size_t kReceiveBuffer = 1024;
constexpr std::size_t kDetailMinimum = 54;
constexpr std::size_t kAnnounceMinimum = 64;

std::string_view message_name(std::uint8_t type) {
  switch (type) {
    case 0: return "Sync";
    case 1: return "Delay_Req";
    case 8: return "Follow_Up";
    case 9: return "Delay_Resp";
    case 11: return "Announce";
    case 12: return "Signaling";
    case 13: return "Management";
    default: return "?";
  }
}

std::string clock_id(std::span<const std::uint8_t> datagram) { return util::hex_encode(datagram.subspan(20, 8)); }

}  // namespace

bool ptp_sink_disabled() {
  const char* v = std::getenv("FERROWIND_NO_PTP");
  return v && util::is_valid_utf8(v);
}

void log_ptp_message(std::uint16_t port, const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> datagram,
                     std::atomic<bool>& ptp_seen) {
  if (!ptp_seen.exchange(true))
    log::info(kTarget, "PTP: receiving sender clock \u2014 AP2 timing path healthy",
              log::kv("from", endpoint_text(from)));

  if (!log::enabled(log::Level::Debug, kTarget)) return;
  std::uint8_t raw_type = 255;
  std::uint8_t domain = 0;
  std::string_view name = "?";
  if (!datagram.empty()) {
    raw_type = datagram[0] & 0x0F;
    if (datagram.size() >= 5) domain = datagram[4];
    name = message_name(raw_type);
  }
  log::debug(kTarget, "PTP in", log::kv("port", port), log::kv("from", endpoint_text(from)),
             log::kv("len", datagram.size()), log::kv("msg", name), log::kv("raw_type", raw_type),
             log::kv("domain", domain));
  if (datagram.size() < kDetailMinimum) return;

  if (raw_type == 8) {
    // From the correction field on: the correction, the header's other fields, then the
    // precise origin timestamp as 48-bit seconds and 32-bit nanoseconds.
    util::BigEndianReader follow_up(datagram, 8);
    const auto correction = static_cast<std::int64_t>(follow_up.u64());
    follow_up.skip(18);  // reserved, source port identity, sequence id, control, log interval
    const std::uint64_t origin_seconds = follow_up.u48();
    const std::uint32_t origin_nanoseconds = follow_up.u32();
    if (!follow_up.ok()) return;
    const std::int64_t corr_ns = correction / 65536;
    // Wrapping arithmetic done unsigned: a sender's nonsense values must not be undefined behaviour.
    const std::uint64_t origin = origin_seconds * 1'000'000'000ull + origin_nanoseconds +
                                 static_cast<std::uint64_t>(corr_ns);
    const auto origin_ns = static_cast<std::int64_t>(origin);
    log::debug(kTarget, "  \u21b3 Follow_Up", log::kv("clock_id", clock_id(datagram)), log::kv("origin_ns", origin_ns),
               log::kv("corr_ns", corr_ns));
  } else if (raw_type == 11 && datagram.size() >= kAnnounceMinimum) {
    log::debug(kTarget, "  \u21b3 Announce (grandmaster)", log::kv("clock_id", clock_id(datagram)));
  }
}

asio::awaitable<void> ptp_sink_loop(asio::ip::udp::socket socket, std::uint16_t port,
                                    std::shared_ptr<std::atomic<bool>> ptp_seen, exec::TaskScope* scope) {
  if (scope) scope->close_on_stop(socket);
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  asio::ip::udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, exec::use_tuple);
    if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
    if (ec) {
      log::warn(kTarget, fmt::format("PTP sink recv error: {}", ec.message()), log::kv("port", port));
      co_return;
    }
    log_ptp_message(port, from, std::span(buffer.data(), n), *ptp_seen);
  }
}

std::vector<std::uint16_t> start_ptp_sink(const asio::any_io_executor& executor, const PtpSinkOptions& options,
                                          exec::TaskGroup& tasks) {
  std::vector<std::uint16_t> bound;
  if (ptp_sink_disabled()) {
    log::info(kTarget, "PTP sink disabled via FERROWIND_NO_PTP \u2014 expect slow AP2 connect");
    return bound;
  }
  auto ptp_seen = std::make_shared<std::atomic<bool>>(false);
  for (std::uint16_t port : options.ports) {
    asio::ip::udp::socket socket(executor);
    const asio::ip::udp::endpoint endpoint(options.address, port);
    std::error_code ec = open_and_bind(socket, endpoint);
    const auto local = ec ? asio::ip::udp::endpoint() : socket.local_endpoint(ec);
    if (ec) {
      log::warn(kTarget, "PTP sink: cannot bind (ports <1024 may need sudo / setcap CAP_NET_BIND_SERVICE)",
                log::kv("port", port), log::kv("error", ec.message()));
      continue;
    }
    bound.push_back(local.port());
    tasks.add(exec::spawn_task(executor, "PTP sink",
                               [socket = std::move(socket), port = local.port(),
                                ptp_seen](exec::TaskScope& scope) mutable -> asio::awaitable<void> {
                                 co_await ptp_sink_loop(std::move(socket), port, ptp_seen, &scope);
                               }));
  }
  if (!bound.empty())
    log::info(kTarget, "PTP sink active on 319/320 \u2014 accepting sender clock (keeps AP2 connect fast)",
              log::kv("ports", bound.size()));
  return bound;
}

}  // namespace ferrowind::net
