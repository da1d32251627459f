/*
 * Carries out the overlay's life in four steps: list the monitors, build a hidden window over one,
 * show it, remove it. The index annotation_monitors hands out is a position in the platform's
 * monitor list, and open_annotation reads that list anew and takes the same position. The owner
 * travels in the page address: overlay_attributes writes it there, and close_annotation reads it
 * back through query_pairs to tell whose overlay is up. A platform call that fails ends the
 * command with its error text, except for the exclusion from screen capture, which is logged and
 * passed over.
 */
#include "annotation/annotation_window.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "config/app_context.hpp"
#include "util/log.hpp"

namespace orbelune::annotation {

namespace log = ferrowind::log;

namespace {

constexpr std::string_view kTarget = "orbelune::annotation";
constexpr std::string_view kOverlay = config::kAnnotationWindowLabel;

using platform::CommandAnswer;

CommandAnswer null_answer() { return CommandAnswer::json("null"); }
CommandAnswer error(std::string text) { return CommandAnswer::error(std::move(text)); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: percent escapes decoded, a plus sign read as a space; a broken escape stays as
// it stands.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      // The loop's own step passes the percent sign, these two the digits: "%2F" gives 2 * 16 + 15
      // = 47, a slash.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Splits first and decodes after, so an escaped separator stays inside its value: "p?a=1%262&&b"
// gives a with "1&2" and b with an empty value, and the empty piece between the two ampersands is
// dropped.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view url) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto question = url.find('?');
  if (question == std::string_view::npos) return pairs;
  std::string_view query = url.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    pairs.emplace_back(form_decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
  }
  return pairs;
}

std::string annotation_url(std::string_view owner) { return fmt::format("index.html?annotation={}", owner); }

platform::WindowAttributes overlay_attributes(std::string_view owner) {
  platform::WindowAttributes a;
  a.label = std::string(kOverlay);
  a.url = annotation_url(owner);
  a.title = std::string(config::kProductName);
  a.decorations = false;
  a.transparent = true;
  a.always_on_top = true;
  a.always_on_bottom = false;
  a.skip_taskbar = true;
  // Hidden while open_annotation still moves and sizes it; show_annotation makes it visible.
  a.visible = false;
  a.resizable = false;
  a.shadow = false;
  a.content_protected = true;
  return a;
}

CommandAnswer AnnotationWindow::annotation_monitors(const platform::AppHandle& app, const std::string& caller) {
  auto monitors = app->available_monitors(caller);
  if (!monitors) return error(monitors.error());
  // An explicit array, so that no monitors answers "[]"; a default-made value would print as
  // "null".
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < monitors->size(); ++i)
    list.push_back({{"index", i}, {"width", (*monitors)[i].size.width}, {"height", (*monitors)[i].size.height}});
  return CommandAnswer::json(list.dump());
}

// Parameters come by value since the body starts when the awaitable is awaited, and by then
// references to the caller's arguments could dangle.
asio::awaitable<CommandAnswer> AnnotationWindow::open_annotation(platform::AppHandle app, std::string caller,
                                                                 std::uint64_t monitor_index, std::string owner) {
  auto monitors = app->available_monitors(caller);
  if (!monitors) co_return error(monitors.error());
  // Checked against the list as it is now, which may have changed since the index was handed out;
  // with two monitors, 2 is already refused.
  if (monitor_index >= monitors->size()) co_return error(std::string(kMonitorUnavailable));
  const platform::Monitor monitor = (*monitors)[monitor_index];
  // Tested ahead of replace_window, so a refusal leaves the windows as they were.
  auto compositing = app->compositing_desktop();
  if (!compositing) co_return error(compositing.error());
  if (!*compositing) co_return error(std::string(kNoCompositing));

  if (auto built = app->replace_window(overlay_attributes(owner)); !built) co_return error(built.error());
  if (auto placed = app->set_position(kOverlay, monitor.position); !placed) co_return error(placed.error());
  if (auto sized = app->set_size(kOverlay, monitor.size); !sized) co_return error(sized.error());
  // A Wayland compositor places a window where it likes and ignores the move above; the
  // full-screen request on the chosen output is what it honours (on X11 it covers the same
  // rectangle the move and size gave).
  if (auto covered = app->fullscreen_on_monitor(kOverlay, monitor_index); !covered) co_return error(covered.error());
  // Asked for all the same: the desktop says whether it can, and what is drawn then shows in a
  // capture of the monitor.
  if (auto excluded = app->set_content_protected(kOverlay, true); !excluded)
    log::info(kTarget, "overlay not excluded from screen capture", log::kv("reason", excluded.error()));
  co_return null_answer();
}

CommandAnswer AnnotationWindow::show_annotation(const platform::AppHandle& app, const std::string& caller) {
  if (auto shown = app->show_window(caller); !shown) return error(shown.error());
  if (auto focused = app->focus_window(caller); !focused) return error(focused.error());
  return null_answer();
}

CommandAnswer AnnotationWindow::close_annotation(const platform::AppHandle& app, const std::string&,
                                                 const std::string& owner) {
  // No overlay counts as closed, so a second close succeeds.
  if (!app->has_window(kOverlay)) return null_answer();
  auto url = app->page_url(kOverlay);
  if (!url) return error(url.error());
  for (const auto& [key, value] : query_pairs(*url)) {
    // An overlay opened for another owner stays up, and the answer is still null rather than an
    // error.
    if (key != "annotation" || value != owner) continue;
    if (auto destroyed = app->destroy_window(kOverlay); !destroyed) return error(destroyed.error());
    break;
  }
  return null_answer();
}

}  // namespace orbelune::annotation
