/*
 * Runs the start, read and stop AirPlay commands through the application's command handler, partly
 * with a start that is held on purpose and partly with a real receiver reached over loopback TCP.
 * Each test installs its options with `use`, sends commands whose answers arrive through an
 * `AnswerSlot`, and then looks at the shared session slot, the stored end reason or the captured
 * log. Stopping has two stages: the command empties the slot, and the receiver's thread stores its
 * reason later, so tests either poll for the reason or first wait for the thread to end. Tests
 * that need the port must begin capturing the log before the start, because the port is read from
 * a log entry.
 */
#include "lib/native_airplay.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <expected>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_receivers.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/scoped_env.hpp"
#include "util/log.hpp"

namespace orbelune::lib {
namespace {

using namespace std::chrono_literals;
using platform::CommandAnswer;
namespace log = ferrowind::log;

// Lower case matters here: the upper-case spelling of the same digits is also accepted by start,
// but it counts as a different session when a stop compares ids.
const std::string kId = "0f8e2c1a-7b3d-4e5f-9a6b-1c2d3e4f5a6b";
const std::string kOtherId = "11111111-2222-3333-4444-555555555555";

platform::CommandArgs session_args(const std::string& id) {
  return platform::CommandArgs{false, nlohmann::json{{"sessionId", id}}.dump(), {}};
}

// An mDNS responder whose making holds the receiver's start until the test releases it; what
// it is asked is recorded.
class HeldResponders {
 public:
  // Each future can be taken from its promise only once, so both are taken here and kept. This
  // relies on the promises being declared before the futures, since members are initialised in
  // declaration order.
  HeldResponders() : entered_future_(entered_.get_future()), shut_down_future_(shut_down_.get_future()) {}

  // The returned function keeps a pointer to this object, so the object must outlive any receiver
  // that may still call it. It serves one start per object: a second call would set `entered_`
  // again, and a promise throws when it is set twice.
  ferrowind::net::ResponderFactory factory() {
    return [this]() -> std::expected<std::unique_ptr<ferrowind::net::MdnsResponder>, std::string> {
      // The entry is announced before the block on the latch. In the other order a test waiting
      // for services would wait for a release that it is itself meant to give afterwards.
      entered_.set_value();
      released.wait();
      return std::make_unique<Responder>(*this);
    };
  }

  // True means that the receiver's start has reached the factory, not that it has got past it. The
  // time limit turns a start that never arrives into a failed expectation instead of a hanging
  // test.
  bool wait_for_services() { return entered_future_.wait_for(30s) == std::future_status::ready; }
  // The receiver's stop withdraws its services.
  bool wait_for_shutdown() { return shut_down_future_.wait_for(30s) == std::future_status::ready; }

  // Counted down once per test, from one to zero; taking a latch below zero is undefined
  // behaviour.
  std::latch released{1};

 private:
  // Accepts every service without announcing anything. Its one effect is to report the shutdown to
  // the owner, which it refers to and must not outlive.
  class Responder final : public ferrowind::net::MdnsResponder {
   public:
    explicit Responder(HeldResponders& owner) : owner_(owner) {}
    std::expected<void, std::string> register_service(const ferrowind::net::ServiceRecord&) override { return {}; }
    void unregister_service(std::string_view) override {}
    // Fulfils a promise, so one shutdown per `HeldResponders` is all that this can report; a
    // second one would throw.
    void shutdown() override { owner_.shut_down_.set_value(); }

   private:
    HeldResponders& owner_;
  };

  std::promise<void> entered_;
  std::promise<void> shut_down_;
  std::future<void> entered_future_;
  std::future<void> shut_down_future_;
};

// Meeting point of the thread that answers a command and the test that waits for it. It is held
// through shared pointers by both sides, so an answer that comes after the test gave up still has
// somewhere to go.
struct AnswerSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<CommandAnswer> answer;

  std::optional<CommandAnswer> wait() {
    std::unique_lock lock(mutex);
    // The predicate covers an answer given before the wait began, whose notification nobody heard,
    // as well as spurious wake-ups. After 60 seconds the result is an empty optional.
    cv.wait_for(lock, 60s, [&] { return answer.has_value(); });
    return answer;
  }
};

// The order of the members matters because they are destroyed in reverse: the surface with its
// commands goes first, then the runtime, then `held`, and the fake platform last. A receiver that
// still uses the held factory during that teardown therefore finds it alive.
class NativeCommands : public ::testing::Test {
 protected:
  NativeCommands() {
    // No log file from these starts.
    fake->set_directories(std::unexpected(std::string("no directories in this test")));
    surface.runtime = runtime->executor();
  }

  // A held start that failed is let go of before what it refers to goes.
  ~NativeCommands() override {
    // The release has to happen in the destructor's body, since the members are torn down after it
    // and a receiver still blocked on the latch could not finish.
    if (!held.released.try_wait()) held.released.count_down();
  }

  // The surface shares ownership with the returned pointer. A test that ignores the result leaves
  // the surface as the holder, while one that keeps it must drop both before the commands are
  // destroyed.
  std::shared_ptr<NativeAirPlay> use(NativeAirPlayOptions options) {
    auto native = std::make_shared<NativeAirPlay>(std::move(options));
    surface.airplay = native;
    return native;
  }

  // The receiver's start held in its services until `held` releases it.
  NativeAirPlayOptions held_options() {
    NativeAirPlayOptions options;
    options.receiver.mdns = held.factory();
    return options;
  }

  // Returns without waiting, so a test can have several commands under way at once. The
  // expectation checks only that the handler recognises the command; the outcome comes later
  // through the slot.
  std::shared_ptr<AnswerSlot> invoke(std::string label, std::string command, platform::CommandArgs args) {
    auto slot = std::make_shared<AnswerSlot>();
    // The slot is captured by value, which keeps it alive for as long as the responder exists,
    // even if the caller has dropped its own pointer.
    platform::Responder responder([slot](CommandAnswer a) {
      std::lock_guard lock(slot->mutex);
      slot->answer = std::move(a);
      slot->cv.notify_all();
    });
    platform::CommandCall call{fake, std::move(label), command, std::move(args), responder};
    EXPECT_TRUE(invoke_handler(surface, call));
    return slot;
  }

  // Sends one command and blocks until its answer. A missing answer is recorded as a failure and
  // replaced by an error value, so callers can compare `text` without first testing an optional.
  CommandAnswer call(const std::string& command, const std::string& id, std::string label = "main") {
    auto a = invoke(std::move(label), command, session_args(id))->wait();
    EXPECT_TRUE(a) << command << " gave no answer";
    return a.value_or(CommandAnswer::error("no answer"));
  }

  // The slot is read under its mutex because the receiver's thread can empty it at the same time,
  // as it does when the watchdog ends a session. The ids are compared exactly, including case.
  bool slot_holds(const std::string& id) {
    std::lock_guard lock(surface.state.session->mutex);
    return surface.state.session->session && surface.state.session->session->session_id == id;
  }

  bool slot_empty() {
    std::lock_guard lock(surface.state.session->mutex);
    return !surface.state.session->session;
  }

  // Reads until the finishing receiver has stored its reason; a bounded number of tries.
  CommandAnswer read_until_reason(const std::string& id) {
    CommandAnswer a;
    // A stop is answered before the receiver's thread has stored why it ended, and until then a
    // read says `unknown`. The pauses add up to at most 500 times 20 ms, or 10 seconds; after that
    // the last answer is returned as it is, so the caller's comparison fails with the text in
    // view.
    for (int i = 0; i < 500; ++i) {
      a = call("read_native_airplay", id);
      if (a.text != "airplay_ended:unknown") break;
      std::this_thread::sleep_for(20ms);
    }
    return a;
  }

  std::shared_ptr<platform::fake::FakePlatform> fake = std::make_shared<platform::fake::FakePlatform>();
  HeldResponders held;
  std::unique_ptr<ferrowind::exec::Runtime> runtime = command_runtime(2).value();
  CommandSurface surface;
};

TEST_F(NativeCommands, SessionIdsOfThirtySixHexDigitsAndHyphensInEitherCase) {
  use({});
  struct Case {
    std::string id;
    bool accepted;
  };
  // Length and character set are what count, not the position of the hyphens: 36 hyphens pass, and
  // so do 32 digits followed by four zeros. The case ending in `\xc3\xa9` has 34 + 2 = 36 bytes,
  // so it is refused for its characters and not for its length. The one ending in a space is also
  // 36 long, which shows that nothing is trimmed.
  const Case cases[] = {
      {kId, true},
      {"0F8E2C1A-7B3D-4E5F-9A6B-1C2D3E4F5A6B", true},
      {std::string(36, '-'), true},
      {"0f8e2c1a7b3d4e5f9a6b1c2d3e4f5a6b0000", true},
      {"0f8e2c1a-7b3d-4e5f-9a6b-1c2d3e4f5a6g", false},
      {kId.substr(0, 35), false},
      {kId + "0", false},
      {kId.substr(0, 34) + "\xc3\xa9", false},
      {"0f8e2c1a-7b3d-4e5f-9a6b-1c2d3e4f5a6 ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const CommandAnswer a = call("start_native_airplay", c.id);
    if (c.accepted) {
      // An assertion rather than an expectation, because an error text such as
      // `airplay_unavailable` is not JSON and the parse that follows would throw.
      ASSERT_EQ(a.kind, CommandAnswer::Kind::Json) << c.id << ": " << a.text;
      const auto name = nlohmann::json::parse(a.text).at("name").get<std::string>();
      EXPECT_TRUE(std::regex_match(name, std::regex("Orbelune-[0-9A-F]{6}"))) << name;
      EXPECT_TRUE(slot_holds(c.id));
      // Each accepted session is stopped before the next case; otherwise the following start would
      // be answered with `airplay_busy` whatever its id.
      EXPECT_EQ(call("stop_native_airplay", c.id).text, "null");
    } else {
      EXPECT_EQ(a.kind, CommandAnswer::Kind::Error) << c.id;
      EXPECT_EQ(a.text, "airplay_unavailable") << c.id;
    }
    EXPECT_TRUE(slot_empty()) << c.id;
  }
}

TEST_F(NativeCommands, OneSessionAtATimeAndOnlyFromTheMainWindow) {
  use({});
  EXPECT_EQ(call("read_native_airplay", kId).text, "airplay_ended:unknown") << "nothing ran yet";
  // The id is valid, so the refusal comes from the window label alone, and it must leave the slot
  // untouched for the start below.
  EXPECT_EQ(call("start_native_airplay", kId, "splashscreen").text, "airplay_unavailable");
  EXPECT_TRUE(slot_empty());

  ASSERT_EQ(call("start_native_airplay", kId).kind, CommandAnswer::Kind::Json);
  EXPECT_EQ(call("start_native_airplay", kOtherId).text, "airplay_busy");
  EXPECT_EQ(call("start_native_airplay", kId).text, "airplay_busy") << "also with the same id";
  for (const char* other : {"splashscreen", "annotation"}) {
    EXPECT_EQ(call("read_native_airplay", kId, other).text, "airplay_unavailable") << other;
    EXPECT_EQ(call("stop_native_airplay", kId, other).text, "airplay_unavailable") << other;
  }
  // With a session running, a read for another id is told that its own session has ended, not that
  // the receiver is busy. A stop for another id counts as done and answers `null`.
  EXPECT_EQ(call("read_native_airplay", kOtherId).text, "airplay_ended:unknown");
  EXPECT_EQ(call("stop_native_airplay", kOtherId).text, "null");
  EXPECT_EQ(call("stop_native_airplay", "0F8E2C1A-7B3D-4E5F-9A6B-1C2D3E4F5A6B").text, "null");
  EXPECT_TRUE(slot_holds(kId)) << "a stop with another id leaves the session running";

  EXPECT_EQ(call("stop_native_airplay", kId).text, "null");
  EXPECT_TRUE(slot_empty());
  // Polled, because the answer to the stop above says nothing about whether the thread has
  // finished.
  EXPECT_EQ(read_until_reason(kId).text, "airplay_ended:client_stop");
}

TEST_F(NativeCommands, OfTwoOverlappingReadsOneIsBusyAtOnceAndTheOtherAnswersAfterItsWait) {
  use({});
  ASSERT_EQ(call("start_native_airplay", kId).kind, CommandAnswer::Kind::Json);
  auto first = invoke("main", "read_native_airplay", session_args(kId));
  auto second = invoke("main", "read_native_airplay", session_args(kId));
  auto a = first->wait();
  auto b = second->wait();
  ASSERT_TRUE(a && b);
  // Either read may get there first, so the answers are sorted by kind instead of by order of
  // sending. If both were busy, `waited` would be an error and fail its check; if neither were,
  // `busy` would be `b` with bytes and fail its own.
  const bool a_busy = a->kind == CommandAnswer::Kind::Error;
  const CommandAnswer& busy = a_busy ? *a : *b;
  const CommandAnswer& waited = a_busy ? *b : *a;
  EXPECT_EQ(busy.kind, CommandAnswer::Kind::Error);
  EXPECT_EQ(busy.text, "airplay_busy");
  EXPECT_EQ(waited.kind, CommandAnswer::Kind::Bytes) << waited.text;
  EXPECT_TRUE(waited.bytes.empty()) << "nothing arrived within the wait";
  EXPECT_EQ(call("stop_native_airplay", kId).text, "null");
}

TEST_F(NativeCommands, AReceiverThreadThatCannotStartLeavesNoSessionBehind) {
  NativeAirPlayOptions options;
  // A launch that returns false stands for a system that gives no thread. The function it was
  // handed is dropped without being run, so no receiver code runs in this test.
  options.launch = [](std::move_only_function<void()>) { return false; };
  use(std::move(options));
  EXPECT_EQ(call("start_native_airplay", kId).text, "airplay_unavailable");
  EXPECT_TRUE(slot_empty());
}

TEST_F(NativeCommands, AStartThatGaveUpWaitingRemovesItsSessionAndTheReceiverStopsAfterItsStart) {
  const ferrowind::testing::ScopedEnv advertised("CI", std::nullopt);
  auto options = held_options();
  // The start cannot win this race on any machine: the factory blocks until the latch is released,
  // which happens only after the command has given up.
  options.ready_timeout = 50ms;
  use(std::move(options));
  EXPECT_EQ(call("start_native_airplay", kId).text, "airplay_unavailable");
  EXPECT_TRUE(slot_empty());
  // Released only now, the receiver completes its start, finds that its session has already been
  // ended, and shuts its services down. The reason is `client_stop` although no stop command was
  // sent.
  held.released.count_down();
  EXPECT_TRUE(held.wait_for_shutdown());
  EXPECT_EQ(read_until_reason(kId).text, "airplay_ended:client_stop");
}

TEST_F(NativeCommands, TheExitWaitForAReceiverThatDoesNotFinishIsBounded) {
  const ferrowind::testing::ScopedEnv advertised("CI", std::nullopt);
  log::ScopedCapture capture(log::Level::Info);
  auto options = held_options();
  options.exit_wait = 50ms;
  auto native = use(std::move(options));
  auto start = invoke("main", "start_native_airplay", session_args(kId));
  // Makes sure that the receiver is inside its start before the exit begins. Without this the exit
  // could come before there is a receiver to wait for, and the expected false would depend on
  // timing.
  ASSERT_TRUE(held.wait_for_services());
  EXPECT_FALSE(native->stop_for_exit(surface.state)) << "the receiver is held in its start";
  // Running out of time is reported once in the log as well as by the return value.
  EXPECT_EQ(capture.sink().find("receiver threads still running at exit").size(), 1u);
  EXPECT_TRUE(slot_empty()) << "the session was ended all the same";

  held.released.count_down();
  // The start command was still pending during the exit. It must be answered too, whatever the
  // answer is, and the check on its slot makes sure of that.
  ASSERT_TRUE(start->wait());
  // Released, the receiver stops at its first wait; later exit waits see it gone.
  bool finished = false;
  // Each unsuccessful call waits up to the 50 ms set above, so 600 tries allow roughly 30 seconds
  // before the test fails.
  for (int i = 0; i < 600 && !finished; ++i) finished = native->stop_for_exit(surface.state);
  EXPECT_TRUE(finished);
  // Once an exit wait has returned true the thread has stored its reason, so one direct look is
  // enough and no polling is needed.
  EXPECT_EQ(ended_error_text(surface.state, kId), "airplay_ended:client_stop");
}

TEST_F(NativeCommands, AStartThatCannotLaunchItsThreadLogsWhy) {
  log::ScopedCapture capture(log::Level::Info);
  NativeAirPlayOptions options;
  options.launch = [](std::move_only_function<void()>) { return false; };
  use(std::move(options));
  EXPECT_EQ(call("start_native_airplay", kId).text, "airplay_unavailable");
  const auto logged = capture.sink().find("Native AirPlay start failed");
  // The count is asserted before the entry is indexed, here and for its fields, so a missing entry
  // fails the test instead of reading past the end.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::Warn);
  EXPECT_EQ(logged[0].target, "orbelune::lib::native_airplay");
  ASSERT_EQ(logged[0].fields.size(), 1u);
  EXPECT_EQ(logged[0].fields[0].value, "the system refused the receiver thread");
}

// Without the exit path (a test, an embedding that drops the commands), the owner's end still
// ends the running session and waits for its receiver.
TEST_F(NativeCommands, LettingGoOfTheCommandsEndsTheRunningSessionAndWaitsForItsReceiver) {
  NativeAirPlayOptions options;
  options.exit_wait = 60s;
  // A limit this long keeps the watchdog from ending the session first, which would put `watchdog`
  // in place of the reason checked below.
  options.receiver.watchdog_limit = 24h;
  auto native = use(std::move(options));
  ASSERT_EQ(call("start_native_airplay", kId).kind, CommandAnswer::Kind::Json);
  surface.airplay.reset();
  // Both owners have to let go, the surface first and then this local; the session is ended only
  // when the last reference disappears.
  native.reset();
  EXPECT_TRUE(slot_empty());
  // The receiver's own last step, done before the wait ended.
  EXPECT_EQ(ended_error_text(surface.state, kId), "airplay_ended:client_stop");
}

// --- With the receiver itself, on loopback ---------------------------------------------------

class Peer {
 public:
  // A blocking client for loopback. The receive time-out of ten seconds keeps a silent receiver
  // from hanging the test, and a failed connect is only remembered, because one test expects the
  // connection to be refused.
  explicit Peer(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Peer() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time, perhaps after
  // the number had been given to another socket.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view text) {
    // A partial write counts as a failure. `MSG_NOSIGNAL` turns a connection closed by the other
    // side into an error result; without it the signal would end the whole test program.
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  }

  // One reply: the head, and as many body bytes as its Content-Length says. Empty when the
  // receiver closed the connection first.
  std::string reply() {
    std::string in;
    // `npos` means that the length is not known yet, so the loop goes on until the blank line has
    // arrived. With a head of 40 bytes and a Content-Length of 100, `want` becomes 40 + 4 + 100 =
    // 144; without that header it is 44 and the reply ends with its head. Bytes beyond `want` that
    // came in the same receive are returned too, so a request should be sent only after the
    // previous reply was read.
    std::size_t want = std::string::npos;
    for (int i = 0; i < 1000 && in.size() < want; ++i) {
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, std::size_t(n));
      const auto head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos && want == std::string::npos) {
        std::smatch m;
        const std::string head = in.substr(0, head_end);
        const bool has = std::regex_search(head, m, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)"));
        want = head_end + 4 + (has ? std::stoul(m[1]) : 0);
      }
    }
    return in;
  }

  // True when the receiver has closed the connection (end of stream or reset), false when
  // data came or nothing happened within the receive time-out.
  bool closed_by_receiver() {
    char c;
    // Takes a byte off the stream if there is one, so it belongs after the last reply has been
    // read in full.
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::uint16_t bound_port(const log::CaptureSink& capture) {
  for (const auto& e : capture.find("Listener bound")) {
    for (const auto& f : e.fields) {
      if (f.name == "addr" && f.value.starts_with("0.0.0.0:")) return std::uint16_t(std::stoul(f.value.substr(8)));
    }
  }
  return 0;
}

// An AirPlay 1 sender's announcement of 16-bit stereo PCM.
std::string announce(int cseq) {
  const std::string sdp =
      "v=0\r\no=iTunes 1 0 IN IP4 127.0.0.1\r\ns=iTunes\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/44100/2\r\n";
  // The length is computed from the body itself, so the session description can be edited without
  // the two getting out of step.
  return "ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
         "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// The sender's SETUP opens the audio output, whose parameters are the first media queued.
TEST_F(NativeCommands, AReadAnswersTheQueuedMediaAsABatch) {
  // Must exist before the start command, since the entry naming the port is written while the
  // receiver starts.
  log::ScopedCapture capture(log::Level::Debug);
  use({});
  ASSERT_EQ(call("start_native_airplay", kId).kind, CommandAnswer::Kind::Json);
  const std::uint16_t port = bound_port(capture.sink());
  ASSERT_NE(port, 0);
  Peer sender(port);
  ASSERT_TRUE(sender.connected());
  ASSERT_TRUE(sender.send(announce(1)));
  ASSERT_TRUE(sender.reply().starts_with("RTSP/1.0 200 OK\r\n"));
  ASSERT_TRUE(
      sender.send("SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 2\r\n"
                  "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n\r\n"));
  // Waiting for this reply puts the read command after the receiver has handled the SETUP; a read
  // sent earlier could not count on finding the media queued.
  const std::string setup = sender.reply();
  ASSERT_TRUE(setup.starts_with("RTSP/1.0 200 OK\r\n")) << setup.substr(0, 200);
  const CommandAnswer a = call("read_native_airplay", kId);
  ASSERT_EQ(a.kind, CommandAnswer::Kind::Bytes) << a.text;
  // The batch is compared in full, 18 bytes, so any change in how media are packed for the page
  // shows up here.
  const std::vector<std::uint8_t> expected = {14, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xBB, 0, 0, 2};
  EXPECT_EQ(a.bytes, expected);
  EXPECT_EQ(call("stop_native_airplay", kId).text, "null");
}

TEST_F(NativeCommands, TheReceiverServesOneSenderAtATimeAndStopsOnRequest) {
  log::ScopedCapture capture(log::Level::Debug);
  use(NativeAirPlayOptions{});
  const CommandAnswer started = call("start_native_airplay", kId);
  ASSERT_EQ(started.kind, CommandAnswer::Kind::Json) << started.text;
  // Expects the test run to have `FERROWIND_NO_PTP` set; without that variable this entry is
  // missing and the test fails.
  EXPECT_EQ(capture.sink().find("PTP sink disabled via FERROWIND_NO_PTP \u2014 expect slow AP2 connect").size(), 1u);
  const std::uint16_t port = bound_port(capture.sink());
  ASSERT_NE(port, 0);

  Peer first(port);
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(first.send("GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
  const std::string reply = first.reply();
  EXPECT_TRUE(reply.starts_with("RTSP/1.0 200 OK\r\n")) << reply.substr(0, 200);
  const auto body = reply.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  // Four bytes are skipped for the blank line itself. `bplist00` is the signature at the start of
  // a binary property list.
  EXPECT_EQ(reply.substr(body + 4, 8), "bplist00");

  // One sender at a time: the first to claim the receiver holds it, the next is told it is
  // busy, and a look is answered whoever holds it.
  ASSERT_TRUE(first.send(announce(2)));
  EXPECT_TRUE(first.reply().starts_with("RTSP/1.0 200 OK\r\n"));
  Peer second(port);
  ASSERT_TRUE(second.connected());
  ASSERT_TRUE(second.send("GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
  EXPECT_TRUE(second.reply().starts_with("RTSP/1.0 200 OK\r\n")) << "a look is answered";
  ASSERT_TRUE(second.send(announce(2)));
  EXPECT_TRUE(second.reply().starts_with("RTSP/1.0 453 Not Enough Bandwidth\r\n")) << "one sender at a time";
  // Asked again after the refusal, to show that turning the second sender away did not cost the
  // first one its connection.
  ASSERT_TRUE(first.send("GET /info RTSP/1.0\r\nCSeq: 3\r\n\r\n"));
  EXPECT_TRUE(first.reply().starts_with("RTSP/1.0 200 OK\r\n")) << "the holder is kept";
  EXPECT_EQ(capture.sink().find("Sender refused: another sender is playing").size(), 1u);
  // The refusal must come from the rule about one playing sender and not from a limit on
  // connections, which would have turned away the second peer's `/info` request as well.
  EXPECT_TRUE(capture.sink().find("Max connections reached").empty());

  EXPECT_EQ(call("stop_native_airplay", kId).text, "null");
  EXPECT_EQ(read_until_reason(kId).text, "airplay_ended:client_stop");
  EXPECT_TRUE(first.closed_by_receiver()) << "the open connection ends with the receiver's runtime";
  Peer late(port);
  EXPECT_FALSE(late.connected()) << "nothing listens any more";
}

// std::exit runs the static destructors, the log dispatcher's among them: the exit path must
// have the receiver thread finished, not merely told to stop, before it returns.
TEST_F(NativeCommands, TheExitPathStopsARunningReceiverAndWaitsForItsThread) {
  log::ScopedCapture capture(log::Level::Debug);
  NativeAirPlayOptions options;
  // Generous for a loaded machine: what counts is that the wait ends with the thread.
  options.exit_wait = 60s;
  auto native = use(std::move(options));
  ASSERT_EQ(call("start_native_airplay", kId).kind, CommandAnswer::Kind::Json);
  const std::uint16_t port = bound_port(capture.sink());
  ASSERT_NE(port, 0);
  Peer peer(port);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.send("GET /info RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
  ASSERT_TRUE(peer.reply().starts_with("RTSP/1.0 200 OK\r\n"));

  // The open peer connection does not hold up the end: the call returns true, meaning that the
  // thread finished within the wait.
  EXPECT_TRUE(native->stop_for_exit(surface.state));
  EXPECT_TRUE(slot_empty());
  // Stored by the thread's very last step: no retry, the wait is over.
  EXPECT_EQ(ended_error_text(surface.state, kId), "airplay_ended:client_stop");
  EXPECT_TRUE(peer.closed_by_receiver());
  // The exit is final for this object. The slot is empty, so a refusal for being busy is ruled out
  // and the answer is `airplay_unavailable`.
  EXPECT_EQ(call("start_native_airplay", kOtherId).text, "airplay_unavailable") << "no start once the program ends";
  EXPECT_TRUE(slot_empty());
}

TEST_F(NativeCommands, ASessionLeftUnreadEndsWithWatchdog) {
  NativeAirPlayOptions options;
  // The clock is replaced so that it moves in steps of 10 ms, which lets a limit of 50 ms pass
  // after a few steps instead of after the normal waiting time.
  options.receiver.watchdog_clock = [] { return airplay::steady_watchdog_clock(10ms); };
  options.receiver.watchdog_limit = 50ms;
  use(std::move(options));
  ASSERT_EQ(call("start_native_airplay", kId).kind, CommandAnswer::Kind::Json);
  // No read: it would count as activity.
  for (int i = 0; i < 1000 && !slot_empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(read_until_reason(kId).text, "airplay_ended:watchdog");
}

}  // namespace
}  // namespace orbelune::lib
