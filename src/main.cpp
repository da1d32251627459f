#include "lib/app.hpp"
#include "platform/gtk/gtk_platform.hpp"

int main(int argc, char** argv) {
  orbelune::platform::gtk::GtkBackend backend(argc, argv);
  orbelune::lib::run(backend);
}
