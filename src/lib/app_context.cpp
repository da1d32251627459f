#include "lib/app_context.hpp"

namespace orbelune::lib {

platform::Result<ShellContext> app_shell_context() {
  ShellContext c;
  c.identifier = "app.orbelune.desktop";
  c.product_name = "Orbelune";
  c.version = "0.1.4";
  platform::WindowAttributes splash{.label = std::string(kSplashWindow),
                                    .url = "splashscreen.html",
                                    .title = "Orbelune",
                                    .inner_size = platform::Size{440, 300},
                                    .center = true,
                                    .resizable = false,
                                    .decorations = false,
                                    .visible = true,
                                    .always_on_top = true,
                                    .skip_taskbar = true};
  platform::WindowAttributes main{.label = std::string(kMainWindow),
                                  .url = "index.html",
                                  .title = "Orbelune",
                                  .inner_size = platform::Size{1280, 800},
                                  .min_inner_size = platform::Size{800, 560},
                                  .center = true,
                                  .resizable = true,
                                  .decorations = true,
                                  .visible = false};
  c.windows = {splash, main};
  c.access_gate = [](std::string_view label, std::string_view operation) {
    bool own = label == "main" || label == "splashscreen";
    if (operation == "event|emit" || operation == "event|emit_to") return own || label == "annotation";
    if (operation == "shell|open") return own;
    return false;
  };
  c.assets = [](std::string_view) { return platform::AssetResponse{404, {{"Content-Type", "text/plain"}}, {}}; };
  return c;
}

platform::CommandHandler app_invoke_handler() {
  return [](platform::CommandCall& call) {
    if (call.command == "close_splashscreen") {
      call.responder.answer(close_splashscreen(call.app));
      return true;
    }
    return false;
  };
}

}  // namespace orbelune::lib
