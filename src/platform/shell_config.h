#pragma once
// What a desktop shell is configured with: the page's origin, the main window, the window
// operations the page may ask for, and the page's files as the shell serves them.
#include <string>
#include <string_view>
#include <vector>

namespace brelmanto {

// Scheme and host from which the page is served; the page's origin is "brelmanto://localhost".
inline constexpr std::string_view k_page_scheme = "brelmanto";
inline constexpr std::string_view k_page_host = "localhost";

struct WindowConfig {
  std::string label;
  std::string page;  // asset path without the leading "/"
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool decorations = false;
  bool transparent = true;
  bool shadow = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focused = true;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool file_drop = false;
  bool zoom_hotkeys = false;
  bool private_browsing = false;
  bool scripts = true;
};

// Window operations the page may ask for through the script interface. The list is closed: an
// operation not listed here is refused.
enum class WindowOperation {
  IsMaximized,
  IsFullscreen,
  Minimize,
  ToggleMaximize,
  Close,
  Destroy,
  StartDragging,
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string content_security_policy;
  WindowConfig main_window;
  std::vector<WindowOperation> page_permissions;
  bool global_script_interface = true;
};

bool page_may(const AppConfig& config, WindowOperation op);

// A decompressed page file ready to serve.
struct ServedAsset {
  std::string content_type;
  std::string body;
};

}  // namespace brelmanto
