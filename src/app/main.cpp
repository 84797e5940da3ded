// The desktop program: builds the configuration, opens the main window with the embedded page and
// runs the event loop on the main thread until the window is gone.
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/app_config.h"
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

  // Until the command layer is installed here, the shell answers what it can itself.
  shell->set_invoke_handler([](brelmanto::Invocation& inv) {
    if (inv.command == "app_info") {
      nlohmann::ordered_json info{{"name", brelmanto::k_product_name},
                                  {"version", brelmanto::k_product_version},
                                  {"rendererReady", false}};
      inv.reply(std::move(info));
      return true;
    }
    return false;
  });
  return shell->run();
}
