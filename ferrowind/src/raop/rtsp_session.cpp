/*
 * Ends what a control connection started, passes a video key between connections, asks for the
 * receiver and opens a session's sockets. SessionStreams keeps most tasks in a shared TaskGroup
 * and holds the AirPlay 1 stream, the buffered stream's handle and the timing exchange beside it;
 * stop() ends or releases those before it stops the group, and the waits then cover what is left.
 * A null group marks a moved-from owner, on which add() and stop() do nothing.
 */
#include "raop/rtsp_session.hpp"

#include <algorithm>
#include <mutex>

#include "util/log.hpp"

namespace ferrowind::raop {

namespace {
constexpr std::string_view kTarget = "ferrowind::raop::rtsp_session";
// Each WARN a peer can provoke at will, written at most once an interval with its count.
log::BoundedWarn stream_socket_warn;
}  // namespace

SessionStreams::SessionStreams() : SessionStreams(std::make_shared<exec::TaskGroup>()) {}

SessionStreams::SessionStreams(std::shared_ptr<exec::TaskGroup> connection_end)
    : connection_end_(std::move(connection_end)) {}

// The old streams are stopped before the members are overwritten, since nothing here could reach
// them afterwards; they are not awaited. The move leaves `other` without a group, which stop()
// checks first: its audio_stream optional still has a value after the move and must not be stopped
// through it.
SessionStreams& SessionStreams::operator=(SessionStreams&& other) noexcept {
  if (this != &other) {
    stop();
    connection_end_ = std::move(other.connection_end_);
    legacy_video_timing_ = std::move(other.legacy_video_timing_);
    audio_stream = std::move(other.audio_stream);
    buffered_audio = std::move(other.buffered_audio);
  }
  return *this;
}

SessionStreams::~SessionStreams() { stop(); }

void SessionStreams::add(exec::TaskHandle task) {
  if (connection_end_) connection_end_->add(std::move(task));
}

void SessionStreams::set_legacy_video_timing(exec::TaskHandle timing) {
  if (legacy_video_timing_.holds_task()) {
    legacy_video_timing_.stop();
    // Handed to the group so that the waits still cover the old exchange once this member holds
    // the new one.
    add(std::move(legacy_video_timing_));
  }
  legacy_video_timing_ = std::move(timing);
  // One started while its owner ends does not outlive it.
  if (stopped()) legacy_video_timing_.stop();
}

void SessionStreams::stop() {
  // A moved-from owner holds nothing.
  if (!connection_end_) return;
  // The streams first: the AirPlay 1 stream's last sink calls are awaited with the rest.
  if (auto stream = std::exchange(audio_stream, std::nullopt)) stream::stop_ap1_rtp(*stream);
  // The active-stream slot may hold the buffered stream's other handle; it plays on then.
  buffered_audio.reset();
  if (legacy_video_timing_.holds_task()) {
    legacy_video_timing_.stop();
    connection_end_->add(std::move(legacy_video_timing_));
  }
  connection_end_->stop();
}

bool SessionStreams::stopped() const { return !connection_end_ || connection_end_->stopped(); }

std::size_t SessionStreams::running() const {
  return (connection_end_ ? connection_end_->running() : 0) + (legacy_video_timing_.finished() ? 0 : 1);
}

asio::awaitable<void> SessionStreams::wait() {
  if (connection_end_) co_await connection_end_->wait();
  co_await legacy_video_timing_.wait();
}

bool SessionStreams::wait_for(std::chrono::steady_clock::duration timeout) const {
  // Both waits share one deadline: with 500 ms given and 300 ms spent on the group, the timing
  // exchange gets the remaining 200 ms, or zero rather than a negative time once the deadline has
  // passed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (connection_end_ && !connection_end_->wait_for(timeout)) return false;
  return legacy_video_timing_.wait_for(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
}

VideoKeySlot::~VideoKeySlot() { util::secure_wipe(value_.bytes.data(), value_.bytes.size()); }

void VideoKeySlot::write(const std::array<std::uint8_t, 16>& bytes, const asio::ip::address& writer) {
  // Bytes and writer change under one exclusive lock, so read() cannot pair one sender's key with
  // another sender's address.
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

bool claim_receiver(RtspSession& session) {
  // A connection that already holds the receiver does not ask again, so its second SETUP cannot be
  // refused here.
  if (!session.claim || session.holds_receiver) return true;
  if (session.claim() == net::ClaimResult::Busy) {
    // The dispatcher clears this flag before each handler and reads it after, so a refusal affects
    // only the request that met it.
    session.claim_refused = true;
    return false;
  }
  session.holds_receiver = true;
  return true;
}

bool holds_receiver(const RtspSession& session) { return !session.claim || session.holds_receiver; }

asio::ip::tcp::endpoint local_bind_addr(const RtspSession& session) {
  return {net::local_bind_address(session.local_ip), 0};
}

namespace {

template <typename Socket>
std::optional<std::uint16_t> bound_port(const std::expected<Socket, std::error_code>& socket,
                                        std::string_view purpose) {
  // Folds two failures into one WARN: the socket did not open, or its local endpoint could not be
  // read. The port has to be read back because the session's sockets are bound to port 0.
  std::error_code ec = socket ? std::error_code() : socket.error();
  std::uint16_t port = 0;
  if (socket) port = socket->local_endpoint(ec).port();
  if (ec) {
    log::warn_bounded(stream_socket_warn, kTarget, "Could not open a socket for the stream", log::kv("for", purpose),
                      log::kv("error", ec.message()));
    return std::nullopt;
  }
  return port;
}

}  // namespace

std::optional<SessionListener> open_session_listener(const RtspSession& session, std::string_view purpose) {
  auto listener = bind_tcp_listener(session.executor, local_bind_addr(session));
  const auto port = bound_port(listener, purpose);
  // A port means that the socket opened, so the dereference below is reached only with a value
  // present.
  if (!port) return std::nullopt;
  return SessionListener{std::move(*listener), *port};
}

std::optional<SessionSocket> open_session_socket(const RtspSession& session, std::string_view purpose) {
  auto socket = bind_udp_socket(session.executor, {local_bind_addr(session).address(), 0});
  const auto port = bound_port(socket, purpose);
  if (!port) return std::nullopt;
  return SessionSocket{std::move(*socket), *port};
}

}  // namespace ferrowind::raop
