/*
 * Error values for the receiver: a small struct for each area, and ReceiverError, which holds
 * exactly one of them. The static factories pair a kind with the fields its message reads and
 * leave the others empty or zero. A function can fail with a group's own error, as
 * std::expected<void, NetError>, or with Result, into which every group converts. Callers then
 * tell errors apart by kind() and get(), or print them with to_string().
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <variant>

namespace ferrowind {

// Configuration and construction of the server.
struct ServerError {
  enum class Kind : std::uint8_t { MaxClients, InvalidHardwareAddressLength, InvalidPasswordLength, InvalidConfig };
  Kind kind;
  // Printed for the first three kinds; InvalidConfig leaves it 0 and explains itself in text.
  std::size_t count = 0;
  std::string text;

  static ServerError max_clients(std::size_t n) { return {Kind::MaxClients, n, {}}; }
  static ServerError invalid_hardware_address_length(std::size_t n) {
    return {Kind::InvalidHardwareAddressLength, n, {}};
  }
  static ServerError invalid_password_length(std::size_t n) { return {Kind::InvalidPasswordLength, n, {}}; }
  static ServerError invalid_config(std::string t) { return {Kind::InvalidConfig, 0, std::move(t)}; }
  std::string to_string() const;
};

// Pairing and ciphers.
struct CryptoError {
  enum class Kind : std::uint8_t { PairingHandshake, PairingVerify, Aes };
  Kind kind;
  std::string text;

  static CryptoError pairing_handshake(std::string t) { return {Kind::PairingHandshake, std::move(t)}; }
  static CryptoError pairing_verify() { return {Kind::PairingVerify, {}}; }
  static CryptoError aes(std::string t) { return {Kind::Aes, std::move(t)}; }
  std::string to_string() const;
};

// Sockets and mDNS.
struct NetError {
  enum class Kind : std::uint8_t { Io, Mdns, BindFailed };
  Kind kind;
  // Read for Io alone; the other kinds leave it default-constructed, which as an error_code means
  // no error.
  std::error_code io;
  std::string text;
  std::uint16_t port = 0;

  static NetError from_io(std::error_code ec) { return {Kind::Io, ec, {}, 0}; }
  static NetError mdns(std::string t) { return {Kind::Mdns, {}, std::move(t), 0}; }
  static NetError bind_failed(std::uint16_t p) { return {Kind::BindFailed, {}, {}, p}; }
  std::string to_string() const;
};

// Requests and bodies.
struct ProtocolError {
  enum class Kind : std::uint8_t { InvalidRequest, SdpParse, PlistParse, IncompleteRequest };
  Kind kind;
  std::string text;

  static ProtocolError invalid_request(std::string t) { return {Kind::InvalidRequest, std::move(t)}; }
  static ProtocolError sdp_parse(std::string t) { return {Kind::SdpParse, std::move(t)}; }
  static ProtocolError plist_parse(std::string t) { return {Kind::PlistParse, std::move(t)}; }
  static ProtocolError incomplete_request() { return {Kind::IncompleteRequest, {}}; }
  std::string to_string() const;
};

// Audio formats.
struct CodecError {
  enum class Kind : std::uint8_t { UnsupportedFormat };
  Kind kind;
  std::string text;

  static CodecError unsupported_format(std::string t) { return {Kind::UnsupportedFormat, std::move(t)}; }
  std::string to_string() const;
};

class ReceiverError {
 public:
  // Same order as the alternatives of inner_, because kind() casts the variant's index straight to
  // this enum. Inserting or moving an entry in one list alone would mislabel errors.
  enum class Kind : std::uint8_t { Server, Crypto, Network, Protocol, Codec };

  // Not explicit, here and below, so a group's error converts by itself where a ReceiverError is
  // expected.
  ReceiverError(ServerError e) : inner_(std::move(e)) {}
  ReceiverError(CryptoError e) : inner_(std::move(e)) {}
  ReceiverError(NetError e) : inner_(std::move(e)) {}
  ReceiverError(ProtocolError e) : inner_(std::move(e)) {}
  ReceiverError(CodecError e) : inner_(std::move(e)) {}
  // An I/O error of the platform is a network error.
  ReceiverError(std::error_code ec) : inner_(NetError::from_io(ec)) {}

  Kind kind() const { return static_cast<Kind>(inner_.index()); }
  // Null when the error held is of another group. The pointer leads into this object, so it must
  // not outlive it; an E that is not one of the alternatives does not compile.
  template <class E>
  const E* get() const {
    return std::get_if<E>(&inner_);
  }
  std::string to_string() const;

 private:
  // The order also picks the prefix in to_string.
  std::variant<ServerError, CryptoError, NetError, ProtocolError, CodecError> inner_;
};

template <class T>
using Result = std::expected<T, ReceiverError>;

}  // namespace ferrowind
