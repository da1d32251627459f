#include "stream/udp_receive.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "exec/task.hpp"

namespace ferrowind::stream {

namespace {

std::optional<std::uint32_t> dropped_total(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL || c->cmsg_len < CMSG_LEN(sizeof(std::uint32_t)))
      continue;
    std::uint32_t total = 0;
    std::memcpy(&total, CMSG_DATA(c), sizeof total);
    return total;
  }
  return std::nullopt;
}

}  // namespace

ReceiveBufferGrant ask_receive_buffer(asio::ip::udp::socket& socket, std::size_t bytes) {
  const int fd = socket.native_handle();
  // The system caps the value at its limit; SO_RCVBUFFORCE, which would pass it, is not asked.
  const int asked = static_cast<int>(std::min<std::size_t>(bytes, std::size_t{1} << 30));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  int granted = 0;
  socklen_t len = sizeof granted;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) granted = 0;
  // Linux reports twice the value it took, the half beyond it being its own bookkeeping.
  return {bytes, static_cast<std::size_t>(std::max(granted, 0)) / 2};
}

void report_receive_buffers(std::string_view target, std::span<const ReceiveBufferGrant> grants) {
  bool short_of_it = false;
  for (const auto& g : grants) {
    log::debug(target, "UDP receive buffer", log::kv("asked", g.asked), log::kv("granted", g.granted));
    short_of_it = short_of_it || g.granted < g.asked / 4;
  }
  if (!short_of_it) return;
  const auto least = std::ranges::min(grants, {}, &ReceiveBufferGrant::granted);
  log::warn(target, "UDP receive buffer smaller than asked, raise net.core.rmem_max", log::kv("asked", least.asked),
            log::kv("granted", least.granted));
}

void DroppedDatagrams::note_total(std::uint32_t total) {
  // The kernel's count runs on through 2^32.
  const std::uint32_t added = total - last_total_;
  last_total_ = total;
  if (added == 0) return;
  count_ += added;
  if (std::size_t since = 0; limiter_.note(since, added))
    log::warn(target_, message_, log::kv("dropped", since), log::kv("total", count_));
}

namespace {

// One datagram if one is waiting, else its error (EAGAIN when none is). Not a coroutine: the
// control message buffer keeps its alignment on the thread's own stack.
std::tuple<int, std::size_t> try_receive(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                                         asio::ip::udp::endpoint& from, DroppedDatagrams& dropped) {
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint32_t))];
  iovec io{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_name = from.data();
  message.msg_namelen = static_cast<socklen_t>(from.capacity());
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
  if (n < 0) return {errno, 0};
  from.resize(message.msg_namelen);
  if (const auto total = dropped_total(message)) dropped.note_total(*total);
  return {0, static_cast<std::size_t>(n)};
}

}  // namespace

asio::awaitable<std::tuple<std::error_code, std::size_t>> receive_datagram(asio::ip::udp::socket& socket,
                                                                           std::span<std::uint8_t> buffer,
                                                                           asio::ip::udp::endpoint& from,
                                                                           DroppedDatagrams& dropped) {
  for (;;) {
    const auto [error, n] = try_receive(socket, buffer, from, dropped);
    if (error == 0) co_return std::tuple{std::error_code{}, n};
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK)
      co_return std::tuple{std::error_code(error, asio::error::get_system_category()), std::size_t{0}};
    // Readable again, or the socket closed under the wait.
    auto [ec] = co_await socket.async_wait(asio::ip::udp::socket::wait_read, exec::use_tuple);
    if (ec) co_return std::tuple{ec, std::size_t{0}};
  }
}

}  // namespace ferrowind::stream
