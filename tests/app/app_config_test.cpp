/*
 * Pins the application's configuration and the page files built into it. The first test compares
 * the window settings, content policy and permissions with fixed values. The other two go through
 * load_asset, first for each entry of the embedded table and then for a set of good and bad paths.
 * File contents are compared with the source tree only when the page is present there.
 */
#include "app/app_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace brelmanto {
namespace {

TEST(AppConfig, IdentityWindowPolicyAndPermissions) {
  AppConfig c = build_app_context();
  EXPECT_EQ(c.product_name, "Brelmanto");
  EXPECT_EQ(c.version, "0.2.0");
  EXPECT_EQ(c.main_window.label, "main");
  EXPECT_EQ(c.main_window.page, "index.html");
  EXPECT_EQ(c.main_window.title, "Brelmanto");
  EXPECT_EQ(c.main_window.width, 1200);
  EXPECT_EQ(c.main_window.height, 800);
  EXPECT_EQ(c.main_window.min_width, 800);
  EXPECT_EQ(c.main_window.min_height, 580);
  EXPECT_FALSE(c.main_window.decorations);
  EXPECT_TRUE(c.main_window.transparent);
  EXPECT_FALSE(c.main_window.shadow);
  EXPECT_FALSE(c.main_window.file_drop);
  EXPECT_FALSE(c.main_window.zoom_hotkeys);

  // Nothing beyond the page's own origin, and no connection the page does not make.
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; object-src 'none'; "
            "base-uri 'none'");

  for (WindowOperation op : {WindowOperation::Minimize, WindowOperation::ToggleMaximize, WindowOperation::Close,
                             WindowOperation::Destroy, WindowOperation::StartDragging, WindowOperation::IsMaximized,
                             WindowOperation::IsFullscreen})
    EXPECT_TRUE(page_may(c, op));
  // Works on a copy with a single permission left, which shows that page_may consults the list
  // instead of allowing each operation outright.
  AppConfig narrowed = c;
  narrowed.page_permissions = {WindowOperation::IsMaximized};
  EXPECT_FALSE(page_may(narrowed, WindowOperation::Close));
}

std::string read_file(const std::filesystem::path& p) {
  // Binary mode prevents newline translation on Windows, which would break the byte comparison
  // with the served body.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Treats the table as a subsequence of order: files may be absent, but those present must keep
// this sequence. pos never moves back, so if /style.css came before /camera-navigation.js, the
// search for the second would run to the end and fail.
TEST(EmbeddedPage, TableHoldsThePageFilesInOrderAndServesThemWhole) {
  const std::vector<std::string> order = {
      "/camera-navigation.js", "/style.css",           "/export-settings.js",        "/state.js",
      "/combobox.js",          "/render-presets.js",   "/export-progress.js",        "/source-settings.js",
      "/camera-axis.js",       "/index.html",          "/height-scaling.js",         "/lighting-controls.js",
      "/camera.js",            "/control-builder.js",  "/control-drawing.js",        "/control-input.js",
      "/dom.js",               "/error-dialog.js",     "/export-dialog.js",          "/latest-value-scheduler.js",
      "/native-commands.js",   "/native-record.js",    "/overlays.js",               "/page-context.js",
      "/preset-panel.js",      "/source-snapshot.js",  "/start.js",                  "/status-display.js",
      "/viewport-rect.js",     "/window-chrome.js",    "/main.js"};
  const auto& table = embedded_assets();
  // An empty table would let both loops below pass without checking anything.
  ASSERT_FALSE(table.empty());
  std::size_t pos = 0;
  for (const EmbeddedAsset& a : table) {
    while (pos < order.size() && order[pos] != a.key) ++pos;
    ASSERT_LT(pos, order.size()) << a.key << " is not a page file or is out of order";
  }

  const std::filesystem::path ui = std::filesystem::path(BRELMANTO_SOURCE_DIR) / "src/ui";
  const bool real_page = std::filesystem::exists(ui / "index.html");
  for (const EmbeddedAsset& a : table) {
    auto served = load_asset(a.key);
    ASSERT_TRUE(served.ok()) << served.error();
    ASSERT_TRUE(served.value().has_value()) << a.key;
    // The first dereference opens the result and the second the optional inside it, both asserted
    // above.
    const ServedAsset& s = **served;
    EXPECT_FALSE(s.content_type.empty()) << a.key;
    EXPECT_EQ(s.body.size(), a.original_size);
    if (real_page) {
      // The leading slash is cut off because joining ui with an absolute path would discard ui.
      EXPECT_EQ(s.body, read_file(ui / a.key.substr(1))) << a.key;
    }
  }
}

TEST(EmbeddedPage, LookupByPath) {
  struct Case {
    const char* path;
    bool found;
    const char* type;
  };
  // The cases fix the lookup rules: / means the index page, a query and fragment are ignored, the
  // leading slash is required, letter case counts, and a path with .. is not resolved to a file.
  for (Case c : {Case{"/index.html", true, "text/html"}, Case{"/", true, "text/html"},
                 Case{"/main.js?v=2#x", true, "text/javascript"}, Case{"/style.css", true, "text/css"},
                 Case{"/missing.js", false, ""}, Case{"/../index.html", false, ""}, Case{"index.html", false, ""},
                 Case{"/INDEX.HTML", false, ""}}) {
    auto r = load_asset(c.path);
    // A path that is not found is still a successful result that holds no asset, so success is
    // asserted for each case before found is compared.
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r.value().has_value(), c.found) << c.path;
    if (c.found) {
      EXPECT_EQ(r.value()->content_type, c.type) << c.path;
    }
  }
}

}  // namespace
}  // namespace brelmanto
