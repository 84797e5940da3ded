// The desktop program: builds the configuration, opens the main window with the embedded page and
// runs the event loop on the main thread until the window is gone.
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/app_config.h"
#include "app/runtime.h"
#include "platform/dialogs.h"
#include "platform/opener.h"
#include "platform/gtk_shell.h"

namespace {

// The configuration is built on a start-up thread with an 8 MiB stack; failure ends the process.
brelmanto::AppConfig build_config_on_startup_thread() {
  struct Job {
    brelmanto::AppConfig config;
  } job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8u << 20) != 0 ||
      pthread_create(
          &thread, &attr,
          [](void* p) -> void* {
            static_cast<Job*>(p)->config = brelmanto::build_app_context();
            return nullptr;
          },
          &job) != 0 ||
      pthread_join(thread, nullptr) != 0) {
    std::fprintf(stderr, "Brelmanto startup failed: cannot build the configuration\n");
    std::exit(1);
  }
  pthread_attr_destroy(&attr);
  return std::move(job.config);
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Brelmanto startup failed: no display\n");
    return 1;
  }
  brelmanto::GtkShellOptions options;
  options.config = build_config_on_startup_thread();
  options.page_console_to_stdout = std::getenv("BRELMANTO_PAGE_CONSOLE") != nullptr;
  std::unique_ptr<brelmanto::Shell> shell = brelmanto::make_gtk_shell(std::move(options));

  // The command layer: the page's 18 commands, the application state and the shutdown order.
  std::unique_ptr<brelmanto::FileDialogs> dialogs =
      brelmanto::make_gtk_file_dialogs(brelmanto::gtk_shell_parts(*shell).window);
  brelmanto::GioOpener opener;
  brelmanto::App app(*shell, *dialogs, opener);
  brelmanto::install_app(app);
  return shell->run();
}
