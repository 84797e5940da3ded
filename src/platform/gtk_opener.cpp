#include <gio/gio.h>

#include "platform/opener.h"

namespace brelmanto {

Status GioOpener::open(const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(target, ec);
  if (ec) return fail(ec.message());
  // The desktop's default handler for the URI; no command line is built from the path.
  GError* error = nullptr;
  std::string uri = file_uri(absolute);
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "no application";
    if (error) g_error_free(error);
    return fail(message);
  }
  return {};
}

}  // namespace brelmanto
