#pragma once

// The protocol state of one control connection that outlives a single request, the
// server-wide video key slots, and the helpers that open a session's own sockets.

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "crypto/pairing.hpp"
#include "crypto/pairing_homekit.hpp"
#include "net/activity.hpp"
#include "net/socket.hpp"
#include "net/task.hpp"
#include "raop/buffered_audio.hpp"
#include "raop/event_channel.hpp"
#include "raop/rtp.hpp"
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

// Owned by the connection object and lent to one handler at a time, so nothing here is locked.
struct RtspSession {
  // The address at which the sender reached the receiver: 4 bytes for IPv4, 16 for IPv6.
  std::vector<std::uint8_t> local_ip;
  asio::ip::tcp::endpoint peer_address;
  // The runtime the connection runs on, for the tasks its requests start.
  asio::any_io_executor executor;
  // The connection's end signal. A task added here is stopped, and awaited, when the control
  // connection ends (end of input, an error, TEARDOWN's close, the server's shutdown):
  //   session.connection_end->add(net::spawn_task(session.executor, "event channel", body));
  // A session made outside a connection (tests) has a group of its own.
  std::shared_ptr<net::TaskGroup> connection_end = std::make_shared<net::TaskGroup>();
  std::shared_ptr<ServerShared> shared;
  // Handed to every stream the connection sets up, which marks it as it takes packets: a
  // connection whose streams have gone quiet may be replaced by a new sender's.
  std::shared_ptr<net::StreamActivity> stream_activity = std::make_shared<net::StreamActivity>();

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
  // Made with the server's legacy signing key at the first legacy message.
  std::optional<crypto::LegacyPairVerify> legacy_pair_verify;
  // The X25519 shared secret of pair-verify, 32 bytes.
  std::optional<util::SecretBytes> pair_verify_secret;
  bool paired = false;

  // The announced AirPlay 1 stream: replaced by ANNOUNCE, started by SETUP, flushed by FLUSH,
  // taken out and stopped by TEARDOWN. Dropping it ends the stream's task.
  std::optional<AudioStreamContext> audio_stream;

  // From session SETUP: 16 bytes each.
  std::optional<util::SecretBytes> video_key;
  std::optional<util::SecretBytes> video_iv;
  // The producing end of the last event channel session SETUP opened: nothing is sent on it
  // after the first message, but holding it keeps the channel's queue open.
  std::optional<EventChannelSender> event_channel_sender;
  // Its listener's port, answered again while the channel is open.
  std::uint16_t event_channel_port = 0;
  // The listening sockets the connection's channels and streams hold, bounded.
  ListenerClaims listeners;
  // The flush signal of the realtime stream (type 96 with a key) this connection set up last.
  std::shared_ptr<std::atomic<bool>> realtime_flush;
  // The timing exchange of a legacy mirroring sender; a later session SETUP replaces it, and
  // it ends with the connection.
  net::TaskHandle legacy_video_timing;

  // The commands of this connection's latest buffered audio stream (SETRATEANCHORTIME,
  // FLUSHBUFFERED, TEARDOWN). The server's active stream slot holds another handle, so the
  // stream may play on after the connection has ended.
  std::optional<BufferedAudioSession> buffered_audio;
};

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

// The raw bytes of an address: 4 for IPv4, 16 for IPv6.
std::vector<std::uint8_t> address_bytes(const asio::ip::address& address);

// The one form of a host's address: an IPv4-mapped IPv6 address as its IPv4 address, an IPv6
// address without its scope (scopes differ between a connection and a datagram in form only).
asio::ip::address host_address(const asio::ip::address& a);
// The same host, whether either side is written as an IPv4-mapped IPv6 address and whatever
// the IPv6 scope: what a session's own listeners compare a client with the control
// connection's peer by.
bool same_host(const asio::ip::address& a, const asio::ip::address& b);

}  // namespace ferrowind::raop
