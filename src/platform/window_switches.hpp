#pragma once

// A window's on/off attributes, listed once for every struct that carries them: the platform's
// window attributes and the configuration's windows declare their members from the list, and
// the configuration's windows reach the platform through copy_window_switches, so a new switch
// is written here alone. Each entry is X(name, default).
#define ORBELUNE_WINDOW_SWITCHES(X)                                                 \
  X(resizable, true)                                                                \
  X(decorations, true)                                                              \
  X(visible, true)                                                                  \
  X(always_on_top, false)                                                           \
  X(always_on_bottom, false)                                                        \
  X(skip_taskbar, false)                                                            \
  /* The window and the page's background alike. */                                 \
  X(transparent, false)                                                             \
  /* Takes the focus when shown. */                                                 \
  X(focus, true)                                                                    \
  /* Can take the focus at all. */                                                  \
  X(focusable, true)                                                                \
  X(shadow, true)                                                                   \
  X(maximizable, true)                                                              \
  X(minimizable, true)                                                              \
  X(closable, true)                                                                 \
  X(fullscreen, false)                                                              \
  X(maximized, false)                                                               \
  /* Files dropped on the window reach the page; off, the window takes no drops. */ \
  X(drag_drop, true)                                                                \
  X(visible_on_all_workspaces, false)                                               \
  /* Excluded from screen capture where the system offers that. */                  \
  X(content_protected, false)                                                       \
  /* Ctrl with plus, minus or 0 zooms the page. */                                  \
  X(zoom_hotkeys, false)                                                            \
  X(scripts_enabled, true)                                                          \
  X(autofill, true)                                                                 \
  /* The pages' scheme in its HTTPS form; this platform has one form only. */       \
  X(https_scheme, false)

// Declares the switches as members, in the list's order (designated initialisers follow it).
#define ORBELUNE_WINDOW_SWITCH_MEMBER(name, default_value) bool name = default_value;

namespace orbelune::platform {

// Copies every switch between two structs that declare them from the list.
template <class To, class From>
void copy_window_switches(To& to, const From& from) {
#define ORBELUNE_COPY_WINDOW_SWITCH(name, default_value) to.name = from.name;
  ORBELUNE_WINDOW_SWITCHES(ORBELUNE_COPY_WINDOW_SWITCH)
#undef ORBELUNE_COPY_WINDOW_SWITCH
}

}  // namespace orbelune::platform
