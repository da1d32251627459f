// The page's command requests, and the hand-over of later launches to the running instance.
#include "platform/gtk/gtk_platform_impl.hpp"

namespace orbelune::platform::gtk {

// Serves the page's command calls and hands later launches to the running instance. A call enters
// at on_command_request on the UI thread. serve_command checks window, method, origin, key, name
// and body in that order, and a failed check ends in refuse. A call that passes goes to
// serve_page_call with a responder, whose answer returns through the main loop. GtkBackend::build
// takes the instance lock, then creates, starts and sets up the platform, and last releases the
// launches that came too early through second_launch.
void GtkPlatform::second_launch(std::vector<std::string> args, std::string cwd) {
  std::weak_ptr<GtkPlatform> weak = weak_from_this();
  post([weak, args = std::move(args), cwd = std::move(cwd)]() mutable {
    auto self = weak.lock();
    if (self && self->definition_.on_second_instance)
      self->definition_.on_second_instance(self, std::move(args), std::move(cwd));
  });
}

void GtkPlatform::on_command_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkPlatform*>(data);
  self->serve_command(request);
}

// The page gets a bare 403 with "call refused"; the reason and the label go to the log only.
void GtkPlatform::refuse(WebKitURISchemeRequest* request, std::string_view why, std::string_view label) {
  log::warn(kTarget, "command call refused", log::kv("reason", why), log::kv("label", label));
  std::string text = json_text("call refused");
  finish(request, 403, "application/json", cors_headers(), std::vector<std::uint8_t>(text.begin(), text.end()));
}

void GtkPlatform::serve_command(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // The preflight that the browser sends ahead of a cross-origin POST carries no key, so it has to
  // be answered before the checks below.
  if (method && std::string_view(method) == "OPTIONS") {
    finish(request, 204, {}, cors_headers(), {});
    return;
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WindowEntry* w = view ? entry_for_view(view) : nullptr;
  if (!w) return refuse(request, "not from a window of the application", "");
  const std::string label = w->label;
  if (!method || std::string_view(method) != "POST") return refuse(request, "not a POST", label);
  const char* page = webkit_web_view_get_uri(view);

  std::vector<std::pair<std::string, std::string>> headers;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, h);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) headers.emplace_back(name, value);
  }
  std::string origin = header_value(headers, "Origin");
  // A request without an Origin header passes this check and still has to present the key.
  if (!origin.empty() && origin != kAssetOrigin) return refuse(request, "request of another origin", label);
  std::string key = header_value(headers, kKeyHeader);
  // A missing header yields an empty string, which cannot match the 64 hex digits that start()
  // puts into key_.
  if (!ferrowind::util::constant_time_equal(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                                            std::span(reinterpret_cast<const std::uint8_t*>(key_.data()), key_.size())))
    return refuse(request, "missing or wrong key", label);

  std::string_view uri(webkit_uri_scheme_request_get_uri(request));
  std::string prefix = fmt::format("{}/", kCommandOrigin);
  if (!uri.starts_with(prefix)) return refuse(request, "unknown command address", label);
  std::string encoded(uri.substr(prefix.size()));
  // Percent-encoding turns one byte into at most three characters, so a name of 256 bytes needs up
  // to 768. Longer text is refused before decoding, and the decoded size is checked again below.
  if (encoded.size() > kCommandNameLimit * 3) return refuse(request, "command name too long", label);
  // Gives null for a broken escape and for an encoded zero byte, which would otherwise cut the
  // name short.
  gchar* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
  if (!decoded) return refuse(request, "malformed command name", label);
  std::string command(decoded);
  g_free(decoded);
  if (command.empty() || command.size() > kCommandNameLimit) return refuse(request, "malformed command name", label);

  CommandArgs args;
  std::string body;
  if (auto stream = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request))) {
    char buf[16384];
    for (;;) {
      gssize n = g_input_stream_read(stream.get(), buf, sizeof(buf), nullptr, nullptr);
      if (n < 0) return refuse(request, "arguments unreadable", label);
      if (n == 0) break;
      // Tested before the append, so body does not grow past 16 MiB whatever length the request
      // announces.
      if (body.size() + static_cast<std::size_t>(n) > kCommandBodyLimit)
        return refuse(request, "arguments too large", label);
      body.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Raw bytes skip the JSON nesting check. The prefix match also accepts parameters after the
  // type, and an empty body still counts as raw.
  if (header_value(headers, "Content-Type").starts_with("application/octet-stream")) {
    args.raw = true;
    args.json.clear();
    args.bytes.assign(body.begin(), body.end());
  } else if (!body.empty()) {
    if (!json_nesting_within(body, kMaxCommandJsonDepth)) return refuse(request, "arguments nested too deeply", label);
    args.json = std::move(body);
  }

  // The request has to outlive this handler, because the answer may come later and from another
  // thread. Copies of the responder share this one reference.
  auto held = ui_shared(request);
  Responder responder([held](CommandAnswer answer) {
    post_to_main_loop([held, answer = std::move(answer)]() mutable { finish_answer(held.get(), std::move(answer)); });
  });

  serve_page_call(shared_from_this(), definition_.access_gate, definition_.invoke_handler,
                  definition_.updater_operations,
                  PageCall{label, page ? page : "", std::move(command), std::move(args), responder});
}

GtkBackend::GtkBackend(int argc, char** argv, GtkOptions options) : argc_(argc), argv_(argv), options_(options) {}

Result<AppHandle> GtkBackend::build(AppDefinition definition) {
  // Copied before gtk_init_check, which may remove GTK's own options from argv_; restart() passes
  // this full list on.
  std::vector<std::string> args(argv_, argv_ + argc_);
  std::unique_ptr<SingleInstance> single_instance;
  // Second launches can arrive on the listener thread before the platform exists; they wait
  // here until it does.
  struct Forward {
    // Covers both the platform pointer and the queue, so a launch either finds the platform or is
    // queued before build empties the queue.
    std::mutex mutex;
    std::weak_ptr<GtkPlatform> platform;
    std::vector<std::pair<std::vector<std::string>, std::string>> early;
  };
  auto forward = std::make_shared<Forward>();
  if (definition.on_second_instance) {
    char* cwd = g_get_current_dir();
    std::string dir(cwd ? cwd : "");
    g_free(cwd);
    auto acquired = SingleInstance::acquire(definition.identifier, args, dir,
                                            [forward](std::vector<std::string> a, std::string d) {
                                              std::lock_guard lock(forward->mutex);
                                              // Sixteen early launches are kept; a seventeenth is
                                              // dropped.
                                              if (auto p = forward->platform.lock())
                                                p->second_launch(std::move(a), std::move(d));
                                              else if (forward->early.size() < 16)
                                                forward->early.emplace_back(std::move(a), std::move(d));
                                            });
    if (!acquired) return std::unexpected(fmt::format("single instance: {}", acquired.error()));
    // A null pointer without an error means the running instance has this launch, so the process
    // ends with success before it opens a display.
    if (!*acquired) std::exit(0);
    single_instance = std::move(*acquired);
  }

  if (!gtk_init_check(&argc_, &argv_)) return std::unexpected("cannot open the display");
  // The constructor records the current thread as the UI thread, so build and run belong on the
  // same one.
  auto platform = std::make_shared<GtkPlatform>(std::move(definition), std::move(single_instance), std::move(args),
                                                options_);
  if (auto started = platform->start(); !started) return std::unexpected(started.error());
  platform->run_setup();
  {
    // second_launch only posts, so the application's handler does not run under this lock. Early
    // launches are posted before the listener can add newer ones, which keeps their order.
    std::lock_guard lock(forward->mutex);
    forward->platform = platform;
    for (auto& [a, d] : forward->early) platform->second_launch(std::move(a), std::move(d));
    forward->early.clear();
  }
  return AppHandle(platform);
}

}  // namespace orbelune::platform::gtk
