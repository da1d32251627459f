#include <cstdio>

#include "lib/app.hpp"
#include "lib/file_limit.hpp"
#include "lib/realtime_privilege.hpp"
#include "lib/sound_latency.hpp"
#include "platform/gtk/gtk_platform.hpp"

int main(int argc, char** argv) {
  // Before any thread starts: each thread takes its capabilities from the one that starts it.
  // The log file does not exist yet, so a failure goes to standard error as the program's
  // other start-up failures do.
  if (const auto failure = orbelune::lib::drop_realtime_privilege())
    std::fprintf(stderr, "orbelune: %s\n", failure->c_str());
  // Before anything opens a descriptor.
  if (const auto failure = orbelune::lib::raise_open_file_limit())
    std::fprintf(stderr, "orbelune: %s\n", failure->c_str());
  // Before WebKit starts the process that plays the page's sound, which takes this environment.
  orbelune::lib::set_sound_server_latency();
  orbelune::platform::gtk::GtkBackend backend(argc, argv);
  orbelune::lib::run(backend);
}
