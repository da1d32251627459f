/*
 * Drives the updater's operations through a fake backend, as a window would, with a scripted
 * service in place of a real download. A check answers with a handle (rid), which
 * download_and_install then takes together with the name of the event that carries progress.
 * Answers come from other threads, so the helpers poll for them. The tests follow a handle through
 * success, failure, closing and use by another window, and finish with a stop during an install.
 * The script fields are set before the operation that is to read them.
 */
#include "updater/updater_operations.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/capabilities.hpp"
#include "platform/fake/fake_platform.hpp"

namespace orbelune::updater {
namespace {

using Json = nlohmann::json;
using platform::CommandAnswer;
using platform::CommandArgs;
using platform::fake::FakeBackend;

// An updater whose answers the test writes: one update, a package delivered in the given
// pieces, and an install that fails while `failures` lasts.
class ScriptedService final : public UpdateService {
 public:
  // Lower than the offered 0.1.10 when compared by number, although as text it would sort after
  // it.
  std::string current_version() const override { return "0.1.4"; }
  // An error set in check_error wins over available, so a test can set it without resetting the
  // other.
  std::expected<std::optional<AvailableUpdate>, std::string> check(std::stop_token) const override {
    std::lock_guard lock(mutex);
    ++checks;
    if (!check_error.empty()) return std::unexpected(check_error);
    if (!available) return std::nullopt;
    AvailableUpdate u;
    u.manifest.version = *config::SemanticVersion::parse("0.1.10");
    u.manifest.notes = "Fixes";
    u.manifest.pub_date = "2026-12-01T10:00:00Z";
    // The custom field has no counterpart in the manifest, so finding it in the answer shows that
    // the raw JSON was passed on.
    u.raw_json = R"({"version":"0.1.10","custom":true})";
    return u;
  }
  // All progress is reported before the outcome is decided, so a failed or cancelled install has
  // sent its events too, Finished included.
  std::expected<void, std::string> download_and_install(const AvailableUpdate&, const DownloadProgress& progress,
                                                        std::stop_token stop) const override {
    progress.started(length);
    for (std::uint64_t piece : pieces) progress.progress(piece);
    progress.finished();
    std::unique_lock lock(mutex);
    // Held until the operations stop the thread, as a transfer is, with no word to us but the
    // thread's stop.
    if (hold) released.wait(lock, stop, [] { return false; });
    // Comes before the failure count, so a cancelled transfer neither uses up a scripted failure
    // nor counts as an install.
    if (stop.stop_requested()) return std::unexpected(std::string("the transfer was cancelled"));
    if (failures > 0) {
      --failures;
      return std::unexpected(std::string("the update package's signature is not valid"));
    }
    ++installs;
    return {};
  }

  mutable std::mutex mutex;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  mutable std::condition_variable_any released;
  bool available = true;
  std::string check_error;
  std::optional<std::uint64_t> length = 200'000;
  // Adds up to the 200,000 of length: 16,384 + 16,384 + 40,000 + 100,000 + 27,232. A test that
  // changes one of the two should look at the other.
  std::vector<std::uint64_t> pieces = {16'384, 16'384, 40'000, 100'000, 27'232};
  // Mutable, like the counters below, because the service's methods are const.
  mutable int failures = 0;
  mutable int checks = 0;
  mutable int installs = 0;
  bool hold = false;
};

class UpdaterOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::AppDefinition definition;
    // The real access rules are in force, so a window can be refused before the operations see its
    // call.
    definition.access_gate = config::framework_operation_allowed;
    definition.updater_operations = operation_handler(operations);
    definition.windows.push_back({.label = "main", .url = "index.html"});
    definition.windows.push_back({.label = "splashscreen", .url = "splashscreen.html"});
    definition.windows.push_back({.label = "annotation", .url = "index.html?annotation=a"});
    ASSERT_TRUE(backend.build(std::move(definition)));
  }
  // Ends the operations while the backend and the service still exist. stop has to bear a second
  // call, as the last test already makes one itself.
  void TearDown() override { operations->stop(); }

  // The answer once it has come; the operations answer from threads of their own.
  CommandAnswer call(std::string label, std::string operation, std::string json = "{}") {
    auto pending = backend.invoke(std::move(label), "plugin:" + operation, CommandArgs{false, std::move(json), {}});
    // Polls once a millisecond, for about ten seconds at most.
    for (int i = 0; i < 10'000 && !pending.get(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto answer = pending.get();
    EXPECT_TRUE(answer.has_value()) << operation << " was not answered";
    return answer.value_or(CommandAnswer::error("no answer"));
  }
  std::uint64_t checked_rid(std::string label = "main") {
    CommandAnswer a = call(std::move(label), "updater|check");
    // With exceptions off, an error text that is not JSON gives a value that is not an object, and
    // the helper reports that text and returns 0.
    Json j = Json::parse(a.text, nullptr, false);
    EXPECT_TRUE(j.is_object()) << a.text;
    return j.is_object() ? j.value("rid", std::uint64_t{0}) : 0;
  }
  // Also checks that each matching event was sent to the main window alone, the one that asked for
  // the install in these tests.
  std::vector<Json> progress_events(std::string_view name) {
    std::vector<Json> out;
    for (const auto& e : backend.platform()->emitted()) {
      if (e.event != name) continue;
      EXPECT_EQ(e.target, std::optional<std::string>("main"));
      out.push_back(Json::parse(e.payload_json));
    }
    return out;
  }

  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  std::shared_ptr<UpdaterOperations> operations = std::make_shared<UpdaterOperations>(service);
  FakeBackend backend;
};

TEST_F(UpdaterOperationsTest, CheckAnswersTheUpdateWithAHandleOrNull) {
  CommandAnswer a = call("main", "updater|check");
  ASSERT_EQ(a.kind, CommandAnswer::Kind::Json) << a.text;
  // Both sides are parsed, so key order and spacing do not matter. The rid is 1 because each test
  // gets a fresh UpdaterOperations and this is its first check.
  EXPECT_EQ(Json::parse(a.text), Json::parse(R"({"rid":1,"currentVersion":"0.1.4","version":"0.1.10",)"
                                             R"("date":"2026-12-01T10:00:00Z","body":"Fixes",)"
                                             R"("rawJson":{"version":"0.1.10","custom":true}})"));
  service->available = false;
  EXPECT_EQ(call("main", "updater|check").text, "null");
  service->check_error = "https://cdn.example/latest.json: Could not resolve host";
  a = call("main", "updater|check");
  EXPECT_EQ(a.kind, CommandAnswer::Kind::Error);
  EXPECT_EQ(a.text, service->check_error);
}

TEST_F(UpdaterOperationsTest, DownloadAndInstallReportsProgressToTheCallerThenForgetsTheHandle) {
  const std::uint64_t rid = checked_rid();
  CommandAnswer a = call("main", "updater|download_and_install",
                         Json{{"rid", rid}, {"onEvent", "updater://progress/1"}}.dump());
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(service->installs, 1);
  auto events = progress_events("updater://progress/1");
  // At least Started, one Progress and Finished; how many Progress events there are depends on how
  // the pieces are merged.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), Json::parse(R"({"event":"Started","data":{"contentLength":200000}})"));
  EXPECT_EQ(events.back(), Json::parse(R"({"event":"Finished"})"));
  std::uint64_t sum = 0;
  // Skips the first and last events, which are Started and Finished.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    const auto chunk = events[i]["data"]["chunkLength"].get<std::uint64_t>();
    // Only the last Progress event may fall below the threshold, as it carries whatever remained.
    // With n events it sits at n - 2, which this condition leaves out.
    if (i + 2 < events.size()) {
      EXPECT_GE(chunk, kProgressEventBytes);
    }
    sum += chunk;
  }
  // Merging pieces into fewer events must not lose or repeat a byte.
  EXPECT_EQ(sum, 200'000u);
  // The successful install used up the handle, so the same rid is now refused.
  EXPECT_EQ(call("main", "updater|download_and_install", Json{{"rid", rid}, {"onEvent", "p"}}.dump()).text,
            "the update handle " + std::to_string(rid) + " is not known");
}

TEST_F(UpdaterOperationsTest, APackageOfUnknownLengthStartsWithNull) {
  service->length.reset();
  service->pieces = {10};
  const std::uint64_t rid = checked_rid();
  EXPECT_EQ(call("main", "updater|download_and_install", Json{{"rid", rid}, {"onEvent", "p"}}.dump()).text, "null");
  auto events = progress_events("p");
  // The single piece of 10 bytes still gets a Progress event of its own before Finished.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], Json::parse(R"({"event":"Started","data":{"contentLength":null}})"));
  EXPECT_EQ(events[1], Json::parse(R"({"event":"Progress","data":{"chunkLength":10}})"));
}

TEST_F(UpdaterOperationsTest, AFailedInstallKeepsTheHandleForARetry) {
  // The first install fails and brings the count to 0, so the second call, with the same
  // arguments, goes through.
  service->failures = 1;
  const std::uint64_t rid = checked_rid();
  const std::string args = Json{{"rid", rid}, {"onEvent", "p"}}.dump();
  CommandAnswer a = call("main", "updater|download_and_install", args);
  EXPECT_EQ(a.kind, CommandAnswer::Kind::Error);
  EXPECT_EQ(a.text, "the update package's signature is not valid");
  EXPECT_EQ(call("main", "updater|download_and_install", args).text, "null");
  EXPECT_EQ(service->installs, 1);
}

TEST_F(UpdaterOperationsTest, HandlesBelongToTheCheckingWindowAndArgumentsAreChecked) {
  const std::uint64_t rid = checked_rid();
  const std::string unknown = "the update handle " + std::to_string(rid) + " is not known";
  struct Case {
    const char* window;
    const char* operation;
    std::string args;
    std::string answer;
  };
  // The rows run in order and share one handle. The refused calls must leave it alone, since the
  // first resources|close from main still has to find it; the rows after that expect it to be
  // gone. The splashscreen gets the same "not known" answer as for a handle that does not exist.
  const Case cases[] = {
      {"splashscreen", "updater|download_and_install", Json{{"rid", rid}, {"onEvent", "p"}}.dump(), unknown},
      {"annotation", "updater|check", "{}", "updater|check not allowed on window annotation"},
      {"main", "updater|download_and_install", R"({"onEvent":"p"})",
       "invalid args `rid` for updater|download_and_install"},
      {"main", "updater|download_and_install", R"({"rid":"1","onEvent":"p"})",
       "invalid args `rid` for updater|download_and_install"},
      {"main", "updater|download_and_install", Json{{"rid", rid}}.dump(),
       "invalid args `onEvent` for updater|download_and_install"},
      {"main", "updater|download_and_install", Json{{"rid", rid}, {"onEvent", "bad name"}}.dump(),
       "invalid args `onEvent` for updater|download_and_install"},
      {"main", "updater|download", "{}", "updater|download is not offered: use updater|download_and_install"},
      {"main", "updater|install", "{}", "updater|install is not offered: use updater|download_and_install"},
      {"splashscreen", "resources|close", Json{{"rid", rid}}.dump(),
       "the resource " + std::to_string(rid) + " is not known"},
      {"main", "resources|close", "{}", "invalid args `rid` for resources|close"},
      {"main", "resources|close", Json{{"rid", rid}}.dump(), "null"},
      {"main", "resources|close", Json{{"rid", rid}}.dump(), "the resource " + std::to_string(rid) + " is not known"},
      {"main", "updater|download_and_install", Json{{"rid", rid}, {"onEvent", "p"}}.dump(), unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(c.window, c.operation, c.args).text, c.answer) << c.window << " " << c.operation << " " << c.args;
  EXPECT_EQ(service->installs, 0);
}

TEST_F(UpdaterOperationsTest, OneInstallAtATimeAndStopCancelsIt) {
  service->hold = true;
  const std::uint64_t first = checked_rid();
  const std::uint64_t second = checked_rid();
  // Invoked directly, as call would wait for an answer that hold keeps back.
  auto running = backend.invoke("main", "plugin:updater|download_and_install",
                                CommandArgs{false, Json{{"rid", first}, {"onEvent", "p"}}.dump(), {}});
  // Two events mean the install is under way on its thread, so the next call meets it while it
  // runs.
  for (int i = 0; i < 10'000 && progress_events("p").size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The second handle is valid and unused, so the refusal comes from the running install and not
  // from the handle.
  EXPECT_EQ(call("main", "updater|download_and_install", Json{{"rid", second}, {"onEvent", "q"}}.dump()).text,
            "an update is being installed already");
  operations->stop();
  // Read without polling: by the time stop returns, the cancelled install must have given its
  // answer.
  auto answer = running.get();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->text, "the transfer was cancelled");
  // Stopping is final: a later check is refused too, without asking the service.
  EXPECT_EQ(call("main", "updater|check").text, "the updater has stopped");
}

}  // namespace
}  // namespace orbelune::updater
