#pragma once

// Every call a page makes, once the toolkit has established which window's webview made it and
// which page that webview shows: the decision who may call what, the argument checks and
// answers of the framework operations, and the hand-over of the application's own commands to
// its dispatcher. The toolkit only carries calls here and performs the window requests.

#include <string>

#include "platform/platform.hpp"

namespace orbelune::platform {

struct PageCall {
  // Never taken from the page.
  std::string window_label;
  // The address of the page the calling webview shows.
  std::string page_url;
  // "plugin:<group>|<operation>" for a framework operation, else an application command.
  std::string command;
  CommandArgs args;
  Responder responder;
};

// The text with which a refused framework operation fails.
std::string not_allowed_text(std::string_view operation, std::string_view window_label);

// Text with which a call from a page that is not the application's own fails.
inline constexpr std::string_view kCallRefused = "call refused";

// Answers the call through its responder, now or (for the application's asynchronous
// commands) later. Runs on the UI thread.
void serve_page_call(const AppHandle& app, const AccessGate& gate, const CommandHandler& commands,
                     const OperationHandler& updater, PageCall call);

}  // namespace orbelune::platform
