/*
 * Sends request texts through the RTSP dispatcher and checks the replies, without a network except
 * in the last test. Stub handlers note their calls in g_calls, so a case can check both the answer
 * and which handler ran. A session has to be made before dispatch is called, and it carries
 * pairing, claim and Digest state from one request to the next. The last test starts a server and
 * lets an outside client meet the password gate over TCP.
 */
#include "raop/rtsp.hpp"

#include <gtest/gtest.h>

#include "proto/digest.hpp"
#include "raop/server.hpp"
#include "support/bytes.hpp"
#include "support/control_session.hpp"
#include "support/loopback.hpp"
#include "support/python_peer.hpp"
#include "support/recording_sinks.hpp"
#include "util/log.hpp"

namespace ferrowind::raop {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Global because the stub handlers are plain functions with nowhere to keep state. SetUp empties
// it for each test, and tests that loop clear it again for each case.
std::vector<std::string> g_calls;

// The position of a name is the template argument of record_call: 5 is "setup", 7 is "record". A
// name inserted in the middle shifts those after it, and test_table has to follow.
constexpr const char* kHandlerNames[] = {"pair-setup", "feedback",  "options", "announce",  "info",
                                         "setup",      "setup_ap1", "record",  "record_ap1"};

// Each N makes a separate function with the handler signature and its own name built in. It
// returns no body, so the reply is the dispatcher's plain 200.
template <int N>
std::optional<Bytes> record_call(RtspSession&, const proto::RequestParser&, proto::Response&) {
  g_calls.push_back(kHandlerNames[N]);
  return std::nullopt;
}

// A handler that claims the receiver as the stream handlers do, once it knows it succeeds.
std::optional<Bytes> claiming_call(RtspSession& session, const proto::RequestParser&, proto::Response&) {
  // The refusal is noted but not reported to the caller, so a 453 reply has to come from the
  // dispatcher.
  g_calls.push_back(claim_receiver(session) ? "claimed" : "refused");
  return std::nullopt;
}

std::optional<Bytes> with_body(RtspSession&, const proto::RequestParser&, proto::Response& response) {
  g_calls.push_back("with_body");
  // Sets the type and no length: the Content-Length: 3 in the expected reply is added by the
  // dispatching code from the body.
  proto::add_header(response, "Content-Type", "text/plain");
  return test::to_bytes("abc");
}

// Built once and kept until the program ends, so the fixture can hold its address. A "*" row takes
// any path. SETUP and RECORD have no rows, as each has two handlers and the dispatcher picks one
// by the session and, for SETUP, the body.
const RouteTable& test_table() {
  static const RouteTable table = [] {
    RouteTable t;
    t.rows = {
        {"POST", "/pair-setup", record_call<0>}, {"POST", "/feedback", record_call<1>},
        {"OPTIONS", "*", record_call<2>},        {"ANNOUNCE", "*", record_call<3>},
        {"GET", "/info", record_call<4>},        {"POST", "/body", with_body},
        {"POST", "/claim", claiming_call},
    };
    t.setup = record_call<5>;
    t.setup_ap1 = record_call<6>;
    t.record = record_call<7>;
    t.record_ap1 = record_call<8>;
    return t;
  }();
  return table;
}

// CSeq is fixed at 5, which the expected replies repeat. Content-Length is written when there is a
// body, and extra_headers has to end its own lines with CRLF because the blank line follows
// directly.
std::string request_text(std::string_view method, std::string_view path, std::string_view body = "",
                         std::string_view extra_headers = "") {
  std::string text = std::string(method) + " " + std::string(path) + " RTSP/1.0\r\nCSeq: 5\r\n" +
                     std::string(extra_headers);
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + std::string(body);
}

class DispatcherTest : public test::ControlSessionTest {
 protected:
  void SetUp() override {
    g_calls.clear();
    routes_ = &test_table();
  }

  // A server with this password, and a session on it.
  void make_session(std::optional<std::string> password = std::nullopt) {
    auto config = default_server_config();
    config.password = std::move(password);
    ASSERT_TRUE(make_server(std::move(config)));
    // The class name is needed to reach the base's make_session, which the one here hides. The
    // server has to exist first, since the session is made on it.
    session_ = ControlSessionTest::make_session();
  }
};

// Replies are compared as whole texts, so header order counts too. The 404 reply carries no
// Apple-Jack-Status.
constexpr std::string_view kOk =
    "RTSP/1.0 200 OK\r\nCSeq: 5\r\nServer: AirTunes/105.1\r\nApple-Jack-Status: connected; type=analog\r\n\r\n";
constexpr std::string_view kNotFound = "RTSP/1.0 404 Not Found\r\nCSeq: 5\r\nServer: AirTunes/105.1\r\n\r\n";

TEST_F(DispatcherTest, RequestsGoToTheirHandlerOr404) {
  make_session();
  struct Case {
    std::string_view method;
    std::string_view path;
    std::string_view body;
    bool paired;
    const char* handler;  // null: 404
  };
  // A query is ignored when the path is matched, and methods are case-sensitive, so "get" finds
  // nothing. An unpaired SETUP goes to setup when its body starts as a binary property list;
  // "bplis" is cut short and goes to setup_ap1. A paired session gets setup even without a body.
  const Case cases[] = {
      {"POST", "/pair-setup", "", false, "pair-setup"},
      {"POST", "/feedback", "", false, "feedback"},
      {"POST", "/feedback?x=1", "", false, "feedback"},
      {"POST", "/unknown", "", false, nullptr},
      {"OPTIONS", "*", "", false, "options"},
      {"OPTIONS", "/any/path", "", false, "options"},
      {"ANNOUNCE", "rtsp://10.0.0.2/1", "v=0", false, "announce"},
      {"GET", "/info", "", false, "info"},
      {"GET", "/info?txtAirPlay", "", false, "info"},
      {"GET", "/other", "", false, nullptr},
      {"get", "/info", "", false, nullptr},
      {"SETUP", "rtsp://10.0.0.2/1", "bplist00\xd0\x08", false, "setup"},
      {"SETUP", "rtsp://10.0.0.2/1", "bplis", false, "setup_ap1"},
      {"SETUP", "rtsp://10.0.0.2/1", "", false, "setup_ap1"},
      {"SETUP", "rtsp://10.0.0.2/1", "", true, "setup"},
      {"RECORD", "rtsp://10.0.0.2/1", "", true, "record"},
      {"RECORD", "rtsp://10.0.0.2/1", "", false, "record_ap1"},
      {"PLAY", "rtsp://10.0.0.2/1", "", false, nullptr},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture(log::Level::Debug);
    // Emptied for each case, so the comparison below also catches a second handler being called.
    g_calls.clear();
    session_.paired = c.paired;
    const std::string reply = dispatch(request_text(c.method, c.path, c.body));
    const std::string what = std::string(c.method) + " " + std::string(c.path);
    if (c.handler) {
      EXPECT_EQ(reply, kOk) << what;
      EXPECT_EQ(g_calls, std::vector<std::string>{c.handler}) << what;
      EXPECT_TRUE(capture.sink().find("Unhandled RTSP request").empty()) << what;
    } else {
      EXPECT_EQ(reply, kNotFound) << what;
      EXPECT_TRUE(g_calls.empty()) << what;
      const auto events = capture.sink().find("Unhandled RTSP request");
      ASSERT_EQ(events.size(), 1u) << what;
      EXPECT_EQ(events[0].level, log::Level::Debug);
      EXPECT_EQ(events[0].fields[0].value, std::string(c.method));
      EXPECT_EQ(events[0].fields[1].value, std::string(c.path));
    }
  }
}

// The dispatcher claims nothing itself: a handler claims the receiver once its request is known
// to succeed. A refused claim is answered 453 whatever the handler wrote, and the connection
// stays a visitor that may claim again; a holder is not asked again.
TEST_F(DispatcherTest, AHandlersRefusedClaimIsAnswered453) {
  make_session();
  std::vector<net::ClaimResult> answers;
  int asked = 0;
  // Each ask counts up and takes the next answer from the front, so answers needs one entry for
  // each ask that is expected.
  session_.claim = [&] {
    ++asked;
    const auto answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  };
  struct Case {
    std::string_view method;
    std::string_view path;
    std::string_view body;
    bool paired;
    const char* handler;
  };
  const Case unclaimed[] = {
      {"ANNOUNCE", "rtsp://10.0.0.2/1", "v=0", false, "announce"},
      {"SETUP", "rtsp://10.0.0.2/1", "bplist00\xd0\x08", false, "setup"},
      {"SETUP", "rtsp://10.0.0.2/1", "", true, "setup"},
      {"SETUP", "rtsp://10.0.0.2/1", "", false, "setup_ap1"},
      {"OPTIONS", "*", "", false, "options"},
      {"RECORD", "rtsp://10.0.0.2/1", "", true, "record"},
  };
  for (const auto& c : unclaimed) {
    g_calls.clear();
    session_.paired = c.paired;
    EXPECT_EQ(dispatch(request_text(c.method, c.path, c.body)), kOk) << c.method;
    EXPECT_EQ(g_calls, std::vector<std::string>{c.handler}) << c.method;
  }
  // Not even ANNOUNCE, SETUP or RECORD asks for the receiver by itself; the stubs make no claim,
  // so the count stays 0.
  EXPECT_EQ(asked, 0);

  const std::string busy = "RTSP/1.0 453 Not Enough Bandwidth\r\nCSeq: 5\r\nServer: AirTunes/105.1\r\n\r\n";
  // Busy refuses the first request and Replaced grants the second. The third finds the session
  // already holding the receiver and takes no answer, so three handler calls make two asks.
  answers = {net::ClaimResult::Busy, net::ClaimResult::Replaced};
  g_calls.clear();
  EXPECT_EQ(dispatch(request_text("POST", "/claim")), busy);
  EXPECT_FALSE(last_.close_after_reply) << "the claimant may claim again";
  EXPECT_FALSE(holds_receiver(session_));
  EXPECT_EQ(dispatch(request_text("POST", "/claim")), kOk);
  EXPECT_TRUE(holds_receiver(session_));
  EXPECT_EQ(dispatch(request_text("POST", "/claim")), kOk);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"refused", "claimed", "claimed"}));
  EXPECT_EQ(asked, 2) << "a holder is not asked again";

  // Behind a password, no handler runs, and nothing is claimed, before Digest has been passed.
  make_session("pw");
  // make_session replaced the session, so the claim function has to be set again. It shares the
  // counter, which must still read 2 afterwards.
  session_.claim = [&] {
    ++asked;
    return net::ClaimResult::Holder;
  };
  g_calls.clear();
  EXPECT_EQ(dispatch(request_text("POST", "/claim")).rfind("RTSP/1.0 401", 0), 0u);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(asked, 2);
}

TEST_F(DispatcherTest, HandlersChosenInCodeAnswer404UntilTheyExist) {
  make_session();
  // A table with nothing filled in: SETUP and RECORD still reach the code that picks a handler,
  // and the unset handler turns into a 404.
  RouteTable empty;
  EXPECT_EQ(dispatch(request_text("SETUP", "rtsp://10.0.0.2/1", "bplist00"), empty), kNotFound);
  EXPECT_EQ(dispatch(request_text("RECORD", "rtsp://10.0.0.2/1"), empty), kNotFound);
}

TEST_F(DispatcherTest, ReplyHeadersBodyAndCSeq) {
  make_session();
  EXPECT_EQ(dispatch(request_text("POST", "/body")),
            "RTSP/1.0 200 OK\r\nCSeq: 5\r\nServer: AirTunes/105.1\r\nApple-Jack-Status: connected; type=analog\r\n"
            "Content-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc");
  // A request without a CSeq is answered with 0, and the next one shows that the header name is
  // matched whatever its case.
  EXPECT_EQ(
      dispatch("OPTIONS * RTSP/1.0\r\n\r\n"),
      "RTSP/1.0 200 OK\r\nCSeq: 0\r\nServer: AirTunes/105.1\r\nApple-Jack-Status: connected; type=analog\r\n\r\n");
  EXPECT_EQ(
      dispatch("OPTIONS * RTSP/1.0\r\ncseq: 7\r\n\r\n"),
      "RTSP/1.0 200 OK\r\nCSeq: 7\r\nServer: AirTunes/105.1\r\nApple-Jack-Status: connected; type=analog\r\n\r\n");
  // Requests in HTTP form are answered in RTSP form too.
  EXPECT_EQ(dispatch("GET /info HTTP/1.1\r\nCSeq: 5\r\n\r\n"), kOk);
}

TEST_F(DispatcherTest, FlushIsAnsweredWithoutABodyWhateverItsRtpInfo) {
  make_session();
  // No row names FLUSH, so the dispatcher answers it itself. The value seq=abc cannot be parsed,
  // and the reply is 200 all the same.
  for (const char* header : {"", "RTP-Info: seq=65000\r\n", "RTP-Info: seq=abc\r\n"}) {
    EXPECT_EQ(dispatch(request_text("FLUSH", "rtsp://10.0.0.2/1", "", header)), kOk) << header;
  }
  EXPECT_TRUE(g_calls.empty());
}

TEST(RtpInfo, SequenceNumberIsAWholeSigned32BitNumber) {
  struct Case {
    std::string_view value;
    std::optional<std::int32_t> seq;
  };
  // "seq=" has to come first and its number has to fill everything up to a semicolon or the end.
  // One sign is allowed, a space or a letter is not, and the value has to fit: 2147483647 passes,
  // 2147483648 gives no number.
  const Case cases[] = {
      {"seq=65000", 65000},
      {"seq=-1", -1},
      {"seq=+7", 7},
      {"seq=65000;rtptime=12345", 65000},
      {"seq=2147483647", 2147483647},
      {"seq=-2147483648", -2147483648LL},
      {"seq=2147483648", std::nullopt},
      {"seq=-2147483649", std::nullopt},
      {"seq=", std::nullopt},
      {"seq=;rtptime=1", std::nullopt},
      {"seq=-", std::nullopt},
      {"seq=+-1", std::nullopt},
      {"seq=6a5", std::nullopt},
      {"seq= 5", std::nullopt},
      {"rtptime=1;seq=5", std::nullopt},
      {"seq", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rtp_info_seq(c.value), c.seq) << c.value;
}

// TEARDOWN always tears the session down and closes after its reply: a body that names streams
// keeps its meaning, one the receiver cannot read counts as the whole session's, with a WARN
// that says so at most every interval.
TEST_F(DispatcherTest, TeardownClosesAfterItsReplyWhateverItsBody) {
  make_session();
  // {"streams": [{"type": 96}]}, as Python's plistlib writes it.
  const std::string named = test::to_text(test::hex(
      "62706c6973743030d101025773747265616d73a103d1040554747970651060080b1315181d000000000000010100000000000000"
      "060000000000000000000000000000001f"));
  const struct {
    std::string body;
    bool unreadable;
  } cases[] = {
      {"", false},
      {named, false},
      {"streams: all\r\n", true},
      {"<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>", true},
      {std::string("bplist00\xd0\x08", 10), true},
      {std::string("bplist00\xd0\x08", 10), true},
  };
  // One capture spans the whole loop, because the limit on the warning works across requests. The
  // empty and the readable body come first and add no line.
  log::ScopedCapture capture(log::Level::Warn);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(dispatch(request_text("TEARDOWN", "rtsp://10.0.0.2/1", c.body)),
              "RTSP/1.0 200 OK\r\nCSeq: 5\r\nServer: AirTunes/105.1\r\nApple-Jack-Status: connected; type=analog\r\n"
              "Connection: close\r\n\r\n");
    // The header tells the client about the close; this flag is what the dispatcher hands back for
    // the connection itself.
    EXPECT_TRUE(last_.close_after_reply);
  }
  // One line for the first unreadable body; the three after it come within the interval.
  const auto warned = capture.sink().find("TEARDOWN body is no property list; the whole session is torn down");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(capture.sink().events().size(), 1u);
}

// Answers a Digest challenge in the form without qop: one hash over user, realm and password, one
// over method and URI, then one over both with the nonce between them. The method goes into the
// hash but not into the header, so an answer made for ANNOUNCE does not fit a SETUP.
std::string digest_header(std::string_view method, std::string_view uri, std::string_view nonce,
                          std::string_view password) {
  const std::string_view a1[] = {"user", "airplay", password};
  const std::string ha1 = proto::md5_hex_of_parts(a1);
  const std::string_view a2[] = {method, uri};
  const std::string ha2 = proto::md5_hex_of_parts(a2);
  const std::string_view r[] = {ha1, nonce, ha2};
  return "Authorization: Digest username=\"user\", realm=\"airplay\", nonce=\"" + std::string(nonce) + "\", uri=\"" +
         std::string(uri) + "\", response=\"" + proto::md5_hex_of_parts(r) + "\"\r\n";
}

TEST_F(DispatcherTest, PasswordGateChallengesEveryRequestButTheOpenOnes) {
  make_session("pw");
  // Built after make_session because it contains that session's nonce. The same text is expected
  // for each refusal below, so the nonce must not change between challenges.
  const std::string challenge =
      "RTSP/1.0 401 Unauthorized\r\nCSeq: 5\r\nServer: AirTunes/105.1\r\n"
      "WWW-Authenticate: Digest realm=\"airplay\", nonce=\"" +
      session_.digest_nonce + "\"\r\n\r\n";
  struct Case {
    std::string_view method;
    std::string_view path;
    bool open;
  };
  const Case cases[] = {
      {"OPTIONS", "*", true},
      {"GET", "/info", true},
      {"GET", "/info?x", true},
      {"POST", "/pair-setup", true},
      {"POST", "/pair-verify", true},
      {"POST", "/pair-pin-start", true},
      {"SETUP", "rtsp://h/1", false},
      {"ANNOUNCE", "rtsp://h/1", false},
      {"RECORD", "rtsp://h/1", false},
      {"FLUSH", "rtsp://h/1", false},
      {"TEARDOWN", "rtsp://h/1", false},
      {"POST", "/feedback", false},
      {"GET", "/other", false},
      {"SET_PARAMETER", "rtsp://h/1", false},
  };
  for (const auto& c : cases) {
    const std::string reply = dispatch(request_text(c.method, c.path));
    if (c.open) {
      // An open request may still end in 404, as /pair-verify does with this table; what matters
      // is that it is not challenged.
      EXPECT_EQ(reply.rfind("RTSP/1.0 401", 0), std::string::npos) << c.method << " " << c.path;
    } else {
      EXPECT_EQ(reply, challenge) << c.method << " " << c.path;
    }
  }
  // Being served an open request does not count as passing the gate.
  EXPECT_FALSE(session_.digest_authorised);

  // A wrong password, a foreign nonce or another URI is challenged again.
  const std::string uri = "rtsp://h/1";
  for (const auto& header : {digest_header("ANNOUNCE", uri, session_.digest_nonce, "wrong"),
                             digest_header("ANNOUNCE", uri, "0123456789abcdef0123456789abcdef", "pw"),
                             digest_header("ANNOUNCE", "rtsp://h/2", session_.digest_nonce, "pw")}) {
    EXPECT_EQ(dispatch(request_text("ANNOUNCE", uri, "", header)), challenge);
  }
  // The open requests above have left their names here, and the final check expects just the two
  // calls that follow.
  g_calls.clear();
  EXPECT_EQ(dispatch(request_text("ANNOUNCE", uri, "", digest_header("ANNOUNCE", uri, session_.digest_nonce, "pw"))),
            kOk);
  EXPECT_TRUE(session_.digest_authorised);
  // Once passed, the connection is not challenged again.
  EXPECT_EQ(dispatch(request_text("SETUP", uri)), kOk);
  // The SETUP carried no Authorization header, yet it reached its handler. The session is unpaired
  // and the body empty, hence setup_ap1.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"announce", "setup_ap1"}));
}

// libcurl's RTSP client as the independent Digest client, over loopback.
TEST(PasswordGate, CurlAnswersTheChallengeAndIsServed) {
  test::TestRuntime runtime;
  auto config = default_server_config();
  config.listen_addresses = {asio::ip::make_address("127.0.0.1")};
  // Port 0 lets the system choose; the port that start_server returns is what the client is told
  // to connect to.
  config.port = 0;
  config.password = "s3cret";
  auto server = new_raop_server(std::move(config), testing::RecordingSinks::create());
  ASSERT_TRUE(server.has_value());
  auto port = start_server(*server, runtime.executor(), 0);
  ASSERT_TRUE(port.has_value());
  const std::string p = std::to_string(*port);
  struct Case {
    std::string method;
    std::string credentials;
    std::string status;
  };
  // A request past the gate reaches its handler; DESCRIBE has none and gets 404.
  const Case cases[] = {
      {"OPTIONS", "", "200"},
      {"DESCRIBE", "", "401"},
      {"DESCRIBE", "user:s3cret", "404"},
      {"DESCRIBE", "user:wrong", "401"},
      {"GET_PARAMETER", "", "401"},
      {"GET_PARAMETER", "airplay:s3cret", "200"},
      {"SETUP", "", "401"},
      {"SETUP", "user:s3cret", "200"},
      {"TEARDOWN", "user:s3cret", "200"},
  };
  for (const auto& c : cases) {
    // The client takes the port, the method and, if there are some, the credentials. Leaving the
    // last one out makes it send the request without answering a challenge.
    std::vector<std::string> args{p, c.method};
    if (!c.credentials.empty()) args.push_back(c.credentials);
    auto out = test::run_python_peer("rtsp_curl_peer.py", args);
    ASSERT_TRUE(out.has_value()) << c.method;
    // The client prints the final status and a newline, so after a successful Digest exchange the
    // first 401 does not appear here.
    EXPECT_EQ(*out, c.status + "\n") << c.method << " " << c.credentials;
  }
  shutdown_server(*server);
}

}  // namespace
}  // namespace ferrowind::raop
