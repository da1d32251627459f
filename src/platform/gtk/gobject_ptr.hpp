/*
 * Ties GLib's manual reference counts and signal handlers to C++ lifetimes. GObjectPtr gives back
 * its one reference when destroyed, while SignalConnection holds no reference and instead follows
 * its instance through a weak pointer, so a connection does not keep the object alive.
 */
#pragma once

// Ownership of GObject references and signal connections.

#include <glib-object.h>

#include <utility>

namespace orbelune::platform::gtk {

// Holds one reference. adopt() takes a reference the caller owns; retain() adds one.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  static GObjectPtr adopt(T* p) { return GObjectPtr(p); }
  static GObjectPtr retain(T* p) {
    if (p) g_object_ref(p);
    return GObjectPtr(p);
  }
  GObjectPtr(const GObjectPtr& o) : p_(o.p_) {
    if (p_) g_object_ref(p_);
  }
  GObjectPtr(GObjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // Taking the argument by value serves both copy and move assignment; the old reference is
  // released when o is destroyed, which also makes self-assignment harmless.
  GObjectPtr& operator=(GObjectPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GObjectPtr() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The pointer is moved into a temporary, so p_ is already null when the reference is dropped.
  void reset() { GObjectPtr().swap_with(*this); }

 private:
  explicit GObjectPtr(T* p) : p_(p) {}
  void swap_with(GObjectPtr& o) { std::swap(p_, o.p_); }
  T* p_ = nullptr;
};

// One connected signal handler, disconnected when this goes away (if its instance still lives).
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, const char* signal, GCallback callback, gpointer data)
      : instance_(G_OBJECT(instance)), id_(g_signal_connect(instance, signal, callback, data)) {
    // GLib sets instance_ to null when the object goes away, and disconnect() then does nothing.
    g_object_add_weak_pointer(instance_, reinterpret_cast<gpointer*>(&instance_));
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  SignalConnection(SignalConnection&& o) noexcept { take(o); }
  SignalConnection& operator=(SignalConnection&& o) noexcept {
    if (this != &o) {
      disconnect();
      take(o);
    }
    return *this;
  }
  ~SignalConnection() { disconnect(); }
  void disconnect() {
    if (instance_) {
      g_signal_handler_disconnect(instance_, id_);
      g_object_remove_weak_pointer(instance_, reinterpret_cast<gpointer*>(&instance_));
      instance_ = nullptr;
    }
  }

 private:
  // Assumes this object holds no connection. GLib stores the address of the member itself, so the
  // weak pointer must be registered anew for the new location.
  void take(SignalConnection& o) {
    instance_ = o.instance_;
    id_ = o.id_;
    if (instance_) {
      g_object_remove_weak_pointer(instance_, reinterpret_cast<gpointer*>(&o.instance_));
      g_object_add_weak_pointer(instance_, reinterpret_cast<gpointer*>(&instance_));
    }
    o.instance_ = nullptr;
  }
  GObject* instance_ = nullptr;
  gulong id_ = 0;
};

}  // namespace orbelune::platform::gtk
