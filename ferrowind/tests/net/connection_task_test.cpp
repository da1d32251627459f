// Every read and write of a control connection fails in turn: the n-th operation, n = 0, 1,
// 2, ..., until the exchange completes without the failure being hit. The connection's task
// serves the receiver's own handlers, so each run must end as cleanly as a sender that hangs
// up: the task finishes, the permit and the sinks are given back, and nothing is logged at
// WARN.

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/chacha_transport.hpp"
#include "crypto/tlv8.hpp"
#include "net/connection_task.hpp"
#include "raop/server.hpp"
#include "support/bytes.hpp"
#include "support/failing_stream.hpp"
#include "support/fake_mdns.hpp"
#include "support/log_events.hpp"
#include "support/loopback.hpp"
#include "support/python_peer.hpp"
#include "support/recording_sinks.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace ferrowind::raop {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::connect_pair;
using test::fail_each_operation_in_turn;
using test::FailCount;
using test::FailingStream;
using test::field;
using test::TestClient;
using test::warnings;

constexpr auto kTaskEnd = 10s;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// The sender's side of a control connection: clear text until a pairing hands it a secret,
// then framed under the channel's keys with the roles swapped.
class Sender {
 public:
  explicit Sender(TestClient& client) : client_(client) {}

  bool send(std::string_view request) {
    if (!cipher_) return client_.send(request);
    auto sealed = crypto::transport_encrypt(cipher_->write, test::to_bytes(request));
    return sealed && client_.send(*sealed);
  }

  // One reply, or none once the receiver has ended the connection.
  std::optional<std::string> reply() {
    if (!cipher_) return client_.read_reply();
    for (;;) {
      if (auto complete = take_reply()) return complete;
      auto length = client_.read_exact(2);
      if (!length) return std::nullopt;
      auto rest = client_.read_exact(((*length)[0] | ((*length)[1] << 8)) + 16u);
      if (!rest) return std::nullopt;
      length->insert(length->end(), rest->begin(), rest->end());
      auto opened = crypto::transport_decrypt(cipher_->read, *length);
      if (!opened || opened->consumed != length->size()) return std::nullopt;
      opened_ += test::to_text(opened->plaintext);
    }
  }

  void encrypt_with(const Bytes& secret) {
    const auto& l = crypto::kControlChannelLabels;
    auto keys = crypto::derive_transport_keys(secret, l.salt, l.read_info, l.salt, l.write_info);
    ASSERT_TRUE(keys.has_value());
    cipher_ = std::move(*keys);
  }

 private:
  // A whole reply from the opened text, head and Content-Length body.
  std::optional<std::string> take_reply() {
    const auto head_end = opened_.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    std::size_t body = 0;
    if (const auto at = opened_.find("Content-Length: "); at != std::string::npos && at < head_end)
      body = std::stoul(opened_.substr(at + 16));
    const std::size_t size = head_end + 4 + body;
    if (opened_.size() < size) return std::nullopt;
    std::string reply = opened_.substr(0, size);
    opened_.erase(0, size);
    return reply;
  }

  TestClient& client_;
  std::optional<crypto::TransportCipher> cipher_;
  std::string opened_;
};

bool is_ok(const std::optional<std::string>& reply) { return reply && reply->starts_with("RTSP/1.0 200 OK\r\n"); }

std::string body_of(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

std::string with_body(std::string head, std::string_view content_type, std::string_view body) {
  return head + "Content-Type: " + std::string(content_type) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// What an exchange needs of its sides: the receiver's setup code, and the sender's control
// and timing ports, open for the whole test so that the receiver's timing requests land.
struct ExchangePeers {
  std::string setup_code;
  std::uint16_t control_port = 0;
  std::uint16_t timing_port = 0;
};

// Each exchange sends its requests one after the other and returns how many were answered
// with 200; it stops at the first that is not.
using Exchange = std::size_t (*)(Sender& sender, const ExchangePeers& peers);

// An AirPlay 1 session up to its TEARDOWN, which closes the connection.
std::size_t airplay1_session(Sender& sender, const ExchangePeers& peers) {
  constexpr std::string_view kSdp =
      "v=0\r\no=iTunes 3413821438 0 IN IP4 127.0.0.1\r\ns=iTunes\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n";
  const std::string url = " rtsp://127.0.0.1/3413821438 RTSP/1.0\r\nCSeq: ";
  const std::vector<std::string> requests = {
      "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n",
      with_body("ANNOUNCE" + url + "2\r\n", "application/sdp", kSdp),
      "SETUP" + url + "3\r\nTransport: RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=" +
          std::to_string(peers.control_port) + ";timing_port=" + std::to_string(peers.timing_port) +
          "\r\nDACP-ID: 14413BE4996FEA4D\r\nActive-Remote: 2543110914\r\n\r\n",
      "RECORD" + url + "4\r\nSession: 1\r\nRange: npt=0-\r\nRTP-Info: seq=1;rtptime=0\r\n\r\n",
      with_body("SET_PARAMETER" + url + "5\r\nSession: 1\r\n", "text/parameters", "volume: -15.000000\r\n"),
      "TEARDOWN" + url + "6\r\nSession: 1\r\n\r\n",
  };
  std::size_t answered = 0;
  for (const auto& request : requests) {
    if (!sender.send(request) || !is_ok(sender.reply())) break;
    ++answered;
  }
  return answered;
}

// GET /info, a transient pair-setup by the independent SRP client, and then, framed, GET /info
// and OPTIONS; the sender hangs up after the last reply.
std::size_t transient_pairing(Sender& sender, const ExchangePeers& peers) {
  const auto pair_setup = [](int cseq, const Bytes& tlv) {
    return with_body("POST /pair-setup RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n", "application/octet-stream",
                     test::text_of(tlv));
  };
  std::size_t answered = 0;
  if (!sender.send("GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n") || !is_ok(sender.reply())) return answered;
  ++answered;
  if (!sender.send(pair_setup(2, test::hex("060101000100130110")))) return answered;
  const auto m2_reply = sender.reply();
  if (!is_ok(m2_reply)) return answered;
  ++answered;
  const auto m2 = crypto::tlv_parse(test::to_bytes(body_of(*m2_reply)));
  EXPECT_TRUE(m2 && m2->find(crypto::TlvType::Salt) && m2->find(crypto::TlvType::PublicKey));
  if (!m2 || !m2->find(crypto::TlvType::Salt) || !m2->find(crypto::TlvType::PublicKey)) return answered;
  const auto srp = test::run_python_peer(
      "srp_peer.py", {"client", peers.setup_code, util::hex_encode(m2->find(crypto::TlvType::Salt)->value),
                      util::hex_encode(m2->find(crypto::TlvType::PublicKey)->value),
                      "77665544332211000011223344556677889900aabbccddeeff00112233445566"});
  EXPECT_TRUE(srp.has_value());
  std::map<std::string, std::string> values;
  std::istringstream lines(srp.value_or(""));
  for (std::string line; std::getline(lines, line);)
    if (const auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  crypto::Tlv8 m3;
  crypto::tlv_add(m3, crypto::TlvType::State, 3);
  crypto::tlv_add(m3, crypto::TlvType::PublicKey, test::hex(values["A"]));
  crypto::tlv_add(m3, crypto::TlvType::Proof, test::hex(values["M1"]));
  if (!sender.send(pair_setup(3, crypto::tlv_encode(m3)))) return answered;
  const auto m4_reply = sender.reply();
  if (!is_ok(m4_reply)) return answered;
  const auto m4 = crypto::tlv_parse(test::to_bytes(body_of(*m4_reply)));
  EXPECT_TRUE(m4 && m4->find(crypto::TlvType::Proof)) << "the receiver took the independent client's proof";
  if (!m4 || !m4->find(crypto::TlvType::Proof)) return answered;
  ++answered;
  sender.encrypt_with(test::hex(values["K"]));
  for (const std::string request : {"GET /info RTSP/1.0\r\nCSeq: 4\r\n\r\n", "OPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\n"}) {
    if (!sender.send(request) || !is_ok(sender.reply())) break;
    ++answered;
  }
  return answered;
}

struct ControlCase {
  const char* name;
  Exchange exchange;
  std::size_t requests;
  // Why the connection ends when nothing fails.
  const char* completed_reason;
};
// Test lists name a case by its exchange rather than by its bytes.
void PrintTo(const ControlCase& c, std::ostream* out) { *out << c.name; }

class ControlConnectionIoFailure : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlConnectionIoFailure, EndsCleanlyWhereverItFails) {
  const ControlCase& c = GetParam();
  log::ScopedCapture capture(log::Level::Debug);
  test::TestRuntime runtime;
  asio::ip::udp::socket control(runtime.executor(), {kLoopback, 0});
  asio::ip::udp::socket timing(runtime.executor(), {kLoopback, 0});
  ExchangePeers peers{default_server_config().setup_code, control.local_endpoint().port(),
                      timing.local_endpoint().port()};
  const std::size_t runs = fail_each_operation_in_turn([&](std::size_t fail_at) {
    capture.sink().clear();
    auto sinks = testing::RecordingSinks::create();
    auto server = new_raop_server(default_server_config(), sinks);
    EXPECT_TRUE(server.has_value());
    if (!server) return false;
    server->shared->dacp_browser =
        [](std::string_view) -> std::expected<std::unique_ptr<net::MdnsBrowser>, std::string> {
      return std::make_unique<testing::FakeBrowser>(
          std::deque<net::ResolvedService>{{"iTunes_Ctrl_14413BE4996FEA4D._dacp._tcp.local.", 3689}});
    };
    auto limit = net::ConnectionLimit::create(1);
    auto admission = limit->admit();
    auto [client, socket] = connect_pair(runtime.executor());
    const auto local = socket.local_endpoint();
    const auto peer = socket.remote_endpoint();
    auto count = std::make_shared<FailCount>(fail_at);
    exec::TaskHandle task = exec::spawn_task(
        runtime.executor(), "connection",
        [stream = FailingStream<>(std::move(socket), count), local, peer, permit = std::move(admission.permit),
         factory = server->shared](exec::TaskScope& scope) mutable -> asio::awaitable<void> {
          co_await net::handle_connection(scope, std::move(stream), local, peer, std::move(permit), std::move(factory));
        });

    Sender sender(client);
    const std::size_t answered = c.exchange(sender, peers);
    { const TestClient hung_up = std::move(client); }

    EXPECT_TRUE(task.wait_for(kTaskEnd)) << "the connection's task did not end";
    if (!task.finished()) return false;
    EXPECT_EQ(limit->holders() + limit->visitors(), 0u) << "the place was not given back";
    server->shared->streams->stop();
    EXPECT_TRUE(server->shared->streams->wait_for(kTaskEnd));
    const auto rec = sinks->snapshot();
    EXPECT_EQ(rec.connected.size(), 1u);
    EXPECT_EQ(rec.disconnected.size(), 1u);
    EXPECT_EQ(rec.audio_sinks_held, 0u) << "an audio sink was kept";
    EXPECT_EQ(warnings(capture.sink()), std::vector<std::string>{});
    const auto closing = capture.sink().find("Control connection closing");
    EXPECT_EQ(closing.size(), 1u);
    const std::string reason = closing.empty() ? "<none>" : field(closing[0], "reason");
    if (count->hit()) {
      EXPECT_TRUE(reason == "read_error" || reason == "write_failed") << reason;
    } else {
      EXPECT_EQ(answered, c.requests) << "the exchange did not complete without a failure";
      EXPECT_EQ(reason, c.completed_reason);
    }
    return count->hit();
  });
  // Every request takes a read and its reply a write: a stream that failed nothing would
  // complete at once.
  EXPECT_GT(runs, 2 * c.requests);
}

INSTANTIATE_TEST_SUITE_P(Exchanges, ControlConnectionIoFailure,
                         ::testing::Values(ControlCase{"airplay1_session", airplay1_session, 6, "reply_closes"},
                                           ControlCase{"transient_pairing", transient_pairing, 5, "end_of_input"}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ferrowind::raop
