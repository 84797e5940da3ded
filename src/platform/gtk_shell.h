#pragma once
// The desktop shell on GTK 3 and WebKitGTK: one undecorated window holding the viewport widget and,
// above it, the transparent web view that shows the embedded page. Built into the desktop program
// only.
#include <chrono>
#include <functional>
#include <memory>

#include "platform/result.h"
#include "platform/shell_config.h"
#include "platform/shell.h"

namespace brelmanto {

using AssetProvider = std::function<Result<std::optional<ServedAsset>>(std::string_view path)>;

struct GtkShellOptions {
  AppConfig config;
  // Where the page's files come from (the program passes its embedded table); none when unset.
  AssetProvider assets;
  // How long a close request waits for the page's close handlers before closing regardless.
  std::chrono::milliseconds close_handler_timeout{5000};
  // Website data (local storage); $XDG_DATA_HOME/brelmanto/webview unless set.
  std::string website_data_dir;
  // Copy the page's console messages to standard output.
  bool page_console_to_stdout = false;
};

// Creates the main window and starts loading the page. Call gtk_init first, on the main thread.
std::unique_ptr<Shell> make_gtk_shell(GtkShellOptions options);

// The web view's class name, as the viewport placement reports it.
inline constexpr std::string_view k_gtk_web_view_host_class = "WebKitWebView";

// Extra access for tests of the desktop program: the GTK objects behind a shell made above.
struct GtkShellParts {
  void* window = nullptr;     // GtkWindow*
  void* web_view = nullptr;   // WebKitWebView*
  void* viewport = nullptr;   // GtkDrawingArea*
};
GtkShellParts gtk_shell_parts(Shell& shell);

}  // namespace brelmanto
