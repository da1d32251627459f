/*
 * Decides which window may call which operation, from one constant table searched by name.
 * Framework operations and application commands share the table and are told apart by the command
 * field, which is None for the former. framework_operation_allowed answers for a framework
 * operation by name; for a command, app_command turns the name into an AppCommand and
 * command_allows then judges the window. Both paths end in grants_window, where one matching label
 * is enough. Whatever has no row is refused.
 */
#include "config/capabilities.hpp"

#include <algorithm>
#include <array>

namespace orbelune::config {
namespace {

// Grants keep spans into these label arrays, and rows keep spans into the grant arrays below, so
// both need the static storage they get at namespace scope. The order of labels within a list has
// no effect on the answer.
constexpr std::string_view kMainAndSplash[] = {kMainWindowLabel, kSplashWindowLabel};
constexpr std::string_view kMainOnly[] = {kMainWindowLabel};
constexpr std::string_view kOverlayOnly[] = {kAnnotationWindowLabel};
constexpr std::string_view kOverlayAndMain[] = {kAnnotationWindowLabel, kMainWindowLabel};
constexpr std::string_view kEveryWindow[] = {kAnyWindow};

// Framework operations: what the title bar, the update dialog, notifications, links and the
// overlay's event exchange need, and the rest of each group's default set.
constexpr Grant kToMainAndSplash[] = {{kMainAndSplash}};
// Repeating a grant does not change the answer, because grants_window stops at the first match;
// only code that walks the rows through capability_table sees both.
constexpr Grant kToMainAndSplashTwice[] = {{kMainAndSplash}, {kMainAndSplash}};
// Two grants act as a union: the overlay matches the first, main and splashscreen the second. The
// event rows use this, so the overlay can exchange events without gaining the other framework
// operations.
constexpr Grant kToOverlayThenMainAndSplash[] = {{kOverlayOnly}, {kMainAndSplash}};
// Bringing the main window forward from a notification: unminimize, show, focus.
constexpr Grant kToMain[] = {{kMainOnly}};

// The application's commands: the callers each one takes.
constexpr Grant kAnyCallers[] = {{kEveryWindow}};
constexpr Grant kMainCallers[] = {{kMainOnly}};
constexpr Grant kOverlayCallers[] = {{kOverlayOnly}};
constexpr Grant kOverlayOrMainCallers[] = {{kOverlayAndMain}};

// Keep the rows in byte order of name when adding one. The underscore sorts below lowercase
// letters and the bar above them, and a name that is the start of another comes first:
// "menu|remove" before "menu|remove_at". A framework row must carry None, or
// framework_operation_allowed refuses it. A command needs its own enumerator and exactly one row,
// since command_allows reads only the first row it finds for a command.
constexpr Capability kTable[] = {
    {"annotation_monitors", AppCommand::AnnotationMonitors, kMainCallers},
    {"app|bundle_type", AppCommand::None, kToMainAndSplash},
    {"app|framework_version", AppCommand::None, kToMainAndSplash},
    {"app|identifier", AppCommand::None, kToMainAndSplash},
    {"app|name", AppCommand::None, kToMainAndSplash},
    {"app|register_listener", AppCommand::None, kToMainAndSplash},
    {"app|remove_listener", AppCommand::None, kToMainAndSplash},
    {"app|supports_multiple_windows", AppCommand::None, kToMainAndSplash},
    {"app|version", AppCommand::None, kToMainAndSplash},
    {"close_annotation", AppCommand::CloseAnnotation, kOverlayOrMainCallers},
    {"close_splashscreen", AppCommand::CloseSplashscreen, kAnyCallers},
    {"desktop_platform", AppCommand::DesktopPlatform, kAnyCallers},
    {"event|emit", AppCommand::None, kToOverlayThenMainAndSplash},
    {"event|emit_to", AppCommand::None, kToOverlayThenMainAndSplash},
    {"event|listen", AppCommand::None, kToOverlayThenMainAndSplash},
    {"event|unlisten", AppCommand::None, kToOverlayThenMainAndSplash},
    {"image|from_bytes", AppCommand::None, kToMainAndSplash},
    {"image|from_path", AppCommand::None, kToMainAndSplash},
    {"image|new", AppCommand::None, kToMainAndSplash},
    {"image|rgba", AppCommand::None, kToMainAndSplash},
    {"image|size", AppCommand::None, kToMainAndSplash},
    {"menu|append", AppCommand::None, kToMainAndSplash},
    {"menu|create_default", AppCommand::None, kToMainAndSplash},
    {"menu|get", AppCommand::None, kToMainAndSplash},
    {"menu|insert", AppCommand::None, kToMainAndSplash},
    {"menu|is_checked", AppCommand::None, kToMainAndSplash},
    {"menu|is_enabled", AppCommand::None, kToMainAndSplash},
    {"menu|items", AppCommand::None, kToMainAndSplash},
    {"menu|new", AppCommand::None, kToMainAndSplash},
    {"menu|popup", AppCommand::None, kToMainAndSplash},
    {"menu|prepend", AppCommand::None, kToMainAndSplash},
    {"menu|remove", AppCommand::None, kToMainAndSplash},
    {"menu|remove_at", AppCommand::None, kToMainAndSplash},
    {"menu|set_accelerator", AppCommand::None, kToMainAndSplash},
    {"menu|set_as_app_menu", AppCommand::None, kToMainAndSplash},
    {"menu|set_as_help_menu_for_nsapp", AppCommand::None, kToMainAndSplash},
    {"menu|set_as_window_menu", AppCommand::None, kToMainAndSplash},
    {"menu|set_as_windows_menu_for_nsapp", AppCommand::None, kToMainAndSplash},
    {"menu|set_checked", AppCommand::None, kToMainAndSplash},
    {"menu|set_enabled", AppCommand::None, kToMainAndSplash},
    {"menu|set_icon", AppCommand::None, kToMainAndSplash},
    {"menu|set_text", AppCommand::None, kToMainAndSplash},
    {"menu|text", AppCommand::None, kToMainAndSplash},
    {"notification|batch", AppCommand::None, kToMainAndSplash},
    {"notification|cancel", AppCommand::None, kToMainAndSplash},
    {"notification|check_permissions", AppCommand::None, kToMainAndSplash},
    {"notification|create_channel", AppCommand::None, kToMainAndSplash},
    {"notification|delete_channel", AppCommand::None, kToMainAndSplash},
    {"notification|get_active", AppCommand::None, kToMainAndSplash},
    {"notification|get_pending", AppCommand::None, kToMainAndSplash},
    {"notification|is_permission_granted", AppCommand::None, kToMainAndSplash},
    {"notification|list_channels", AppCommand::None, kToMainAndSplash},
    {"notification|notify", AppCommand::None, kToMainAndSplash},
    {"notification|permission_state", AppCommand::None, kToMainAndSplash},
    {"notification|register_action_types", AppCommand::None, kToMainAndSplash},
    {"notification|register_listener", AppCommand::None, kToMainAndSplash},
    {"notification|remove_active", AppCommand::None, kToMainAndSplash},
    {"notification|request_permission", AppCommand::None, kToMainAndSplash},
    {"notification|show", AppCommand::None, kToMainAndSplash},
    {"open_annotation", AppCommand::OpenAnnotation, kMainCallers},
    {"path|basename", AppCommand::None, kToMainAndSplash},
    {"path|dirname", AppCommand::None, kToMainAndSplash},
    {"path|extname", AppCommand::None, kToMainAndSplash},
    {"path|is_absolute", AppCommand::None, kToMainAndSplash},
    {"path|join", AppCommand::None, kToMainAndSplash},
    {"path|normalize", AppCommand::None, kToMainAndSplash},
    {"path|resolve", AppCommand::None, kToMainAndSplash},
    {"path|resolve_directory", AppCommand::None, kToMainAndSplash},
    {"process|exit", AppCommand::None, kToMainAndSplash},
    {"process|restart", AppCommand::None, kToMainAndSplash},
    {"read_native_airplay", AppCommand::ReadNativeAirplay, kMainCallers},
    {"resources|close", AppCommand::None, kToMainAndSplash},
    {"shell|open", AppCommand::None, kToMainAndSplash},
    {"show_annotation", AppCommand::ShowAnnotation, kOverlayCallers},
    {"start_native_airplay", AppCommand::StartNativeAirplay, kMainCallers},
    {"stop_native_airplay", AppCommand::StopNativeAirplay, kMainCallers},
    {"tray|get_by_id", AppCommand::None, kToMainAndSplash},
    {"tray|new", AppCommand::None, kToMainAndSplash},
    {"tray|remove_by_id", AppCommand::None, kToMainAndSplash},
    {"tray|set_icon", AppCommand::None, kToMainAndSplash},
    {"tray|set_icon_as_template", AppCommand::None, kToMainAndSplash},
    {"tray|set_icon_with_as_template", AppCommand::None, kToMainAndSplash},
    {"tray|set_menu", AppCommand::None, kToMainAndSplash},
    {"tray|set_show_menu_on_left_click", AppCommand::None, kToMainAndSplash},
    {"tray|set_temp_dir_path", AppCommand::None, kToMainAndSplash},
    {"tray|set_title", AppCommand::None, kToMainAndSplash},
    {"tray|set_tooltip", AppCommand::None, kToMainAndSplash},
    {"tray|set_visible", AppCommand::None, kToMainAndSplash},
    {"updater|check", AppCommand::None, kToMainAndSplash},
    {"updater|download", AppCommand::None, kToMainAndSplash},
    {"updater|download_and_install", AppCommand::None, kToMainAndSplash},
    {"updater|install", AppCommand::None, kToMainAndSplash},
    {"webview|get_all_webviews", AppCommand::None, kToMainAndSplash},
    {"webview|internal_toggle_devtools", AppCommand::None, kToMainAndSplash},
    {"webview|webview_position", AppCommand::None, kToMainAndSplash},
    {"webview|webview_size", AppCommand::None, kToMainAndSplash},
    {"window|activity_name", AppCommand::None, kToMainAndSplash},
    {"window|available_monitors", AppCommand::None, kToMainAndSplash},
    {"window|close", AppCommand::None, kToMainAndSplash},
    {"window|current_monitor", AppCommand::None, kToMainAndSplash},
    {"window|cursor_position", AppCommand::None, kToMainAndSplash},
    {"window|get_all_windows", AppCommand::None, kToMainAndSplash},
    {"window|inner_position", AppCommand::None, kToMainAndSplash},
    {"window|inner_size", AppCommand::None, kToMainAndSplash},
    {"window|internal_toggle_maximize", AppCommand::None, kToMainAndSplash},
    {"window|is_always_on_top", AppCommand::None, kToMainAndSplash},
    {"window|is_closable", AppCommand::None, kToMainAndSplash},
    {"window|is_decorated", AppCommand::None, kToMainAndSplash},
    {"window|is_enabled", AppCommand::None, kToMainAndSplash},
    {"window|is_focused", AppCommand::None, kToMainAndSplash},
    {"window|is_fullscreen", AppCommand::None, kToMainAndSplash},
    {"window|is_maximizable", AppCommand::None, kToMainAndSplash},
    {"window|is_maximized", AppCommand::None, kToMainAndSplashTwice},
    {"window|is_minimizable", AppCommand::None, kToMainAndSplash},
    {"window|is_minimized", AppCommand::None, kToMainAndSplash},
    {"window|is_resizable", AppCommand::None, kToMainAndSplash},
    {"window|is_visible", AppCommand::None, kToMainAndSplash},
    {"window|maximize", AppCommand::None, kToMainAndSplash},
    {"window|minimize", AppCommand::None, kToMainAndSplash},
    {"window|monitor_from_point", AppCommand::None, kToMainAndSplash},
    {"window|outer_position", AppCommand::None, kToMainAndSplash},
    {"window|outer_size", AppCommand::None, kToMainAndSplash},
    {"window|primary_monitor", AppCommand::None, kToMainAndSplash},
    {"window|scale_factor", AppCommand::None, kToMainAndSplash},
    {"window|scene_identifier", AppCommand::None, kToMainAndSplash},
    {"window|set_focus", AppCommand::None, kToMain},
    {"window|show", AppCommand::None, kToMain},
    {"window|start_dragging", AppCommand::None, kToMainAndSplash},
    {"window|start_resize_dragging", AppCommand::None, kToMainAndSplash},
    {"window|theme", AppCommand::None, kToMainAndSplash},
    {"window|title", AppCommand::None, kToMainAndSplash},
    {"window|toggle_maximize", AppCommand::None, kToMainAndSplash},
    {"window|unmaximize", AppCommand::None, kToMainAndSplash},
    {"window|unminimize", AppCommand::None, kToMain},
};

// Compares each name with the one before it, starting at row 1. Strict less-than makes equal
// neighbours fail too, so a true result rules out duplicates as well as disorder.
constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < std::size(kTable); ++i)
    if (!(kTable[i - 1].name < kTable[i].name)) return false;
  return true;
}
// A misplaced row stops the build here; without this, lower_bound could pass over an existing row
// and the call would be refused as unknown.
static_assert(sorted_and_unique(), "the capability table is looked up by binary search");

// The wildcard counts only as the whole pattern: "*" matches each label, even an empty one, while
// something like "main*" would match only a window with exactly that label. The comparison is
// case-sensitive.
bool label_matches(std::string_view pattern, std::string_view label) {
  return pattern == kAnyWindow || pattern == label;
}

}  // namespace

std::span<const Capability> capability_table() { return kTable; }

// Relies on the order asserted above. The returned pointer refers into the static table, so it
// stays valid for the whole run and is not to be freed.
const Capability* find_capability(std::string_view name) {
  const auto* it = std::lower_bound(std::begin(kTable), std::end(kTable), name,
                                    [](const Capability& row, std::string_view n) { return row.name < n; });
  // lower_bound stops at the first name not below the one sought, so a near miss must be rejected:
  // "window|hide" lands on "window|inner_position" and gives null. A name above the last row, such
  // as "zoom", lands on the end, which must be tested before it is dereferenced.
  return it != std::end(kTable) && it->name == name ? it : nullptr;
}

// Walks the grants and their labels as one flat list and stops at the first match, so a further
// grant can only add windows and never take one away. A row without grants admits no window.
bool grants_window(const Capability& row, std::string_view window_label) {
  for (const Grant& grant : row.grants)
    for (std::string_view pattern : grant.windows)
      if (label_matches(pattern, window_label)) return true;
  return false;
}

bool framework_operation_allowed(std::string_view window_label, std::string_view operation) {
  const Capability* row = find_capability(operation);
  // The None test keeps commands out of this path: "close_splashscreen" is granted to any window,
  // yet the answer here is false. For "window|show" from "splashscreen" the row passes that test,
  // but its only label is main, so the answer is false too.
  return row && row->command == AppCommand::None && grants_window(*row, window_label);
}

// None has two meanings for the caller, an unknown name or a framework operation such as
// "window|minimize"; neither is a command to run.
AppCommand app_command(std::string_view name) {
  const Capability* row = find_capability(name);
  return row ? row->command : AppCommand::None;
}

bool command_allows(AppCommand command, std::string_view window_label) {
  // Needed because framework rows also carry None: without it the loop would stop at
  // "app|bundle_type" and answer from that row, admitting main and splashscreen.
  if (command == AppCommand::None) return false;
  // The table is ordered by name, not by command, so this is a linear scan. It ends at the first
  // row with the command: for ShowAnnotation that is "show_annotation", which admits the overlay
  // label alone.
  for (const Capability& row : kTable)
    if (row.command == command) return grants_window(row, window_label);
  // An enumerator without a row is refused for each window.
  return false;
}

}  // namespace orbelune::config
