/*
 * Sends playback commands back to the sender over short HTTP requests. new_dacp_client checks the
 * credentials, and discover then fills in the client's address by browsing mDNS for the port, or
 * falls back to the default one. spawn_discovery runs that blocking browse on its own thread and
 * hands the finished client to a callback. send_command maps a command to a path and makes one
 * blocking connection for it, which fails unless discovery has set the address.
 */
#include "dacp/dacp_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stop_token>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace ferrowind::dacp {

namespace {

constexpr std::string_view kTarget = "ferrowind::dacp";
constexpr std::size_t kMaxActiveRemote = 32;
constexpr std::size_t kMaxAnswer = 1024;
// The longest a browse waits without looking at its stop.
constexpr std::chrono::milliseconds kStopSlice{50};

NetError io_error(int err) { return NetError::from_io(std::error_code(err, std::system_category())); }

// At least 1 ms, because a zero timeval would switch the socket's time-out off. 1500 ms becomes 1
// s and 500000 µs.
timeval to_timeval(std::chrono::milliseconds t) {
  const auto ms = std::max<std::int64_t>(t.count(), 1);
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

// "address:port", an IPv6 address in brackets and without its scope.
std::string host_text(const asio::ip::tcp::endpoint& e) {
  if (e.address().is_v6()) {
    auto v6 = e.address().to_v6();
    v6.scope_id(0);
    return fmt::format("[{}]:{}", v6.to_string(), e.port());
  }
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// A blocking connect would ignore the time-out, so the socket starts non-blocking and poll waits
// for the outcome. On success the caller owns a blocking socket.
std::expected<util::UniqueFd, NetError> connect_with_timeout(const asio::ip::tcp::endpoint& to,
                                                             std::chrono::milliseconds timeout) {
  util::UniqueFd fd(::socket(to.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(io_error(errno));
  if (::connect(fd.get(), to.data(), static_cast<socklen_t>(to.size())) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(io_error(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    // A socket turns writable when the connect fails as well as when it succeeds, so after a ready
    // poll the real outcome is read from SO_ERROR.
    int err = ready == 0 ? ETIMEDOUT : ready < 0 ? errno : 0;
    if (err == 0) {
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) return std::unexpected(io_error(err));
  }
  // Back to blocking mode: the send and receive time-outs that send_dacp_request sets have an
  // effect only there.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(io_error(errno));
  return fd;
}

// The status code of an HTTP status line, when the answer begins with one.
std::optional<int> status_code(std::string_view answer) {
  // Only the first line counts, or the whole text if no line end has arrived. In "HTTP/1.1 204 No
  // Content" the space is at 8 and the digits at 9 to 11 give 204; a line cut off before the third
  // digit has no code.
  answer = answer.substr(0, answer.find("\r\n"));
  if (!answer.starts_with("HTTP/")) return std::nullopt;
  const auto space = answer.find(' ');
  if (space == std::string_view::npos || answer.size() < space + 4) return std::nullopt;
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return std::nullopt;
    code = code * 10 + (answer[i] - '0');
  }
  return code;
}

}  // namespace

std::optional<DacpClient> new_dacp_client(std::string_view dacp_id, std::string_view active_remote,
                                          DacpTimeouts timeouts) {
  if (active_remote.empty() || active_remote.size() > kMaxActiveRemote) return std::nullopt;
  // The value is later written unchanged into a header line, where a space or control character,
  // above all a line break, would alter the request.
  if (!std::all_of(active_remote.begin(), active_remote.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
    return std::nullopt;
  return DacpClient(std::string(dacp_id), std::string(active_remote), timeouts);
}

// Blocks for up to the discovery time-out. Unless stopped, it sets the client's address on every
// path, so failing to find the service is not an error; when stopped it leaves the client as it
// was.
void discover(DacpClient& client, const asio::ip::address& peer_ip, const net::BrowserFactory& browsers,
              std::stop_token stop) {
  std::optional<std::uint16_t> found;
  if (!client.dacp_id_.empty() && browsers) {
    if (auto browser = browsers(kDacpServiceType)) {
      const std::string wanted = util::ascii_lower(client.dacp_id_);
      const auto deadline = std::chrono::steady_clock::now() + client.timeouts_.discovery;
      for (;;) {
        if (stop.stop_requested()) return;
        // Counted anew each round from one deadline, so services that do not match cannot prolong
        // the browse. With 120 ms left and a stop possible, the waits are about 50, 50 and 20 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) break;
        // A browse that can be stopped waits in slices. A slice that timed out is not the end;
        // a none before its time is the browse's own end.
        const bool sliced = stop.stop_possible() && left > kStopSlice;
        const auto slice_end = std::chrono::steady_clock::now() + kStopSlice;
        const auto service = (*browser)->next_resolved(sliced ? kStopSlice : left);
        if (!service && sliced && std::chrono::steady_clock::now() >= slice_end) continue;
        if (!service) break;
        // The id need only occur somewhere in the full service name, and both are lower-cased
        // first.
        if (util::ascii_lower(service->full_name).find(wanted) != std::string::npos) {
          found = service->port;
          break;
        }
      }
    }
  }
  if (found) {
    log::debug(kTarget, "DACP service discovered via mDNS", log::kv("port", *found),
               log::kv("dacp_id", log::peer(client.dacp_id_)));
  } else {
    log::debug(kTarget, "DACP mDNS discovery failed, falling back to port 3689",
               log::kv("dacp_id", log::peer(client.dacp_id_)));
  }
  // The browse supplies the port alone; the host is the peer's address as given by the caller.
  client.peer_addr_ = asio::ip::tcp::endpoint(peer_ip, found.value_or(kDefaultDacpPort));
}

// Takes the client by value and passes it on through found, which is called on the browse thread
// and not on the executor. Nothing is called if the task is stopped first or the thread does not
// start.
exec::TaskHandle spawn_discovery(const asio::any_io_executor& executor, DacpClient client, asio::ip::address peer_ip,
                                 net::BrowserFactory browsers, std::function<void(DacpClient)> found) {
  return exec::spawn_task(
      executor, "dacp discovery",
      [client = std::move(client), peer_ip, browsers = std::move(browsers),
       found = std::move(found)](exec::TaskScope& scope) mutable -> asio::awaitable<void> {
        if (scope.stopping()) co_return;
        // The browse blocks, so it runs on a thread of its own, which the task's stop stops and
        // the task awaits.
        auto browse = exec::spawn_thread("dacp browse", [&client, &peer_ip, &browsers, &found](std::stop_token stop) {
          discover(client, peer_ip, browsers, stop);
          // After a stop the client may have no address, so it is not handed on.
          if (!stop.stop_requested()) found(std::move(client));
        });
        if (!browse) {
          log::warn(kTarget, "DACP discovery thread not started", log::kv("error", browse.error().message()));
          co_return;
        }
        // Stopping only raises the token; discover notices it between slices, so the thread may
        // run on for about one slice.
        scope.on_stop([&browse] { browse->stop(); });
        // The thread holds references to the task's own variables, so the task must not finish
        // before the thread has.
        co_await browse->wait();
      });
}

std::string dacp_command_path(DacpCommand command) {
  using Code = DacpCommand::Code;
  switch (command.code) {
    case Code::Play:
    // Both share one path, so the request does not say which of the two was wanted.
    case Code::Pause: return "/ctrl-int/1/playpause";
    case Code::Next: return "/ctrl-int/1/nextitem";
    case Code::Previous: return "/ctrl-int/1/previtem";
    case Code::SetVolume:
      return "/ctrl-int/1/setproperty?dmcp.volume=" + std::to_string(std::min<unsigned>(command.volume, 100));
    case Code::Shuffle: return "/ctrl-int/1/setproperty?dacp.shufflestate=1";
    case Code::Repeat: return "/ctrl-int/1/setproperty?dacp.repeatstate=1";
    case Code::Stop: return "/ctrl-int/1/stop";
  }
  // Reached only by a code outside the enumerators.
  return "/ctrl-int/1/stop";
}

// Blocks the calling thread through connect, send and the wait for an answer, each under its own
// time limit. An error means the request was not delivered in full or the answer was not a 2xx
// status.
std::expected<void, NetError> send_dacp_request(const DacpClient& client, std::string_view path) {
  if (!client.peer_addr())
    return std::unexpected(NetError::mdns("DACP not discovered yet \u2014 call discover() first"));
  const auto& to = *client.peer_addr();
  auto connected = connect_with_timeout(to, client.timeouts().connect);
  if (!connected) return std::unexpected(connected.error());
  const util::UniqueFd fd = std::move(*connected);
  const timeval tv = to_timeval(client.timeouts().read_write);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(io_error(errno));

  const std::string request = fmt::format("GET {} HTTP/1.1\r\nActive-Remote: {}\r\nHost: {}\r\n\r\n", path,
                                          client.active_remote(), host_text(to));
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an EPIPE error instead of a signal that would end the process.
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error(errno));
    if (n == 0) return std::unexpected(io_error(EPIPE));
    sent += static_cast<std::size_t>(n);
  }

  // The status line, read within the time-out; a sender that stays silent or hangs up has
  // taken the command without answering.
  char answer[kMaxAnswer];
  std::size_t have = 0;
  // One deadline for the whole line: the socket's own time-out restarts with every recv, so a
  // sender trickling single bytes could otherwise hold the loop far longer.
  const auto deadline = std::chrono::steady_clock::now() + client.timeouts().read_write;
  while (have < sizeof answer && std::string_view(answer, have).find("\r\n") == std::string_view::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd.get(), answer + have, sizeof answer - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have == 0) return {};
  // The line may be incomplete if the wait ended early; "HTTP/1.1 200" is already enough for
  // success. Text that is not an HTTP status line counts as a refusal.
  const auto code = status_code(std::string_view(answer, have));
  if (code && *code >= 200 && *code < 300) return {};
  // The answer is the peer's raw bytes, so the log gets at most 80 of them, made valid UTF-8 after
  // the cut, which may split a character.
  const std::string_view line = std::string_view(answer, have).substr(0, std::string_view(answer, have).find("\r\n"));
  log::warn(kTarget, "DACP command refused by the sender", log::kv("path", path),
            log::kv("answer", util::utf8_lossy(line.substr(0, 80))));
  return std::unexpected(NetError::from_io(std::make_error_code(std::errc::protocol_error)));
}

// Discovery must have finished on this client, as the request goes to the address it stored. A
// network error is wrapped in the receiver's general error type.
Result<void> DacpClient::send_command(DacpCommand command) {
  auto sent = send_dacp_request(*this, dacp_command_path(command));
  if (!sent) return std::unexpected(ReceiverError(sent.error()));
  return {};
}

}  // namespace ferrowind::dacp
