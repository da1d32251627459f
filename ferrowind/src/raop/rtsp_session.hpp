#pragma once

// The protocol state of one control connection that outlives a single request, the streams and
// tasks it started, its claim of the receiver, the server-wide video key slots, and the helpers
// that open a session's own sockets.

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "crypto/pairing.hpp"
#include "crypto/pairing_budget.hpp"
#include "crypto/pairing_homekit.hpp"
#include "exec/task.hpp"
#include "net/activity.hpp"
#include "net/server.hpp"
#include "net/socket.hpp"
#include "stream/ap1_rtp.hpp"
#include "stream/buffered_audio.hpp"
#include "stream/event_channel.hpp"
#include "util/secret_bytes.hpp"

namespace ferrowind::raop {

struct ServerShared;

// A 16-byte value one control connection hands to a mirroring stream set up on another,
// with the peer that wrote it so that a key is only given back to the same sender.
class VideoKeySlot {
 public:
  struct Value {
    std::array<std::uint8_t, 16> bytes{};
    asio::ip::address writer;
  };

  VideoKeySlot() = default;
  ~VideoKeySlot();
  VideoKeySlot(const VideoKeySlot&) = delete;
  VideoKeySlot& operator=(const VideoKeySlot&) = delete;

  void write(const std::array<std::uint8_t, 16>& bytes, const asio::ip::address& writer);
  std::optional<Value> read() const;

 private:
  mutable std::shared_mutex mutex_;
  bool present_ = false;
  Value value_;
};

// Everything one control connection started, and the one owner that ends it: stop() ends, and
// wait() awaits, the connection's AirPlay 1 stream, its legacy timing exchange and every task
// added (the waits for a listener's client, a sender's discovery), and lets go of the buffered
// stream's commands. Stopped at the connection's end (end of input, an error, TEARDOWN's close,
// the server's shutdown), and when a session is dropped without one.
//
// What outlives the connection is held by the server as well: its active-stream slot keeps the
// buffered or realtime stream playing, and ServerShared::streams holds the event channels and
// mirroring streams once their client is accepted; they end with a later stream or the
// server's shutdown.
//
// Used on the connection's task (its strand) only, but for the waits.
class SessionStreams {
 public:
  // With an end signal of its own: a session made outside a connection (tests).
  SessionStreams();
  // `connection_end` is the end signal the connection task stops and awaits.
  explicit SessionStreams(std::shared_ptr<exec::TaskGroup> connection_end);
  SessionStreams(SessionStreams&&) noexcept = default;
  // Stops what this one held.
  SessionStreams& operator=(SessionStreams&& other) noexcept;
  SessionStreams(const SessionStreams&) = delete;
  SessionStreams& operator=(const SessionStreams&) = delete;
  ~SessionStreams();

  // Held until the connection ends:
  //   session.streams.add(exec::spawn_task(session.executor, "event channel accept", body));
  void add(exec::TaskHandle task);
  // The group add() puts tasks in: what the AirPlay 1 stream hands its stopped tasks to, and
  // what the server's MirroringStreams knows the connection by.
  const std::shared_ptr<exec::TaskGroup>& connection_end() const { return connection_end_; }

  // The timing exchange of a legacy mirroring sender; a later session SETUP's replaces it,
  // and the one replaced is stopped and awaited with the connection's end.
  void set_legacy_video_timing(exec::TaskHandle timing);
  const exec::TaskHandle& legacy_video_timing() const { return legacy_video_timing_; }

  // The announced AirPlay 1 stream: replaced by ANNOUNCE, started by SETUP, flushed by FLUSH,
  // taken out and stopped (stop_ap1_rtp) by TEARDOWN.
  std::optional<stream::AudioStreamContext> audio_stream;
  // The commands of this connection's latest buffered audio stream (SETRATEANCHORTIME,
  // FLUSHBUFFERED, TEARDOWN). The server's active-stream slot holds another handle, so the
  // stream may play on after the connection has ended.
  std::optional<stream::BufferedAudioSession> buffered_audio;

  // From the connection's strand; later calls do nothing more.
  void stop();
  bool stopped() const;
  // Tasks held that have not finished.
  std::size_t running() const;
  // Completes when everything stopped has ended.
  asio::awaitable<void> wait();
  // From a thread that does not run the tasks' runtime: false when the time ran out first.
  bool wait_for(std::chrono::steady_clock::duration timeout) const;

 private:
  std::shared_ptr<exec::TaskGroup> connection_end_;
  exec::TaskHandle legacy_video_timing_;
};

// Owned by the connection object and lent to one handler at a time, so nothing here is locked.
struct RtspSession {
  // The address at which the sender reached the receiver: 4 bytes for IPv4, 16 for IPv6.
  std::vector<std::uint8_t> local_ip;
  asio::ip::tcp::endpoint peer_address;
  // The runtime the connection runs on, for the tasks its requests start.
  asio::any_io_executor executor;
  // What the connection started, ended with it.
  SessionStreams streams;
  std::shared_ptr<ServerShared> shared;
  // Handed to every stream the connection sets up, which marks its start and the media that
  // plays: a holder whose streams have gone quiet may be replaced by another sender's claim.
  std::shared_ptr<net::StreamActivity> stream_activity = std::make_shared<net::StreamActivity>();

  // Asks for the receiver on behalf of this connection's sender (claim_receiver below, at
  // the point where an ANNOUNCE or an AirPlay 2 SETUP is known to succeed). None (a session
  // made outside a connection) always holds it.
  std::function<net::ClaimResult()> claim;
  // A claim of this connection's succeeded: it holds the receiver until it ends (a holder that
  // is replaced is closed).
  bool holds_receiver = false;
  // The last claim was refused: the dispatcher answers the request 453.
  bool claim_refused = false;
  // The control channel is encrypted: the request came sealed with the pairing's keys.
  bool channel_encrypted = false;

  // Set by a SETUP handler once its session or stream has really started: the connection may
  // then stay idle between requests. A refused or empty SETUP leaves it unset, so it cannot
  // hold the only connection for ever.
  bool session_set_up = false;

  std::string digest_nonce;
  bool digest_authorised = false;

  // Left by pairing; the connection derives the control-channel keys from a copy and session
  // SETUP the event-channel keys. Each write replaces (and wipes) the previous value.
  std::optional<util::SecretBytes> pending_secret;
  // Pairing in progress: each replaced by the next good M1 of its kind.
  std::optional<crypto::SrpSession> srp_session;
  std::optional<crypto::PairVerifySession> pair_verify_session;
  // This connection's share of the server's pairing budget.
  crypto::PairingBudget::Account pairing_budget;
  // Whether the costly pairing step being served got its turn, once it waited for one.
  std::optional<bool> pairing_turn;
  // Made with the server's legacy signing key at the first legacy message.
  std::optional<crypto::LegacyPairVerify> legacy_pair_verify;
  // The X25519 shared secret of pair-verify, 32 bytes.
  std::optional<util::SecretBytes> pair_verify_secret;
  bool paired = false;

  // From session SETUP: 16 bytes each.
  std::optional<util::SecretBytes> video_key;
  std::optional<util::SecretBytes> video_iv;
  // The producing end of the last event channel session SETUP opened: nothing is sent on it
  // after the first message, but holding it keeps the channel's queue open.
  std::optional<stream::EventChannelSender> event_channel_sender;
  // Its listener's port, answered again while the channel is open.
  std::uint16_t event_channel_port = 0;
  // The listening sockets the connection's channels and streams hold, bounded.
  stream::ListenerClaims listeners;
  // The flush signal of the realtime stream (type 96 with a key) this connection set up last.
  std::shared_ptr<std::atomic<bool>> realtime_flush;
};

// Takes the receiver for the session's sender. A handler calls it once it knows that its
// request succeeds and before it changes anything, so that a request that is refused,
// malformed or sets nothing up never takes a holder's place:
//
//   auto context = stream::new_audio_stream_context(...);   // the refusals first
//   if (!context) { refuse_announce(...); return std::nullopt; }
//   if (!claim_receiver(session)) return std::nullopt;       // 453: nothing changed
//   session.streams.audio_stream = std::move(*context);
//
// False while every holder plays: the dispatcher then answers 453, and the connection stays a
// visitor that may claim again.
bool claim_receiver(RtspSession& session);

// Whether what the session's sender asks may reach the playing session and the application's
// sinks: only the holder's requests do (and every request of a session made outside a
// connection).
bool holds_receiver(const RtspSession& session);

// The session's local address with port 0; a link-local IPv6 address becomes "::" so that
// a listener does not depend on a scope the sender's address did not carry.
asio::ip::tcp::endpoint local_bind_addr(const RtspSession& session);

// The streams' sockets are opened as every socket of the receiver is.
using net::bind_tcp_listener;
using net::bind_udp_socket;

// A listener or datagram socket for one of the session's streams or channels, bound on the
// session's local address, and the port the answer names. A failure is logged with what the
// socket was for, since the sender only sees its SETUP fail.
struct SessionListener {
  asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
};
struct SessionSocket {
  asio::ip::udp::socket socket;
  std::uint16_t port = 0;
};
std::optional<SessionListener> open_session_listener(const RtspSession& session, std::string_view purpose);
std::optional<SessionSocket> open_session_socket(const RtspSession& session, std::string_view purpose);

}  // namespace ferrowind::raop
