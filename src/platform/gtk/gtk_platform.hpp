#pragma once

// The platform on GTK 3 and WebKitGTK 4.1: one toplevel window with one webview per label,
// the embedded assets on the "orbelune" scheme, command calls on the "ipc" scheme.

#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace orbelune::platform::gtk {

class GtkBackend final : public Backend {
 public:
  GtkBackend(int argc, char** argv);
  Result<AppHandle> build(AppDefinition definition) override;

 private:
  int argc_;
  char** argv_;
};

}  // namespace orbelune::platform::gtk
