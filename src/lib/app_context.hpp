#pragma once

// Where the program's start meets the compiled-in configuration and the command dispatcher.

#include "lib/app.hpp"

namespace orbelune::config {
struct AppContext;
}

namespace orbelune::lib {

// The platform's share of the application context.
platform::Result<ShellContext> shell_context_from(config::AppContext context);

// The origins under which the program serves its own pages: the asset scheme's, and the
// development server's in a build that has one. Not the loopback host as such: any local
// program can serve pages there.
std::vector<std::string> media_origins(const config::AppContext& context);

// The compiled-in configuration as the platform needs it.
platform::Result<ShellContext> app_shell_context();

// The dispatcher of the application's commands.
platform::CommandHandler app_invoke_handler();

}  // namespace orbelune::lib
