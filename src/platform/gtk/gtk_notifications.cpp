// Desktop notifications over the session bus, and the clicks on them.
#include "platform/gtk/gtk_platform_impl.hpp"

namespace orbelune::platform::gtk {

Result<void> GtkPlatform::notify(const Notification& n) {
  GDBusConnection* bus = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!session_bus_) {
      GError* error = nullptr;
      session_bus_ = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
      if (!session_bus_) {
        std::string text = error ? error->message : "no session bus";
        if (error) g_error_free(error);
        return std::unexpected(text);
      }
      // Only the notification server's own signals: the bus matches the sender by the
      // owner of the name, so another client cannot act on our notifications. Subscribed
      // before the first Notify goes out on the same connection, so no action is missed;
      // the handlers run on the UI thread's main context.
      for (const char* signal : {"ActionInvoked", "NotificationClosed"})
        notification_signals_.push_back(g_dbus_connection_signal_subscribe(
            session_bus_.get(), kNotificationsName, kNotificationsName, signal, kNotificationsPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_notification_signal, this, nullptr));
    }
    // Held for the program's life: a connection dropped at once could lose the queued call.
    bus = session_bus_.get();
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  auto* pending = new PendingNotification{weak_from_this(), n};
  g_dbus_connection_call(bus, kNotificationsName, kNotificationsPath, kNotificationsName, "Notify",
                         g_variant_new("(susssasa{sv}i)", definition_.product_name.c_str(), 0u, "", n.title.c_str(),
                                       n.body.c_str(), &actions, &hints, n.require_interaction ? 0 : -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notify_done, pending);
  return {};
}

void GtkPlatform::on_notify_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingNotification> pending(static_cast<PendingNotification*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (error) {
    log::debug(kTarget, "notification not shown", log::kv("error", std::string(error->message)));
    g_error_free(error);
  }
  if (!reply) return;
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  auto self = pending->platform.lock();
  if (!self || id == 0) return;
  self->sent_notifications_[id] = std::move(pending->notification);
  while (self->sent_notifications_.size() > kSentNotificationsKept)
    self->sent_notifications_.erase(self->sent_notifications_.begin());
}

void GtkPlatform::on_notification_signal(GDBusConnection* bus, const gchar*, const gchar*, const gchar*,
                                         const gchar* signal, GVariant* parameters, gpointer data) {
  auto* self = static_cast<GtkPlatform*>(data);
  guint32 id = 0;
  if (std::string_view(signal) == "NotificationClosed") {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    self->sent_notifications_.erase(id);
    return;
  }
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
  const gchar* action_key = nullptr;
  g_variant_get(parameters, "(u&s)", &id, &action_key);
  auto it = self->sent_notifications_.find(id);
  // The server speaks for every client of the session: actions on other programs'
  // notifications are none of ours.
  if (it == self->sent_notifications_.end()) return;
  NotificationAction action{action_key ? action_key : "", id, it->second};
  if (action.notification.auto_cancel) {
    self->sent_notifications_.erase(it);
    g_dbus_connection_call(bus, kNotificationsName, kNotificationsPath, kNotificationsName, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }
  log::debug(kTarget, "notification acted on", log::kv("id", id), log::kv("action", action.action_id));
  if (auto app = self->weak_from_this().lock(); app && self->definition_.on_notification_action)
    self->definition_.on_notification_action(app, action);
}

}  // namespace orbelune::platform::gtk
