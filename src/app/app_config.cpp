/*
 * Supplies the program's fixed settings and serves the page's files from inside the executable. A
 * request path is reduced to a key and searched for in a table built once from the generated
 * array; a match is decompressed anew on each request. The table holds only pointers into static
 * data, so it costs no copy of the files.
 */
#include "app/app_config.h"

#include <brotli/decode.h>

// Generated at build time from src/ui (see cmake/embed_page.cmake).
struct BrelmantoPackedAsset {
  // These fields repeat the struct that cmake/pack_page.cpp writes into the generated source. The
  // two definitions meet only at link time, so change both together.
  const char* key;
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};
const BrelmantoPackedAsset* brelmanto_packed_assets();

namespace brelmanto {

AppConfig build_app_context() {
  AppConfig c;
  c.product_name = std::string(k_product_name);
  c.version = std::string(k_product_version);
  c.identifier = std::string(k_application_id);
  c.content_security_policy = std::string(k_content_security_policy);
  WindowConfig& w = c.main_window;
  w.label = "main";
  w.page = "index.html";
  w.title = std::string(k_product_name);
  w.width = 1200;
  w.height = 800;
  w.min_width = 800;
  w.min_height = 580;
  c.page_permissions = {WindowOperation::IsMaximized,    WindowOperation::IsFullscreen, WindowOperation::Minimize,
                        WindowOperation::ToggleMaximize, WindowOperation::Close,        WindowOperation::Destroy,
                        WindowOperation::StartDragging};
  return c;
}

const std::vector<EmbeddedAsset>& embedded_assets() {
  static const std::vector<EmbeddedAsset> table = [] {
    std::vector<EmbeddedAsset> t;
    // The generated array ends with an entry whose key is null, so the loop also holds for a table
    // without files.
    for (const BrelmantoPackedAsset* a = brelmanto_packed_assets(); a->key; ++a)
      t.push_back(EmbeddedAsset{a->key, a->data, a->size, a->original_size});
    return t;
  }();
  return table;
}

std::string_view asset_content_type(std::string_view key) {
  auto ends_with = [&](std::string_view suffix) {
    // The size test comes first because the subtraction would wrap around for a key shorter than
    // the suffix.
    return key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix;
  };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".css")) return "text/css";
  if (ends_with(".js")) return "text/javascript";
  return {};
}

Result<std::optional<ServedAsset>> load_asset(std::string_view path) {
  // Query and fragment are not part of the key.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  // "/?x=1" is already cut to "/" here and so also reaches the start page.
  if (path.empty() || path == "/") path = "/index.html";
  for (const EmbeddedAsset& a : embedded_assets()) {
    if (a.key != path) continue;
    ServedAsset out;
    out.content_type = std::string(asset_content_type(a.key));
    out.body.resize(a.original_size);
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t decoded = out.body.size();
    BrotliDecoderResult r =
        BrotliDecoderDecompress(a.size, a.data, &decoded, reinterpret_cast<uint8_t*>(out.body.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != a.original_size)
      return fail("页面资源解压失败: " + std::string(a.key));
    return std::optional<ServedAsset>(std::move(out));
  }
  return std::optional<ServedAsset>();
}

}  // namespace brelmanto
