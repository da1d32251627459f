#pragma once

// HomeKit TLV8 messages: items of a type byte, a length byte and the value, where values
// longer than 255 bytes travel as consecutive fragments of the same type.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ferrowind::crypto {

enum class TlvType : std::uint8_t {
  Method = 0,
  Identifier = 1,
  Salt = 2,
  PublicKey = 3,
  Proof = 4,
  EncryptedData = 5,
  State = 6,
  Error = 7,
  Signature = 10,
  Flags = 19,
};

inline constexpr std::uint8_t kTlvErrorAuthentication = 2;
// The receiver cannot take the step now; the sender may try again later.
inline constexpr std::uint8_t kTlvErrorBusy = 7;

struct TlvItem {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> value;  // always whole in memory
};

// Items in wire order; several may share a type.
struct Tlv8 {
  std::vector<TlvItem> items;

  // The first item of the type: later ones are ignored by every consumer.
  const TlvItem* find(TlvType type) const;
  const TlvItem* find(std::uint8_t type) const;
};

void tlv_add(Tlv8& list, TlvType type, std::span<const std::uint8_t> value);
void tlv_add(Tlv8& list, TlvType type, std::uint8_t byte);

// None on a type byte without its length, or a value running past the end.
std::optional<Tlv8> tlv_parse(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> tlv_encode(const Tlv8& list);

// State = state, Error = error.
std::vector<std::uint8_t> build_error_tlv(std::uint8_t state, std::uint8_t error = kTlvErrorAuthentication);

}  // namespace ferrowind::crypto
