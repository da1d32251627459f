/*
 * Sends page calls through the fake backend and checks both the text of the answer and what
 * reached the fake platform. Names with a `plugin:` prefix are operations of the framework, while
 * other names go to the application's handler, which here knows one command. The fixture records
 * the questions put to the gate and the commands seen, so a test can also show that something was
 * not asked or not run. The fake platform keeps its state between calls, so the order of the calls
 * within a test matters.
 */
#include "platform/page_calls.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_platform.hpp"

namespace orbelune::platform {
namespace {

using Requests = std::vector<std::string>;

// The framework operations on the fake platform, behind a gate that lets everything pass.
class PageCalls : public ::testing::Test {
 protected:
  // Builds an application with two windows. The closures write into this fixture, and the second
  // window starts hidden, which the first visibility check relies on.
  void SetUp() override {
    AppDefinition definition;
    definition.access_gate = [this](std::string_view label, std::string_view operation) {
      gate_asked.push_back(std::string(label) + " " + std::string(operation));
      return true;
    };
    definition.invoke_handler = [this](CommandCall& call) {
      commands_seen.push_back(call.window_label + " " + call.command + " " + call.args.json);
      // Returning false tells the caller that the command is unknown, and the page then gets a
      // `not found` answer. The call is recorded before that, so unknown commands show up in the
      // list as well.
      if (call.command != "known") return false;
      call.responder.resolve_json("42");
      return true;
    };
    definition.windows.push_back({.label = "main", .url = "index.html"});
    definition.windows.push_back({.label = "annotation", .url = "index.html?annotation=ab", .visible = false});
    ASSERT_TRUE(backend.build(std::move(definition)));
    // Building makes requests of its own; they are cleared so that each test sees only what its
    // calls caused.
    platform().clear_requests();
  }

  fake::FakePlatform& platform() { return *backend.platform(); }

  // Blocks until the answer is there. A missing one is noted as a failure and replaced by an
  // error, so that callers can compare the text directly.
  CommandAnswer call(std::string label, std::string command, std::string json = "{}") {
    auto answer = backend.invoke(std::move(label), std::move(command), CommandArgs{false, std::move(json), {}}).get();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(CommandAnswer::error("no answer"));
  }

  fake::FakeBackend backend;
  std::vector<std::string> gate_asked;
  std::vector<std::string> commands_seen;
};

TEST_F(PageCalls, WindowOperationsActOnTheCallingWindowOnly) {
  struct Case {
    const char* operation;
    const char* args;
    const char* answer;
    Requests requests;
  };
  // The rows run in order on one window, each on the state left by the one before. After
  // `maximize` the two toggles go to false and back to true, so the second `is_maximized` would
  // answer false if just one of them had no effect. `close` has to come near the end, because the
  // last row shows that the window is gone. Rows with an empty request list are refused before the
  // platform is touched; the direction is matched by exact case, so `southeast` fails.
  const Case cases[] = {
      {"is_visible", "{}", "false", {"window_state annotation"}},
      {"maximize", "{}", "null", {"control_window annotation maximize"}},
      {"is_maximized", "{}", "true", {"window_state annotation"}},
      {"toggle_maximize", "{}", "null", {"control_window annotation toggle_maximize"}},
      {"internal_toggle_maximize", "{}", "null", {"control_window annotation toggle_maximize"}},
      {"is_maximized", "{}", "true", {"window_state annotation"}},
      {"unmaximize", "{}", "null", {"control_window annotation unmaximize"}},
      {"minimize", "{}", "null", {"control_window annotation minimize"}},
      {"is_minimized", "{}", "true", {"window_state annotation"}},
      {"unminimize", "{}", "null", {"control_window annotation unminimize"}},
      {"show", "{}", "null", {"show_window annotation"}},
      {"set_focus", "{}", "null", {"focus_window annotation"}},
      {"is_focused", "{}", "true", {"window_state annotation"}},
      {"start_dragging", "{}", "null", {"start_dragging annotation move"}},
      {"start_resize_dragging", R"({"value":"SouthEast"})", "null", {"start_dragging annotation SouthEast"}},
      {"start_resize_dragging",
       R"({"value":"southeast"})",
       "invalid args `value` for window|start_resize_dragging",
       {}},
      {"start_resize_dragging", R"({"value":3})", "invalid args `value` for window|start_resize_dragging", {}},
      {"start_resize_dragging", "{}", "invalid args `value` for window|start_resize_dragging", {}},
      {"set_title", R"({"title":"x"})", "command window|set_title not found", {}},
      {"close", "{}", "null", {"close_window annotation"}},
      {"is_visible", "{}", "window not found: annotation", {"window_state annotation"}},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so the comparison covers the requests of a single call.
    platform().clear_requests();
    CommandAnswer a = call("annotation", std::string("plugin:window|") + c.operation, c.args);
    EXPECT_EQ(a.text, c.answer) << c.operation << " " << c.args;
    EXPECT_EQ(platform().requests(), c.requests) << c.operation << " " << c.args;
  }
  // Every call came from the annotation window; the main one must not have followed it.
  EXPECT_FALSE(platform().window("main")->maximized);
}

TEST_F(PageCalls, EventsCarryTheCallingWindowAsTheirSource) {
  EXPECT_EQ(call("annotation", "plugin:event|emit", R"({"event":"screen-annotation-state","payload":{"n":1}})").text,
            "null");
  EXPECT_EQ(call("main", "plugin:event|emit_to",
                 R"({"event":"screen-annotation-action","payload":[1],"target":"annotation"})")
                .text,
            "null");
  // Without a payload the event is still sent, and its payload is recorded as JSON `null`, as the
  // third entry below shows.
  EXPECT_EQ(call("main", "plugin:event|emit", R"({"event":"no-payload"})").text, "null");
  auto emitted = platform().emitted();
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[0].source, "annotation");
  EXPECT_EQ(emitted[0].payload_json, R"({"n":1})");
  EXPECT_FALSE(emitted[0].target.has_value());
  EXPECT_EQ(emitted[1].source, "main");
  EXPECT_EQ(emitted[1].target, "annotation");
  EXPECT_EQ(emitted[2].payload_json, "null");

  // The checks differ by row: a missing or non-string name, a name with a space in it, a target
  // that is not a string, arguments that are not an object, and text that is not JSON. The last
  // two have no single field to blame, so their message names only the operation.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"payload":1})", "invalid args `event` for event|emit"},
      {R"({"event":5})", "invalid args `event` for event|emit"},
      {R"({"event":"bad event"})", "invalid event name: bad event"},
      {R"({"event":"x","target":7})", "invalid args `target` for event|emit"},
      {R"([1])", "invalid args for event|emit"},
      {"not json", "invalid args for event|emit"},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(call("main", "plugin:event|emit", args).text, text) << args;
  // Still the three from above, so none of the refused calls sent an event.
  EXPECT_EQ(platform().emitted().size(), 3u);
}

TEST_F(PageCalls, ShellProcessAndNotifications) {
  EXPECT_EQ(call("main", "plugin:shell|open", R"({"path":"https://example.org/a"})").text, "null");
  EXPECT_EQ(call("main", "plugin:shell|open", R"({"path":"file:///etc/passwd"})").text,
            "refused to open file:///etc/passwd");
  EXPECT_EQ(call("main", "plugin:shell|open", "{}").text, "invalid args `path` for shell|open");
  // Only the web address was passed on; the file address and the call without a path never reached
  // the platform's opener.
  EXPECT_EQ(platform().opened_urls(), std::vector<std::string>{"https://example.org/a"});

  EXPECT_EQ(call("main", "plugin:notification|is_permission_granted").text, "true");
  // The answer is a JSON document, so a string comes with its own quotation marks.
  EXPECT_EQ(call("main", "plugin:notification|request_permission").text, "\"granted\"");
  EXPECT_EQ(call("main", "plugin:notification|notify", R"({"title":"T","body":"B"})").text, "null");
  EXPECT_EQ(call("main", "plugin:notification|notify", R"({"body":"B"})").text,
            "invalid args `title` for notification|notify");
  EXPECT_EQ(
      call("main", "plugin:notification|notify",
           R"({"title":"T2","group":"g","autoCancel":true,"requireInteraction":true,"extra":{"url":"/a","data":[1]}})")
          .text,
      "null");
  // Optional fields may be left out, but one that is present must have the right type: a number is
  // not taken for a body, nor 1 or `yes` for a boolean. Only the refusal is checked, not its
  // wording.
  for (const char* bad : {R"({"title":"T","body":3})", R"({"title":"T","group":[]})", R"({"title":"T","autoCancel":1})",
                          R"({"title":"T","requireInteraction":"yes"})"})
    EXPECT_NE(call("main", "plugin:notification|notify", bad).text, "null") << bad;
  // Two notifications from the two accepted calls; the refused ones added nothing.
  ASSERT_EQ(platform().notifications().size(), 2u);
  EXPECT_EQ(platform().notifications()[0].body, "B");
  EXPECT_EQ(platform().notifications()[0].window_label, "main");
  EXPECT_EQ(platform().notifications()[0].extra_json, "null");
  EXPECT_FALSE(platform().notifications()[0].auto_cancel);
  EXPECT_EQ(platform().notifications()[1].group, "g");
  EXPECT_TRUE(platform().notifications()[1].auto_cancel);
  EXPECT_TRUE(platform().notifications()[1].require_interaction);
  EXPECT_FALSE(platform().notifications()[0].require_interaction);
  // The keys come out in sorted order, `data` before `url`, although the call gave them the other
  // way round.
  EXPECT_EQ(platform().notifications()[1].extra_json, R"({"data":[1],"url":"/a"})");
  EXPECT_EQ(call("main", "plugin:notification|register_listener", R"({"event":"actionPerformed"})").text, "1");
  EXPECT_EQ(call("main", "plugin:notification|register_listener", R"({"event":"other"})").text,
            "invalid args `event` for notification|register_listener");

  // The fake platform only records the code, so the test program carries on and the restart can be
  // checked after it.
  EXPECT_EQ(call("main", "plugin:process|exit", R"({"code":3})").text, "null");
  EXPECT_EQ(platform().exit_code(), 3);
  EXPECT_EQ(call("main", "plugin:process|restart").text, "null");
  EXPECT_EQ(platform().restarts(), 1);
  // Without the updater plugin's handler its operations are not found.
  EXPECT_EQ(call("main", "plugin:updater|check").text, "command updater|check not found");
  EXPECT_EQ(call("main", "plugin:resources|close", R"({"rid":1})").text, "command resources|close not found");
}

TEST_F(PageCalls, TheGateDecidesBeforeAnythingRunsAndCommandsBypassIt) {
  // Starts from an empty record, so that the checks for emptiness below speak only about the calls
  // made in this test.
  gate_asked.clear();
  EXPECT_EQ(call("main", "known", R"({"a":1})").text, "42");
  EXPECT_EQ(call("main", "unknown").text, "command unknown not found");
  EXPECT_TRUE(gate_asked.empty()) << "the application's commands are not the gate's";
  EXPECT_EQ(commands_seen, (std::vector<std::string>{R"(main known {"a":1})", "main unknown {}"}));

  // The fourth argument is the address of the calling page. From a page of another origin even the
  // known command is refused, and the handler never hears of it.
  auto refused = backend.invoke("main", "known", {}, "https://orbelune.example/").get();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text, kCallRefused);
  // Near misses of the application's own address: one without a path, one whose host merely begins
  // with `localhost`, and one with another scheme. A simple prefix comparison on the host would
  // let the second through.
  for (const char* page :
       {"orbelune://localhost", "orbelune://localhostx/index.html", "http://localhost/index.html", ""}) {
    auto a = backend.invoke("main", "plugin:window|minimize", {}, page).get();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->text, kCallRefused) << page;
  }
  // Two commands are on record from the start of the test and none from the refused calls. The
  // gate lets everything pass and was not asked, so these refusals were decided before it.
  EXPECT_EQ(commands_seen.size(), 2u);
  EXPECT_TRUE(gate_asked.empty());
  EXPECT_TRUE(platform().requests().empty());
}

}  // namespace
}  // namespace orbelune::platform
