/*
 * Drives the pairing route handlers directly, as a controller would, and compares their answers,
 * the session state, the pairing store, the log and the reported errors with what a Python peer
 * computes on its own. A test first builds a server with or without a PIN, then passes bodies
 * through one helper that parses them as an RTSP request and keeps the response for later checks.
 * Messages depend on their predecessors: an M3 is made from the M2 just received, and an M5 from
 * the K of that exchange. State lives in two places, the session of one connection and the shared
 * server objects, so tests open further sessions to show what outlives a connection. Budget and
 * guard are swapped after the server is built, some with a hand-moved clock.
 */
#include "raop/pairing_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>

#include "crypto/pairing_guard.hpp"
#include "crypto/pairing_homekit.hpp"
#include "crypto/tlv8.hpp"
#include "raop/route_table.hpp"
#include "raop/rtsp.hpp"
#include "raop/server.hpp"
#include "support/bytes.hpp"
#include "support/control_session.hpp"
#include "support/python_peer.hpp"
#include "support/recording_sinks.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ferrowind::raop {
namespace {

using test::Bytes;
using test::hex;
using Body = std::optional<Bytes>;

constexpr std::string_view kPin = "3141";
// TLV8 items of type, length and value: 06 01 01 is State 1, and 00 01 00 is method 0. The
// transient form below adds one more item, 13 01 10.
const Bytes kM1 = hex("060101000100");
const Bytes kM1Transient = hex("060101000100130110");
// The three error bodies differ in their State alone, which is one above the message refused: 2
// for M1, 4 for M3, 6 for M5. Item 07 carries the error, here with value 2.
const Bytes kSetupError = hex("060102070102");
const Bytes kM4Error = hex("060104070102");
const Bytes kM5Error = hex("060106070102");

// Output that is absent gives an empty vector, and a final newline adds no extra line. Callers
// therefore check the line count to learn whether the peer accepted what it was given.
std::vector<std::string> lines_of(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  std::istringstream in(text.value_or(""));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Splits at the first '=', so a value may contain further ones. Lines without '=' are dropped, and
// a repeated name keeps its last value.
std::map<std::string, std::string> named(const std::optional<std::string>& text) {
  std::map<std::string, std::string> out;
  for (const auto& line : lines_of(text))
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

// Seed and identifier together make up one controller. M5 registers them, and a later verify-m3
// has to be made from the same two to be accepted.
struct Controller {
  std::string seed = "2a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40414243444546474849";
  std::string id = "0E9C1B52-6D2A-4C7F-9E11-3B5A8D0C4F21";
};

// Adds the pairing exchange to the control session fixture. The m2-to-m5 helpers take the session
// as a parameter where a test runs several connections against one server.
class PairingRoutesTest : public test::ControlSessionTest {
 protected:
  // Hides the base class function of the same name. Tests that need a tight budget or guard must
  // install it after this call, as the server is built anew here and the wide budget is set at the
  // end.
  void make_server(std::optional<std::string> pin) {
    auto config = default_server_config();
    config.pin = std::move(pin);
    sinks_ = testing::RecordingSinks::create();
    ASSERT_TRUE(ControlSessionTest::make_server(std::move(config)));
    // These tests take many steps a second on one connection; the budget has tests of its own.
    shared_->pairing_budget = std::make_shared<crypto::PairingBudget>(
        crypto::PairingBudgetLimits{.per_connection = 1000, .receiver = 1000, .receiver_for_later_steps = 1000});
    // The new server gets a new session, so a test that calls this in a loop starts each round
    // without the exchange of the round before.
    session_ = make_session();
  }

  // Builds a complete request around the body. The path is of no consequence because the tests
  // choose the handler themselves. With an empty body the Content-Length header is left out
  // altogether, which is the "without a body" case.
  static proto::RequestParser request(const Bytes& body) {
    proto::RequestParser parser;
    std::string head = "POST /pair RTSP/1.0\r\nCSeq: 1\r\n";
    if (!body.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    Bytes bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), body.begin(), body.end());
    EXPECT_TRUE(proto::parse_request(parser, bytes).has_value());
    EXPECT_TRUE(parser.complete);
    return parser;
  }

  // The body comes back as the return value, where nullopt means the handler gave none, while
  // headers, hold-back and the close flag land in response_. That member is reset first, so checks
  // on it concern the latest call alone.
  Body call(RouteHandler handler, const Bytes& body, RtspSession* session = nullptr) {
    response_ = proto::new_response("RTSP/1.0", 200, "OK");
    return handler(session ? *session : session_, request(body), response_);
  }

  bool has_octet_stream() const {
    const std::string text = test::text_of(response_.data);
    return text.find("Content-Type: application/octet-stream\r\n") != std::string::npos;
  }

  // The controller's M3 against an M2, by the independent SRP client.
  std::map<std::string, std::string> client_m3(const Bytes& m2, std::string_view password) {
    auto items = crypto::tlv_parse(m2);
    EXPECT_TRUE(items.has_value());
    return named(test::run_python_peer(
        "srp_peer.py", {"client", std::string(password), util::hex_encode(items->find(crypto::TlvType::Salt)->value),
                        util::hex_encode(items->find(crypto::TlvType::PublicKey)->value),
                        "77665544332211000011223344556677889900aabbccddeeff00112233445566"}));
  }

  // Takes A and the client proof from the peer's values; at() throws if the peer did not print
  // them. With corrupt set, one bit of the proof is flipped and A stays right, so the refusal can
  // come from the proof alone.
  static Bytes m3_of(const std::map<std::string, std::string>& v, bool corrupt = false) {
    Bytes proof = hex(v.at("M1"));
    if (corrupt) proof[0] ^= 1;
    crypto::Tlv8 m3;
    crypto::tlv_add(m3, crypto::TlvType::State, 3);
    crypto::tlv_add(m3, crypto::TlvType::PublicKey, hex(v.at("A")));
    crypto::tlv_add(m3, crypto::TlvType::Proof, proof);
    return crypto::tlv_encode(m3);
  }

  // M1 to M4 with the PIN; answers K.
  std::string pair_setup_m4(RtspSession& session, std::string_view password) {
    auto m2 = call(handle_pair_setup, kM1, &session);
    // 409 bytes are the State item (3), the 16-byte salt with its header (18) and the 384-byte
    // public key, which TLV8 splits into 255 + 129 with two headers (388). The EXPECT form is used
    // because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(m2 && m2->size() == 409u);
    auto values = client_m3(*m2, password);
    auto m4 = call(handle_pair_setup, m3_of(values), &session);
    // The expected M4 is State 4 (06 01 04) followed by a proof item 04 of length 0x40, which is
    // 64 bytes, holding the server proof that the peer computed for itself.
    EXPECT_EQ(util::hex_encode(m4.value_or(Bytes{})), "0601040440" + values["M2"]);
    return values["K"];
  }

  // K must come from the M4 step of the same session, because the peer builds the M5 with it. The
  // session can take several M5 messages under one K, which the controller cap test relies on.
  Body pair_setup_m5(RtspSession& session, const std::string& k, const Controller& c) {
    auto m5 = lines_of(test::run_python_peer("pairing_peer.py", {"setup-m5", k, c.seed, c.id}));
    EXPECT_EQ(m5.size(), 1u);
    return call(handle_pair_setup, hex(m5.empty() ? "" : m5[0]), &session);
  }

  // What the last handler call left behind, apart from the body it returned.
  proto::Response response_;
};

TEST_F(PairingRoutesTest, MessagesOutsideAnExchange) {
  make_server(std::string(kPin));
  Bytes legacy_setup = hex("0040");
  // Both legacy bodies begin alike and are filled up with 0x11, so their lengths, 32 and 20, are
  // what separates the accepted message from the refused one.
  legacy_setup.resize(32, 0x11);
  Bytes short_legacy = hex("0040");
  short_legacy.resize(20, 0x11);
  const Bytes legacy_key(shared_->legacy_signing_public.begin(), shared_->legacy_signing_public.end());
  // An answer of nullopt and a missing octet-stream header are separate outcomes: most refusals
  // here give no body but do set the content type.
  struct Case {
    const char* name;
    RouteHandler handler;
    Bytes body;
    Body answer;
    bool octet_stream;
  };
  // Messages that come out of order or carry an unusable State get no body at all. An M1 that is
  // understood but not acceptable gets the M2 error item instead.
  const Case cases[] = {
      {"pair-setup without a body", handle_pair_setup, {}, std::nullopt, false},
      {"pair-verify without a body", handle_pair_verify, {}, std::nullopt, false},
      {"legacy pair-setup message", handle_pair_setup, legacy_setup, legacy_key, true},
      {"20 bytes without State", handle_pair_setup, short_legacy, std::nullopt, true},
      {"empty State", handle_pair_setup, hex("0600"), std::nullopt, true},
      {"pair-setup State 7", handle_pair_setup, hex("060107"), std::nullopt, true},
      {"M3 before M1", handle_pair_setup, hex("060103"), std::nullopt, true},
      {"M5 before M1", handle_pair_setup, hex("060105"), std::nullopt, true},
      {"pair-verify State 5", handle_pair_verify, hex("060105"), std::nullopt, true},
      {"pair-verify empty State", handle_pair_verify, hex("0600"), std::nullopt, true},
      {"pair-verify M3 before M1", handle_pair_verify, hex("060103"), std::nullopt, true},
      {"pin start", handle_pair_pin_start, hex("0102"), std::nullopt, true},
      {"pin start without a body", handle_pair_pin_start, {}, std::nullopt, true},
      {"M1 with method 1", handle_pair_setup, hex("060101000101"), kSetupError, true},
      {"transient M1 while a PIN is set", handle_pair_setup, kM1Transient, kSetupError, true},
      {"M1 without a method", handle_pair_setup, hex("060101"), kSetupError, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.handler, c.body), c.answer);
    EXPECT_EQ(has_octet_stream(), c.octet_stream);
    // No case may leave a trace in the shared session; otherwise the later "before M1" cases would
    // no longer run outside an exchange.
    EXPECT_FALSE(session_.srp_session.has_value());
    EXPECT_FALSE(session_.paired);
  }
  // The three are the M1 cases answered with kSetupError. The other refusals in the table are not
  // reported to the sink.
  EXPECT_EQ(sinks_->snapshot().errors.size(), 3u);
}

// Goes through the request dispatcher rather than a handler, to see the framing around the body:
// the failure is told inside a normal 200 reply that echoes CSeq 4.
TEST_F(PairingRoutesTest, FailedM1IsAnsweredThroughTheDispatcher) {
  make_server(std::string(kPin));
  log::ScopedCapture capture(log::Level::Debug);
  const std::string head = "POST /pair-setup RTSP/1.0\r\nCSeq: 4\r\nContent-Length: 6\r\n\r\n";
  Bytes bytes(head.begin(), head.end());
  const Bytes m1 = hex("060101000102");
  bytes.insert(bytes.end(), m1.begin(), m1.end());
  proto::RequestParser parser;
  ASSERT_TRUE(proto::parse_request(parser, bytes).has_value());
  proto::Response reply = handle_rtsp_request(session_, parser);
  const std::string text = test::text_of(reply.data);
  EXPECT_TRUE(text.starts_with("RTSP/1.0 200 OK\r\nCSeq: 4\r\n")) << text;
  // The error body contains no zero byte, so it can stand in a string literal, which would
  // otherwise end there when turned into a std::string.
  const std::string tail =
      "Content-Type: application/octet-stream\r\nContent-Length: 6\r\n\r\n\x06\x01\x02\x07\x01\x02";
  EXPECT_TRUE(text.ends_with(tail)) << text;
  auto warnings = capture.sink().find("pair-setup M1 failed: pairing handshake failed: Unexpected pairing method");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "ferrowind::raop::handlers_ap2");
  EXPECT_EQ(sinks_->snapshot().errors.size(), 1u);
}

TEST_F(PairingRoutesTest, TransientPairSetup) {
  make_server(std::nullopt);
  log::ScopedCapture capture(log::Level::Info);
  auto first = call(handle_pair_setup, kM1Transient);
  ASSERT_TRUE(first && first->size() == 409u);
  // Copied out now, because the session object is replaced by the later M1 and the salt has to be
  // compared across that change.
  const auto salt = session_.srp_session->salt;
  // A failing M1 keeps the session it found.
  EXPECT_EQ(call(handle_pair_setup, hex("060101000101")), kSetupError);
  ASSERT_TRUE(session_.srp_session.has_value());
  EXPECT_EQ(session_.srp_session->salt, salt);

  // A good M1 replaces the session: an M3 made for the first one's B fails, and a wrong
  // proof ends the session.
  auto stale = client_m3(*first, "3939");
  auto second = call(handle_pair_setup, kM1Transient);
  ASSERT_TRUE(second.has_value());
  // The server keeps the code's salt and verifier: only B is new.
  EXPECT_EQ(session_.srp_session->salt, salt);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(call(handle_pair_setup, m3_of(stale)), kM4Error);
  EXPECT_EQ(capture.sink().find("Pair-setup proof refused").size(), 1u);
  EXPECT_FALSE(session_.srp_session.has_value());
  EXPECT_FALSE(session_.paired);
  EXPECT_FALSE(session_.pending_secret.has_value());

  auto m2 = call(handle_pair_setup, kM1Transient);
  ASSERT_TRUE(m2.has_value());
  auto values = client_m3(*m2, "3939");
  auto m4 = call(handle_pair_setup, m3_of(values));
  EXPECT_EQ(util::hex_encode(m4.value_or(Bytes{})), "0601040440" + values["M2"]);
  ASSERT_TRUE(session_.pending_secret.has_value());
  EXPECT_EQ(util::hex_encode(session_.pending_secret->span()), values["K"]);
  // A transient exchange is finished at M4: the session counts as paired and K is handed over as
  // the pending secret. No pair-verify took place, so its secret stays unset.
  EXPECT_TRUE(session_.paired);
  EXPECT_FALSE(session_.pair_verify_secret.has_value());
  EXPECT_EQ(capture.sink().find("AP2 transient pair-setup complete").size(), 1u);
  // Still one, the refusal of the stale M3 above; the good proof added none.
  EXPECT_EQ(capture.sink().find("Pair-setup proof refused").size(), 1u);
  // A transient session goes no further.
  EXPECT_EQ(call(handle_pair_setup, hex("060105050411223344")), kM5Error);
}

TEST_F(PairingRoutesTest, PinPairSetupThenPairVerify) {
  make_server(std::string(kPin));
  log::ScopedCapture capture(log::Level::Info);
  const Controller controller;
  const std::string k = pair_setup_m4(session_, kPin);
  // With a full pair-setup, a matching proof at M4 neither pairs the session nor hands over a
  // secret. That is left to pair-verify, so these stay unset after M6 as well.
  EXPECT_FALSE(session_.paired);
  EXPECT_FALSE(session_.pending_secret.has_value());

  auto m6 = pair_setup_m5(session_, k, controller);
  ASSERT_TRUE(m6.has_value());
  // The peer opens M6 with the same K and prints two lines, the receiver's identifier and its
  // public key, or something else than two lines if it does not accept the message.
  auto checked = lines_of(test::run_python_peer("pairing_peer.py", {"setup-m6", k, util::hex_encode(*m6)}));
  ASSERT_EQ(checked.size(), 2u) << "the controller refused M6";
  EXPECT_EQ(checked[0], util::hex_encode(crypto::as_bytes(shared_->device_id)));
  EXPECT_EQ(checked[1], util::hex_encode(shared_->identity_public));
  EXPECT_TRUE(shared_->pairing_store->get(controller.id).has_value());
  auto stored = capture.sink().find("AP2 normal pair-setup complete, client key stored");
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0].fields.size(), 1u);
  EXPECT_EQ(stored[0].fields[0].value, controller.id);
  EXPECT_FALSE(session_.paired);
  // A bad M5 on the same session gets the M5 error.
  EXPECT_EQ(call(handle_pair_setup, hex("060105050411223344")), kM5Error);

  // The stored controller verifies on a new connection.
  RtspSession verify = make_session();
  // The peer keeps nothing between runs, so the same ephemeral secret is passed to verify-m1 and
  // verify-m3 for both to belong to one exchange.
  const std::string ephemeral = "4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60";
  auto m1 = lines_of(test::run_python_peer("pairing_peer.py", {"verify-m1", ephemeral}));
  ASSERT_EQ(m1.size(), 1u);
  auto m2 = call(handle_pair_verify, hex(m1[0]), &verify);
  ASSERT_TRUE(m2.has_value());
  EXPECT_TRUE(has_octet_stream());
  // The secret of M1 is not yet the session's: nothing has been verified.
  EXPECT_FALSE(verify.pair_verify_secret.has_value());
  auto m3 = lines_of(
      test::run_python_peer("pairing_peer.py", {"verify-m3", ephemeral, controller.seed, controller.id,
                                                util::hex_encode(shared_->identity_public), util::hex_encode(*m2)}));
  ASSERT_EQ(m3.size(), 2u) << "the controller refused M2";
  // A bare State 4 without an error item is the success answer.
  EXPECT_EQ(call(handle_pair_verify, hex(m3[0]), &verify), hex("060104"));
  ASSERT_TRUE(verify.pending_secret && verify.pair_verify_secret);
  // The second line printed with the M3 is the peer's own shared secret. Both session members must
  // equal it: the pending one for the channel and the one kept from pair-verify.
  EXPECT_EQ(util::hex_encode(verify.pending_secret->span()), m3[1]);
  EXPECT_EQ(util::hex_encode(verify.pair_verify_secret->span()), m3[1]);
  EXPECT_TRUE(verify.paired);
  EXPECT_EQ(capture.sink().find("AP2 pair-verify complete, encrypted RTSP active").size(), 1u);

  // A controller that never paired is refused, and nothing is handed to the channel.
  RtspSession stranger = make_session();
  // The key seed is left as that of the stored controller, and just the identifier is changed. The
  // refusal thus shows that the identifier has to be known.
  Controller other;
  other.id = "stranger";
  // The M1 of the earlier exchange can be used again, as it was made from the ephemeral secret
  // alone and names no controller.
  auto s2 = call(handle_pair_verify, hex(m1[0]), &stranger);
  auto s3 = lines_of(test::run_python_peer(
      "pairing_peer.py", {"verify-m3", ephemeral, other.seed, other.id, util::hex_encode(shared_->identity_public),
                          util::hex_encode(s2.value_or(Bytes{}))}));
  ASSERT_EQ(s3.size(), 2u);
  const auto errors_before = sinks_->snapshot().errors.size();
  // Refused with no body rather than with an error item, unlike a failed pair-setup step; the
  // failure shows in the sink and in the log.
  EXPECT_EQ(call(handle_pair_verify, hex(s3[0]), &stranger), std::nullopt);
  EXPECT_FALSE(stranger.paired);
  EXPECT_FALSE(stranger.pending_secret.has_value());
  EXPECT_EQ(sinks_->snapshot().errors.size(), errors_before + 1);
  EXPECT_EQ(capture.sink().find("pair-verify M3 failed: pairing verification failed").size(), 1u);
}

// An identifier that carries a line break and a terminal sequence is written on the one line
// of its event, escaped; the store keeps it byte for byte.
TEST_F(PairingRoutesTest, ForgedIdentifierStaysOnItsLine) {
  make_server(std::string(kPin));
  log::ScopedCapture capture(log::Level::Info);
  Controller forger;
  forger.id = "x\n2026-12-16T08:00:00.000000Z  WARN ferrowind: forged\x1b[2J";
  // The identifier is 57 bytes long. Above 64 it would be refused for its length, as the
  // controller cap test shows with 65, and nothing would reach the log.
  ASSERT_LE(forger.id.size(), 64u);
  const std::string k = pair_setup_m4(session_, kPin);
  // The peer takes the identifier as an argument: it gets the text with its control bytes.
  ASSERT_TRUE(pair_setup_m5(session_, k, forger).has_value());
  EXPECT_TRUE(shared_->pairing_store->get(forger.id).has_value());
  auto stored = capture.sink().find("AP2 normal pair-setup complete, client key stored");
  ASSERT_EQ(stored.size(), 1u);
  const std::string line = log::format_line(stored[0]);
  // The one line break is the terminator that format_line puts at the end.
  EXPECT_EQ(std::ranges::count(line, '\n'), 1) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" client_id=x\\n2026-12-16T08:00:00.000000Z  WARN ferrowind: forged\\x1b[2J\n")) << line;
}

// Secrets for which one of B, A and S is below 2^3064, so that its minimal form is 383 bytes
// and its padded form 384, for the setup code (transient pair-setup) and for a PIN. The salt
// begins with a zero byte as well.
struct LeadingZero {
  const char* name;
  const char* password;
  const char* b;             // the receiver's secret
  const char* a;             // the controller's secret
  const char* short_number;  // the one in 383 bytes, or none
};
constexpr const char* kLeadingZeroSalt = "00a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5";
const LeadingZero kLeadingZeros[] = {
    {"transient, B", "3939", "b4647f7c877cfc87dccb595ab4926d63b40e86cc03ee8fc3c96660923b6b2e81",
     "e80fb65ac70384bd8bab0358d60b7cbe96de5b2de7c095e0d8695852e9c673af", "B"},
    {"transient, A", "3939", "0d095235ea75e5b36b5288f7f826b172339d4866d66378c4528cab2b81cb3a35",
     "3548f52e2e08dd223893c242ce7d5f116b8a69123c2ef9d1e486e4830f33b694", "A"},
    {"transient, S", "3939", "0d095235ea75e5b36b5288f7f826b172339d4866d66378c4528cab2b81cb3a35",
     "8ad87ea96c2b9fa78b92200b9f0ad41cb417bb8bfed4a56ac32833399e8df027", "S"},
    {"transient, none", "3939", "0d095235ea75e5b36b5288f7f826b172339d4866d66378c4528cab2b81cb3a35",
     "4b30abaea69533139e5b62bcab94a17f0a6e0fcbd1955709d17d14c7a6b72b75", nullptr},
    {"PIN, B", "3141", "b9070a0ceca187e0e88b47b4812209ec0d24eed202505d8be9d7c50d408b9f15",
     "e80fb65ac70384bd8bab0358d60b7cbe96de5b2de7c095e0d8695852e9c673af", "B"},
    {"PIN, A", "3141", "0d095235ea75e5b36b5288f7f826b172339d4866d66378c4528cab2b81cb3a35",
     "3548f52e2e08dd223893c242ce7d5f116b8a69123c2ef9d1e486e4830f33b694", "A"},
    {"PIN, S", "3141", "0d095235ea75e5b36b5288f7f826b172339d4866d66378c4528cab2b81cb3a35",
     "47fd3ad6dcafd9fccb2de331596032aae2c91adaf6f199a11dec526983093810", "S"},
    {"PIN, none", "3141", "0d095235ea75e5b36b5288f7f826b172339d4866d66378c4528cab2b81cb3a35",
     "4b30abaea69533139e5b62bcab94a17f0a6e0fcbd1955709d17d14c7a6b72b75", nullptr},
};

// Each fixture completes pair-setup under both conventions of the byte forms, as the
// independent SRP peer computes them: minimal forms, and the padded forms of HomeKit
// controllers (which also send A padded). The server proof and K follow the form that matched.
TEST_F(PairingRoutesTest, LeadingZeroBytesInBothConventions) {
  for (const auto& f : kLeadingZeros) {
    // The password decides the mode: the PIN gives a server with a PIN and the full exchange, the
    // setup code gives a server without one and the transient exchange.
    const bool pin = std::string_view(f.password) == kPin;
    make_server(pin ? std::optional<std::string>(kPin) : std::nullopt);
    std::map<std::string, std::string> proofs;
    for (const char* form : {"minimal", "padded"}) {
      SCOPED_TRACE(std::string(f.name) + ", " + form);
      // In "server" mode the peer is given both secrets and computes the values of both sides.
      // Minimal forms are its default; the extra argument asks for padded ones.
      std::vector<std::string> args{"server", "Pair-Setup", f.password, kLeadingZeroSalt, f.a, f.b};
      if (std::string_view(form) == "padded") args.emplace_back(form);
      auto values = named(test::run_python_peer("srp_peer.py", args));
      ASSERT_TRUE(values.contains("M1"));
      proofs[form] = values["M1"];
      if (std::string_view(form) == "minimal") {
        // The fixture holds what its name says.
        for (const char* number : {"A", "B", "S"}) {
          const bool is_short = f.short_number && std::string_view(f.short_number) == number;
          // Lengths are in hex digits: 383 bytes are 766 digits and 384 bytes are 768. This
          // catches a fixture whose secrets no longer give the short number it names.
          EXPECT_EQ(values[number].size(), is_short ? 766u : 768u) << number;
        }
      } else {
        EXPECT_EQ(values["A"].size(), 768u);
      }

      RtspSession s = make_session();
      Bytes salt = hex(kLeadingZeroSalt);
      // Salt and b are fixed here in place of random ones, since the peer's proofs hold for these
      // values alone. An M1 sent through the route would make a session with another B, so the
      // session is built by hand and fed its M1 directly.
      auto srp = crypto::new_srp_session_with(crypto::as_bytes(f.password), pin,
                                              std::span<const std::uint8_t, 16>(salt.data(), 16), hex(f.b));
      ASSERT_TRUE(srp.has_value());
      ASSERT_TRUE(crypto::check_setup_m1(*srp, pin ? kM1 : kM1Transient).has_value());
      s.srp_session = std::move(*srp);
      auto m4 = call(handle_pair_setup, m3_of(values), &s);
      EXPECT_EQ(util::hex_encode(m4.value_or(Bytes{})), "0601040440" + values["M2"]);
      if (!pin) {
        ASSERT_TRUE(s.pending_secret.has_value());
        EXPECT_EQ(util::hex_encode(s.pending_secret->span()), values["K"]);
        EXPECT_TRUE(s.paired);
        continue;
      }
      Controller c;
      // A name of its own for each fixture and form, such as "PIN, B padded", so the store lookup
      // below cannot be satisfied by an earlier round.
      c.id = std::string(f.name) + " " + form;
      auto m6 = pair_setup_m5(s, values["K"], c);
      ASSERT_TRUE(m6.has_value());
      auto checked = lines_of(
          test::run_python_peer("pairing_peer.py", {"setup-m6", values["K"], util::hex_encode(*m6)}));
      EXPECT_EQ(checked.size(), 2u) << "the controller refused M6";
      EXPECT_TRUE(shared_->pairing_store->get(c.id).has_value());
    }
    // The two conventions differ exactly when a number is short.
    EXPECT_EQ(proofs["minimal"] == proofs["padded"], f.short_number == nullptr) << f.name;
  }
}

// A wrong proof counts once, although it was checked under both forms.
TEST_F(PairingRoutesTest, WrongProofUnderBothFormsCountsOnce) {
  make_server(std::string(kPin));
  // With a limit of 2, a double count would show at once: the first wrong M3 would already use up
  // both failures, and setup_allowed() would be false at i = 1.
  shared_->pairing_guard = std::make_shared<crypto::PairingGuard>(crypto::PairingLimits{.max_failed_proofs = 2});
  // Index 4 is the "PIN, B" row, whose short B makes the two forms give different proofs.
  // Reordering the table would change which fixture is used here.
  const LeadingZero& f = kLeadingZeros[4];
  auto values = named(
      test::run_python_peer("srp_peer.py", {"server", "Pair-Setup", f.password, kLeadingZeroSalt, f.a, f.b, "padded"}));
  ASSERT_TRUE(values.contains("M1"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(shared_->pairing_guard->setup_allowed()) << i;
    Bytes salt = hex(kLeadingZeroSalt);
    auto srp = crypto::new_srp_session_with(crypto::as_bytes(f.password), true,
                                            std::span<const std::uint8_t, 16>(salt.data(), 16), hex(f.b));
    ASSERT_TRUE(srp.has_value());
    // Put in place again on each turn because a wrong proof ends the session. The fixed b keeps
    // the peer's values valid for both turns.
    session_.srp_session = std::move(*srp);
    EXPECT_EQ(call(handle_pair_setup, m3_of(values, true)), kM4Error);
  }
  EXPECT_FALSE(shared_->pairing_guard->setup_allowed());
}

// Time that moves when a test moves it. The guard and the budget read it through a lambda holding
// a reference, so a change to now is seen at their next query.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
};

TEST_F(PairingRoutesTest, WrongProofsAgainstAPinBackOffPairSetup) {
  using namespace std::chrono_literals;
  make_server(std::string(kPin));
  FakeClock clock;
  shared_->pairing_guard = std::make_shared<crypto::PairingGuard>(
      crypto::PairingLimits{.max_failed_proofs = 2, .backoff = 30s}, [&clock] { return clock.now; });
  // Expects pair-setup to be open at the start. Two wrong proofs reach the limit of 2, and the
  // third M1 is then refused without creating a session. Afterwards the back-off is running from
  // the present clock time.
  const auto wrong_round = [&] {
    for (int i = 0; i < 2; ++i) {
      auto m2 = call(handle_pair_setup, kM1);
      ASSERT_TRUE(m2.has_value());
      EXPECT_EQ(call(handle_pair_setup, m3_of(client_m3(*m2, "0000"))), kM4Error);
    }
    EXPECT_EQ(call(handle_pair_setup, kM1), kSetupError);
    EXPECT_FALSE(session_.srp_session.has_value());
  };

  // A session begun before the back-off, on another connection.
  RtspSession early = make_session();
  auto early_m2 = call(handle_pair_setup, kM1, &early);
  ASSERT_TRUE(early_m2.has_value());
  wrong_round();
  // Even the right PIN on the early session is not tested during the back-off.
  EXPECT_EQ(call(handle_pair_setup, m3_of(client_m3(*early_m2, kPin)), &early), kM4Error);

  // The next round refuses twice as long.
  clock.now += 30s;
  wrong_round();
  clock.now += 30s;
  EXPECT_EQ(call(handle_pair_setup, kM1), kSetupError);
  clock.now += 30s;
  pair_setup_m4(session_, kPin);
  EXPECT_TRUE(session_.srp_session && session_.srp_session->verified);

  // A matching proof brings the refusal back to its first length.
  wrong_round();
  // The round at 90 s refused for 30 s again, not for 120 s, so the right PIN is accepted at 120
  // s.
  clock.now += 30s;
  pair_setup_m4(session_, kPin);
  EXPECT_TRUE(session_.srp_session && session_.srp_session->verified);
}

// Each costly step past the connection's budget is answered with its state's busy error, held
// back a while, and leaves the exchange where it was: the same step a second later goes on.
TEST_F(PairingRoutesTest, StepsPastTheBudgetAreAnsweredBusyAndMaySimplyBeSentAgain) {
  using namespace std::chrono_literals;
  make_server(std::nullopt);
  FakeClock clock;
  // One step uses up the connection's allowance, so any second step at the same clock time is over
  // budget.
  shared_->pairing_budget = std::make_shared<crypto::PairingBudget>(crypto::PairingBudgetLimits{.per_connection = 1},
                                                                    [&clock] { return clock.now; });
  log::ScopedCapture capture(log::Level::Warn);
  // Same layout as the error bodies at the top, with 7 as the error value in place of 2, for
  // States 2, 4 and 6.
  const Bytes busy2 = hex("060102070107");
  const Bytes busy4 = hex("060104070107");
  const Bytes busy6 = hex("060106070107");
  // Moves the clock one second after checking the refusal, which pays for the next costly step.
  // The test therefore alternates between a step that is accepted and one that is refused.
  const auto refused = [&](RouteHandler handler, const Bytes& body, RtspSession& session, const Body& busy) {
    EXPECT_EQ(call(handler, body, &session), busy);
    EXPECT_EQ(response_.hold_back, 250ms);
    clock.now += 1s;
  };

  auto m2 = call(handle_pair_setup, kM1);
  ASSERT_TRUE(m2.has_value());
  EXPECT_EQ(response_.hold_back, 0ms);
  refused(handle_pair_setup, kM1, session_, busy2);
  // The refused M1 left the first session in place.
  const auto values = client_m3(*m2, "3939");
  EXPECT_EQ(util::hex_encode(call(handle_pair_setup, m3_of(values)).value_or(Bytes{})), "0601040440" + values.at("M2"));
  const Controller controller;
  auto m5 = lines_of(
      test::run_python_peer("pairing_peer.py", {"setup-m5", values.at("K"), controller.seed, controller.id}));
  ASSERT_EQ(m5.size(), 1u);
  refused(handle_pair_setup, hex(m5[0]), session_, busy6);
  // The refusal must come before the M5 has any effect; the same bytes sent again below are what
  // stores the controller.
  EXPECT_FALSE(shared_->pairing_store->get(controller.id).has_value());
  const auto m6 = crypto::tlv_parse(call(handle_pair_setup, hex(m5[0])).value_or(Bytes{}));
  ASSERT_TRUE(m6.has_value());
  EXPECT_TRUE(m6->find(crypto::TlvType::EncryptedData)) << "M6 carries its sealed data";
  EXPECT_TRUE(shared_->pairing_store->get(controller.id).has_value());
  // This M3 was already used. The busy answer shows that the budget is asked before the proof is
  // looked at, for a checked and failed proof would have ended the session.
  refused(handle_pair_setup, m3_of(values), session_, busy4);
  EXPECT_TRUE(session_.srp_session.has_value());

  RtspSession verify = make_session();
  const std::string ephemeral = "4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60";
  auto m1 = lines_of(test::run_python_peer("pairing_peer.py", {"verify-m1", ephemeral}));
  ASSERT_EQ(m1.size(), 1u);
  auto verify_m2 = call(handle_pair_verify, hex(m1[0]), &verify);
  ASSERT_TRUE(verify_m2.has_value());
  // Refusing this second M1 must leave the first exchange intact, since the M3 below is made from
  // the M2 that came before it.
  refused(handle_pair_verify, hex(m1[0]), verify, busy2);
  auto m3 = lines_of(test::run_python_peer("pairing_peer.py",
                                           {"verify-m3", ephemeral, controller.seed, controller.id,
                                            util::hex_encode(shared_->identity_public), util::hex_encode(*verify_m2)}));
  ASSERT_EQ(m3.size(), 2u);
  EXPECT_EQ(call(handle_pair_verify, hex(m3[0]), &verify), hex("060104"));
  EXPECT_TRUE(verify.paired);
  refused(handle_pair_verify, hex(m3[0]), verify, busy4);

  // The legacy exchange has no error item: a refused one is answered with nothing.
  RtspSession legacy = make_session();
  auto exchange = lines_of(test::run_python_peer("pairing_peer.py", {"legacy-m1", ephemeral, controller.seed}));
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(call(handle_pair_verify_ap1, hex(exchange[0]), &legacy).value_or(Bytes{}).size(), 96u);
  refused(handle_pair_verify_ap1, hex(exchange[0]), legacy, std::nullopt);

  const auto warned = capture.sink().find("Pairing step refused: CPU budget for pairing spent, answered busy");
  // Six steps were refused in this test, on three sessions, and they share a single warning.
  ASSERT_EQ(warned.size(), 1u) << "one line an interval";
  EXPECT_EQ(warned[0].level, log::Level::Warn);
}

// Without a PIN the password is the public setup code: wrong proofs lock nobody out.
TEST_F(PairingRoutesTest, PairSetupWithTheSetupCodeIsNeverThrottled) {
  make_server(std::nullopt);
  shared_->pairing_guard = std::make_shared<crypto::PairingGuard>(crypto::PairingLimits{.max_failed_proofs = 2});
  // Six wrong proofs are three times the limit, alternating between transient (even i) and full
  // pair-setup (odd i), so neither kind may count towards a back-off.
  for (int i = 0; i < 6; ++i) {
    auto m2 = call(handle_pair_setup, i % 2 ? kM1 : kM1Transient);
    ASSERT_TRUE(m2 && m2->size() == 409u) << i;
    EXPECT_EQ(call(handle_pair_setup, m3_of(client_m3(*m2, "0000"))), kM4Error);
  }
  auto m2 = call(handle_pair_setup, kM1Transient);
  ASSERT_TRUE(m2.has_value());
  auto m4 = call(handle_pair_setup, m3_of(client_m3(*m2, "3939")));
  // 69 bytes are a full M4: 3 for the State item, 2 for the proof header and 64 for the proof. An
  // error body would have 6.
  EXPECT_EQ(m4.value_or(Bytes{}).size(), 69u);
  EXPECT_TRUE(session_.paired);
  EXPECT_TRUE(shared_->pairing_guard->setup_allowed());
}

TEST_F(PairingRoutesTest, ControllerCap) {
  for (bool pin : {true, false}) {
    SCOPED_TRACE(pin ? "with a PIN the cap refuses" : "without a PIN the oldest makes room");
    make_server(pin ? std::optional<std::string>(kPin) : std::nullopt);
    const std::string password = pin ? std::string(kPin) : "3939";
    shared_->pairing_guard = std::make_shared<crypto::PairingGuard>(crypto::PairingLimits{.max_controllers = 1});
    Controller first;
    const std::string k = pair_setup_m4(session_, password);
    // value_or turns a missing answer into the error body, so getting no answer at all fails the
    // check as well.
    ASSERT_NE(pair_setup_m5(session_, k, first).value_or(kM5Error), kM5Error);
    // The same controller may pair again.
    EXPECT_NE(pair_setup_m5(session_, k, first).value_or(kM5Error), kM5Error);
    Controller second;
    second.id = "second";
    // With a PIN the newcomer gets the M5 error and the first controller stays. Without one the
    // newcomer is stored and the first is dropped. In both modes one controller remains.
    const Body answer = pair_setup_m5(session_, k, second);
    EXPECT_EQ(answer == kM5Error, pin);
    EXPECT_EQ(shared_->pairing_store->get("second").has_value(), !pin);
    EXPECT_EQ(shared_->pairing_store->get(first.id).has_value(), pin);
    Controller long_id;
    // One byte over the longest identifier accepted, and refused in both modes, so this is
    // independent of the cap.
    long_id.id = std::string(65, 'x');
    EXPECT_EQ(pair_setup_m5(session_, k, long_id), kM5Error);
  }
}

TEST_F(PairingRoutesTest, LegacyPairVerify) {
  make_server(std::nullopt);
  log::ScopedCapture capture(log::Level::Warn);
  const std::string ephemeral = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
  const std::string seed = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf";
  const std::string legacy_pk = util::hex_encode(shared_->legacy_signing_public);

  // A finish before any exchange fails and closes.
  Bytes early_finish(68, 0);
  EXPECT_EQ(call(handle_pair_verify_ap1, early_finish), std::nullopt);
  EXPECT_TRUE(response_.close_after_reply);

  for (bool wrong : {true, false}) {
    SCOPED_TRACE(wrong ? "wrong signature" : "good signature");
    RtspSession s = make_session();
    auto first = lines_of(test::run_python_peer("pairing_peer.py", {"legacy-m1", ephemeral, seed}));
    ASSERT_EQ(first.size(), 1u);
    auto answer = call(handle_pair_verify_ap1, hex(first[0]), &s);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->size(), 96u);
    std::vector<std::string> args{"legacy-m2", ephemeral, seed, legacy_pk, util::hex_encode(*answer)};
    // The extra argument makes the peer produce a finish whose signature does not verify, while
    // the first half of the exchange stays good.
    if (wrong) args.push_back("skip");
    auto finish = lines_of(test::run_python_peer("pairing_peer.py", args));
    ASSERT_EQ(finish.size(), 1u) << "the sender refused the receiver's signature";
    EXPECT_EQ(call(handle_pair_verify_ap1, hex(finish[0]), &s), std::nullopt);
    // Success and failure both return no body, so the close flag is what tells them apart. Even a
    // good legacy finish neither pairs the session nor hands over a secret.
    EXPECT_EQ(response_.close_after_reply, wrong);
    EXPECT_FALSE(s.paired);
    EXPECT_FALSE(s.pending_secret.has_value());
    if (!wrong) {
      EXPECT_EQ(call(handle_pair_verify_ap1, hex(first[0]), &s), std::nullopt);  // finished
    }
  }
  auto failed = capture.sink().find("AP1 pair-verify finish failed: pairing verification failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, "ferrowind::raop::handlers_ap1");
  EXPECT_EQ(sinks_->snapshot().errors.size(), 2u);

  // Other first bytes and lengths are no legacy message.
  Bytes other(68, 0);
  // One deviation at a time: the right length with an unknown first byte, then one byte too few.
  // These are ignored and do not ask for the connection to be closed, as the flag shows for the
  // last of them.
  other[0] = 2;
  EXPECT_EQ(call(handle_pair_verify_ap1, other), std::nullopt);
  EXPECT_EQ(call(handle_pair_verify_ap1, Bytes(67, 1)), std::nullopt);
  EXPECT_FALSE(response_.close_after_reply);
}

// Arbitrary bodies after each State reach every step with its session in place; each is
// refused or answered without a crash, and none pairs the session.
TEST_F(PairingRoutesTest, ArbitraryBodiesNeverPair) {
  make_server(std::nullopt);
  // A fixed seed makes the run repeatable, since the standard prescribes the output of mt19937; a
  // failure at some i comes back at the same i.
  std::mt19937 random(20261216);
  auto m2 = call(handle_pair_setup, kM1Transient);
  ASSERT_TRUE(m2.has_value());
  auto verify_m1 = lines_of(test::run_python_peer(
      "pairing_peer.py", {"verify-m1", "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"}));
  ASSERT_EQ(verify_m1.size(), 1u);
  for (int i = 0; i < 400; ++i) {
    // Half raw bytes, half well-formed TLV8 whose items carry arbitrary values.
    const std::uint8_t states[] = {1, 3, 5, 0};
    crypto::Tlv8 tlv;
    crypto::tlv_add(tlv, crypto::TlvType::State, states[i % 4]);
    const std::uint8_t types[] = {0, 1, 2, 3, 4, 5, 7, 10, 19};
    for (std::size_t n = random() % 5; n > 0; --n) {
      // Half of the values have a length from 0 to 399, which includes some that TLV8 must split
      // at 255. The other half have 32 or 64 bytes, the sizes of keys and signatures, to get past
      // simple length checks.
      Bytes value(random() % 2 ? random() % 400 : std::size_t{32} << (random() % 2));
      for (auto& b : value) b = static_cast<std::uint8_t>(random());
      tlv.items.push_back({types[random() % std::size(types)], value});
    }
    Bytes body = crypto::tlv_encode(tlv);
    if (i % 2) {
      // The first three bytes, the State item, are kept so that the body still reaches a step;
      // what follows is 0 to 599 arbitrary bytes.
      body.resize(3 + random() % 600);
      for (std::size_t k = 3; k < body.size(); ++k) body[k] = static_cast<std::uint8_t>(random());
    }
    // A refused body may have ended an exchange in the previous turn. Without a new one, later
    // bodies would be turned away for lack of a session and test little.
    if (!session_.srp_session) {
      ASSERT_TRUE(call(handle_pair_setup, kM1Transient).has_value());
    }
    if (!session_.pair_verify_session) {
      ASSERT_TRUE(call(handle_pair_verify, hex(verify_m1[0])).has_value());
    }
    call(handle_pair_setup, body);
    call(handle_pair_verify, body);
    // The legacy route knows no State item, so it gets what follows those three bytes. The body is
    // at least three bytes long, which keeps the start of the range valid.
    call(handle_pair_verify_ap1, Bytes(body.begin() + 3, body.end()));
    ASSERT_FALSE(session_.paired);
    ASSERT_FALSE(session_.pending_secret.has_value());
  }
}

}  // namespace
}  // namespace ferrowind::raop
