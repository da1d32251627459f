#pragma once

// HomeKit pairing on the receiver's side: pair-setup M1 to M6 (SRP-6a, then the exchange of
// long-term Ed25519 keys) and pair-verify M1 to M4 (X25519, Ed25519, HKDF-SHA512), over
// TLV8 messages whose sub-messages are sealed with ChaCha20-Poly1305.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/primitives.hpp"
#include "crypto/srp.hpp"
#include "error.hpp"
#include "util/secret_bytes.hpp"

namespace ferrowind::crypto {

class PairingStore;

// The server side of one pair-setup attempt; lives in the connection's session.
struct SrpSession {
  std::array<std::uint8_t, 16> salt{};
  util::SecretBytes session_key;           // K: empty until M3, then 64 bytes
  std::vector<std::uint8_t> server_proof;  // empty until an M3 whose proof matched
  BigNum n;
  BigNum g;
  BigNum verifier;
  std::shared_ptr<const SrpFixedBase> verifier_powers;  // from a kept record, else none
  BigNum secret_b;
  BigNum public_b;
  bool transient = false;
  bool transient_allowed = false;  // exactly when no PIN is configured
  bool verified = false;
};

// The salt and verifier of one password. A server makes them once per password and keeps
// them, as an SRP server keeps its users' records: a session then pays only for its own
// exponentiations.
struct SrpPasswordRecord {
  std::array<std::uint8_t, 16> salt{};
  BigNum verifier;
  std::shared_ptr<const SrpFixedBase> verifier_powers;
};

// The records of the passwords one server takes (its setup code and its configured PIN), each
// made on its first use. Safe to share between connections.
class SrpVerifiers {
 public:
  Result<std::shared_ptr<const SrpPasswordRecord>> record_for(std::span<const std::uint8_t> password);

 private:
  struct Entry {
    util::SecretBytes password;
    std::shared_ptr<const SrpPasswordRecord> record;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The record of a password with the given salt (for fixtures; a server's salts are random), with
// the verifier's powers, which cost about one exponentiation to make and save most of one in
// every session.
Result<SrpPasswordRecord> new_srp_password_record(std::span<const std::uint8_t> password,
                                                  std::span<const std::uint8_t, 16> salt);

// The SRP password: the configured PIN when there is one (an empty PIN counts), otherwise
// the 4-digit setup code. Without `verifiers` the salt and verifier are made afresh.
Result<SrpSession> new_srp_session(const std::optional<std::string>& pin, std::string_view setup_code);
Result<SrpSession> new_srp_session(SrpVerifiers& verifiers, const std::optional<std::string>& pin,
                                   std::string_view setup_code);
// A session on a kept record, with its secret b given.
Result<SrpSession> new_srp_session_from(const SrpPasswordRecord& record, bool pin_configured,
                                        std::span<const std::uint8_t> secret_b);
// The same with the random values given: for published vectors and fixtures.
Result<SrpSession> new_srp_session_with(std::span<const std::uint8_t> password, bool pin_configured,
                                        std::span<const std::uint8_t, 16> salt, std::span<const std::uint8_t> secret_b);
Result<void> check_setup_m1(SrpSession& session, std::span<const std::uint8_t> body);
std::vector<std::uint8_t> build_setup_m2(const SrpSession& session);
// The verified flag: a wrong proof is no error. The proof may hash A, B and S in their
// minimal or their padded forms; K and the server proof follow the forms that matched. An A
// longer than the group is refused.
Result<bool> process_setup_m3(SrpSession& session, std::span<const std::uint8_t> body);
std::vector<std::uint8_t> build_setup_m4(const SrpSession& session);

struct ControllerPairing {
  std::string identifier;
  Ed25519Public public_key{};
};

Result<ControllerPairing> process_setup_m5(const SrpSession& session, std::span<const std::uint8_t> body);
Result<std::vector<std::uint8_t>> build_setup_m6(const SrpSession& session, std::string_view receiver_id,
                                                 std::span<const std::uint8_t> identity_seed);

// The receiver's side of one pair-verify attempt.
struct PairVerifySession {
  std::string accessory_id;
  Ed25519SigningKey signing_key;
  util::SecretBytes ephemeral_secret;  // 32 bytes
  X25519Key ephemeral_public{};
  X25519Key controller_ephemeral{};  // zero until M1
  util::SecretBytes shared_secret;   // 32 bytes, zero until M1
  bool verified = false;
};

Result<PairVerifySession> new_verify_session(std::string_view accessory_id,
                                             std::span<const std::uint8_t> identity_seed);
// The same with a given ephemeral secret: for fixtures.
Result<PairVerifySession> new_verify_session_with(std::string_view accessory_id,
                                                  std::span<const std::uint8_t> identity_seed,
                                                  std::span<const std::uint8_t, 32> ephemeral_secret);
Result<std::vector<std::uint8_t>> process_verify_m1(PairVerifySession& session, std::span<const std::uint8_t> body);
Result<std::vector<std::uint8_t>> process_verify_m3(PairVerifySession& session, std::span<const std::uint8_t> body,
                                                    PairingStore& store);

// Sealed sub-messages: ciphertext followed by the 16-byte tag, no associated data.
Result<std::vector<std::uint8_t>> encrypt_sub_tlv(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t, 12> nonce,
                                                  std::span<const std::uint8_t> plaintext);
Result<util::SecretBytes> decrypt_sub_tlv(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 12> nonce,
                                          std::span<const std::uint8_t> sealed);
std::optional<Ed25519Public> parse_ed25519_public_key(std::span<const std::uint8_t> bytes);

}  // namespace ferrowind::crypto
