/*
 * Checks which window may call what, first in the capability table itself and then through the
 * dispatcher. The lists at the top spell out the expected grants by hand, and the first test
 * compares them with the table in both directions. The next two send calls through a fake platform
 * wired to the program's real invoke handler and access gate, and read both the answers and the
 * platform's record of requests. The last covers the program's own commands, whose callers are
 * decided by command_allows and not by the gate.
 */
#include "config/capabilities.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "lib/app_context.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/page_calls.hpp"

namespace orbelune::config {
namespace {

using platform::CommandAnswer;

// The framework operations granted to "main" and "splashscreen": every group's default set,
// then the title-bar controls.
const std::vector<std::string_view> kDefaultSets = {
    // Application information: 8 of 15.
    "app|bundle_type",
    "app|framework_version",
    "app|identifier",
    "app|name",
    "app|register_listener",
    "app|remove_listener",
    "app|supports_multiple_windows",
    "app|version",
    // Events: all 4.
    "event|emit",
    "event|emit_to",
    "event|listen",
    "event|unlisten",
    // Images: all 5.
    "image|from_bytes",
    "image|from_path",
    "image|new",
    "image|rgba",
    "image|size",
    // Menus: all 22.
    "menu|append",
    "menu|create_default",
    "menu|get",
    "menu|insert",
    "menu|is_checked",
    "menu|is_enabled",
    "menu|items",
    "menu|new",
    "menu|popup",
    "menu|prepend",
    "menu|remove",
    "menu|remove_at",
    "menu|set_accelerator",
    "menu|set_as_app_menu",
    "menu|set_as_help_menu_for_nsapp",
    "menu|set_as_window_menu",
    "menu|set_as_windows_menu_for_nsapp",
    "menu|set_checked",
    "menu|set_enabled",
    "menu|set_icon",
    "menu|set_text",
    "menu|text",
    // Paths: all 8.
    "path|basename",
    "path|dirname",
    "path|extname",
    "path|is_absolute",
    "path|join",
    "path|normalize",
    "path|resolve",
    "path|resolve_directory",
    // Resources: the one.
    "resources|close",
    // Tray icon: all 12.
    "tray|get_by_id",
    "tray|new",
    "tray|remove_by_id",
    "tray|set_icon",
    "tray|set_icon_as_template",
    "tray|set_icon_with_as_template",
    "tray|set_menu",
    "tray|set_show_menu_on_left_click",
    "tray|set_temp_dir_path",
    "tray|set_title",
    "tray|set_tooltip",
    "tray|set_visible",
    // Webviews: 4 of 18.
    "webview|get_all_webviews",
    "webview|internal_toggle_devtools",
    "webview|webview_position",
    "webview|webview_size",
    // Windows: 28 of 78.
    "window|activity_name",
    "window|available_monitors",
    "window|current_monitor",
    "window|cursor_position",
    "window|get_all_windows",
    "window|inner_position",
    "window|inner_size",
    "window|internal_toggle_maximize",
    "window|is_always_on_top",
    "window|is_closable",
    "window|is_decorated",
    "window|is_enabled",
    "window|is_focused",
    "window|is_fullscreen",
    "window|is_maximizable",
    "window|is_maximized",
    "window|is_minimizable",
    "window|is_minimized",
    "window|is_resizable",
    "window|is_visible",
    "window|monitor_from_point",
    "window|outer_position",
    "window|outer_size",
    "window|primary_monitor",
    "window|scale_factor",
    "window|scene_identifier",
    "window|theme",
    "window|title",
    // Notification: all 16.
    "notification|batch",
    "notification|cancel",
    "notification|check_permissions",
    "notification|create_channel",
    "notification|delete_channel",
    "notification|get_active",
    "notification|get_pending",
    "notification|is_permission_granted",
    "notification|list_channels",
    "notification|notify",
    "notification|permission_state",
    "notification|register_action_types",
    "notification|register_listener",
    "notification|remove_active",
    "notification|request_permission",
    "notification|show",
    // Process: both.
    "process|exit",
    "process|restart",
    // Shell: opening only.
    "shell|open",
    // Updater: all 4.
    "updater|check",
    "updater|download",
    "updater|download_and_install",
    "updater|install",
};
const std::vector<std::string_view> kTitleBarControls = {
    "window|close",
    "window|minimize",
    "window|maximize",
    "window|unmaximize",
    "window|toggle_maximize",
    "window|start_dragging",
    "window|start_resize_dragging",
};
// "main" alone also brings itself forward, from a notification.
const std::vector<std::string_view> kBringForward = {"window|unminimize", "window|show", "window|set_focus"};
// These four are in kDefaultSets too, which is why their rows carry two grants.
const std::vector<std::string_view> kOverlayEvents = {"event|emit", "event|emit_to", "event|listen", "event|unlisten"};

// Joins the lists and sorts them by name, as set_difference needs. Duplicates are kept, so a name
// present in two parts would be expected twice.
std::vector<std::string_view> sorted(std::initializer_list<std::vector<std::string_view>> parts) {
  std::vector<std::string_view> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  std::ranges::sort(all);
  return all;
}

TEST(CapabilityTable, GrantsByWindow) {
  // The terms follow the commented groups above in order and add up to 115, so a line lost or
  // doubled while editing the list stops the test here.
  ASSERT_EQ(kDefaultSets.size(), 8u + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 + 16 + 2 + 1 + 4);
  // "Main" differs from "main" only in case and must get nothing, as labels are compared exactly.
  const std::pair<std::string_view, std::vector<std::string_view>> windows[] = {
      {"main", sorted({kDefaultSets, kTitleBarControls, kBringForward})},
      {"splashscreen", sorted({kDefaultSets, kTitleBarControls})},
      {"annotation", sorted({kOverlayEvents})},
      {"other", {}},
      {"Main", {}},
      {"*", {}},  // a label that looks like a pattern is only a label
  };
  for (const auto& [label, expected] : windows) {
    // Collected in table order and not sorted afterwards, so the comparison below depends on the
    // table being sorted by name.
    std::vector<std::string_view> granted;
    for (const Capability& row : capability_table())
      if (row.command == AppCommand::None && grants_window(row, label)) granted.push_back(row.name);
    // Differences are taken both ways, so a failure names the operations that are missing or
    // surplus instead of only reporting that the lists differ.
    std::vector<std::string_view> missing, beyond;
    std::ranges::set_difference(expected, granted, std::back_inserter(missing));
    std::ranges::set_difference(granted, expected, std::back_inserter(beyond));
    EXPECT_EQ(missing, std::vector<std::string_view>{}) << "not granted to " << label;
    EXPECT_EQ(beyond, std::vector<std::string_view>{}) << "granted to " << label << " beyond its list";
    // The table and the gate function are separate ways in, so the gate has to agree for the same
    // names.
    for (std::string_view operation : expected)
      EXPECT_TRUE(framework_operation_allowed(label, operation)) << operation << " from " << label;
  }

  // One grant a row but for five: the events, to the overlay and then to main and splash, and the
  // maximized state granted twice alike.
  std::vector<std::string_view> granted_twice;
  std::vector<std::string_view> commands;
  for (const Capability& row : capability_table()) {
    // Rows that carry a command describe the program's own commands; they are set aside here and
    // compared by name at the end.
    if (row.command != AppCommand::None) {
      commands.push_back(row.name);
      continue;
    }
    // A row without grants could never be used by any window, so it counts as a mistake in the
    // table.
    ASSERT_FALSE(row.grants.empty()) << row.name;
    if (row.grants.size() > 1) granted_twice.push_back(row.name);
    EXPECT_LE(row.grants.size(), 2u) << row.name;
  }
  // Five rows: the four events and the maximized state. Like the command names below, they are
  // compared in table order against a sorted list.
  EXPECT_EQ(granted_twice, sorted({kOverlayEvents, {"window|is_maximized"}}));
  EXPECT_EQ(commands, sorted({{"annotation_monitors", "close_annotation", "close_splashscreen", "desktop_platform",
                               "open_annotation", "read_native_airplay", "show_annotation", "start_native_airplay",
                               "stop_native_airplay"}}));
}

// Calls as pages make them, through the program's own gate and dispatcher on the fake platform:
// each operation from each window, from a page of the program's assets and from another page.
TEST(CapabilityTable, DecidesEveryCallFromTheWindowAndThePage) {
  // The handler and the gate are the program's own; only the platform underneath is fake. The
  // definition has to be complete before build(), which takes it by move.
  platform::fake::FakeBackend backend;
  platform::AppDefinition definition;
  definition.invoke_handler = lib::app_invoke_handler();
  definition.access_gate = framework_operation_allowed;
  // "other" is a real window without grants, so its refusals come from the gate and not from a
  // missing window.
  for (const char* label : {"main", "splashscreen", "annotation", "other"})
    definition.windows.push_back({.label = label, .url = "index.html"});
  ASSERT_TRUE(backend.build(std::move(definition)));

  struct Case {
    // With the "plugin:" prefix this is a framework operation, checked against the gate; without
    // it, a command for the program's dispatcher.
    std::string call;
    std::string windows;  // M main, S splashscreen, A annotation, O other
  };
  // Some rows probe the edges of the naming. "plugin:Window|minimize" fails on its capital letter,
  // "plugin:desktop_platform" is refused because the prefix makes a command name into an
  // operation, and "window|minimize" without the prefix is looked up as a command and not found.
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
    // Seven is the length of "plugin:", so "plugin:event|emit" becomes "event|emit", the form used
    // in the table and in the refusal text.
    const std::string operation = command ? c.call : c.call.substr(7);
    for (const auto& [letter, label] : windows) {
      // The first page is on the program's own origin, with a query string that must not change
      // the decision; the second is on another origin.
      for (const std::string page : {"orbelune://localhost/index.html?annotation=ab", "http://127.0.0.1:8080/"}) {
        const bool own = page.starts_with("orbelune:");
        auto answer = backend.invoke(label, c.call, {}, page).get();
        // A call must be answered even when refused; without an answer there is no text to
        // compare.
        ASSERT_TRUE(answer) << c.call << " from " << label;
        const std::string what = c.call + " from " + label + " on " + page;
        // From another page the same refusal comes back whatever the window or the call, program
        // commands included, so the grants in the row don't matter.
        if (!own) {
          EXPECT_EQ(answer->text, platform::kCallRefused) << what;
          continue;
        }
        // An empty windows string contains no letter, so such a row expects a refusal from all
        // four windows.
        const bool allowed = c.windows.find(letter) != std::string::npos;
        if (allowed) {
          // Passing the gate is not the same as succeeding: the calls carry no arguments, so an
          // operation may still answer with an error of its own. Only the two refusal texts are
          // ruled out.
          EXPECT_NE(answer->text, platform::not_allowed_text(operation, label)) << what;
          EXPECT_NE(answer->text, platform::kCallRefused) << what;
        } else {
          EXPECT_EQ(answer->kind, CommandAnswer::Kind::Error) << what;
          // The refusal names both the operation and the window, so a mix-up of either would show
          // here.
          EXPECT_EQ(answer->text, platform::not_allowed_text(operation, label)) << what;
        }
        // The answer is JSON, so the quotes are part of the expected text.
        if (c.call == "desktop_platform") {
          EXPECT_EQ(answer->text, "\"linux\"") << what;
        } else if (command) {
          // The two other unprefixed rows are unknown names; they get past the gate and end in the
          // dispatcher's own not-found answer.
          EXPECT_EQ(answer->text, platform::command_not_found_text(c.call)) << what;
        }
      }
    }
  }
  // A granted call ran once per window it was granted to; a refused one never.
  auto requests = backend.platform()->requests();
  // Counts whole lines, so the window label has to match as well.
  auto count = [&](std::string_view line) { return std::count(requests.begin(), requests.end(), line); };
  // Minimize was called twice from "main", once from each page, but only the call from the
  // program's own page may reach the platform.
  EXPECT_EQ(count("control_window main minimize"), 1);
  EXPECT_EQ(count("control_window splashscreen minimize"), 1);
  EXPECT_EQ(count("control_window annotation minimize"), 0);
  EXPECT_EQ(count("show_window main"), 1);
  EXPECT_EQ(count("show_window splashscreen"), 0);
  // One restart each from "main" and "splashscreen"; this record carries no window label, so they
  // are counted together.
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
  // Takes the place of the updater: it notes the operation's name and answers with JSON null, so
  // the updater rows can be checked without a download.
  definition.updater_operations = [&updater_calls](platform::OperationCall& call) {
    updater_calls.push_back(call.operation);
    call.responder.resolve_json("null");
    return true;
  };
  definition.windows.push_back({.label = "main", .url = "index.html"});
  ASSERT_TRUE(backend.build(std::move(definition)));

  struct Case {
    // Without the "plugin:" prefix, which is added when the call is made.
    std::string operation;
    std::string args;
    // The platform's record of the request; empty where the call is answered without it.
    std::string request;
  };
  // Different operations may lead to the same request: the four state queries all read
  // window_state, and both maximize toggles end in toggle_maximize.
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
    // Both records are emptied for each row, so a request left over from an earlier operation
    // can't satisfy a later one.
    backend.platform()->clear_requests();
    updater_calls.clear();
    auto answer = backend.invoke("main", "plugin:" + c.operation, {false, c.args, {}}).get();
    ASSERT_TRUE(answer) << c.operation;
    // Refused and granted but not served are checked apart from the answer's kind below, so the
    // failure output tells which of them happened.
    EXPECT_NE(answer->text, platform::not_allowed_text(c.operation, "main")) << c.operation;
    EXPECT_NE(answer->text, platform::command_not_found_text(c.operation))
        << c.operation << " is granted but not served";
    EXPECT_EQ(answer->kind, CommandAnswer::Kind::Json) << c.operation << ": " << answer->text;
    const auto requests = backend.platform()->requests();
    // Rows with an empty request are answered without the platform's help, so there is nothing to
    // look for.
    if (!c.request.empty()) {
      // Only the beginning has to match: "notify" and "open_url" name the request and leave out
      // whatever details follow. Other requests may be recorded beside it.
      EXPECT_TRUE(std::ranges::any_of(requests, [&](const std::string& r) { return r.starts_with(c.request); }))
          << c.operation << " did not reach the platform as " << c.request;
    }
    // Closing a resource goes to the same handler as the updater's operations. It must be called
    // exactly once, with the name stripped of its prefix.
    if (c.operation.starts_with("updater|") || c.operation.starts_with("resources|")) {
      EXPECT_EQ(updater_calls, std::vector<std::string>{c.operation});
    }
  }
}

// Commands are not guarded by the gate, so this checks the second decision: a name maps to a
// command, and the command says which windows may use it.
TEST(CapabilityTable, CommandCallersAndExactNames) {
  struct Case {
    AppCommand command;
    const char* name;
    std::string windows;
  };
  // Letters stand for windows as in the test above. Showing the overlay is left to "annotation"
  // itself, while closing it is open to "main" as well.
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
    // All four windows are tried for a command, so a caller too many fails just as a missing one
    // does.
    for (const auto& [letter, label] : windows)
      EXPECT_EQ(command_allows(c.command, label), c.windows.find(letter) != std::string::npos)
          << c.name << " " << label;
  }
  // Lookup is exact: a capital letter, a trailing space, an empty name or a framework operation's
  // name all give None.
  for (const char* name : {"", "Desktop_platform", "desktop_platform ", "event|emit", "window|show", "open"})
    EXPECT_EQ(app_command(name), AppCommand::None) << name;
  // None is what an unknown name maps to, so it must not be allowed even from "main"; otherwise a
  // misspelt command would pass this check.
  EXPECT_FALSE(command_allows(AppCommand::None, "main"));
}

}  // namespace
}  // namespace orbelune::config
