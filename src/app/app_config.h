#pragma once
// The program's fixed configuration: identity, the main window, the page's content security policy
// and permissions (in the shell's configuration record), and the page's files stored compressed inside
// the executable.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/shell_config.h"

namespace brelmanto {

inline constexpr std::string_view k_product_name = "Brelmanto";
inline constexpr std::string_view k_product_version = "0.2.0";
inline constexpr std::string_view k_application_id = "org.brelmanto.Brelmanto";

// The shell's commands travel through a script message handler, not a connection: the page needs no
// connect-src beyond its own origin.
inline constexpr std::string_view k_content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; object-src 'none'; "
    "base-uri 'none'";

// One embedded page file: its key ("/index.html") and its Brotli-compressed bytes.
struct EmbeddedAsset {
  std::string_view key;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t original_size = 0;
};

AppConfig build_app_context();

// The embedded files in table order (only those that were present at build time).
const std::vector<EmbeddedAsset>& embedded_assets();

// Content type for a key's extension; empty for an extension the page does not use.
std::string_view asset_content_type(std::string_view key);

// Looks up a request path ("/index.html"; "/" means the start page) and decompresses it.
// nullopt when no such key exists; a failed decompression is an error.
Result<std::optional<ServedAsset>> load_asset(std::string_view path);

}  // namespace brelmanto
