#pragma once
// The program's fixed configuration: identity, the main window, the page's content security policy
// and permissions, and the page's files stored compressed inside the executable.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace brelmanto {

inline constexpr std::string_view k_product_name = "Brelmanto";
inline constexpr std::string_view k_product_version = "0.2.0";
inline constexpr std::string_view k_application_id = "org.brelmanto.Brelmanto";

// Scheme and host from which the page is served; the page's origin is "brelmanto://localhost".
inline constexpr std::string_view k_page_scheme = "brelmanto";
inline constexpr std::string_view k_page_host = "localhost";

// The shell's commands travel through a script message handler, not a connection: the page needs no
// connect-src beyond its own origin.
inline constexpr std::string_view k_content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; object-src 'none'; "
    "base-uri 'none'";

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

// One embedded page file: its key ("/index.html") and its Brotli-compressed bytes.
struct EmbeddedAsset {
  std::string_view key;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t original_size = 0;
};

// A decompressed page file ready to serve.
struct ServedAsset {
  std::string content_type;
  std::string body;
};

AppConfig build_app_context();

bool page_may(const AppConfig& config, WindowOperation op);

// The embedded files in table order (only those that were present at build time).
const std::vector<EmbeddedAsset>& embedded_assets();

// Content type for a key's extension; empty for an extension the page does not use.
std::string_view asset_content_type(std::string_view key);

// Looks up a request path ("/index.html"; "/" means the start page) and decompresses it.
// nullopt when no such key exists; a failed decompression is an error.
Result<std::optional<ServedAsset>> load_asset(std::string_view path);

}  // namespace brelmanto
