/*
 * Drives the command dispatcher on a fake platform and checks which names it takes, which windows
 * it lets call, and what it answers. The fixture hands the dispatcher a surface of recording
 * bodies and a runtime, then makes calls whose responder puts the answer into a slot the test
 * waits on. A call passes the name check, the argument check and the caller check before a body is
 * reached, and bodies record being reached, so a refusal can be told from a body's answer. Bodies
 * may run on runtime threads, so slots and call logs have a mutex each. The last two tests do
 * without the fixture: one takes the program's own handler, the other releases a runtime on its
 * own thread.
 */
#include "lib/commands.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fake/fake_platform.hpp"
#include "util/log.hpp"

namespace orbelune::lib {
namespace {

using namespace std::chrono_literals;
using platform::CommandAnswer;
using platform::CommandArgs;

// What the page gets for one call, and how many answers were delivered.
struct AnswerSlot {
  std::mutex mutex;
  std::condition_variable cv;
  // A list and not a single value, so that a second answer to the same call shows up in count()
  // instead of overwriting the first.
  std::vector<CommandAnswer> delivered;

  // Blocks until an answer is there or the limit has passed; the second case gives nullopt, so a
  // lost answer fails a test instead of hanging it. The predicate is tested before the first
  // sleep, so an answer delivered before the wait began is found at once. The front is copied, not
  // removed, and count() still includes it afterwards.
  std::optional<CommandAnswer> wait(std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, limit, [&] { return !delivered.empty(); });
    if (delivered.empty()) return std::nullopt;
    return delivered.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return delivered.size();
  }
};

// The flag is the dispatcher's verdict on the name alone: a call that is taken may still be
// answered with an error.
struct Invocation {
  bool taken = false;
  // Shared with the responder's callback, so an answer that comes after the test stopped waiting
  // still has a place to go.
  std::shared_ptr<AnswerSlot> slot;
};

// The leading flag tells the two forms of arguments apart: false goes with text, which need not be
// valid JSON, and true goes with bytes.
CommandArgs json(std::string text) { return CommandArgs{false, std::move(text), {}}; }
CommandArgs raw_bytes() { return CommandArgs{true, {}, {1, 2, 3}}; }

// Waits until the body lets it go, so a read can be held open.
struct Gate {
  ferrowind::exec::TaskSignal signal;
  void open() { signal.notify(); }
};

// The calls a body was reached with, from any thread.
class CallLog {
 public:
  void record(std::string c) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(c));
  }
  // Returns a copy made under the lock, so a test can walk it while a runtime thread records the
  // next call.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class RecordingAirPlay final : public AirPlayCommands, public CallLog {
 public:
  // The session id is taken by value because a coroutine's frame can outlive the statement that
  // called it; a reference could dangle by the time the body runs.
  asio::awaitable<CommandAnswer> start_native_airplay(platform::AppHandle, airplay::AirPlayState,
                                                      std::string session_id) override {
    // Recorded before the failure is thrown, so a body that fails still counts as reached.
    record("start " + session_id);
    if (fail) throw std::runtime_error("receiver table gone");
    co_return CommandAnswer::json(R"({"name":"Orbelune-0A1B2C"})");
  }
  asio::awaitable<CommandAnswer> read_native_airplay(airplay::AirPlayState, std::string session_id) override {
    record("read " + session_id);
    // The call is already on record when the hold begins. The bound of 60 seconds lets the body
    // finish even if a test never opens the gate.
    if (hold_reads) co_await read_gate.signal.wait_until(airplay::SteadyClock::now() + 60s);
    co_return CommandAnswer::binary({9, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0});
  }
  CommandAnswer stop_native_airplay(const airplay::AirPlayState&, const std::string& session_id) override {
    record("stop " + session_id);
    return CommandAnswer::json("null");
  }

  // Plain flags that a body may read on a runtime thread: a test sets them before it makes the
  // call and leaves them alone while one is running.
  bool hold_reads = false;
  bool fail = false;
  Gate read_gate;
};

class RecordingAnnotation final : public AnnotationCommands, public CallLog {
 public:
  CommandAnswer annotation_monitors(const platform::AppHandle&, const std::string& caller) override {
    record("monitors " + caller);
    if (fail) throw std::runtime_error("monitor list gone");
    return CommandAnswer::json("[]");
  }
  bool fail = false;
  asio::awaitable<CommandAnswer> open_annotation(platform::AppHandle, std::string caller, std::uint64_t monitor_index,
                                                 std::string owner) override {
    // The record joins the arguments with spaces in a fixed order, and tests compare it as a
    // whole: caller main, index 0 and owner ab-12 give "open main 0 ab-12".
    record("open " + caller + " " + std::to_string(monitor_index) + " " + owner);
    co_return CommandAnswer::json("null");
  }
  CommandAnswer show_annotation(const platform::AppHandle&, const std::string& caller) override {
    record("show " + caller);
    return CommandAnswer::json("null");
  }
  CommandAnswer close_annotation(const platform::AppHandle&, const std::string& caller,
                                 const std::string& owner) override {
    record("close " + caller + " " + owner);
    return CommandAnswer::json("null");
  }
};

class Commands : public ::testing::Test {
 protected:
  // The members' initializers have run before this body does, so the bodies and the runtime exist
  // when the surface receives them. The fixture keeps its own handles to the bodies to set their
  // flags and read their logs.
  Commands() {
    surface.airplay = airplay;
    surface.annotation = annotation;
    surface.runtime = runtime->executor();
  }

  // Makes one call as a window with this label would, without waiting for the answer. The
  // responder's callback may run on any thread, which is why it takes the slot's lock and then
  // wakes the waiter. The result can be used to watch a call that is still open.
  Invocation invoke(std::string label, std::string command, CommandArgs args = json("{}")) {
    auto slot = std::make_shared<AnswerSlot>();
    platform::Responder responder([slot](CommandAnswer a) {
      std::lock_guard lock(slot->mutex);
      slot->delivered.push_back(std::move(a));
      slot->cv.notify_all();
    });
    // The command is copied and not moved, since the not-found answer below needs its text again.
    platform::CommandCall call{app, std::move(label), command, std::move(args), responder};
    const bool taken = invoke_handler(surface, call);
    // As the platform does for a name the application did not take.
    if (!taken) responder.reject(platform::command_not_found_text(command));
    return {taken, slot};
  }

  // The answer, once the call has settled.
  CommandAnswer answer(std::string label, std::string command, CommandArgs args = json("{}")) {
    // Suits calls that the dispatcher takes; a name it refuses fails the first expectation here.
    // If no answer comes, the test is marked failed and goes on with a made-up error answer
    // instead of reading an empty optional.
    auto inv = invoke(std::move(label), std::move(command), std::move(args));
    EXPECT_TRUE(inv.taken);
    auto a = inv.slot->wait();
    EXPECT_TRUE(a.has_value());
    return a.value_or(CommandAnswer::error("no answer"));
  }

  // Puts all AirPlay calls before all annotation calls, so the order across the two logs is not
  // the order in time. The size is reliable for counting, but the last element is the latest call
  // only while no AirPlay call follows an annotation call.
  std::vector<std::string> body_calls() {
    auto a = airplay->calls();
    auto b = annotation->calls();
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  std::shared_ptr<platform::fake::FakePlatform> fake = std::make_shared<platform::fake::FakePlatform>();
  platform::AppHandle app = fake;
  std::shared_ptr<RecordingAirPlay> airplay = std::make_shared<RecordingAirPlay>();
  std::shared_ptr<RecordingAnnotation> annotation = std::make_shared<RecordingAnnotation>();
  // Declared after the bodies and therefore destroyed before them, so the fixture's bodies are
  // still there while the runtime goes down.
  std::unique_ptr<ferrowind::exec::Runtime> runtime = command_runtime(2).value();
  CommandSurface surface;
};

const std::string kId = "0f8e2c1a-7b3d-4e5f-9a6b-1c2d3e4f5a6b";
// Built from the id above, which must stay defined first: namespace-scope objects of one source
// file are initialized in the order they are written.
const std::string kSessionArgs = R"({"sessionId":")" + kId + R"("})";

TEST_F(Commands, OnlyTheExactNamesAreTaken) {
  const char* taken[] = {"close_splashscreen",  "desktop_platform",    "start_native_airplay",
                         "read_native_airplay", "stop_native_airplay", "open_annotation",
                         "show_annotation",     "close_annotation",    "annotation_monitors"};
  for (const char* name : taken) {
    // The same arguments go with every name, so some of these calls end in an argument or caller
    // error. That is enough here, because being taken depends on the name only.
    auto inv = invoke("main", name, json(kSessionArgs));
    EXPECT_TRUE(inv.taken) << name;
    // Waiting before the count matters: the asynchronous commands answer from the runtime, and the
    // count could still be zero right after the call.
    inv.slot->wait();
    EXPECT_EQ(inv.slot->count(), 1u) << name;
  }
  // Taken once all the calls above have settled, so a body reached late by one of them cannot be
  // blamed on a refused name.
  const auto reached = body_calls().size();
  const char* refused[] = {
      "",
      "Desktop_platform",
      "DESKTOP_PLATFORM",
      "desktop_platform ",
      "desktop_platformx",
      "desktop_platfor",
      "open_annotatio",         // 14 bytes
      "start_native_airplayy",  // 21 bytes
      "stop_native_airPlay",
      "close_splashscreen_",
      "read_native_airplay\n",
      "event|emit",  // a framework operation's row, not a command
      "window|show",
  };
  for (const char* name : refused) {
    auto inv = invoke("main", name, json(kSessionArgs));
    EXPECT_FALSE(inv.taken) << name;
    auto a = inv.slot->wait();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->text, platform::command_not_found_text(name)) << "the dispatcher left the answer to the platform";
    EXPECT_EQ(inv.slot->count(), 1u);
  }
  EXPECT_EQ(body_calls().size(), reached) << "no refused name reached a body";
}

TEST_F(Commands, ArgumentsAreTakenByKeyWithTheirTypes) {
  struct Case {
    std::string command;
    CommandArgs args;
    std::string expected;  // the error text, or the body's record
  };
  // The expected text is built by the dispatcher's own helper, so the table fixes which key and
  // which problem are reported, not the wording around them.
  auto fails = [](std::string_view command, std::string_view key, std::string_view problem) {
    return argument_error_text(command, key, problem);
  };
  // The tail of an object, starting with a comma and closing the brace: put after
  // {"monitorIndex":-1 it gives {"monitorIndex":-1,"owner":"ab-12"}.
  const std::string owner = R"(,"owner":"ab-12"})";
  // The index must be written as an integer from 0 to 18446744073709551615: one more overflows 64
  // bits and is refused, and so is 1.0 although its value is whole. Keys match by exact case, and
  // unknown keys are ignored. The index is checked before the owner, so raw bytes are reported
  // against monitorIndex. The AirPlay rows must stay ahead of the annotation rows, because the
  // loop below looks at the last element of the joined logs.
  const Case cases[] = {
      {"stop_native_airplay", json("{}"), fails("stop_native_airplay", "sessionId", "missing required key")},
      {"stop_native_airplay", json(R"({"sessionId":5})"),
       fails("stop_native_airplay", "sessionId", "expected a string")},
      {"stop_native_airplay", json(R"({"sessionId":null})"),
       fails("stop_native_airplay", "sessionId", "expected a string")},
      {"stop_native_airplay", json(R"(["x"])"),
       fails("stop_native_airplay", "sessionId", "the arguments are not a JSON object")},
      {"stop_native_airplay", json("{not json"),
       fails("stop_native_airplay", "sessionId", "the arguments are not a JSON object")},
      {"stop_native_airplay", raw_bytes(),
       fails("stop_native_airplay", "sessionId", "the arguments are raw bytes, not an object")},
      {"stop_native_airplay", json(R"({"sessionId":"x","other":1})"), "stop x"},
      {"start_native_airplay", json(R"({"sessionid":"x"})"),
       fails("start_native_airplay", "sessionId", "missing required key")},
      {"start_native_airplay", json(kSessionArgs), "start " + kId},
      {"read_native_airplay", json(R"({"sessionId":[]})"),
       fails("read_native_airplay", "sessionId", "expected a string")},
      {"read_native_airplay", json(kSessionArgs), "read " + kId},
      {"open_annotation", json(R"({"owner":"ab-12"})"),
       fails("open_annotation", "monitorIndex", "missing required key")},
      {"open_annotation", json(R"({"monitorIndex":-1)" + owner),
       fails("open_annotation", "monitorIndex", "expected an unsigned integer")},
      {"open_annotation", json(R"({"monitorIndex":1.5)" + owner),
       fails("open_annotation", "monitorIndex", "expected an unsigned integer")},
      {"open_annotation", json(R"({"monitorIndex":"1")" + owner),
       fails("open_annotation", "monitorIndex", "expected an unsigned integer")},
      {"open_annotation", json(R"({"monitorIndex":1e20)" + owner),
       fails("open_annotation", "monitorIndex", "expected an unsigned integer")},
      {"open_annotation", json(R"({"monitorIndex":1.0)" + owner),
       fails("open_annotation", "monitorIndex", "expected an unsigned integer")},
      {"open_annotation", json(R"({"monitorIndex":18446744073709551616)" + owner),
       fails("open_annotation", "monitorIndex", "expected an unsigned integer")},
      {"open_annotation", json(R"({"monitorIndex":true)" + owner),
       fails("open_annotation", "monitorIndex", "expected an unsigned integer")},
      {"open_annotation", raw_bytes(),
       fails("open_annotation", "monitorIndex", "the arguments are raw bytes, not an object")},
      {"open_annotation", json(R"({"monitorIndex":0})"), fails("open_annotation", "owner", "missing required key")},
      {"open_annotation", json(R"({"monitorIndex":0,"owner":7})"),
       fails("open_annotation", "owner", "expected a string")},
      {"open_annotation", json(R"({"monitorIndex":0)" + owner), "open main 0 ab-12"},
      {"open_annotation", json(R"({"monitorIndex":18446744073709551615)" + owner),
       "open main 18446744073709551615 ab-12"},
      {"close_annotation", json("{}"), fails("close_annotation", "owner", "missing required key")},
      {"close_annotation", json(R"({"owner":"A b"})"), "close main A b"},
  };
  for (const auto& c : cases) {
    const auto before = body_calls().size();
    CommandAnswer a = answer("main", c.command, c.args);
    const auto calls = body_calls();
    // Whether a body was reached decides what the expected text is compared with. A row cannot
    // pass by the wrong route, since a body's record never equals an argument error.
    if (calls.size() > before) {
      EXPECT_EQ(calls.back(), c.expected) << c.command << " " << c.args.json;
    } else {
      EXPECT_EQ(a.kind, CommandAnswer::Kind::Error) << c.command << " " << c.args.json;
      EXPECT_EQ(a.text, c.expected) << c.command << " " << c.args.json;
    }
  }
}

// Both callers here are also the wrong window for their command. The argument error wins, so it is
// what the page sees when both are wrong.
TEST_F(Commands, ArgumentsAreCheckedBeforeTheCaller) {
  CommandAnswer a = answer("annotation", "stop_native_airplay", json("{}"));
  EXPECT_EQ(a.text, argument_error_text("stop_native_airplay", "sessionId", "missing required key"));
  a = answer("splashscreen", "open_annotation", json(R"({"monitorIndex":-1,"owner":"x"})"));
  EXPECT_EQ(a.text, argument_error_text("open_annotation", "monitorIndex", "expected an unsigned integer"));
  EXPECT_TRUE(body_calls().empty());
}

TEST_F(Commands, CallersAreCheckedByWindowLabel) {
  // "Main" is there because labels are compared with their case, and "other" stands for a window
  // that no command names.
  const std::string labels[] = {"main", "splashscreen", "annotation", "Main", "other"};
  struct Case {
    std::string command;
    CommandArgs args;
    std::vector<std::string> allowed;
    std::string refusal;
  };
  const std::string annotation_args = R"({"monitorIndex":1,"owner":"ab"})";
  // Each command has its own refusal text. For the three AirPlay commands it is the same text the
  // page gets when there is no AirPlay body at all, so the answer alone does not tell the two
  // apart.
  const Case cases[] = {
      {"start_native_airplay", json(kSessionArgs), {"main"}, "airplay_unavailable"},
      {"read_native_airplay", json(kSessionArgs), {"main"}, "airplay_unavailable"},
      {"stop_native_airplay", json(kSessionArgs), {"main"}, "airplay_unavailable"},
      {"open_annotation", json(annotation_args), {"main"}, "Invalid annotation owner"},
      {"show_annotation", json("{}"), {"annotation"}, "Invalid window"},
      {"close_annotation", json(R"({"owner":"ab"})"), {"annotation", "main"}, "Invalid window"},
      {"annotation_monitors", json("{}"), {"main"}, "Invalid window"},
  };
  for (const auto& c : cases) {
    for (const auto& label : labels) {
      const auto before = body_calls().size();
      CommandAnswer a = answer(label, c.command, c.args);
      const bool allowed = std::find(c.allowed.begin(), c.allowed.end(), label) != c.allowed.end();
      // An allowed call must reach exactly one body and a refused one none. The arguments in the
      // table are valid, so only the label can make the difference.
      EXPECT_EQ(body_calls().size(), before + (allowed ? 1 : 0)) << c.command << " from " << label;
      if (!allowed) {
        EXPECT_EQ(a.kind, CommandAnswer::Kind::Error) << c.command << " from " << label;
        EXPECT_EQ(a.text, c.refusal) << c.command << " from " << label;
      }
    }
    // An empty label means the call came from no webview window. That is answered with a text of
    // its own, built from the command's name, and not with the refusal in the table.
    CommandAnswer a = answer("", c.command, c.args);
    EXPECT_EQ(a.text, not_from_window_text(c.command)) << "no webview window";
  }
}

TEST_F(Commands, ShellCommandsAnswerEveryWindow) {
  for (const std::string label : {"main", "splashscreen", "annotation", ""}) {
    // Raw bytes would be an argument error for a command that reads a key; this one reads none and
    // answers all the same. The answer is JSON text, so the string carries its quotes.
    CommandAnswer p = answer(label, "desktop_platform", raw_bytes());
    EXPECT_EQ(p.kind, CommandAnswer::Kind::Json);
    EXPECT_EQ(p.text, "\"linux\"");
    // Asked twice, because closing a splash screen that was closed before must answer null again
    // and not fail.
    for (int i = 0; i < 2; ++i) {
      CommandAnswer s = answer(label, "close_splashscreen");
      EXPECT_EQ(s.kind, CommandAnswer::Kind::Json);
      EXPECT_EQ(s.text, "null");
    }
  }
}

TEST_F(Commands, OwnerFormForTheOverlay) {
  struct Case {
    std::string owner;
    bool accepted;
  };
  // An owner may have up to 80 characters, and none at all is accepted too. Letters of either
  // case, digits and the hyphen pass; the underscore, space, dot, ampersand and bytes outside
  // ASCII do not.
  const Case cases[] = {
      {"", true},
      {std::string(80, 'a'), true},
      {"0f8e2c1a-7B3D-4e5f-9a6b-1c2d3e4f5a6b", true},
      {std::string(81, 'a'), false},
      {"a_b", false},
      {"a b", false},
      {"a.b", false},
      {"\xc3\xa9t\xc3\xa9", false},
      {"a&b=c", false},
  };
  for (const auto& c : cases) {
    // The owner goes into the JSON text unescaped, so a new row must not hold a quote or a
    // backslash, or it would test the parser instead.
    const std::string args = R"({"monitorIndex":0,"owner":")" + c.owner + R"("})";
    CommandAnswer a = answer("main", "open_annotation", json(args));
    if (c.accepted) {
      EXPECT_EQ(a.text, "null") << c.owner;
      EXPECT_EQ(annotation->calls().back(), "open main 0 " + c.owner);
    } else {
      // The recording body answers null to whatever it is given, so this text can only come from
      // the check ahead of the body.
      EXPECT_EQ(a.text, "Invalid annotation owner") << c.owner;
    }
  }
}

TEST_F(Commands, SlowReadHoldsUpNoOtherCall) {
  // Set before the call, so the read is certain to find it and stay open while the other commands
  // are answered.
  airplay->hold_reads = true;
  auto read = invoke("main", "read_native_airplay", json(kSessionArgs));
  ASSERT_TRUE(read.taken);

  EXPECT_EQ(answer("main", "desktop_platform").text, "\"linux\"");
  EXPECT_EQ(answer("main", "stop_native_airplay", json(kSessionArgs)).text, "null");
  EXPECT_EQ(answer("main", "start_native_airplay", json(kSessionArgs)).text, R"({"name":"Orbelune-0A1B2C"})");
  EXPECT_EQ(answer("main", "open_annotation", json(R"({"monitorIndex":0,"owner":"x"})")).text, "null");
  // A count of zero at this point shows that the four answers above came while the read was open,
  // not after it had finished.
  EXPECT_EQ(read.slot->count(), 0u) << "the read is still waiting";

  airplay->read_gate.open();
  auto batch = read.slot->wait();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->kind, CommandAnswer::Kind::Bytes);
  EXPECT_EQ(batch->bytes.size(), 13u);
  EXPECT_EQ(read.slot->count(), 1u);
}

TEST_F(Commands, MissingBodiesAnswerWithoutReachingAnything) {
  // Only the surface lets go of the bodies; the fixture still holds them.
  surface.airplay.reset();
  surface.annotation.reset();
  for (const char* c : {"start_native_airplay", "read_native_airplay", "stop_native_airplay"}) {
    EXPECT_EQ(answer("main", c, json(kSessionArgs)).text, "airplay_unavailable") << c;
  }
  // The name is still taken, which answer() checks. It is the dispatcher itself that answers with
  // the platform's not-found text when the annotation body is absent, where the AirPlay commands
  // have a text of their own.
  EXPECT_EQ(answer("main", "annotation_monitors").text, platform::command_not_found_text("annotation_monitors"));
  EXPECT_EQ(answer("annotation", "show_annotation").text, platform::command_not_found_text("show_annotation"));
}

// A body that throws, on the runtime or on the platform's own thread, leaves the call to the
// responder's failure text and the log to say why.
TEST_F(Commands, ABodyThatThrowsIsLoggedWithItsTextAndTheCallStillSettles) {
  ferrowind::log::ScopedCapture capture(ferrowind::log::Level::Warn);
  airplay->fail = true;
  annotation->fail = true;
  struct Case {
    const char* command;
    const char* error;
  };
  // The first command is a coroutine and the second an ordinary function, so the two rows cover
  // both ways an exception can leave a body. Main may call both, and the session arguments do not
  // disturb the second, which takes none.
  const Case cases[] = {{"start_native_airplay", "receiver table gone"}, {"annotation_monitors", "monitor list gone"}};
  for (const auto& c : cases) {
    // Without this the second row would also find the first row's warning and the count of one
    // would fail.
    capture.sink().clear();
    const auto a = answer("main", c.command, json(kSessionArgs));
    EXPECT_EQ(a.kind, CommandAnswer::Kind::Error) << c.command;
    EXPECT_EQ(a.text, "command dropped without an answer") << c.command;
    // Read as soon as the answer is in, so the warning has to be written before the responder
    // gives up the call.
    const auto logged = capture.sink().find("Command failed");
    ASSERT_EQ(logged.size(), 1u) << c.command;
    EXPECT_EQ(logged[0].level, ferrowind::log::Level::Warn);
    ASSERT_EQ(logged[0].fields.size(), 2u);
    EXPECT_EQ(logged[0].fields[0].value, c.command);
    EXPECT_EQ(logged[0].fields[1].value, c.error);
  }
  EXPECT_EQ(answer("main", "desktop_platform").text, R"("linux")") << "the dispatcher goes on serving";
}

TEST(AppCommands, TheProgramsDispatcherRunsItsAsynchronousCommandsToAnAnswer) {
  // The handler comes with its own bodies and runtime. No session has been started for this id, so
  // the read must come back as an error, and what counts is that it comes back at all.
  auto handler = app_commands();
  auto slot = std::make_shared<AnswerSlot>();
  platform::CommandCall call{std::make_shared<platform::fake::FakePlatform>(), "main", "read_native_airplay",
                             json(kSessionArgs), platform::Responder([slot](CommandAnswer a) {
                               std::lock_guard lock(slot->mutex);
                               slot->delivered.push_back(std::move(a));
                               slot->cv.notify_all();
                             })};
  ASSERT_TRUE(handler(call));
  auto a = slot->wait();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, CommandAnswer::Kind::Error);
}

// The program's last handle may go on one of the runtime's own threads (a task that held the
// application ends there): the context must outlive that thread's run.
TEST(CommandRuntimeShutdown, ReleasedOnItsOwnThreadKeepsTheContextUntilThatThreadLeaves) {
  // Its destructor fulfils the promise, which turns the release of whatever holds the last handle
  // into something another thread can wait for.
  struct Witness {
    std::promise<void> gone;
    ~Witness() { gone.set_value(); }
  };
  auto witness = std::make_shared<Witness>();
  auto gone = witness->gone.get_future();
  std::shared_ptr<ferrowind::exec::Runtime> runtime = command_runtime(1).value();
  // Taken before the post: the lambda moves the runtime handle away, and reading it within the
  // same call could come after the move.
  const auto executor = runtime->executor();
  // The lambda becomes the only owner of the runtime, so the reset inside it is the last release
  // and happens on the runtime's own thread. It is mutable because it moves the witness on and
  // resets its handle.
  asio::post(executor, [runtime = std::move(runtime), witness = std::move(witness)]() mutable {
    // Queued behind this task and never run: it goes with the context.
    asio::post(runtime->executor(), [witness = std::move(witness)] {});
    runtime.reset();
  });
  // The queued task holds the last witness, so the future becomes ready only when that task has
  // been destroyed.
  EXPECT_EQ(gone.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace orbelune::lib
