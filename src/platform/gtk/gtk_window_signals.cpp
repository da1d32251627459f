// What the windows tell the platform: moves, state changes, focus, zoom keys and their end.
#include "platform/gtk/gtk_platform_impl.hpp"

namespace orbelune::platform::gtk {

// Handlers for GTK signals that turn what happens to a window into events for its page and upkeep
// of the platform's tables. Where the platform itself is needed, it arrives as the data pointer,
// and the window's entry is found by comparing widget pointers in windows_. Resize and focus
// changes go out through emit_from under the window's label. They answer FALSE so GTK carries on
// with its own handling; a zoom key that was acted on answers TRUE.
gboolean GtkPlatform::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkPlatform*>(data);
  for (auto& [id, w] : self->windows_) {
    if (w->window != widget) continue;
    // GTK reports logical pixels and the page is told device pixels: 800x600 at scale 2 goes out
    // as 1600x1200.
    int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    Size size{static_cast<std::uint32_t>(event->width * scale), static_cast<std::uint32_t>(event->height * scale)};
    // A plain move also raises this signal; with the size unchanged there is nothing to tell.
    if (size == w->last_size) break;
    w->last_size = size;
    (void)self->emit_from(w->label, "window://resize",
                          fmt::format("{{\"width\":{},\"height\":{}}}", size.width, size.height), w->label);
    break;
  }
  return FALSE;
}

gboolean GtkPlatform::on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
  // Both masks are needed: a restore changes the bit without setting it, and other changes may
  // come while it is set.
  if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED))
    hide_tooltips_of(GTK_WINDOW(widget));
  return FALSE;
}

void GtkPlatform::hide_tooltips_of(GtkWindow* window) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    GtkWindow* candidate = GTK_WINDOW(l->data);
    if (std::string_view(G_OBJECT_TYPE_NAME(candidate)) != "GtkTooltipWindow") continue;
    // GTK ties the tooltip to the window it belongs to; one tied to none is hidden too.
    if (GtkWindow* owner = gtk_window_get_transient_for(candidate); owner && owner != window) continue;
    gtk_widget_hide(GTK_WIDGET(candidate));
  }
  g_list_free(toplevels);
}

gboolean GtkPlatform::on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
  static_cast<GtkPlatform*>(data)->focus_event(widget, "window://focus");
  return FALSE;
}

gboolean GtkPlatform::on_focus_out(GtkWidget* widget, GdkEvent*, gpointer data) {
  static_cast<GtkPlatform*>(data)->focus_event(widget, "window://blur");
  return FALSE;
}

void GtkPlatform::focus_event(GtkWidget* widget, std::string_view event) {
  for (auto& [id, w] : windows_)
    if (w->window == widget) (void)emit_from(w->label, event, "null", w->label);
}

void GtkPlatform::on_window_destroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<GtkPlatform*>(data);
  for (auto it = self->windows_.begin(); it != self->windows_.end(); ++it) {
    if (it->second->window != widget) continue;
    // Copied because the erase below frees the entry, while the callback still needs the label.
    const std::string label = it->second->label;
    {
      std::lock_guard lock(self->mutex_);
      auto l = self->labels_.find(label);
      // The label may already belong to a successor: if "main" moved from id 3 to id 4, the end of
      // 3 must leave it alone.
      if (l != self->labels_.end() && l->second == it->first) self->labels_.erase(l);
    }
    // The handlers die with their objects; leave nothing pointing at them.
    it->second->signals.clear();
    self->windows_.erase(it);
    // The lock yields nothing once the platform's last shared owner is gone, and the callback is
    // then skipped.
    if (auto app = self->weak_from_this().lock(); app && self->definition_.on_window_destroyed)
      self->definition_.on_window_destroyed(app, label);
    return;
  }
}

gboolean GtkPlatform::on_zoom_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  auto* view = WEBKIT_WEB_VIEW(widget);
  double zoom = webkit_web_view_get_zoom_level(view);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    // Steps are clamped, so 4.95 goes to 5.0 rather than 5.05.
    case GDK_KEY_KP_Add: zoom = std::min(zoom + 0.1, 5.0); break;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract: zoom = std::max(zoom - 0.1, 0.3); break;
    case GDK_KEY_0:
    case GDK_KEY_KP_0: zoom = 1.0; break;
    default: return FALSE;
  }
  webkit_web_view_set_zoom_level(view, zoom);
  return TRUE;
}

}  // namespace orbelune::platform::gtk
