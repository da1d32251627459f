#include "raop/rtsp_session.hpp"

#include <algorithm>
#include <mutex>

namespace ferrowind::raop {

VideoKeySlot::~VideoKeySlot() { util::secure_wipe(value_.bytes.data(), value_.bytes.size()); }

void VideoKeySlot::write(const std::array<std::uint8_t, 16>& bytes, const asio::ip::address& writer) {
  std::unique_lock lock(mutex_);
  value_.bytes = bytes;
  value_.writer = writer;
  present_ = true;
}

std::optional<VideoKeySlot::Value> VideoKeySlot::read() const {
  std::shared_lock lock(mutex_);
  if (!present_) return std::nullopt;
  return value_;
}

std::vector<std::uint8_t> address_bytes(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = address.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

asio::ip::address host_address(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    v6.scope_id(0);
    return v6;
  }
  return a;
}

bool same_host(const asio::ip::address& a, const asio::ip::address& b) { return host_address(a) == host_address(b); }

asio::ip::tcp::endpoint local_bind_addr(const RtspSession& session) {
  const auto& ip = session.local_ip;
  if (ip.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(ip.begin(), ip.end(), b.begin());
    return {asio::ip::address_v4(b), 0};
  }
  if (ip.size() == 16) {
    const bool link_local = ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80;
    if (link_local) return {asio::ip::address_v6::any(), 0};
    asio::ip::address_v6::bytes_type b;
    std::copy(ip.begin(), ip.end(), b.begin());
    return {asio::ip::address_v6(b), 0};
  }
  // A session is always made from a connected socket, so this is not reached in practice.
  return {asio::ip::address_v6::any(), 0};
}


}  // namespace ferrowind::raop
