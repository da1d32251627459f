#pragma once

// Framing of an encrypted channel: the byte stream is cut into blocks of at most 1,024 bytes,
// each sealed with ChaCha20-Poly1305 under a per-direction key and message counter.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "util/secret_bytes.hpp"

namespace ferrowind::crypto {

inline constexpr std::size_t kTransportKeySize = 32;
inline constexpr std::size_t kTransportMaxBlock = 1024;
// Two length bytes before the ciphertext, the 16-byte tag after it.
inline constexpr std::size_t kTransportFrameOverhead = 18;

struct TransportDirection {
  util::SecretBytes key;  // kTransportKeySize bytes
  std::uint64_t counter = 0;
};

// One encrypted channel; owned by the task serving it, never shared.
struct TransportCipher {
  TransportDirection write;  // bytes the receiver sends
  TransportDirection read;   // bytes the receiver receives
};

// Salt and the info strings of both directions of one kind of channel.
struct TransportLabels {
  std::string_view salt;
  std::string_view write_info;
  std::string_view read_info;
};

// The control channel's labels name the sender's side, the event channel's the receiver's:
// each row is used exactly as it stands.
inline constexpr TransportLabels kControlChannelLabels{"Control-Salt", "Control-Read-Encryption-Key",
                                                       "Control-Write-Encryption-Key"};
inline constexpr TransportLabels kEventChannelLabels{"Events-Salt", "Events-Write-Encryption-Key",
                                                     "Events-Read-Encryption-Key"};

struct TransportPlaintext {
  std::vector<std::uint8_t> plaintext;
  std::size_t consumed = 0;  // input bytes used; the rest is an incomplete frame to present again
};

// Both keys by HKDF-SHA512 from the session secret (32 or 64 bytes), counters at 0.
Result<TransportCipher> derive_transport_keys(std::span<const std::uint8_t> secret, std::string_view write_salt,
                                              std::string_view write_info, std::string_view read_salt,
                                              std::string_view read_info);
Result<TransportCipher> derive_transport_keys(std::span<const std::uint8_t> secret, const TransportLabels& labels);

// Seals the plaintext as consecutive frames; an empty plaintext is refused.
Result<std::vector<std::uint8_t>> transport_encrypt(TransportDirection& write, std::span<const std::uint8_t> plaintext);

// Opens every complete frame at the start of the input. A frame that fails to open fails the
// whole call; plaintext already opened in the call is wiped and the counter steps taken stay.
Result<TransportPlaintext> transport_decrypt(TransportDirection& read, std::span<const std::uint8_t> input);

}  // namespace ferrowind::crypto
