/*
 * Reads and builds the messages of two exchanges, each carried by a session that the caller keeps
 * between calls. In pair-setup an SrpSession made from the password passes through M1 to M4; the
 * proof checked in process_setup_m3 decides what build_setup_m4 answers and whether
 * process_setup_m5 accepts the controller's key, after which M6 carries the receiver's. In
 * pair-verify process_verify_m1 agrees on the secret that process_verify_m3 needs to open its
 * message and check the controller against the store. Both exchanges share the helpers that derive
 * keys and seal or open items.
 */
#include "crypto/pairing_homekit.hpp"

#include <openssl/bn.h>

#include "crypto/pairing_store.hpp"
#include "crypto/tlv8.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ferrowind::crypto {

namespace {

constexpr std::string_view kLogTarget = "ferrowind::crypto::pairing_homekit";

std::unexpected<ReceiverError> handshake(std::string text) {
  return std::unexpected(ReceiverError(CryptoError::pairing_handshake(std::move(text))));
}
// An unknown controller and a signature that does not match give this same error, so the result
// does not tell them apart.
std::unexpected<ReceiverError> verify_failed() { return std::unexpected(ReceiverError(CryptoError::pairing_verify())); }

std::span<const std::uint8_t> value_of(const TlvItem& item) { return item.value; }

// A view, not a copy: it is good only as long as the item it was taken from.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A 32-byte key from K or the X25519 secret under one of the pairing labels.
Result<util::SecretBytes> derive(std::span<const std::uint8_t> secret, std::string_view salt, std::string_view info) {
  // Secret and labels alone decide the key. M5 and M6 therefore share one, as do the sealed parts
  // of verify M2 and M3, and only the nonce of each message keeps the two uses apart.
  util::SecretBytes key(32);
  if (!hkdf_sha512(secret, as_bytes(salt), as_bytes(info), key.span())) return handshake("HKDF expand failed");
  return key;
}

// The items sealed in a message's EncryptedData, under the key derived from `secret` with the
// step's labels and the nonce of the step's label.
struct SealedLabels {
  // These are views, so the text must outlive the call; the callers here pass string literals.
  std::string_view salt;
  std::string_view info;
  std::string_view nonce;
  // The step in the refusal of a message without the item ("M5", "Verify M3").
  std::string_view step;
};

Result<Tlv8> open_sealed_items(const Tlv8& message, std::span<const std::uint8_t> secret, const SealedLabels& labels) {
  const TlvItem* sealed = message.find(TlvType::EncryptedData);
  if (!sealed) return handshake(std::string(labels.step) + ": missing encrypted data");
  auto key = derive(secret, labels.salt, labels.info);
  if (!key) return std::unexpected(key.error());
  // Nothing inside is parsed until the data has opened under this step's own key and nonce.
  auto plain = decrypt_sub_tlv(key->span(), labelled_nonce(labels.nonce), sealed->value);
  if (!plain) return std::unexpected(plain.error());
  auto items = tlv_parse(plain->span());
  if (!items) return handshake("TLV data truncated");
  return std::move(*items);
}

}  // namespace

// ---- pair-setup M1 to M4 ----

namespace {

// Makes the SRP verifier g^x mod N, where x is computed from salt, user name and password. `kept`
// says whether the record will serve many sessions; only then are the verifier's powers worked out
// as well, a cost paid once and saved in each later M3.
Result<SrpPasswordRecord> password_record(std::span<const std::uint8_t> password,
                                          std::span<const std::uint8_t, 16> salt, bool kept) {
  SrpPasswordRecord r;
  std::copy(salt.begin(), salt.end(), r.salt.begin());
  BigNum n = srp_group_prime();
  BigNum g = bn_from_word(kSrpGenerator);
  BigNum x = srp_compute_x(r.salt, kSrpUser, password);
  // A failed big-number step shows as null, so the three are tested together before the first of
  // them is used.
  if (!n || !g || !x) return handshake("SRP computation failed");
  r.verifier = srp_mod_exp(g.get(), x.get(), n.get(), true);
  if (!r.verifier) return handshake("SRP computation failed");
  if (kept) {
    r.verifier_powers = SrpFixedBase::make(r.verifier.get(), n.get());
    if (!r.verifier_powers) return handshake("SRP computation failed");
  }
  return r;
}

}  // namespace

Result<SrpPasswordRecord> new_srp_password_record(std::span<const std::uint8_t> password,
                                                  std::span<const std::uint8_t, 16> salt) {
  return password_record(password, salt, true);
}

Result<std::shared_ptr<const SrpPasswordRecord>> SrpVerifiers::record_for(std::span<const std::uint8_t> password) {
  // A server takes two passwords at most; a third (which no server makes) replaces the oldest.
  constexpr std::size_t kKept = 2;
  // The lock is held through the computation too, so two connections that bring the same new
  // password do not both pay for it; the second waits and finds the entry.
  std::lock_guard lock(mutex_);
  // Lengths are compared first and openly; only the contents are compared in constant time.
  for (const Entry& e : entries_)
    if (e.password.size() == password.size() && util::constant_time_equal(e.password.span(), password)) return e.record;
  // The verifier depends on the salt, so the two are kept together, and sessions made from one
  // entry send the same salt in M2. What differs between them is the secret b.
  std::array<std::uint8_t, 16> salt{};
  if (!util::random_bytes(salt)) return handshake("random source failed");
  auto record = new_srp_password_record(password, salt);
  if (!record) return std::unexpected(record.error());
  auto shared = std::make_shared<const SrpPasswordRecord>(std::move(*record));
  // The oldest goes before the new one is added, so there are at most two. A caller still using
  // the removed record holds it through its own shared pointer.
  if (entries_.size() == kKept) entries_.erase(entries_.begin());
  entries_.push_back(Entry{util::SecretBytes(password), shared});
  return shared;
}

// Builds a session from a ready record, with no exponentiation for the password: what is left is
// the receiver's public value B, computed from the verifier and the secret b. The caller supplies
// b and must draw a new one for each session.
Result<SrpSession> new_srp_session_from(const SrpPasswordRecord& record, bool pin_configured,
                                        std::span<const std::uint8_t> secret_b) {
  SrpSession s;
  s.n = srp_group_prime();
  if (!s.n) return handshake("Failed to parse N");
  s.g = bn_from_word(kSrpGenerator);
  s.salt = record.salt;
  // The session gets its own copy of the verifier, so it does not depend on the record's lifetime.
  // A missing verifier becomes null here and is caught by the test below.
  s.verifier = BigNum(record.verifier ? BN_dup(record.verifier.get()) : nullptr);
  // May be empty, as in a record made for one session; process_setup_m3 then works from the
  // verifier itself.
  s.verifier_powers = record.verifier_powers;
  BigNum k = srp_hash_padded_pair(s.n.get(), s.g.get());
  s.secret_b = bn_from_bytes(secret_b);
  if (!s.g || !s.verifier || !k || !s.secret_b) return handshake("SRP computation failed");
  s.public_b = srp_public_b(s.n.get(), s.g.get(), k.get(), s.verifier.get(), s.secret_b.get());
  if (!s.public_b) return handshake("SRP computation failed");
  // With a PIN set, check_setup_m1 refuses a transient pair-setup on this session.
  s.transient_allowed = !pin_configured;
  return s;
}

Result<SrpSession> new_srp_session_with(std::span<const std::uint8_t> password, bool pin_configured,
                                        std::span<const std::uint8_t, 16> salt,
                                        std::span<const std::uint8_t> secret_b) {
  // Made for this session alone: the verifier's powers would cost more than they save.
  auto record = password_record(password, salt, false);
  if (!record) return std::unexpected(record.error());
  return new_srp_session_from(*record, pin_configured, secret_b);
}

// Without a cache: salt and b are both new, and each call pays for making the verifier.
Result<SrpSession> new_srp_session(const std::optional<std::string>& pin, std::string_view setup_code) {
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 32> b{};
  util::WipeOnExit wipe_b(b);
  if (!util::random_bytes(salt) || !util::random_bytes(b)) return handshake("random source failed");
  // The optional alone decides: a PIN that is present but empty still counts as configured and is
  // used instead of the setup code.
  const std::string_view password = pin ? std::string_view(*pin) : setup_code;
  return new_srp_session_with(as_bytes(password), pin.has_value(), salt, b);
}

// The same choice of password as above, but salt and verifier come from the cache, so b is the
// only random value drawn for the session.
Result<SrpSession> new_srp_session(SrpVerifiers& verifiers, const std::optional<std::string>& pin,
                                   std::string_view setup_code) {
  const std::string_view password = pin ? std::string_view(*pin) : setup_code;
  auto record = verifiers.record_for(as_bytes(password));
  if (!record) return std::unexpected(record.error());
  std::array<std::uint8_t, 32> b{};
  // Wiped on every way out, including the failures; the session keeps b as a number of its own.
  util::WipeOnExit wipe_b(b);
  if (!util::random_bytes(b)) return handshake("random source failed");
  return new_srp_session_from(**record, pin.has_value(), b);
}

Result<void> check_setup_m1(SrpSession& session, std::span<const std::uint8_t> body) {
  auto tlv = tlv_parse(body);
  if (!tlv) return handshake("TLV data truncated");
  const TlvItem* method = tlv->find(TlvType::Method);
  if (!method) return handshake("Missing Method");
  // Only method 0, in a single byte, is taken; an empty or longer value is refused as well.
  if (method->value.size() != 1 || method->value[0] != 0) return handshake("Unexpected pairing method");
  const TlvItem* flags = tlv->find(TlvType::Flags);
  // Flags may be absent. Just the one-byte value 16 makes the session transient; other values or
  // lengths are not refused but leave it an ordinary pair-setup.
  session.transient = flags && flags->value.size() == 1 && flags->value[0] == 16;
  if (session.transient && !session.transient_allowed)
    return handshake("transient pair-setup is disabled when a PIN is configured");
  return {};
}

std::vector<std::uint8_t> build_setup_m2(const SrpSession& session) {
  Tlv8 m2;
  tlv_add(m2, TlvType::State, 2);
  tlv_add(m2, TlvType::Salt, session.salt);
  // B is padded to the group's length, so a value with leading zero bytes goes out at full width.
  tlv_add(m2, TlvType::PublicKey, srp_pad(session.public_b.get()));
  return tlv_encode(m2);
}

// A wrong proof is not an error but the result false, with the session ready for build_setup_m4 to
// say so. Errors are left for malformed messages and failed arithmetic.
Result<bool> process_setup_m3(SrpSession& session, std::span<const std::uint8_t> body) {
  auto tlv = tlv_parse(body);
  if (!tlv) return handshake("TLV data truncated");
  const TlvItem* public_key = tlv->find(TlvType::PublicKey);
  if (!public_key) return handshake("Missing PublicKey");
  const TlvItem* proof = tlv->find(TlvType::Proof);
  if (!proof) return handshake("Missing Proof");
  // Proofs are SHA-512 digests of 64 bytes, and the comparison below needs both sides equally
  // long.
  if (proof->value.size() != 64) return handshake("Invalid proof length");
  // A longer A buys the sender nothing and costs the receiver arithmetic on its length.
  if (public_key->value.size() > kSrpGroupBytes) return handshake("Invalid PublicKey length");
  BigNum a = bn_from_bytes(value_of(*public_key));
  if (!a) return handshake("SRP computation failed");
  // If A were a multiple of N, the premaster secret would be zero whatever the password, and the
  // proof would show nothing about it.
  if (srp_public_is_degenerate(a.get(), session.n.get())) return handshake("A mod N is zero");

  BigNum u = srp_hash_padded_pair(a.get(), session.public_b.get());
  if (!u) return handshake("SRP computation failed");
  // Both calls compute the same secret, (A * v^u)^b mod N; the prepared powers of v only make the
  // first one quicker.
  BigNum s =
      session.verifier_powers
          ? srp_server_premaster(session.n.get(), a.get(), *session.verifier_powers, u.get(), session.secret_b.get())
          : srp_server_premaster(session.n.get(), a.get(), session.verifier.get(), u.get(), session.secret_b.get());
  if (!s) return handshake("SRP computation failed");

  // The sender's proof is checked under both byte forms; the form that matched decides K
  // and the server proof. Where no number has a leading zero byte the forms agree, and one
  // check is enough.
  const bool forms_differ = bn_byte_length(a.get()) < kSrpGroupBytes ||
                            bn_byte_length(session.public_b.get()) < kSrpGroupBytes ||
                            bn_byte_length(s.get()) < kSrpGroupBytes;
  // One attempt at the proof: the byte form, with the K and the client proof that follow from it.
  struct Candidate {
    SrpForm form;
    Sha512Digest key;
    Sha512Digest proof;
    bool matched;
  };
  // Zeroed at the start, so the second entry counts as unmatched when only one form is tried.
  std::array<Candidate, 2> candidates{};
  const std::size_t count = forms_differ ? 2 : 1;
  // No early exit: where the forms differ, both are computed and compared even if the first one
  // matches.
  for (std::size_t i = 0; i < count; ++i) {
    Candidate& c = candidates[i];
    c.form = i == 0 ? SrpForm::Minimal : SrpForm::Padded;
    c.key = srp_session_key(s.get(), c.form);
    c.proof = srp_client_proof(session.n.get(), session.g.get(), kSrpUser, session.salt, a.get(),
                               session.public_b.get(), c.key, c.form);
    c.matched = util::constant_time_equal(c.proof, proof->value);
  }
  // Without a match the session keeps the K of the minimal forms.
  const Candidate* chosen = &candidates[0];
  // The minimal form is first in the array and so is preferred if both should match.
  for (std::size_t i = 0; i < count; ++i)
    if (candidates[i].matched) {
      chosen = &candidates[i];
      break;
    }
  // K is stored even when the proof was wrong, so having a session key proves nothing; `verified`
  // is what later steps must ask.
  session.session_key.assign(chosen->key);
  if (chosen->matched) {
    // The server proof covers the client's proof and K in the form that matched; in the other form
    // a sender would compute a different value and reject it.
    const Sha512Digest server = srp_server_proof(a.get(), chosen->proof, chosen->key, chosen->form);
    session.server_proof.assign(server.begin(), server.end());
  }
  // Written on each completed check, so a wrong proof after a right one takes the verification
  // back.
  session.verified = chosen->matched;
  // The session has its own copy of K by now. This must stay after the last use of `chosen`, which
  // points into the array.
  for (auto& c : candidates) util::secure_wipe(c.key.data(), c.key.size());
  return session.verified;
}

// A failed check still gives a well-formed M4, with an Error item in place of the proof, so
// process_setup_m3 has to run first.
std::vector<std::uint8_t> build_setup_m4(const SrpSession& session) {
  Tlv8 m4;
  tlv_add(m4, TlvType::State, 4);
  if (session.verified)
    tlv_add(m4, TlvType::Proof, session.server_proof);
  else
    tlv_add(m4, TlvType::Error, kTlvErrorAuthentication);
  return tlv_encode(m4);
}

// ---- pair-setup M5 and M6 ----

Result<ControllerPairing> process_setup_m5(const SrpSession& session, std::span<const std::uint8_t> body) {
  // Without this test the message would be opened under the K left behind by a failed proof.
  if (!session.verified) return handshake("M5: pair-setup not verified (M3 must succeed first)");
  // A transient pair-setup ends with M4 and exchanges no long-term keys.
  if (session.transient) return handshake("M5: not allowed for transient pairing");
  auto tlv = tlv_parse(body);
  if (!tlv) return handshake("TLV data truncated");
  auto sub = open_sealed_items(*tlv, session.session_key.span(),
                               {"Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info", "PS-Msg05", "M5"});
  if (!sub) return std::unexpected(sub.error());
  const TlvItem* identifier = sub->find(TlvType::Identifier);
  if (!identifier) return handshake("M5: missing identifier");
  const TlvItem* signature = sub->find(TlvType::Signature);
  if (!signature) return handshake("M5: missing signature");
  const TlvItem* ltpk = sub->find(TlvType::PublicKey);
  if (!ltpk) return handshake("M5: missing public key");
  // These 32 bytes derived from K go into the signed message and tie the signature to this one
  // session.
  auto material = derive(session.session_key.span(), "Pair-Setup-Controller-Sign-Salt",
                         "Pair-Setup-Controller-Sign-Info");
  if (!material) return std::unexpected(material.error());
  if (ltpk->value.size() != 32) return handshake("M5: invalid public key length");
  auto controller_key = parse_ed25519_public_key(ltpk->value);
  if (!controller_key) return handshake("M5: invalid public key");
  if (signature->value.size() != 64) return handshake("M5: invalid signature length");

  // The signed message is the derived bytes, the identifier and the key: with a 36-byte
  // identifier, 32 + 36 + 32 = 100 bytes. The order is part of the protocol, and another order
  // makes the signature fail.
  std::vector<std::uint8_t> message(material->span().begin(), material->span().end());
  append(message, identifier->value);
  append(message, *controller_key);
  // The signature is checked with the key that came beside it, so it shows that the sender holds
  // the private half. The link to the password comes from K, under which the whole was sealed.
  if (!ed25519_verify(*controller_key, message, signature->value)) return verify_failed();
  const std::string_view id = as_text(identifier->value);
  // The identifier is handed on as text, so bytes that are not valid UTF-8 are refused even when
  // correctly signed.
  if (!util::is_valid_utf8(id)) return handshake("M5: invalid identifier encoding");
  // Nothing is stored here; the caller decides whether this controller is admitted.
  return ControllerPairing{std::string(id), *controller_key};
}

// Answers M5 with the receiver's own identity. It does not look at `verified`, so it belongs after
// a process_setup_m5 that succeeded.
Result<std::vector<std::uint8_t>> build_setup_m6(const SrpSession& session, std::string_view receiver_id,
                                                 std::span<const std::uint8_t> identity_seed) {
  auto signing = Ed25519SigningKey::from_seed(identity_seed);
  if (!signing) return handshake("invalid identity key");
  // The receiver signs under labels of its own, so its signature does not fit the message that the
  // controller signs in M5.
  auto material = derive(session.session_key.span(), "Pair-Setup-Accessory-Sign-Salt",
                         "Pair-Setup-Accessory-Sign-Info");
  if (!material) return std::unexpected(material.error());
  std::vector<std::uint8_t> message(material->span().begin(), material->span().end());
  append(message, as_bytes(receiver_id));
  append(message, signing->public_key());
  Ed25519Signature signature{};
  if (!signing->sign(message, signature)) return handshake("Ed25519 signing failed");

  // Identifier, signature and public key travel inside the sealed part; outside it M6 shows only
  // its state number.
  Tlv8 sub;
  tlv_add(sub, TlvType::Identifier, as_bytes(receiver_id));
  tlv_add(sub, TlvType::Signature, signature);
  tlv_add(sub, TlvType::PublicKey, signing->public_key());
  auto key = derive(session.session_key.span(), "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info");
  if (!key) return std::unexpected(key.error());
  auto sealed = encrypt_sub_tlv(key->span(), labelled_nonce("PS-Msg06"), tlv_encode(sub));
  if (!sealed) return std::unexpected(sealed.error());

  Tlv8 m6;
  tlv_add(m6, TlvType::State, 6);
  tlv_add(m6, TlvType::EncryptedData, *sealed);
  return tlv_encode(m6);
}

// ---- pair-verify ----

Result<PairVerifySession> new_verify_session_with(std::string_view accessory_id,
                                                  std::span<const std::uint8_t> identity_seed,
                                                  std::span<const std::uint8_t, 32> ephemeral_secret) {
  // The long-term key is rebuilt from its seed for each session and then moved into it.
  auto signing = Ed25519SigningKey::from_seed(identity_seed);
  if (!signing) return handshake("invalid identity key");
  X25519Key ephemeral_public{};
  if (!x25519_public_key(ephemeral_secret, ephemeral_public)) return handshake("X25519 key generation failed");
  // The zeroed controller key and the 32 bytes for the shared secret are placeholders that
  // process_verify_m1 fills in.
  return PairVerifySession{std::string(accessory_id),
                           std::move(*signing),
                           util::SecretBytes(ephemeral_secret),
                           ephemeral_public,
                           X25519Key{},
                           util::SecretBytes(32),
                           false};
}

// Draws the ephemeral secret for one session. It must not be reused, since the secret agreed with
// a controller depends on it.
Result<PairVerifySession> new_verify_session(std::string_view accessory_id,
                                             std::span<const std::uint8_t> identity_seed) {
  std::array<std::uint8_t, 32> secret{};
  // Clears the local bytes on every return; the session holds its own copy.
  util::WipeOnExit wipe(secret);
  if (!util::random_bytes(secret)) return handshake("random source failed");
  return new_verify_session_with(accessory_id, identity_seed, secret);
}

// Agrees on the shared secret and answers with M2. The controller is not yet known at this point:
// the receiver proves its identity first, and the controller's is checked in process_verify_m3.
Result<std::vector<std::uint8_t>> process_verify_m1(PairVerifySession& session, std::span<const std::uint8_t> body) {
  auto tlv = tlv_parse(body);
  if (!tlv) return handshake("TLV data truncated");
  const TlvItem* public_key = tlv->find(TlvType::PublicKey);
  if (!public_key) return handshake("Verify M1: missing public key");
  // Tested before the copy below, which writes into a fixed array of 32 bytes.
  if (public_key->value.size() != 32) return handshake("Verify M1: invalid key length");
  std::copy(public_key->value.begin(), public_key->value.end(), session.controller_ephemeral.begin());
  if (!x25519_shared(session.ephemeral_secret.span().first<32>(), session.controller_ephemeral,
                     session.shared_secret.span().first<32>()))
    return handshake("Verify M1: key agreement failed");

  // Receiver's ephemeral key, identifier, controller's ephemeral key. The controller signs the
  // mirrored order in M3, and both fresh keys in the message keep an old signature from fitting a
  // new session.
  std::vector<std::uint8_t> message(session.ephemeral_public.begin(), session.ephemeral_public.end());
  append(message, as_bytes(session.accessory_id));
  append(message, session.controller_ephemeral);
  Ed25519Signature signature{};
  if (!session.signing_key.sign(message, signature)) return handshake("Ed25519 signing failed");

  Tlv8 sub;
  tlv_add(sub, TlvType::Identifier, as_bytes(session.accessory_id));
  tlv_add(sub, TlvType::Signature, signature);
  auto key = derive(session.shared_secret.span(), "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");
  if (!key) return std::unexpected(key.error());
  auto sealed = encrypt_sub_tlv(key->span(), labelled_nonce("PV-Msg02"), tlv_encode(sub));
  if (!sealed) return std::unexpected(sealed.error());

  Tlv8 m2;
  tlv_add(m2, TlvType::State, 2);
  // The ephemeral key goes outside the sealed part, since the controller needs it to derive the
  // key that opens the rest.
  tlv_add(m2, TlvType::PublicKey, session.ephemeral_public);
  tlv_add(m2, TlvType::EncryptedData, *sealed);
  return tlv_encode(m2);
}

Result<std::vector<std::uint8_t>> process_verify_m3(PairVerifySession& session, std::span<const std::uint8_t> body,
                                                    PairingStore& store) {
  auto tlv = tlv_parse(body);
  if (!tlv) return handshake("TLV data truncated");
  // The shared secret comes from process_verify_m1, so that call must have succeeded on this
  // session before.
  auto sub = open_sealed_items(*tlv, session.shared_secret.span(),
                               {"Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info", "PV-Msg03", "Verify M3"});
  if (!sub) return std::unexpected(sub.error());
  const TlvItem* identifier = sub->find(TlvType::Identifier);
  if (!identifier) return handshake("Verify M3: missing identifier");
  const TlvItem* signature = sub->find(TlvType::Signature);
  if (!signature) return handshake("Verify M3: missing signature");
  const std::string_view id = as_text(identifier->value);
  if (!util::is_valid_utf8(id)) return handshake("Verify M3: invalid identifier encoding");
  // The identifier only selects which stored key to check against; it proves nothing until the
  // signature under that key matches.
  const auto stored = store.get(id);
  if (!stored) return verify_failed();

  // Built from the session's own copies of both ephemeral keys, not from anything sent in M3, so
  // the signature must belong to the keys agreed in M1.
  std::vector<std::uint8_t> message(session.controller_ephemeral.begin(), session.controller_ephemeral.end());
  append(message, identifier->value);
  append(message, session.ephemeral_public);
  // The key from the store is checked as a curve point again before use, and a bad one gives an
  // error of its own rather than a failed signature.
  auto controller_key = parse_ed25519_public_key(*stored);
  if (!controller_key) return handshake("Verify M3: invalid stored key");
  if (signature->value.size() != 64) return handshake("Verify M3: invalid signature length");
  if (!ed25519_verify(*controller_key, message, signature->value)) return verify_failed();

  log::info(kLogTarget, "Pair-verify: client signature verified");
  // Set only after the last check has passed, as the return value alone does not record it for
  // later requests on the session.
  session.verified = true;
  // Success needs no further data, so M4 holds just its state number.
  Tlv8 m4;
  tlv_add(m4, TlvType::State, 4);
  return tlv_encode(m4);
}

// ---- sealed sub-messages ----

Result<std::vector<std::uint8_t>> encrypt_sub_tlv(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t, 12> nonce,
                                                  std::span<const std::uint8_t> plaintext) {
  // No additional data is bound in. A nonce must not be used twice under one key; the callers here
  // give each message its own nonce label and derive the key from the session's secret.
  std::vector<std::uint8_t> out;
  if (!chacha_seal(key, nonce, {}, plaintext, out)) return handshake("ChaCha20 encrypt failed");
  return out;
}

Result<util::SecretBytes> decrypt_sub_tlv(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 12> nonce,
                                          std::span<const std::uint8_t> sealed) {
  // Opened items go into SecretBytes, unlike the sealed output above, which may be sent as it is.
  util::SecretBytes out;
  if (!chacha_open(key, nonce, {}, sealed, out)) return handshake("ChaCha20 decrypt failed");
  return out;
}

// An empty result means the bytes are no valid curve point, which lets callers report a malformed
// key separately from a signature that does not match.
std::optional<Ed25519Public> parse_ed25519_public_key(std::span<const std::uint8_t> bytes) {
  if (!ed25519_point_is_valid(bytes)) return std::nullopt;
  Ed25519Public key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace ferrowind::crypto
