#include <cstdio>

#include "lib/app.hpp"
#include "lib/file_limit.hpp"
#include "platform/gtk/gtk_platform.hpp"

int main(int argc, char** argv) {
  // Before anything opens a descriptor; the log file does not exist yet, so a failure goes to
  // standard error as the program's other start-up failures do.
  if (const auto failure = orbelune::lib::raise_open_file_limit())
    std::fprintf(stderr, "orbelune: %s\n", failure->c_str());
  orbelune::platform::gtk::GtkBackend backend(argc, argv);
  orbelune::lib::run(backend);
}
