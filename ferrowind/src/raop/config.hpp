#pragma once

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/pairing_store.hpp"
#include "error.hpp"
#include "net/activity.hpp"
#include "net/server.hpp"
#include "sink.hpp"
#include "stream/buffered_audio.hpp"

namespace ferrowind::raop {

enum class AirPlayMode : std::uint8_t {
  // Legacy advertisement only: no "_airplay._tcp" service, no PTP sink.
  AirPlay1,
  AirPlay2,
};

// Advertised to AirPlay 1 senders as "0", "1" and "3".
enum class EncryptionType : std::uint8_t { None, Rsa, FairPlay };

// The fixed code senders use for transient pair-setup. It is public by design and a pairing
// made with it proves nothing about the sender.
inline constexpr std::string_view kDefaultSetupCode = "3939";

struct ServerConfig {
  std::string name = "Ferrowind";
  // Empty: 0.0.0.0 and ::, in that order.
  std::vector<asio::ip::address> listen_addresses;
  std::uint16_t port = 5000;
  bool port_fallback = true;
  std::optional<std::vector<std::uint8_t>> hardware_address;
  std::optional<std::string> password;
  std::optional<std::vector<std::uint8_t>> ap1_codecs;
  std::optional<std::vector<EncryptionType>> ap1_encryption_types;
  std::optional<std::string> pin;
  std::string setup_code = std::string(kDefaultSetupCode);
  std::optional<std::uint32_t> output_sample_rate;
  // The connections that hold the receiver at a time: a connection holds it once its sender
  // claims it (an AirPlay 1 ANNOUNCE, an AirPlay 2 SETUP).
  std::size_t max_clients = 10;
  // The connections served beside them that have not claimed (looks, pairings, set-ups); when
  // every place is taken, the one that has gone longest without a complete request makes room
  // for a new connection. 0 is refused.
  std::size_t max_visitors = net::kDefaultMaxVisitors;
  // With max_clients connections holding the receiver, a claim replaces the oldest whose
  // streams have played nothing for this long (counted from its claim or its first stream's
  // start when none has played yet); one that plays is never replaced, and the claim is
  // answered 453.
  std::chrono::milliseconds replace_after_stream_idle = net::kReplaceAfterStreamIdle;
  std::optional<std::uint8_t> max_channels;
  // The bytes of decoded audio one buffered stream holds at most.
  std::size_t buffered_store_max_bytes = stream::kDefaultBufferedStoreMaxBytes;
  AirPlayMode mode = AirPlayMode::AirPlay2;
  std::shared_ptr<crypto::PairingStore> pairing_store;
  std::shared_ptr<VideoSinkFactory> video_sink_factory;
};

struct Ap1Advertisement {
  std::string codecs;
  std::string encryption_types;
};

ServerConfig default_server_config();
ServerConfig set_video_sink_factory(ServerConfig config, std::shared_ptr<VideoSinkFactory> factory);
Result<Ap1Advertisement> validate_ap1_advertisement(std::optional<std::vector<std::uint8_t>> codecs,
                                                    std::optional<std::vector<EncryptionType>> encryption);
// Each code in decimal, separated by commas.
std::string format_codec_list(const std::vector<std::uint8_t>& codes);
// The server constructor's checks, in their order; the first failure is the answer.
Result<Ap1Advertisement> validate_server_config(const ServerConfig& config);

}  // namespace ferrowind::raop
