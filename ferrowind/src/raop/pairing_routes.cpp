#include "raop/pairing_routes.hpp"

#include <string>
#include <utility>

#include "crypto/pairing.hpp"
#include "crypto/pairing_guard.hpp"
#include "crypto/pairing_homekit.hpp"
#include "crypto/pairing_store.hpp"
#include "crypto/tlv8.hpp"
#include "raop/server.hpp"
#include "sink.hpp"
#include "util/log.hpp"

namespace ferrowind::raop {

namespace {

constexpr std::string_view kTargetAp2 = "ferrowind::raop::handlers_ap2";
constexpr std::string_view kTargetAp1 = "ferrowind::raop::handlers_ap1";
constexpr std::size_t kLegacyMessageSize = 68;

using Body = std::optional<std::vector<std::uint8_t>>;

std::string crypto_text(const ReceiverError& error) {
  const auto* crypto_error = error.get<CryptoError>();
  return crypto_error ? crypto_error->to_string() : error.to_string();
}

// Each WARN a peer can provoke at will, written at most once an interval with its count.
log::BoundedWarn backing_off_warn;
log::BoundedWarn setup_m1_warn;
log::BoundedWarn setup_m5_warn;
log::BoundedWarn verify_m1_warn;
log::BoundedWarn verify_m3_warn;
log::BoundedWarn legacy_verify_warn;

// Logs the failure with the step's message, through the site's bound, and hands it to the
// application.
void report(RtspSession& session, log::BoundedWarn& site, std::string_view target, std::string_view prefix,
            const ReceiverError& error) {
  log::warn_bounded(site, target, std::string(prefix) + crypto_text(error));
  if (session.shared && session.shared->event_sink) session.shared->event_sink->on_error(error);
}

const std::vector<std::uint8_t>* body_of(const proto::RequestParser& request) {
  return request.body && !request.body->empty() ? &*request.body : nullptr;
}

void add_octet_stream(proto::Response& response) { add_header(response, "Content-Type", "application/octet-stream"); }

// The State of a TLV8 body: none when the body is no TLV8 or has no State item; an empty
// State value reads as no State byte.
struct TlvState {
  bool has_state = false;
  std::optional<std::uint8_t> value;
};

TlvState read_state(std::span<const std::uint8_t> body) {
  auto tlv = crypto::tlv_parse(body);
  if (!tlv) return {};
  const crypto::TlvItem* state = tlv->find(crypto::TlvType::State);
  if (!state) return {};
  if (state->value.empty()) return {true, std::nullopt};
  return {true, state->value[0]};
}

// The steps that cost real CPU (SRP, X25519, Ed25519) take from the pairing budget first; past
// it the answer is the state's busy error, held back a while, so that the sender may try again
// later and a flood of them stays cheap.
bool within_budget(RtspSession& session, proto::Response& response) {
  // A step that waited in line has been granted its turn or waited long enough.
  if (const auto turn = std::exchange(session.pairing_turn, std::nullopt)) return *turn;
  crypto::PairingBudget& budget = *session.shared->pairing_budget;
  if (budget.spend(session.pairing_budget)) return true;
  response.hold_back = budget.limits().busy_answer_delay;
  return false;
}

Body busy(std::uint8_t answer_state) { return crypto::build_error_tlv(answer_state, crypto::kTlvErrorBusy); }

// Only pair-setup against a configured PIN is counted and refused: without one the password
// is the public setup code, and a lock would shut every sender out while protecting nothing.
bool guarded(const ServerShared& shared) { return shared.pin.has_value(); }

Body setup_m1(RtspSession& session, std::span<const std::uint8_t> body, proto::Response& response) {
  ServerShared& shared = *session.shared;
  if (!within_budget(session, response)) return busy(2);
  log::info(kTargetAp2, "AP2 pair-setup M1 received");
  if (guarded(shared) && !shared.pairing_guard->setup_allowed()) {
    log::warn_bounded(backing_off_warn, kTargetAp2, "pair-setup refused: too many wrong proofs, backing off");
    return crypto::build_error_tlv(2);
  }
  auto srp = crypto::new_srp_session(*shared.srp_verifiers, shared.pin, shared.setup_code);
  if (!srp) {
    report(session, setup_m1_warn, kTargetAp2, "pair-setup M1 init failed: ", srp.error());
    return crypto::build_error_tlv(2);
  }
  if (auto checked = crypto::check_setup_m1(*srp, body); !checked) {
    report(session, setup_m1_warn, kTargetAp2, "pair-setup M1 failed: ", checked.error());
    return crypto::build_error_tlv(2);
  }
  auto m2 = crypto::build_setup_m2(*srp);
  session.srp_session = std::move(*srp);
  return m2;
}

Body setup_m3(RtspSession& session, std::span<const std::uint8_t> body, proto::Response& response) {
  if (!session.srp_session) return std::nullopt;
  crypto::PairingGuard& guard = *session.shared->pairing_guard;
  const bool counted = guarded(*session.shared);
  // A session begun before the back-off does not get to test a proof during it.
  if (counted && !guard.setup_allowed()) {
    session.srp_session.reset();
    return crypto::build_error_tlv(4);
  }
  // The session stays, so that the sender may send its M3 again.
  if (!within_budget(session, response)) return busy(4);
  crypto::SrpSession& srp = *session.srp_session;
  auto verified = crypto::process_setup_m3(srp, body);
  if (!verified) return std::nullopt;
  auto m4 = crypto::build_setup_m4(srp);
  if (!*verified) {
    // One guess per session: a wrong proof ends it, so every guess costs a new M1. A user who
    // typed the wrong code finds why in the log.
    log::info(kTargetAp2, "Pair-setup proof refused");
    if (counted) guard.record_failed_proof();
    session.srp_session.reset();
    return m4;
  }
  if (counted) guard.record_verified_proof();
  if (srp.transient) {
    session.pending_secret = srp.session_key.clone();
    session.paired = true;
    log::info(kTargetAp2, "AP2 transient pair-setup complete");
  }
  return m4;
}

Body setup_m5(RtspSession& session, std::span<const std::uint8_t> body, proto::Response& response) {
  if (!session.srp_session) return std::nullopt;
  if (!within_budget(session, response)) return busy(6);
  ServerShared& shared = *session.shared;
  auto pairing = crypto::process_setup_m5(*session.srp_session, body);
  if (!pairing) {
    report(session, setup_m5_warn, kTargetAp2, "pair-setup M5 failed: ", pairing.error());
    return crypto::build_error_tlv(6);
  }
  auto m6 = crypto::build_setup_m6(*session.srp_session, shared.device_id, shared.identity_seed.span());
  if (!m6) return std::nullopt;
  // Without a PIN anyone may pair, so refusing a new controller at the cap would protect
  // nothing and lock legitimate ones out; the oldest one makes room instead.
  if (!shared.pairing_guard->admit_controller(pairing->identifier, *shared.pairing_store, !guarded(shared))) {
    report(session, setup_m5_warn, kTargetAp2, "pair-setup M5 failed: ",
           CryptoError::pairing_handshake("M5: controller limit reached or identifier too long"));
    return crypto::build_error_tlv(6);
  }
  shared.pairing_store->insert(pairing->identifier, pairing->public_key);
  log::info(kTargetAp2, "AP2 normal pair-setup complete, client key stored",
            log::kv("client_id", log::peer(pairing->identifier)));
  return std::move(*m6);
}

Body verify_m1(RtspSession& session, std::span<const std::uint8_t> body, proto::Response& response) {
  ServerShared& shared = *session.shared;
  if (!within_budget(session, response)) return busy(2);
  log::info(kTargetAp2, "AP2 pair-verify M1 received");
  auto verify = crypto::new_verify_session(shared.device_id, shared.identity_seed.span());
  if (!verify) {
    report(session, verify_m1_warn, kTargetAp2, "pair-verify M1 failed: ", verify.error());
    return std::nullopt;
  }
  auto m2 = crypto::process_verify_m1(*verify, body);
  if (!m2) {
    report(session, verify_m1_warn, kTargetAp2, "pair-verify M1 failed: ", m2.error());
    return std::nullopt;
  }
  log::debug(kTargetAp2, "pair-verify M2 built", log::kv("m2_len", m2->size()));
  // The shared secret proves nothing until M3 has verified the controller, so it becomes
  // the session's pair-verify secret only then.
  session.pair_verify_session = std::move(*verify);
  return std::move(*m2);
}

Body verify_m3(RtspSession& session, std::span<const std::uint8_t> body, proto::Response& response) {
  if (!session.pair_verify_session) return std::nullopt;
  if (!within_budget(session, response)) return busy(4);
  crypto::PairVerifySession& verify = *session.pair_verify_session;
  auto m4 = crypto::process_verify_m3(verify, body, *session.shared->pairing_store);
  if (!m4) {
    report(session, verify_m3_warn, kTargetAp2, "pair-verify M3 failed: ", m4.error());
    return std::nullopt;
  }
  session.pair_verify_secret = verify.shared_secret.clone();
  session.pending_secret = verify.shared_secret.clone();
  session.paired = true;
  log::info(kTargetAp2, "AP2 pair-verify complete, encrypted RTSP active");
  return std::move(*m4);
}

crypto::LegacyPairVerify* legacy_state(RtspSession& session) {
  if (!session.legacy_pair_verify) {
    auto key = crypto::Ed25519SigningKey::from_seed(session.shared->legacy_signing_seed.span());
    if (!key) return nullptr;
    session.legacy_pair_verify.emplace(std::move(*key));
  }
  return &*session.legacy_pair_verify;
}

}  // namespace

Body handle_pair_setup(RtspSession& session, const proto::RequestParser& request, proto::Response& response) {
  const auto* body = body_of(request);
  if (!body) return std::nullopt;
  add_octet_stream(response);
  const TlvState state = read_state(*body);
  if (!state.has_state) {
    // The legacy pair-setup message: the sender's Ed25519 key, answered with the key that
    // signs the legacy exchange.
    if (body->size() == 32)
      return std::vector<std::uint8_t>(session.shared->legacy_signing_public.begin(),
                                       session.shared->legacy_signing_public.end());
    return std::nullopt;
  }
  if (!state.value) return std::nullopt;
  switch (*state.value) {
    case 1: return setup_m1(session, *body, response);
    case 3: return setup_m3(session, *body, response);
    case 5: return setup_m5(session, *body, response);
    default: return std::nullopt;
  }
}

Body handle_pair_verify(RtspSession& session, const proto::RequestParser& request, proto::Response& response) {
  const auto* body = body_of(request);
  if (!body) return std::nullopt;
  add_octet_stream(response);
  const TlvState state = read_state(*body);
  if (!state.has_state) {
    log::debug(kTargetAp2, "pair-verify: no TLV state, falling back to legacy", log::kv("data_len", body->size()));
    return handle_pair_verify_ap1(session, request, response);
  }
  if (!state.value) return std::nullopt;
  log::debug(kTargetAp2, "pair-verify TLV state", log::kv("state", static_cast<unsigned>(*state.value)),
             log::kv("data_len", body->size()));
  switch (*state.value) {
    case 1: return verify_m1(session, *body, response);
    case 3: return verify_m3(session, *body, response);
    default: return std::nullopt;
  }
}

Body handle_pair_verify_ap1(RtspSession& session, const proto::RequestParser& request, proto::Response& response) {
  const auto* body = body_of(request);
  if (!body || body->size() < 4 || body->size() != kLegacyMessageSize) return std::nullopt;
  const std::span<const std::uint8_t> message(*body);
  crypto::LegacyPairVerify* legacy = legacy_state(session);
  if (!legacy) return std::nullopt;
  if (message[0] == 1) {
    // Only the exchange takes from the budget: a finish that fails closes the connection, so
    // each exchange buys at most one.
    if (!within_budget(session, response)) return std::nullopt;
    // A start that fails answers nothing, rather than signing an earlier exchange.
    if (!crypto::legacy_pair_start(*legacy, message.subspan<4, 32>(), message.subspan<36, 32>())) return std::nullopt;
    if (legacy->phase != crypto::LegacyPairPhase::Handshake) return std::nullopt;
    auto signature = crypto::legacy_pair_sign(*legacy);
    if (!signature) return std::nullopt;
    std::vector<std::uint8_t> answer(legacy->ephemeral_public.begin(), legacy->ephemeral_public.end());
    answer.insert(answer.end(), signature->begin(), signature->end());
    return answer;
  }
  if (message[0] == 0) {
    if (auto verified = crypto::legacy_pair_verify(*legacy, message.subspan<4, 64>()); !verified) {
      report(session, legacy_verify_warn, kTargetAp1, "AP1 pair-verify finish failed: ", verified.error());
      response.close_after_reply = true;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool costs_pairing_step(const proto::RequestParser& request) {
  if (request.method != "POST") return false;
  const auto* body = body_of(request);
  if (!body) return false;
  const bool setup = request.path == "/pair-setup";
  const bool verify = request.path == "/pair-verify";
  if (!setup && !verify) return false;
  const TlvState state = read_state(*body);
  if (!state.has_state) return verify && body->size() == kLegacyMessageSize && (*body)[0] == 1;
  if (!state.value) return false;
  return *state.value == 1 || *state.value == 3 || (setup && *state.value == 5);
}

Body handle_pair_pin_start(RtspSession&, const proto::RequestParser&, proto::Response& response) {
  add_octet_stream(response);
  return std::nullopt;
}

std::span<const Route> pairing_routes() {
  static const Route rows[] = {
      {"POST", "/pair-setup", &handle_pair_setup},
      {"POST", "/pair-verify", &handle_pair_verify},
      {"POST", "/pair-pin-start", &handle_pair_pin_start},
  };
  return rows;
}

}  // namespace ferrowind::raop
