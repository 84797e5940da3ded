// Per-source settings in the desktop application: what a user changed after importing a DEM is
// back when the same file is imported after a restart, including a change made just before closing.
#include "desktop/desktop_harness.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace brelmanto::desktop_testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A 48 x 32 GeoTIFF with a ridge, made from an ASCII grid by GDAL.
bool write_dem(const fs::path& dir, const fs::path& tif) {
  const fs::path asc = dir / "ridge.asc";
  {
    std::ofstream out(asc);
    out << "ncols 48\nnrows 32\nxllcorner 0\nyllcorner 0\ncellsize 30\nNODATA_value -9999\n";
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 48; ++x) out << 100 + 20 * x + 7 * y - (x > 24 ? 30 * (x - 24) : 0) << ' ';
      out << '\n';
    }
  }
  const std::string command = "gdal_translate -q -of GTiff -ot Int16 '" + asc.string() + "' '" + tif.string() + "'";
  return std::system(command.c_str()) == 0 && fs::exists(tif);
}

json read_json(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), nullptr, false);
}

std::string control(const std::string& key) {
  return "document.querySelector('input[type=number][data-key=\"" + key + "\"]').value";
}

// Imports the file through the page's button and the (scripted) open dialog.
void import_through_the_page(DesktopHarness& d, const fs::path& file) {
  d.dialogs.push_answer(file);
  ASSERT_EQ(d.eval("document.querySelector('#import-heightmap').click(), true"), json(true));
  d.wait_for("document.querySelector('#map-name').textContent", file.filename().string());
}

TEST(DesktopSourceSettings, ChangesComeBackWhenTheSourceIsImportedAfterARestart) {
  ScratchDir dir("brelmanto-settings");
  const fs::path dem = dir.path() / "ridge.tif";
  const fs::path snapshot = dir.path() / "ridge.tif.bm";
  ASSERT_TRUE(write_dem(dir.path(), dem));
  const fs::path data = dir.path() / "webview";
  {
    SCOPED_TRACE("first run");
    DesktopHarness d(data);
    ASSERT_EQ(d.settled("document.body.dataset.nativeReady ?? null"), "true");
    import_through_the_page(d, dem);
    // A TIFF source starts with the height scale its import reports.
    const json imported_scale = d.eval(control("heightScale")).value_or(nullptr);
    ASSERT_NE(imported_scale, "7.5");

    d.set_control("sunAzimuth", "250");
    d.set_control("heightScale", "7.5");
    // Saved beside the source after a quiet moment.
    run_until([&] {
      pump(50ms);
      json doc = fs::exists(snapshot) ? read_json(snapshot) : json();
      return doc.is_object() && doc["settings"]["parameters"]["sunAzimuth"] == 250;
    });
    EXPECT_EQ(read_json(snapshot)["settings"]["parameters"]["heightScale"], 7.5);

    // A change right before closing is written by the close itself.
    d.set_control("sunAltitude", "20");
    d.close();
    EXPECT_EQ(d.app->run(), 0);
    EXPECT_EQ(read_json(snapshot)["settings"]["parameters"]["sunAltitude"], 20);
  }
  {
    SCOPED_TRACE("after the restart");
    DesktopHarness d(data);
    ASSERT_EQ(d.settled("document.body.dataset.nativeReady ?? null"), "true");
    // The start terrain has the defaults; the file's settings come with the file.
    EXPECT_EQ(d.eval(control("sunAzimuth")), json("135"));
    import_through_the_page(d, dem);
    // The snapshot is applied in one step: once one of its values shows, all of them do.
    d.wait_for(control("sunAzimuth"), "250");
    EXPECT_EQ(d.eval(control("sunAltitude")), json("20"));
    // The restored scale wins over the one the import itself sets.
    EXPECT_EQ(d.eval(control("heightScale")), json("7.5"));
    d.close();
  }
}

}  // namespace
}  // namespace brelmanto::desktop_testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run -a\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
