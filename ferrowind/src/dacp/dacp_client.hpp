#pragma once

// The sender's remote-control (DACP) service, reached by the receiver: found over mDNS by the
// sender's DACP id, then one HTTP request under "/ctrl-int/1/" per command, each on a TCP
// connection of its own. Everything here but spawn_discovery blocks its caller, within bounded
// time-outs.

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "error.hpp"
#include "exec/task.hpp"
#include "net/mdns.hpp"
#include "sink.hpp"

namespace ferrowind::dacp {

inline constexpr std::string_view kDacpServiceType = "_dacp._tcp.local.";
inline constexpr std::uint16_t kDefaultDacpPort = 3689;

struct DacpTimeouts {
  std::chrono::milliseconds discovery{2000};
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds read_write{2000};
};

class DacpClient final : public RemoteControl {
 public:
  const std::string& dacp_id() const { return dacp_id_; }
  const std::string& active_remote() const { return active_remote_; }
  // The sender's address with its DACP port; none until discover has run.
  const std::optional<asio::ip::tcp::endpoint>& peer_addr() const { return peer_addr_; }
  const DacpTimeouts& timeouts() const { return timeouts_; }

  Result<void> send_command(DacpCommand command) override;

 private:
  friend std::optional<DacpClient> new_dacp_client(std::string_view, std::string_view, DacpTimeouts);
  friend void discover(DacpClient&, const asio::ip::address&, const net::BrowserFactory&, std::stop_token);
  DacpClient(std::string dacp_id, std::string active_remote, DacpTimeouts timeouts)
      : dacp_id_(std::move(dacp_id)), active_remote_(std::move(active_remote)), timeouts_(timeouts) {}

  std::string dacp_id_;
  std::string active_remote_;
  DacpTimeouts timeouts_;
  std::optional<asio::ip::tcp::endpoint> peer_addr_;
};

// The Active-Remote token goes back to the sender in every request, so only 1 to 32 printable
// ASCII characters without spaces are taken; for any other value there is no client.
std::optional<DacpClient> new_dacp_client(std::string_view dacp_id, std::string_view active_remote,
                                          DacpTimeouts timeouts = {});

// Browses for the sender's DACP service for up to the discovery time-out and sets the client's
// address to the peer's IP (its IPv6 scope kept) with the port found, or with 3689. An empty
// DACP id matches no particular service, so it is not browsed for. A stop ends the browse
// early (within a tenth of a second) and leaves the address unset.
void discover(DacpClient& client, const asio::ip::address& peer_ip,
              const net::BrowserFactory& browsers = net::system_browser(), std::stop_token stop = {});

// Runs discover beside the caller, on a thread of its own, and hands the client to `found`
// (from that thread) once its address is set: the port found, or 3689 after the time-out.
// Stopping or dropping the task ends the browse and nothing is handed on; the task ends once
// the thread has.
[[nodiscard]] exec::TaskHandle spawn_discovery(const asio::any_io_executor& executor, DacpClient client,
                                               asio::ip::address peer_ip, net::BrowserFactory browsers,
                                               std::function<void(DacpClient)> found);

// The request path of a command.
std::string dacp_command_path(DacpCommand command);

// One request. A success is a 2xx answer within the time-out, or no answer at all; any other
// answer, and every connection or write failure, is a network error.
std::expected<void, NetError> send_dacp_request(const DacpClient& client, std::string_view path);

}  // namespace ferrowind::dacp
