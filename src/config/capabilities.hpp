#pragma once

// Who may call what: one table, read by the platform's gate for the framework operations and by
// the application's dispatcher for its own commands. Rows are ordered by name, byte for byte.
//
// A framework operation is named "group|operation" as a page calls it ("window|minimize"); a
// grant lists the windows whose pages may call it, for pages served from the application's
// own assets only (no remote page is granted anything). An application command has a bare
// name; its row lists the windows whose calls the command takes. The gate never reads the
// command rows: calls of bare names from the application's own pages reach the dispatcher from
// every window, and each command refuses another caller with its own text.

#include <cstdint>
#include <span>
#include <string_view>

namespace orbelune::config {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kSplashWindowLabel = "splashscreen";
inline constexpr std::string_view kAnnotationWindowLabel = "annotation";
// The one pattern besides exact labels: any window.
inline constexpr std::string_view kAnyWindow = "*";

enum class AppCommand : std::uint8_t {
  None,  // the row is a framework operation
  AnnotationMonitors,
  CloseAnnotation,
  CloseSplashscreen,
  DesktopPlatform,
  OpenAnnotation,
  ReadNativeAirplay,
  ShowAnnotation,
  StartNativeAirplay,
  StopNativeAirplay,
};

struct Grant {
  std::span<const std::string_view> windows;
};

struct Capability {
  std::string_view name;
  AppCommand command = AppCommand::None;
  std::span<const Grant> grants;
};

std::span<const Capability> capability_table();

// The row of this exact name (case included), or null.
const Capability* find_capability(std::string_view name);

// Whether one of the row's grants names the window.
bool grants_window(const Capability& row, std::string_view window_label);

// The gate's decision for a framework operation called by a page of the application's own
// assets in the window. Bare names are not decided here.
bool framework_operation_allowed(std::string_view window_label, std::string_view operation);

// The application command of this exact name, or None.
AppCommand app_command(std::string_view name);

// Whether the command takes a call from the window.
bool command_allows(AppCommand command, std::string_view window_label);

}  // namespace orbelune::config
