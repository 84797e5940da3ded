#pragma once
// The desktop program's set-up, apart from its entry point so that tests of the desktop program can
// run the same application: the configuration, the main window with the embedded page, the native
// file dialogs, the opener and the command layer with its shutdown order.
#include <chrono>
#include <memory>
#include <string>

#include "app/runtime.h"
#include "platform/dialogs.h"
#include "platform/opener.h"
#include "platform/shell.h"

namespace brelmanto {

struct DesktopAppOptions {
  // Website data (local storage); $XDG_DATA_HOME/brelmanto/webview when empty.
  std::string website_data_dir;
  // Copy the page's console messages to standard output.
  bool page_console_to_stdout = false;
  // How long the page's close handlers may hold a close request.
  std::chrono::milliseconds close_handler_timeout{5000};
  // Used in place of the native file dialogs when set (tests answer from a script). It must
  // outlive the DesktopApp.
  FileDialogs* dialogs = nullptr;
};

// One running application: the main window is open and the page is loading once it is made.
// Make it on the main thread after gtk_init.
class DesktopApp {
 public:
  explicit DesktopApp(DesktopAppOptions options = {});
  // Closes the main window if it is still open, so the render thread is joined before the parts go.
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  Shell& shell() { return *shell_; }
  App& app() { return *app_; }
  // Runs the event loop until the main window is gone; the program's exit code.
  int run() { return shell_->run(); }

 private:
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<FileDialogs> native_dialogs_;
  GioOpener opener_;
  std::unique_ptr<App> app_;
};

// The desktop program's main: initialises GTK, builds the application and runs it.
int desktop_main(int argc, char** argv);

}  // namespace brelmanto
