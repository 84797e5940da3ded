#include "app/desktop_app.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "app/app_config.h"
#include "platform/gtk_shell.h"

namespace brelmanto {
namespace {

// The configuration is built on a start-up thread with an 8 MiB stack; failure ends the process.
AppConfig build_config_on_startup_thread() {
  struct Job {
    AppConfig config;
  } job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8u << 20) != 0 ||
      pthread_create(
          &thread, &attr,
          [](void* p) -> void* {
            static_cast<Job*>(p)->config = build_app_context();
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

DesktopApp::DesktopApp(DesktopAppOptions options) {
  GtkShellOptions shell_options;
  shell_options.config = build_config_on_startup_thread();
  shell_options.assets = load_asset;
  shell_options.website_data_dir = std::move(options.website_data_dir);
  shell_options.page_console_to_stdout = options.page_console_to_stdout;
  shell_options.close_handler_timeout = options.close_handler_timeout;
  shell_ = make_gtk_shell(std::move(shell_options));

  FileDialogs* dialogs = options.dialogs;
  if (!dialogs) {
    native_dialogs_ = make_gtk_file_dialogs(gtk_shell_parts(*shell_).window);
    dialogs = native_dialogs_.get();
  }
  // The command layer: the page's commands, the application state and the shutdown order.
  app_ = std::make_unique<App>(*shell_, *dialogs, opener_);
  install_app(*app_);
}

DesktopApp::~DesktopApp() {
  // Harmless when the window is already gone; otherwise this runs the shutdown.
  shell_->destroy_main_window();
}

int desktop_main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Brelmanto startup failed: no display\n");
    return 1;
  }
  DesktopAppOptions options;
  options.page_console_to_stdout = std::getenv("BRELMANTO_PAGE_CONSOLE") != nullptr;
  DesktopApp app(std::move(options));
  return app.run();
}

}  // namespace brelmanto
