// Asks a top-level window to close as a window manager's close button does: a WM_PROTOCOLS
// client message carrying WM_DELETE_WINDOW; or, with --unmap, unmaps it as a window manager
// does when it minimises it.
//   close_window [--unmap] WINDOW-ID      (as xwininfo prints it, 0x... or decimal)
// Exits 0 once the request went out, 1 when the display or the window id is no good.

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const bool unmap = argc == 3 && std::strcmp(argv[1], "--unmap") == 0;
  if (argc != 2 && !unmap) {
    std::fprintf(stderr, "usage: close_window [--unmap] WINDOW-ID\n");
    return 2;
  }
  const char* text = argv[argc - 1];
  char* end = nullptr;
  const unsigned long id = std::strtoul(text, &end, 0);
  if (!end || *end != '\0' || id == 0) {
    std::fprintf(stderr, "close_window: not a window id: %s\n", text);
    return 1;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "close_window: cannot open the display\n");
    return 1;
  }
  if (unmap) {
    XUnmapWindow(display, static_cast<Window>(id));
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(id);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, static_cast<Window>(id), False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return sent ? 0 : 1;
}
