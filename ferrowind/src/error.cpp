/*
 * Turns the error values into one-line messages. Each group's to_string switches on its kind and
 * adds the one field that kind uses, if any. ReceiverError puts the group's name in front, so
 * bind_failed(5000) reads "network error: bind failed on port 5000".
 */
#include "error.hpp"

namespace ferrowind {

std::string ServerError::to_string() const {
  switch (kind) {
    case Kind::MaxClients: return "max clients reached (" + std::to_string(count) + ")";
    case Kind::InvalidHardwareAddressLength: return "invalid hardware address length: " + std::to_string(count);
    case Kind::InvalidPasswordLength: return "invalid password length: " + std::to_string(count);
    case Kind::InvalidConfig: return "invalid server configuration: " + text;
  }
  // Reached only when kind holds a value outside the enumerators, since each case returns; the
  // message is then empty. The other switches end the same way.
  return {};
}

std::string CryptoError::to_string() const {
  switch (kind) {
    case Kind::PairingHandshake: return "pairing handshake failed: " + text;
    case Kind::PairingVerify: return "pairing verification failed";
    case Kind::Aes: return "AES error: " + text;
  }
  return {};
}

std::string NetError::to_string() const {
  switch (kind) {
    case Kind::Io: return "I/O error: " + io.message();
    case Kind::Mdns: return "mDNS registration failed: " + text;
    case Kind::BindFailed: return "bind failed on port " + std::to_string(port);
  }
  return {};
}

std::string ProtocolError::to_string() const {
  switch (kind) {
    case Kind::InvalidRequest: return "invalid RTSP request: " + text;
    case Kind::SdpParse: return "SDP parse error: " + text;
    case Kind::PlistParse: return "plist parse error: " + text;
    case Kind::IncompleteRequest: return "incomplete request";
  }
  return {};
}

std::string CodecError::to_string() const { return "unsupported format: " + text; }

std::string ReceiverError::to_string() const {
  // Indexed by the variant's index, so the order must be that of inner_'s alternatives: a NetError
  // has index 2 and gets "network error: ". A new alternative needs its prefix at the same
  // position.
  static constexpr const char* prefixes[] = {
      "server error: ", "crypto error: ", "network error: ", "protocol error: ", "codec error: "};
  return std::visit([](const auto& e) { return e.to_string(); }, inner_).insert(0, prefixes[inner_.index()]);
}

}  // namespace ferrowind
