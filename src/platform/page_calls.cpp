/*
 * Decides what a page's call may do and turns it into a platform request. serve_page_call checks
 * the page's origin, then splits on the "plugin:" prefix: framework operations pass the gate and
 * the argument parse before they are dispatched by name, while other names go to the application's
 * command handler. Answers go back through the call's Responder, platform results by way of
 * answer_result. Nothing is kept between calls, and the calling window's label comes from the
 * PageCall, not from the arguments.
 */
#include "platform/page_calls.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/page_origin.hpp"
#include "util/log.hpp"

namespace orbelune::platform {

namespace log = ferrowind::log;

namespace {

constexpr std::string_view kTarget = "orbelune::platform";
constexpr std::string_view kPluginPrefix = "plugin:";

using Json = nlohmann::json;

// The replace handler turns invalid UTF-8 into U+FFFD where the default one would throw; the
// indent of -1 keeps the text on one line.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void answer_result(const Responder& responder, const Result<void>& result) {
  if (result)
    responder.resolve_json("null");
  else
    responder.reject(result.error());
}

std::string invalid_argument(std::string_view key, std::string_view operation) {
  return fmt::format("invalid args `{}` for {}", key, operation);
}

// A text under the key, or nothing.
const Json* text_at(const Json& body, std::string_view key) {
  // The pointer refers into the body and is valid only as long as the body is. A value of another
  // type looks like a missing one, so callers have one refusal for both.
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? &*it : nullptr;
}

// Serves both event|emit and event|emit_to: the target's presence, not the operation's name,
// decides between one window and all of them.
void emit_operation(Platform& p, const std::string& label, std::string_view operation, const Json& body,
                    const Responder& responder) {
  const Json* event = text_at(body, "event");
  if (!event) return (void)responder.reject(invalid_argument("event", operation));
  // Before the target, whose fault a malformed name outranks.
  if (auto checked = check_event_name(event->get_ref<const std::string&>()); !checked)
    return (void)responder.reject(checked.error());
  std::optional<std::string> target;
  // A null target counts as absent; one of another type is refused, not widened to every window.
  if (auto t = body.find("target"); t != body.end() && !t->is_null()) {
    if (!t->is_string()) return (void)responder.reject(invalid_argument("target", operation));
    target = t->get<std::string>();
  }
  // A missing payload becomes JSON null, so listeners get the text "null".
  auto payload = body.value("payload", Json());
  answer_result(responder, p.emit_from(label, event->get<std::string>(), dump(payload), std::move(target)));
}

std::optional<ResizeEdge> edge_named(const Json* value) {
  static constexpr std::pair<std::string_view, ResizeEdge> kEdges[] = {
      {"North", ResizeEdge::North},         {"South", ResizeEdge::South},         {"East", ResizeEdge::East},
      {"West", ResizeEdge::West},           {"NorthWest", ResizeEdge::NorthWest}, {"NorthEast", ResizeEdge::NorthEast},
      {"SouthWest", ResizeEdge::SouthWest}, {"SouthEast", ResizeEdge::SouthEast}};
  if (!value) return std::nullopt;
  for (const auto& [name, edge] : kEdges)
    if (*value == name) return edge;
  return std::nullopt;
}

// The calling window's own state and controls; no operation names another window.
void window_operation(Platform& p, const std::string& label, std::string_view op, const Json& body,
                      const Responder& responder) {
  static constexpr std::pair<std::string_view, bool WindowState::*> kStates[] = {
      {"is_maximized", &WindowState::maximized},
      {"is_minimized", &WindowState::minimized},
      {"is_visible", &WindowState::visible},
      {"is_focused", &WindowState::focused},
  };
  // The state is asked for only once a name has matched; the member pointer then picks the flag,
  // so "is_focused" reads WindowState::focused.
  for (const auto& [name, member] : kStates) {
    if (op != name) continue;
    auto state = p.window_state(label);
    if (!state) return (void)responder.reject(state.error());
    return (void)responder.resolve_json((*state).*member ? "true" : "false");
  }
  static constexpr std::pair<std::string_view, WindowControl> kControls[] = {
      {"minimize", WindowControl::Minimize},
      {"unminimize", WindowControl::Unminimize},
      {"maximize", WindowControl::Maximize},
      {"unmaximize", WindowControl::Unmaximize},
      {"toggle_maximize", WindowControl::ToggleMaximize},
      {"internal_toggle_maximize", WindowControl::ToggleMaximize},
  };
  for (const auto& [name, control] : kControls)
    if (op == name) return answer_result(responder, p.control_window(label, control));
  if (op == "close") return answer_result(responder, p.close_window(label));
  if (op == "show") return answer_result(responder, p.show_window(label));
  if (op == "set_focus") return answer_result(responder, p.focus_window(label));
  if (op == "start_dragging") return answer_result(responder, p.start_dragging(label, std::nullopt));
  if (op == "start_resize_dragging") {
    // Passing no edge would make start_dragging move the window, so a missing or unknown name is
    // refused here. Names match case-sensitively.
    auto edge = edge_named(text_at(body, "value"));
    if (!edge) return (void)responder.reject(invalid_argument("value", "window|start_resize_dragging"));
    return answer_result(responder, p.start_dragging(label, edge));
  }
  // The caller cut the group off, so it is put back: "foo" fails as "command window|foo not
  // found".
  responder.reject(command_not_found_text(fmt::format("window|{}", op)));
}

void notify_operation(Platform& p, const std::string& label, std::string_view operation, const Json& body,
                      const Responder& responder) {
  // Only the title is required. An optional field that is absent or null keeps its default; a
  // wrong type in a checked field refuses the whole call before p.notify is reached.
  const Json* title = text_at(body, "title");
  if (!title) return (void)responder.reject(invalid_argument("title", operation));
  Notification n;
  n.title = title->get<std::string>();
  if (auto it = body.find("body"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return (void)responder.reject(invalid_argument("body", operation));
    n.body = it->get<std::string>();
  }
  if (auto it = body.find("group"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return (void)responder.reject(invalid_argument("group", operation));
    n.group = it->get<std::string>();
  }
  for (auto [key, member] : {std::pair{"autoCancel", &Notification::auto_cancel},
                             std::pair{"requireInteraction", &Notification::require_interaction}}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_boolean()) return (void)responder.reject(invalid_argument(key, operation));
    n.*member = it->get<bool>();
  }
  if (auto it = body.find("extra"); it != body.end()) n.extra_json = dump(*it);
  n.window_label = label;
  answer_result(responder, p.notify(n));
}

// The gate is asked before the arguments are parsed, so a refused operation gets the not-allowed
// text even when its arguments are malformed. A name that matches no branch falls through to the
// not-found answer.
void framework_operation(const AppHandle& app, const AccessGate& gate, const OperationHandler& updater,
                         const std::string& label, std::string_view operation, const CommandArgs& args,
                         const Responder& responder) {
  Platform& p = *app;
  // Calling an empty std::function would throw, so it is tested first; no gate means refusal.
  if (!gate || !gate(label, operation)) return (void)responder.reject(not_allowed_text(operation, label));
  // With exceptions off, a parse failure gives a discarded value, which is no object; raw bytes
  // become null. Both end in the refusal below, as do arrays and scalars.
  Json body = args.raw ? Json() : Json::parse(args.json, nullptr, false);
  if (!body.is_object()) return (void)responder.reject(fmt::format("invalid args for {}", operation));

  if (operation.starts_with("updater|") || operation == "resources|close") {
    // The handler gets the original argument text and its own copy of the responder, so it may
    // answer after this function returns.
    OperationCall call{app, label, std::string(operation), args.json, responder};
    if (!updater || !updater(call)) responder.reject(command_not_found_text(operation));
    return;
  }

  if (operation == "event|emit" || operation == "event|emit_to")
    return emit_operation(p, label, operation, body, responder);
  // "window|" is seven characters, so "window|close" passes on "close".
  if (operation.starts_with("window|")) return window_operation(p, label, operation.substr(7), body, responder);
  if (operation == "webview|internal_toggle_devtools") return answer_result(responder, p.toggle_devtools(label));
  if (operation == "shell|open") {
    const Json* path = text_at(body, "path");
    if (!path) return (void)responder.reject(invalid_argument("path", operation));
    return answer_result(responder, p.open_url(path->get<std::string>()));
  }
  if (operation == "process|restart") {
    // Answered first, because the restart ends this process.
    responder.resolve_json("null");
    return p.restart();
  }
  if (operation == "process|exit") {
    auto code = body.find("code");
    // A missing code, or one that is no integer such as "3" or 2.5, exits with 0.
    const int value = code != body.end() && code->is_number_integer() ? code->get<int>() : 0;
    responder.resolve_json("null");
    return p.exit(value);
  }
  // Desktop notifications need no permission of their own here.
  if (operation == "notification|is_permission_granted") return (void)responder.resolve_json("true");
  if (operation == "notification|request_permission") return (void)responder.resolve_json("\"granted\"");
  // Actions reach the page as the event "notification://action-performed", whoever listens.
  if (operation == "notification|register_listener") {
    const Json* event = text_at(body, "event");
    if (!event || *event != "actionPerformed") return (void)responder.reject(invalid_argument("event", operation));
    // No listener is recorded here: the id is a constant, the same for every registration.
    return (void)responder.resolve_json("1");
  }
  if (operation == "notification|notify") return notify_operation(p, label, operation, body, responder);
  responder.reject(command_not_found_text(operation));
}

}  // namespace

std::string not_allowed_text(std::string_view operation, std::string_view window_label) {
  return fmt::format("{} not allowed on window {}", operation, window_label);
}

void serve_page_call(const AppHandle& app, const AccessGate& gate, const CommandHandler& commands,
                     const OperationHandler& updater, PageCall call) {
  // A page of another origin gets neither the framework's operations nor the application's
  // commands, whatever window shows it.
  if (!is_own_page(call.page_url)) {
    log::warn(kTarget, "command call refused", log::kv("reason", "page of another origin"),
              log::kv("label", call.window_label));
    call.responder.reject(std::string(kCallRefused));
    return;
  }
  // The view passed on points into call.command, which lives until this returns;
  // "plugin:event|emit" becomes "event|emit".
  if (call.command.starts_with(kPluginPrefix)) {
    framework_operation(app, gate, updater, call.window_label,
                        std::string_view(call.command).substr(kPluginPrefix.size()), call.args, call.responder);
    return;
  }
  // The responder is copied, not moved, because it is needed again when the handler returns false.
  // The name has moved into the command, so the failure text reads it from there.
  CommandCall command{app, std::move(call.window_label), std::move(call.command), std::move(call.args), call.responder};
  const bool taken = commands && commands(command);
  if (!taken) call.responder.reject(command_not_found_text(command.command));
}

}  // namespace orbelune::platform
