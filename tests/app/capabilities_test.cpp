#include "config/capabilities.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "lib/app_context.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/page_calls.hpp"

namespace orbelune::config {
namespace {

using platform::CommandAnswer;

TEST(CapabilityTable, GrantsByWindow) {
  std::map<std::string, int> operations;
  int grants = 0;
  int commands = 0;
  for (const Capability& row : capability_table()) {
    if (row.command != AppCommand::None) {
      ++commands;
      continue;
    }
    EXPECT_FALSE(row.grants.empty()) << row.name;
    grants += static_cast<int>(row.grants.size());
    for (std::string_view label : {"main", "splashscreen", "annotation", "other", "Main", "*"})
      if (grants_window(row, label)) ++operations[std::string(label)];
  }
  // Every default set (115) and seven title-bar controls for both; "main" also brings itself
  // forward (unminimize, show, set focus).
  EXPECT_EQ(operations["main"], 125);
  EXPECT_EQ(operations["splashscreen"], 122);
  EXPECT_EQ(operations["annotation"], 4);
  EXPECT_EQ(operations["other"], 0);
  EXPECT_EQ(operations["Main"], 0);
  EXPECT_EQ(operations["*"], 0) << "a label that looks like a pattern is only a label";
  EXPECT_EQ(grants, 130);
  EXPECT_EQ(commands, 9);
}

// Calls as pages make them, through the program's own gate and dispatcher on the fake platform:
// each operation from each window, from a page of the program's assets and from another page.
TEST(CapabilityTable, DecidesEveryCallFromTheWindowAndThePage) {
  platform::fake::FakeBackend backend;
  platform::AppDefinition definition;
  definition.invoke_handler = lib::app_invoke_handler();
  definition.access_gate = framework_operation_allowed;
  for (const char* label : {"main", "splashscreen", "annotation", "other"})
    definition.windows.push_back({.label = label, .url = "index.html"});
  ASSERT_TRUE(backend.build(std::move(definition)));

  struct Case {
    std::string call;
    std::string windows;  // M main, S splashscreen, A annotation, O other
  };
  const Case cases[] = {
      {"plugin:event|emit", "MSA"},
      {"plugin:event|emit_to", "MSA"},
      {"plugin:event|listen", "MSA"},
      {"plugin:event|unlisten", "MSA"},
      {"plugin:window|minimize", "MS"},
      {"plugin:window|start_dragging", "MS"},
      {"plugin:window|start_resize_dragging", "MS"},
      {"plugin:window|internal_toggle_maximize", "MS"},
      {"plugin:window|is_maximized", "MS"},
      {"plugin:window|is_visible", "MS"},
      {"plugin:window|unminimize", "M"},
      {"plugin:window|show", "M"},
      {"plugin:window|set_focus", "M"},
      {"plugin:window|set_title", ""},
      {"plugin:window|set_size", ""},
      {"plugin:window|hide", ""},
      {"plugin:window|destroy", ""},
      {"plugin:window|set_content_protected", ""},
      {"plugin:webview|internal_toggle_devtools", "MS"},
      {"plugin:webview|print", ""},
      {"plugin:notification|notify", "MS"},
      {"plugin:notification|is_permission_granted", "MS"},
      {"plugin:updater|check", "MS"},
      {"plugin:process|restart", "MS"},
      {"plugin:shell|open", "MS"},
      {"plugin:shell|execute", ""},
      {"plugin:shell|spawn", ""},
      {"plugin:app|version", "MS"},
      {"plugin:app|default_window_icon", ""},
      {"plugin:fs|read_file", ""},
      {"plugin:dialog|open", ""},
      {"plugin:Window|minimize", ""},
      {"plugin:desktop_platform", ""},
      // The program's commands reach its dispatcher from every window.
      {"desktop_platform", "MSAO"},
      {"no_such_command", "MSAO"},
      {"window|minimize", "MSAO"},
  };
  const std::pair<char, std::string> windows[] = {
      {'M', "main"}, {'S', "splashscreen"}, {'A', "annotation"}, {'O', "other"}};
  for (const auto& c : cases) {
    const bool command = !c.call.starts_with("plugin:");
    const std::string operation = command ? c.call : c.call.substr(7);
    for (const auto& [letter, label] : windows) {
      for (const std::string page : {"orbelune://localhost/index.html?annotation=ab", "http://127.0.0.1:8080/"}) {
        const bool own = page.starts_with("orbelune:");
        auto answer = backend.invoke(label, c.call, {}, page).get();
        ASSERT_TRUE(answer) << c.call << " from " << label;
        const std::string what = c.call + " from " + label + " on " + page;
        if (!own) {
          EXPECT_EQ(answer->text, platform::kCallRefused) << what;
          continue;
        }
        const bool allowed = c.windows.find(letter) != std::string::npos;
        if (allowed) {
          EXPECT_NE(answer->text, platform::not_allowed_text(operation, label)) << what;
          EXPECT_NE(answer->text, platform::kCallRefused) << what;
        } else {
          EXPECT_EQ(answer->kind, CommandAnswer::Kind::Error) << what;
          EXPECT_EQ(answer->text, platform::not_allowed_text(operation, label)) << what;
        }
        if (c.call == "desktop_platform") {
          EXPECT_EQ(answer->text, "\"linux\"") << what;
        } else if (command) {
          EXPECT_EQ(answer->text, platform::command_not_found_text(c.call)) << what;
        }
      }
    }
  }
  // A granted call ran once per window it was granted to; a refused one never.
  auto requests = backend.platform()->requests();
  auto count = [&](std::string_view line) { return std::count(requests.begin(), requests.end(), line); };
  EXPECT_EQ(count("control_window main minimize"), 1);
  EXPECT_EQ(count("control_window splashscreen minimize"), 1);
  EXPECT_EQ(count("control_window annotation minimize"), 0);
  EXPECT_EQ(count("show_window main"), 1);
  EXPECT_EQ(count("show_window splashscreen"), 0);
  EXPECT_EQ(count("restart"), 2);
}

// Every framework operation the web client calls, as it calls it from "main": granted, and
// served by the platform (or the updater), never answered as an operation nobody serves.
TEST(CapabilityTable, EveryOperationTheClientCallsIsGrantedToMainAndServed) {
  platform::fake::FakeBackend backend;
  platform::AppDefinition definition;
  definition.invoke_handler = lib::app_invoke_handler();
  definition.access_gate = framework_operation_allowed;
  std::vector<std::string> updater_calls;
  definition.updater_operations = [&updater_calls](platform::OperationCall& call) {
    updater_calls.push_back(call.operation);
    call.responder.resolve_json("null");
    return true;
  };
  definition.windows.push_back({.label = "main", .url = "index.html"});
  ASSERT_TRUE(backend.build(std::move(definition)));

  struct Case {
    std::string operation;
    std::string args;
    // The platform's record of the request; empty where the call is answered without it.
    std::string request;
  };
  const Case cases[] = {
      {"window|is_maximized", "{}", "window_state main"},
      {"window|is_minimized", "{}", "window_state main"},
      {"window|is_visible", "{}", "window_state main"},
      {"window|is_focused", "{}", "window_state main"},
      {"window|minimize", "{}", "control_window main minimize"},
      {"window|toggle_maximize", "{}", "control_window main toggle_maximize"},
      {"window|internal_toggle_maximize", "{}", "control_window main toggle_maximize"},
      {"window|start_dragging", "{}", "start_dragging main move"},
      {"window|start_resize_dragging", R"({"value":"NorthWest"})", "start_dragging main NorthWest"},
      {"window|unminimize", "{}", "control_window main unminimize"},
      {"window|show", "{}", "show_window main"},
      {"window|set_focus", "{}", "focus_window main"},
      {"process|restart", "{}", "restart"},
      {"updater|check", "{}", ""},
      {"updater|download_and_install", R"({"rid":1,"onEvent":"updater://download/1"})", ""},
      {"resources|close", R"({"rid":1})", ""},
      {"notification|is_permission_granted", "{}", ""},
      {"notification|request_permission", "{}", ""},
      {"notification|register_listener", R"({"event":"actionPerformed"})", ""},
      {"notification|notify", R"({"title":"A message","body":"Hello","group":"chat","autoCancel":true})", "notify"},
      {"shell|open", R"({"path":"https://example.com/"})", "open_url"},
      {"webview|internal_toggle_devtools", "{}", "toggle_devtools main"},
      // Last: the window may be gone after it.
      {"window|close", "{}", "close_window main"},
  };
  for (const auto& c : cases) {
    backend.platform()->clear_requests();
    updater_calls.clear();
    auto answer = backend.invoke("main", "plugin:" + c.operation, {false, c.args, {}}).get();
    ASSERT_TRUE(answer) << c.operation;
    EXPECT_NE(answer->text, platform::not_allowed_text(c.operation, "main")) << c.operation;
    EXPECT_NE(answer->text, platform::command_not_found_text(c.operation)) << c.operation << " is granted but not served";
    EXPECT_EQ(answer->kind, CommandAnswer::Kind::Json) << c.operation << ": " << answer->text;
    const auto requests = backend.platform()->requests();
    if (!c.request.empty()) {
      EXPECT_TRUE(std::ranges::any_of(requests, [&](const std::string& r) { return r.starts_with(c.request); }))
          << c.operation << " did not reach the platform as " << c.request;
    }
    if (c.operation.starts_with("updater|") || c.operation.starts_with("resources|")) {
      EXPECT_EQ(updater_calls, std::vector<std::string>{c.operation});
    }
  }
}

TEST(CapabilityTable, CommandCallersAndExactNames) {
  struct Case {
    AppCommand command;
    const char* name;
    std::string windows;
  };
  const Case cases[] = {
      {AppCommand::CloseSplashscreen, "close_splashscreen", "MSAO"},
      {AppCommand::DesktopPlatform, "desktop_platform", "MSAO"},
      {AppCommand::StartNativeAirplay, "start_native_airplay", "M"},
      {AppCommand::ReadNativeAirplay, "read_native_airplay", "M"},
      {AppCommand::StopNativeAirplay, "stop_native_airplay", "M"},
      {AppCommand::OpenAnnotation, "open_annotation", "M"},
      {AppCommand::ShowAnnotation, "show_annotation", "A"},
      {AppCommand::CloseAnnotation, "close_annotation", "MA"},
      {AppCommand::AnnotationMonitors, "annotation_monitors", "M"},
  };
  const std::pair<char, const char*> windows[] = {
      {'M', "main"}, {'S', "splashscreen"}, {'A', "annotation"}, {'O', "other"}};
  for (const auto& c : cases) {
    EXPECT_EQ(app_command(c.name), c.command) << c.name;
    for (const auto& [letter, label] : windows)
      EXPECT_EQ(command_allows(c.command, label), c.windows.find(letter) != std::string::npos) << c.name << " " << label;
  }
  for (const char* name : {"", "Desktop_platform", "desktop_platform ", "event|emit", "window|show", "open"})
    EXPECT_EQ(app_command(name), AppCommand::None) << name;
  EXPECT_FALSE(command_allows(AppCommand::None, "main"));
}

}  // namespace
}  // namespace orbelune::config
