/*
 * Builds the audio traffic a test sender puts on the wire and the sockets that carry it. Plain
 * packets are written to a scratch file, a Python script turns them into sealed ones, and the
 * result is read back and split. Both files put a 4-byte little-endian length before each variable
 * part, while the other numeric fields are big-endian. PlainSocket owns one descriptor from
 * bound() until its destructor or reset(), and its sends need a successful connect() first.
 */
#include "support/audio_packets.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/media_tools.hpp"
#include "support/python_peer.hpp"

namespace ferrowind::test {

namespace {

// Appends the low `bytes` bytes of v, highest first: v = 0x1234 with bytes = 2 gives 12 34. Higher
// bits are dropped.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// The socket address of an endpoint, and its length.
socklen_t to_sockaddr(const asio::ip::address& a, std::uint16_t port, sockaddr_storage& out) {
  // Zeroed first, so the fields not set below, such as the IPv6 scope and flow, are 0.
  std::memset(&out, 0, sizeof out);
  if (a.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    const auto b = a.to_v4().to_bytes();
    std::memcpy(&in->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  const auto b = a.to_v6().to_bytes();
  std::memcpy(&in6->sin6_addr, b.data(), 16);
  return sizeof(sockaddr_in6);
}

}  // namespace

std::optional<std::vector<std::vector<std::uint8_t>>> seal_audio_packets(std::span<const std::uint8_t> key,
                                                                         const std::vector<PlainAudioPacket>& plain) {
  ScratchDir dir;
  std::vector<std::uint8_t> in;
  // Each record is a 14-byte head (time 4, ssrc 4, seq 2, length 4) and then the payload.
  for (const auto& s : plain) {
    put_be(in, s.rtp_time, 4);
    put_be(in, s.ssrc, 4);
    put_be(in, s.seq, 2);
    // Little-endian, unlike the fields before it: a payload of 300 bytes is written as 2c 01 00
    // 00.
    for (int i = 0; i < 4; ++i) in.push_back(static_cast<std::uint8_t>(s.payload.size() >> (8 * i)));
    in.insert(in.end(), s.payload.begin(), s.payload.end());
  }
  if (!write_file(dir / "in.bin", in)) return std::nullopt;
  if (!run_python_peer("audio_sealer.py", {hex(key), (dir / "in.bin").string(), (dir / "out.bin").string()}))
    return std::nullopt;
  const auto out = read_file(dir / "out.bin");
  if (!out) return std::nullopt;
  std::vector<std::vector<std::uint8_t>> packets;
  std::size_t at = 0;
  while (at + 4 <= out->size()) {
    std::size_t n = 0;
    for (int i = 0; i < 4; ++i) n |= std::size_t{(*out)[at + i]} << (8 * i);
    at += 4;
    // A length that runs past the end of the file means truncated output, so the whole result is
    // dropped.
    if (at + n > out->size()) return std::nullopt;
    packets.emplace_back(out->begin() + static_cast<std::ptrdiff_t>(at),
                         out->begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  // Callers pair packets with descriptions by index, so a differing count is a failure too.
  if (packets.size() != plain.size()) return std::nullopt;
  return packets;
}

std::vector<std::uint8_t> frame_buffered(std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> out;
  // The length includes its own two bytes: a 100-byte packet is announced as 102. The packet may
  // be at most 65533 bytes for the sum to fit.
  put_be(out, packet.size() + 2, 2);
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

std::optional<PlainSocket> PlainSocket::bound(int type, const asio::ip::address& local) {
  const int fd = ::socket(local.is_v4() ? AF_INET : AF_INET6, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Owns the descriptor from here on, so the early return after a failed bind closes it.
  PlainSocket s(fd);
  sockaddr_storage addr;
  // Port 0 lets the system choose a free port.
  const auto len = to_sockaddr(local, 0, addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return std::nullopt;
  // A send blocked for 10 seconds fails instead of hanging the test; send_all then returns false.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return s;
}

PlainSocket::~PlainSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool PlainSocket::connect(const asio::ip::address& to, std::uint16_t port) {
  sockaddr_storage addr;
  const auto len = to_sockaddr(to, port, addr);
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
}

bool PlainSocket::send_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process. A send may take only part of the bytes, hence the loop.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool PlainSocket::send_datagram(std::span<const std::uint8_t> bytes) {
  return ::send(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

bool PlainSocket::wait_closed(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    // 0 is an orderly close and a negative result an error such as a reset; both count as closed.
    if (n <= 0) return true;
  }
}

void PlainSocket::reset() {
  // Lingering switched on with zero seconds makes close() drop unsent data and reset a TCP
  // connection.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  // Keeps the destructor from closing the same number again, which might by then belong to another
  // descriptor.
  fd_ = -1;
}

}  // namespace ferrowind::test
