// The web side of the platform: the web context, the asset scheme, page permissions and the
// events the page bridge carries.
#include "platform/gtk/gtk_platform_impl.hpp"

namespace orbelune::platform::gtk {

// Sets up the web context and page script, serves the embedded assets, rules on navigation and
// media access, and carries events to the pages. start makes the key first, then the context with
// its schemes and the script holding that key, and builds the windows last. The static callbacks
// receive the platform as a plain pointer; those that depend on a window look up its entry by its
// view. Events travel the other way: emit_impl posts to the UI thread, where deliver_event calls
// into each matching page and the listeners follow.
Result<void> GtkPlatform::start() {
  std::array<std::uint8_t, 32> key_bytes{};
  if (!ferrowind::util::random_bytes(key_bytes)) return std::unexpected("no random source for the bridge key");
  // 32 random bytes become 64 hex digits, new at each start. The bridge script gets this key and
  // serve_command compares it with the request's header, so it must be set before the script is
  // built.
  key_ = ferrowind::util::hex_encode(key_bytes);

  auto dirs = directories();
  // Fails when the identifier is empty, so the cache path below has one to stand on as well.
  if (!dirs) return std::unexpected(dirs.error());
  std::string web_data = dirs->data + "/webview";
  std::string web_cache = fmt::format("{}/{}/webview", g_get_user_cache_dir(), definition_.identifier);
  auto data_manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr));
  context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  // The web process runs in its own sandbox: it sees nothing of the file system it does not need.
  webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  for (std::string_view scheme : {kAssetScheme, kCommandScheme}) {
    std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    // Pages live on the asset scheme and call the command scheme, which is another origin. Without
    // this WebKit would not let such requests through to be judged by the headers from
    // cors_headers().
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  webkit_web_context_register_uri_scheme(context_.get(), std::string(kAssetScheme).c_str(), on_asset_request, this,
                                         nullptr);
  webkit_web_context_register_uri_scheme(context_.get(), std::string(kCommandScheme).c_str(), on_command_request, this,
                                         nullptr);

  // Four bytes per pixel: a 32 by 32 icon must hold exactly 4096. Any other size is skipped, as
  // the pixbuf would read rows of width * 4 bytes beyond a shorter buffer. The casts come before
  // the multiplication so that it cannot overflow an int.
  if (const auto& icon = definition_.window_icon;
      icon && icon->width > 0 && icon->height > 0 &&
      icon->rgba.size() == static_cast<std::size_t>(icon->width) * static_cast<std::size_t>(icon->height) * 4) {
    GBytes* pixels = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4));
    // The pixbuf holds its own reference to the bytes, so ours can go at once.
    g_bytes_unref(pixels);
    gtk_window_set_default_icon(pixbuf.get());
  }

  user_content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // The script contains the key, so only pages of the asset origin may receive it. The list ends
  // with a null, as WebKit expects.
  std::string allow = fmt::format("{}/*", kAssetOrigin);
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  std::string script = bridge_script(key_, definition_.shell_plugin, definition_.devtools);
  // Injected at document start, the bridge exists before the page's own scripts run. Frames inside
  // the page get neither the bridge nor the key.
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list,
                                                         nullptr);
  webkit_user_content_manager_add_script(user_content_.get(), user_script);
  webkit_user_script_unref(user_script);

  // The first window that cannot be built fails the whole start; those built before it are
  // destroyed with the platform.
  for (const auto& w : definition_.windows)
    if (auto built = build_window(w); !built) return std::unexpected(built.error());
  return {};
}

Result<void> GtkPlatform::grant_media_permissions(std::string_view label, std::vector<std::string> origins) {
  // Replaces the earlier list instead of adding to it, so an empty list withdraws the grants for
  // later requests.
  return request(label, [origins = std::move(origins)](WindowEntry& w) { w.media_origins = origins; });
}

Result<void> GtkPlatform::emit_impl(std::string source, std::string_view event, std::string payload_json,
                                    std::optional<std::string> target) {
  std::string name(event);
  std::weak_ptr<GtkPlatform> weak = weak_from_this();
  // Success means queued, not delivered. The weak pointer lets the task do nothing if the platform
  // is gone by the time it runs.
  post([weak, source = std::move(source), name, payload = std::move(payload_json), target = std::move(target)] {
    auto self = weak.lock();
    if (!self) return;
    for (auto& [id, w] : self->windows_)
      if (!target || w->label == *target) deliver_event(w->view, name, payload, source);
    // Listeners are told even when no window carries the target label.
    self->deliver_to_listeners(source, name, payload, target);
  });
  return {};
}

void GtkPlatform::deliver_event(WebKitWebView* view, const std::string& event, const std::string& payload,
                                const std::string& source) {
  const char* uri = webkit_web_view_get_uri(view);
  // Checked at delivery, since the view may have moved to a foreign page after the event was
  // queued; such a page gets nothing.
  if (!uri || !is_own_page(uri)) return;
  GVariantBuilder args;
  // The keys become the variables that the function body below reads. The payload arrives as JSON
  // text, not as an object.
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "dispatcher", g_variant_new_string(std::string(kEventDispatcher).c_str()));
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  g_variant_builder_add(&args, "{sv}", "source", g_variant_new_string(source.c_str()));
  // The typeof test drops the event quietly on a page that has not defined the dispatcher. No
  // callback is given, so a script error is not reported here.
  webkit_web_view_call_async_javascript_function(
      view, "const f = window[dispatcher]; if (typeof f === 'function') f(name, payload, source);", -1,
      g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean GtkPlatform::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer) {
  // Only these two types carry a navigation decision, so this test must precede the cast below.
  // FALSE leaves the choice to WebKit.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A file dropped on the window would otherwise replace the client.
  if (uri && g_ascii_strncasecmp(uri, "file:", 5) == 0) {
    log::warn(kTarget, "navigation refused", log::kv("uri", std::string(uri)));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The program's own pages play the AirPlay source's sound without waiting for a gesture;
  // any other page keeps the webview's default autoplay policy.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && is_own_page(uri)) {
    GObjectPtr<WebKitWebsitePolicies> policies = GObjectPtr<WebKitWebsitePolicies>::adopt(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
    webkit_policy_decision_use_with_policies(decision, policies.get());
    return TRUE;
  }
  return FALSE;
}

gboolean GtkPlatform::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* self = static_cast<GtkPlatform*>(data);
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  // Screen capture is a user media request too, so it is sorted out before microphone and camera.
  if (webkit_user_media_permission_is_for_display_device(media)) return FALSE;
  if (!webkit_user_media_permission_is_for_audio_device(media) &&
      !webkit_user_media_permission_is_for_video_device(media))
    return FALSE;
  WindowEntry* w = self->entry_for_view(view);
  const char* uri = webkit_web_view_get_uri(view);
  // The list belongs to this window, so a grant to one label does not help the same page in
  // another. A request for both devices is allowed as a whole.
  if (!w || !uri || !media_origin_granted(w->media_origins, uri)) return FALSE;
  webkit_permission_request_allow(request);
  return TRUE;
}

gboolean GtkPlatform::on_query_permission_state(WebKitWebView* view, WebKitPermissionStateQuery* query, gpointer data) {
  auto* self = static_cast<GtkPlatform*>(data);
  const char* name = webkit_permission_state_query_get_name(query);
  if (!name || !media_permission_name(name)) return FALSE;
  WindowEntry* w = self->entry_for_view(view);
  WebKitSecurityOrigin* origin = webkit_permission_state_query_get_security_origin(query);
  if (!w || !origin) return FALSE;
  gchar* text = webkit_security_origin_to_string(origin);
  // Judges the origin named in the query, where on_permission_request goes by the view's address.
  // The text is ours to free, which is done before either return.
  const bool granted = text && media_origin_granted(w->media_origins, text);
  g_free(text);
  if (!granted) return FALSE;
  webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_GRANTED);
  return TRUE;
}

void GtkPlatform::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                            gpointer data) {
  auto* self = static_cast<GtkPlatform*>(data);
  // The entry may already be gone, in which case the label is logged empty. Nothing is reloaded
  // here.
  WindowEntry* w = self->entry_for_view(view);
  log::warn(kTarget, "web process ended", log::kv("label", w ? w->label : std::string()),
            log::kv("reason", static_cast<int>(reason)));
}

void GtkPlatform::on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkPlatform*>(data);
  std::string path;
  if (!asset_request_path(webkit_uri_scheme_request_get_uri(request), path)) {
    finish(request, 404, "text/plain", {}, {});
    return;
  }
  // Without an asset provider each path is answered with 404.
  AssetResponse response = self->definition_.assets ? self->definition_.assets(path) : AssetResponse{404, {}, {}};
  std::string type = header_value(response.headers, "Content-Type");
  std::vector<std::pair<std::string, std::string>> rest;
  // finish sets the content type itself and appends the other headers, so leaving it in this list
  // would send it twice.
  for (auto& h : response.headers)
    if (g_ascii_strcasecmp(h.first.c_str(), "Content-Type") != 0) rest.push_back(std::move(h));
  finish(request, response.status, type, rest, response.body);
}

}  // namespace orbelune::platform::gtk
