// The platform's windows: building them from their attributes, and the requests made of them.
#include "platform/gtk/gtk_platform_impl.hpp"

namespace orbelune::platform::gtk {

// Builds the WebKitGTK windows and carries out what is asked of them by label. Two tables hold the
// state: labels_ maps a label to an id under mutex_, and windows_ maps the id to the entry that
// owns the widgets, used without the lock in tasks meant for the UI thread. Operations that need
// an answer from GTK go through on_ui. Others go through request, which checks the label at once
// and then runs the action or posts it. A new window takes its label first and enters windows_
// before its page loads.
bool GtkPlatform::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return labels_.contains(label);
}

// Ids rise with each window built, so sorting by id lists the labels in creation order: "zeta"
// with id 1 comes before "alpha" with id 2.
std::vector<std::string> GtkPlatform::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::uint64_t, std::string>> by_id;
  for (const auto& [label, id] : labels_) by_id.emplace_back(id, label);
  std::sort(by_id.begin(), by_id.end());
  std::vector<std::string> out;
  for (auto& [id, label] : by_id) out.push_back(std::move(label));
  return out;
}

Result<void> GtkPlatform::build_window(const WindowAttributes& attributes) {
  return on_ui<void>([this, attributes] { return build_window_ui(attributes); });
}

Result<void> GtkPlatform::replace_window(const WindowAttributes& attributes) {
  return on_ui<void>([this, attributes]() -> Result<void> {
    if (auto* old = entry(attributes.label)) {
      {
        std::lock_guard lock(mutex_);
        // build_window_ui refuses a label that is taken, so it is freed first. The destroy handler
        // then finds no label of its own to erase, and still reports the old window's end.
        labels_.erase(attributes.label);
      }
      // Destroyed here and now: its destroy handler forgets the entry before the new one is made.
      gtk_widget_destroy(old->window);
    }
    return build_window_ui(attributes);
  });
}

Result<bool> GtkPlatform::compositing_desktop() {
  return on_ui<bool>([]() -> Result<bool> {
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return std::unexpected("no display");
    // Both are needed for see-through windows: a compositor that blends them and a visual with an
    // alpha channel.
    return gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen) != nullptr;
  });
}

// Turning protection off succeeds because it is never on here; turning it on always fails with the
// reason. An unknown label is reported before either.
Result<void> GtkPlatform::set_content_protected(std::string_view label, bool enabled) {
  if (!has_window(label)) return std::unexpected(window_not_found_text(label));
  if (!enabled) return {};
  return std::unexpected(std::string(kNoCaptureExclusion));
}

Result<void> GtkPlatform::close_window(std::string_view label) {
  // Acts like the user's click on the close button, so the window may still decline;
  // destroy_window does not ask.
  return request(label, [](WindowEntry& w) { gtk_window_close(GTK_WINDOW(w.window)); });
}

Result<void> GtkPlatform::destroy_window(std::string_view label) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    auto it = labels_.find(label);
    if (it == labels_.end()) return std::unexpected(window_not_found_text(label));
    id = it->second;
    // The label is free as soon as this returns, though the widget lives until the posted task
    // runs. A new window may take the label in between, which is why the task goes by id.
    labels_.erase(it);
  }
  post([this, id] {
    // The window may have gone by another way before the task runs; the lookup then gives null and
    // nothing happens.
    if (auto* w = entry(id)) gtk_widget_destroy(w->window);
  });
  return {};
}

Result<void> GtkPlatform::show_window(std::string_view label) {
  return request(label, [](WindowEntry& w) { gtk_widget_show(w.window); });
}

Result<void> GtkPlatform::hide_window(std::string_view label) {
  return request(label, [](WindowEntry& w) { gtk_widget_hide(w.window); });
}

Result<void> GtkPlatform::focus_window(std::string_view label) {
  return request(label, [](WindowEntry& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}

Result<void> GtkPlatform::set_decorations(std::string_view label, bool decorations) {
  return request(label, [decorations](WindowEntry& w) { gtk_window_set_decorated(GTK_WINDOW(w.window), decorations); });
}

Result<void> GtkPlatform::set_position(std::string_view label, Position p) {
  return request(label, [p](WindowEntry& w) {
    // Callers give device pixels and GTK moves in logical ones: at scale 2, (300, 200) becomes
    // (150, 100).
    int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
    gtk_window_move(GTK_WINDOW(w.window), p.x / scale, p.y / scale);
  });
}

Result<void> GtkPlatform::set_size(std::string_view label, Size s) {
  return request(label, [s](WindowEntry& w) {
    int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
    // GTK needs a size of at least one, so zero is raised to 1; at scale 2 a width of 801 becomes
    // 400.
    int width = std::max(1, static_cast<int>(s.width) / scale);
    int height = std::max(1, static_cast<int>(s.height) / scale);
    // GTK sizes a window the user cannot resize by its size request alone.
    if (!gtk_window_get_resizable(GTK_WINDOW(w.window))) gtk_widget_set_size_request(w.window, width, height);
    gtk_window_resize(GTK_WINDOW(w.window), width, height);
  });
}

Result<void> GtkPlatform::fullscreen_on_monitor(std::string_view label, std::size_t monitor_index) {
  return request(label, [monitor_index](WindowEntry& w) {
    gtk_window_fullscreen_on_monitor(GTK_WINDOW(w.window), gtk_widget_get_screen(w.window),
                                     static_cast<int>(monitor_index));
  });
}

Result<std::string> GtkPlatform::page_url(std::string_view label) {
  return on_ui<std::string>([this, label = std::string(label)]() -> Result<std::string> {
    auto* w = entry(label);
    if (!w) return std::unexpected(window_not_found_text(label));
    // The view has no address before its first load, and the answer is then an empty string rather
    // than an error.
    const char* uri = webkit_web_view_get_uri(w->view);
    return std::string(uri ? uri : "");
  });
}

Result<WindowState> GtkPlatform::window_state(std::string_view label) {
  return on_ui<WindowState>([this, label = std::string(label)]() -> Result<WindowState> {
    auto* w = entry(label);
    if (!w) return std::unexpected(window_not_found_text(label));
    // A window not yet realised has no GDK window; it counts as not minimised.
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    return WindowState{static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w->window))),
                       gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED),
                       static_cast<bool>(gtk_widget_get_visible(w->window)),
                       static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w->window)))};
  });
}

Result<void> GtkPlatform::control_window(std::string_view label, WindowControl control) {
  return request(label, [control](WindowEntry& w) {
    GtkWindow* win = GTK_WINDOW(w.window);
    switch (control) {
      case WindowControl::Minimize:
        // A Wayland compositor tells no window that it is minimised: the tooltip of the
        // button that asked goes now.
        hide_tooltips_of(win);
        return gtk_window_iconify(win);
      case WindowControl::Unminimize: return gtk_window_deiconify(win);
      case WindowControl::Maximize: return gtk_window_maximize(win);
      case WindowControl::Unmaximize: return gtk_window_unmaximize(win);
      case WindowControl::ToggleMaximize:
        // Decided by the state GTK knows when the request runs, not when it was made.
        if (gtk_window_is_maximized(win)) return gtk_window_unmaximize(win);
        return gtk_window_maximize(win);
    }
  });
}

Result<void> GtkPlatform::start_dragging(std::string_view label, std::optional<ResizeEdge> edge) {
  return on_ui<void>([this, label = std::string(label), edge]() -> Result<void> {
    auto* w = entry(label);
    if (!w) return std::unexpected(window_not_found_text(label));
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected("no pointer to drag with");
    // The page asks once its press has arrived; a press that is over by then (a quick click,
    // the first half of a double press) must not start a drag, or the window manager would
    // take the next press for the drag's end and the page would never see it.
    GdkModifierType buttons{};
    if (GdkWindow* own = gtk_widget_get_window(w->window))
      gdk_window_get_device_position(own, pointer, nullptr, nullptr, &buttons);
    // No button held counts as success: there is simply no drag to start.
    if (!(buttons & GDK_BUTTON1_MASK)) return {};
    int x = 0;
    int y = 0;
    // The drag calls want the pointer's place on the screen, not within the window.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GtkWindow* win = GTK_WINDOW(w->window);
    if (!edge) {
      gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
      return {};
    }
    // The edge's number is the index here, so the order must follow that of ResizeEdge: value 4
    // picks north-west. A change to one needs the same change to the other.
    static constexpr GdkWindowEdge kEdges[] = {
        GDK_WINDOW_EDGE_NORTH,      GDK_WINDOW_EDGE_SOUTH,      GDK_WINDOW_EDGE_EAST,       GDK_WINDOW_EDGE_WEST,
        GDK_WINDOW_EDGE_NORTH_WEST, GDK_WINDOW_EDGE_NORTH_EAST, GDK_WINDOW_EDGE_SOUTH_WEST, GDK_WINDOW_EDGE_SOUTH_EAST};
    gtk_window_begin_resize_drag(win, kEdges[static_cast<std::size_t>(*edge)], 1, x, y, GDK_CURRENT_TIME);
    return {};
  });
}

Result<void> GtkPlatform::toggle_devtools(std::string_view label) {
  // With developer tools switched off the call does nothing, yet an unknown label is still an
  // error, as it is when they are on.
  if (!definition_.devtools) {
    if (!has_window(label)) return std::unexpected(window_not_found_text(label));
    return {};
  }
  return request(label, [](WindowEntry& w) {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view);
    // The inspector has a view of its own only while it is shown.
    if (webkit_web_inspector_get_web_view(inspector)) {
      webkit_web_inspector_close(inspector);
      log::info(kTarget, "developer tools closed", log::kv("label", w.label));
    } else {
      webkit_web_inspector_show(inspector);
      log::info(kTarget, "developer tools shown", log::kv("label", w.label));
    }
  });
}

// The label only selects the display; the result lists that display's monitors, not just the one
// the window is on.
Result<std::vector<Monitor>> GtkPlatform::available_monitors(std::string_view label) {
  return on_ui<std::vector<Monitor>>([this, label = std::string(label)]() -> Result<std::vector<Monitor>> {
    auto* w = entry(label);
    if (!w) return std::unexpected(window_not_found_text(label));
    GdkDisplay* display = gtk_widget_get_display(w->window);
    if (!display) return std::unexpected("no display");
    std::vector<Monitor> out;
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      if (!m) continue;
      GdkRectangle g{}, wa{};
      gdk_monitor_get_geometry(m, &g);
      gdk_monitor_get_workarea(m, &wa);
      // Each monitor is converted by its own scale: 1920x1080 at scale 2 is reported as 3840x2160,
      // and its origin is multiplied likewise.
      int scale = std::max(1, gdk_monitor_get_scale_factor(m));
      // The model may be null; the monitor then has an empty name.
      const char* model = gdk_monitor_get_model(m);
      out.push_back(
          Monitor{model ? model : "",
                  {g.x * scale, g.y * scale},
                  {static_cast<std::uint32_t>(g.width * scale), static_cast<std::uint32_t>(g.height * scale)},
                  {wa.x * scale, wa.y * scale},
                  {static_cast<std::uint32_t>(wa.width * scale), static_cast<std::uint32_t>(wa.height * scale)},
                  static_cast<double>(scale)});
    }
    return out;
  });
}

// Success means the label was known when asked, not that the action has run: off the UI thread it
// is only posted. The lock is released before the action, since an action can set off handlers
// that take the same mutex.
Result<void> GtkPlatform::request(std::string_view label, std::function<void(WindowEntry&)> apply) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    auto it = labels_.find(label);
    if (it == labels_.end()) return std::unexpected(window_not_found_text(label));
    id = it->second;
  }
  // Carries the id rather than an entry pointer, which could dangle by the time a posted task
  // runs. A newer window under the same label is not touched either.
  auto run = [this, id, apply = std::move(apply)] {
    if (auto* w = entry(id)) apply(*w);
  };
  if (on_ui_thread())
    run();
  else
    post(std::move(run));
  return {};
}

// Takes no lock, so it belongs on the UI thread, where windows_ changes. The pointer holds until
// on_window_destroy erases the entry; do not keep it across calls that may destroy the window.
WindowEntry* GtkPlatform::entry(std::uint64_t id) {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second.get();
}

// The mutex covers only the step from label to id. Null means the label is unknown or its entry is
// not in windows_.
WindowEntry* GtkPlatform::entry(std::string_view label) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    auto it = labels_.find(label);
    if (it == labels_.end()) return nullptr;
    id = it->second;
  }
  return entry(id);
}

WindowEntry* GtkPlatform::entry_for_view(WebKitWebView* view) {
  for (auto& [id, w] : windows_)
    if (w->view == view) return w.get();
  return nullptr;
}

// Runs on the UI thread, as GTK requires. The label is reserved under the lock before any widget
// exists, so of two builds with one label the second fails without having made anything.
Result<void> GtkPlatform::build_window_ui(const WindowAttributes& a) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (labels_.contains(a.label))
      return std::unexpected(fmt::format("a window with the label {} already exists", a.label));
    // Ids are not reused, which lets a late task or destroy handler tell an old window from a new
    // one with the same label.
    id = next_window_++;
    labels_.emplace(a.label, id);
  }
  auto w = std::make_unique<WindowEntry>();
  w->id = id;
  w->label = a.label;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, a.title.c_str());
  gtk_window_set_role(win, a.label.c_str());
  // Sizes and the position are handed over as logical pixels here, unlike in set_size: 800x600 at
  // scale 2 covers 1600x1200 device pixels.
  if (a.inner_size)
    gtk_window_set_default_size(win, static_cast<int>(a.inner_size->width), static_cast<int>(a.inner_size->height));
  GdkGeometry geometry{};
  // The flags tell GTK which fields to read; with only a minimum given, the zeros left in the
  // maximum are ignored.
  int hints = 0;
  if (a.min_inner_size) {
    geometry.min_width = static_cast<int>(a.min_inner_size->width);
    geometry.min_height = static_cast<int>(a.min_inner_size->height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (a.max_inner_size) {
    geometry.max_width = static_cast<int>(a.max_inner_size->width);
    geometry.max_height = static_cast<int>(a.max_inner_size->height);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  gtk_window_set_resizable(win, a.resizable);
  gtk_window_set_decorated(win, a.decorations);
  gtk_window_set_keep_above(win, a.always_on_top);
  // Above and below exclude each other; when both are asked for, above wins.
  gtk_window_set_keep_below(win, a.always_on_bottom && !a.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, a.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, a.skip_taskbar);
  gtk_window_set_accept_focus(win, a.focusable);
  gtk_window_set_focus_on_map(win, a.focus && a.focusable);
  if (a.visible_on_all_workspaces) gtk_window_stick(win);
  if (a.maximized) gtk_window_maximize(win);
  if (a.fullscreen) gtk_window_fullscreen(win);
  gtk_window_set_deletable(win, a.closable);
  // Either ability alone keeps the normal window type; the hint is for windows that have neither.
  if (!a.maximizable && !a.minimizable) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  // An explicit position beats centring; with neither, placement is left to the window manager.
  if (a.position)
    gtk_window_move(win, a.position->x, a.position->y);
  else if (a.center)
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  // Not a failure here: the window is built all the same, whereas set_content_protected returns
  // the reason as an error.
  if (a.content_protected)
    log::info(kTarget, "window not excluded from screen capture", log::kv("label", a.label),
              log::kv("reason", kNoCaptureExclusion));

  // The windows share one web context and one user content manager. The new view's floating
  // reference is taken by gtk_container_add below, so the view goes with its window.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                         user_content_.get(), nullptr));
  // The client's voice rooms capture the microphone and the camera.
  webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(w->view), TRUE);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  if (options_.mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  webkit_settings_set_enable_javascript(settings, a.scripts_enabled);
  webkit_settings_set_enable_developer_extras(settings, definition_.devtools);
  // WebKitGTK keeps no form data of its own to fill in (autofill), and serves the custom
  // scheme in one form only (https_scheme).
  if (!a.drag_drop) gtk_drag_dest_unset(GTK_WIDGET(w->view));
  // Each layer must let the desktop through: the window's visual, the background the theme would
  // paint, and the view's own colour. The visual has to be set before the window is realised.
  if (a.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window)))
      gtk_widget_set_visual(w->window, visual);
    gtk_widget_set_app_paintable(w->window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  // The entry moves into windows_ below, but only its owner changes: the address stays valid.
  WindowEntry* raw = w.get();
  // Connected before the load starts, so the policy and permission handlers are there for the
  // first page. The entry owns the connections, and on_window_destroy clears them.
  raw->signals.emplace_back(w->window, "destroy", G_CALLBACK(on_window_destroy), this);
  raw->signals.emplace_back(w->window, "configure-event", G_CALLBACK(on_configure), this);
  raw->signals.emplace_back(w->window, "focus-in-event", G_CALLBACK(on_focus_in), this);
  raw->signals.emplace_back(w->window, "focus-out-event", G_CALLBACK(on_focus_out), this);
  raw->signals.emplace_back(w->window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  raw->signals.emplace_back(w->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  raw->signals.emplace_back(w->view, "permission-request", G_CALLBACK(on_permission_request), this);
  raw->signals.emplace_back(w->view, "query-permission-state", G_CALLBACK(on_query_permission_state), this);
  raw->signals.emplace_back(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  // Connected to the view, not the window, because on_zoom_key casts its widget to a web view.
  if (a.zoom_hotkeys) raw->signals.emplace_back(w->view, "key-press-event", G_CALLBACK(on_zoom_key), this);
  // Entered before loading and showing, since the handlers these set off find their window by
  // searching windows_.
  windows_.emplace(id, std::move(w));

  std::string uri = fmt::format("{}/{}", kAssetOrigin, a.url);
  webkit_web_view_load_uri(raw->view, uri.c_str());
  // Showing a window does not show its child, so the view is shown even when the window stays
  // hidden; show_window then has only the window left to show.
  gtk_widget_show(GTK_WIDGET(raw->view));
  if (a.visible) gtk_widget_show(raw->window);
  return {};
}

}  // namespace orbelune::platform::gtk
