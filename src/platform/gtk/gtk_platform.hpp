#pragma once

// The platform on GTK 3 and WebKitGTK 4.1: one toplevel window with one webview per label,
// the embedded assets on the "orbelune" scheme, command calls on the "ipc" scheme.

#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace orbelune::platform::gtk {

struct GtkOptions {
  // WebKit's generated microphone and camera instead of the machine's devices (tests).
  bool mock_capture_devices = false;
};

class GtkBackend final : public Backend {
 public:
  GtkBackend(int argc, char** argv, GtkOptions options = {});
  Result<AppHandle> build(AppDefinition definition) override;

 private:
  int argc_;
  char** argv_;
  GtkOptions options_;
};

}  // namespace orbelune::platform::gtk
