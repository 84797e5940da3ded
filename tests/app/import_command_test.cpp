// The import and texture commands through the dispatcher with a running render thread and
// scripted dialogs: refusals, what reaches the render thread, and what the page is answered.
#include "app/import_commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/commands.h"
#include "import/fixtures.h"
#include "platform/headless_shell.h"
#include "support/wait.h"

namespace brelmanto {
namespace {

using nlohmann::json;
using testing::run_quiet;
using testing::TempDir;
using testing::write_bytes;
using testing::write_text;

// Builds an ASC grid whose value is 50 + 3x + 5y, so neighbouring cells differ and the source has
// relief. A 24 by 16 grid runs from 50 in the first cell to 50 + 69 + 75 = 194 in the last.
std::string slope_grid(int w, int h) {
  std::string text = "ncols " + std::to_string(w) + "\nnrows " + std::to_string(h) +
                     "\nxllcorner 0\nyllcorner 0\ncellsize 10\n";
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) text += std::to_string(50 + 3 * x + 5 * y) + " ";
    text += "\n";
  }
  return text;
}

// The renderer is not started in SetUp, because the first test needs the commands without one. App
// is built from shell, dialogs and opener, so those members must stay declared before it. TearDown
// destroys the window, which ends a render thread a test has left running.
class ImportCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell.set_client_size(64, 36);
    install_app(app);
    write_text(dir / "slope.asc", slope_grid(24, 16));
  }
  void TearDown() override { shell.destroy_main_window(); }

  // Starts the renderer at the size SetUp gave the client area, with one sample so that waiting
  // for the target stays short. The handle is kept so that tests can reach the render thread's
  // state directly, even after the window is gone.
  void start() {
    json args = {{"rect", {{"x", 0}, {"y", 0}, {"width", 64}, {"height", 36}, {"visible", true}}},
                 {"params", {{"width", 64}, {"height", 36}, {"samples", 1}}}};
    ASSERT_TRUE(shell.invoke("renderer_init", args).ok());
    handle = *current_renderer(app.runtime);
  }

  json status() { return *shell.invoke("renderer_status"); }

  // Until the image reached its target or the thread reported an error.
  json wait_ready() { return testing::wait_image_target(shell); }

  // The answer has to be queued before the command runs, because the scripted dialog hands it out
  // during the call. The same path serves textures when their command name is passed.
  CommandResult import(const std::filesystem::path& path, const char* command = "renderer_import") {
    dialogs.push_answer(path);
    return shell.invoke(command);
  }

  TempDir dir;
  HeadlessShell shell;
  ScriptedFileDialogs dialogs;
  RecordingOpener opener;
  App app{shell, dialogs, opener};
  std::shared_ptr<RendererHandle> handle;
};

TEST_F(ImportCommandTest, WithoutARendererNothingIsShown) {
  for (const char* command : {"renderer_import", "renderer_import_texture", "renderer_remove_texture"}) {
    // A usable answer is queued although no dialog should open. The empty list at the end then
    // shows that the renderer check comes before the dialog.
    dialogs.push_answer(dir / "slope.asc");
    EXPECT_EQ(shell.invoke(command).error(), "渲染器尚未初始化") << command;
  }
  EXPECT_TRUE(dialogs.shown().empty());
}

TEST_F(ImportCommandTest, DialogsCancelsAndDecoderRefusals) {
  start();
  // An empty answer plays the user cancelling. The command still succeeds and gives the page null,
  // so a cancel is not reported as an error.
  dialogs.push_answer(std::nullopt);
  EXPECT_EQ(*shell.invoke("renderer_import"), nullptr);
  dialogs.push_answer(std::nullopt);
  EXPECT_EQ(*shell.invoke("renderer_import_texture"), nullptr);
  // The dialogs are recorded in the order they were opened: index 0 is the import, index 1 the
  // texture. The two filters differ only in their name and in asc, which holds heights and is not
  // offered for textures.
  const auto shown = dialogs.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_FALSE(shown[0].save);
  EXPECT_EQ(shown[0].filter.name, "Heightmap");
  EXPECT_EQ(shown[0].filter.extensions, (std::vector<std::string>{"jpg", "jpeg", "png", "tif", "tiff", "asc"}));
  EXPECT_EQ(shown[1].filter.name, "Texture");
  EXPECT_EQ(shown[1].filter.extensions, (std::vector<std::string>{"jpg", "jpeg", "png", "tif", "tiff"}));
  EXPECT_TRUE(shown[0].default_name.empty());

  // A good import comes first, so that the refusals below have a source to leave in place. The
  // status at the end must still name slope.asc.
  ASSERT_TRUE(import(dir / "slope.asc").ok());
  // Decoder failures reach the page unchanged and leave the source in place.
  write_text(dir / "broken.asc", "ncols 2\nnrows 2\ncellsize 1\n1 2\nnrows 2\n3 4\n");
  // The byte 0xff cannot occur in UTF-8, while the grid written under this name is well formed.
  // The refusal can therefore come only from the name.
  const std::string bad_name = std::string("bad\xff") + ".asc";
  write_text(dir / bad_name, slope_grid(4, 4));
  const struct {
    std::filesystem::path path;
    const char* text;
  } refusals[] = {
      {dir / "broken.asc", "ASC 含无效数值"},
      {dir / bad_name, "path contains invalid UTF-8 characters"},
      {dir / "missing.tif", nullptr},  // the operating system's text
  };
  for (const auto& r : refusals) {
    auto answer = import(r.path);
    ASSERT_FALSE(answer.ok()) << r.path;
    // A null text means that just the failure is checked, since the wording for a missing file is
    // not fixed by this program.
    if (r.text) {
      EXPECT_EQ(answer.error(), r.text);
    }
  }
  json s = wait_ready();
  EXPECT_EQ(s["mapName"], "slope.asc");
  EXPECT_TRUE(s["error"].is_null());
}

TEST_F(ImportCommandTest, ASourceTheRenderThreadRefusesKeepsThePreviousOne) {
  start();
  ASSERT_TRUE(import(dir / "slope.asc").ok());
  ASSERT_EQ(wait_ready()["mapName"], "slope.asc");

  // Calls hand_over_source directly to get past the decoder. The 16 heights match the 4 by 4 grid,
  // so the equal values are what is left to refuse.
  ElevationSource flat;  // no relief: the upload refuses it
  flat.name = "flat.asc";
  flat.path = dir / "flat.asc";
  flat.grid_width = flat.grid_height = flat.source_width = flat.source_height = 4;
  flat.heights.assign(16, 0.5f);
  auto refused = hand_over_source(*handle, app.sidecars, flat);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "无效的归一化高度图");

  // The render thread lives on with the earlier source, and the next import works.
  json s = wait_ready();
  EXPECT_TRUE(s["error"].is_null()) << s;
  EXPECT_EQ(s["mapName"], "slope.asc");
  EXPECT_EQ(s["mapWidth"], 24);
  EXPECT_EQ(s["source"]["path"], (dir / "slope.asc").string());
  // This grid is 12 by 20 where the first was 24 by 16, so a height of 20 in the answer cannot be
  // left over from the earlier source.
  write_text(dir / "second.asc", slope_grid(12, 20));
  auto second = import(dir / "second.asc");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ((*second)["mapHeight"], 20);
  EXPECT_TRUE(wait_ready()["ready"].get<bool>());
}

TEST_F(ImportCommandTest, AnEndedRenderThreadIsReported) {
  start();
  shell.destroy_main_window();  // stops and joins the render thread; the handle stays
  ASSERT_EQ(run_quiet("gdal_create -of PNG -outsize 4 4 -bands 3 -ot Byte " + (dir / "t.png").string()), 0);
  // Both files decode; the send is what fails.
  EXPECT_EQ(import(dir / "slope.asc").error(), "渲染线程已停止");
  EXPECT_EQ(import(dir / "t.png", "renderer_import_texture").error(), "渲染线程已停止");
  EXPECT_EQ(shell.invoke("renderer_remove_texture").error(), "渲染线程已停止");
}

TEST_F(ImportCommandTest, TexturesAreImportedFittedAndRemoved) {
  start();
  // The longer side is brought down to 4096 and the other follows in proportion: 4096 / 5000 =
  // 0.8192, and 10 x 0.8192 = 8.192 gives a height of 8.
  ASSERT_EQ(run_quiet("gdal_create -of PNG -outsize 5000 10 -bands 4 -ot Byte -burn 200 " + (dir / "wide.png").string()),
            0);
  auto imported = import(dir / "wide.png", "renderer_import_texture");
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_EQ((*imported)["textureName"], "wide.png");
  EXPECT_EQ((*imported)["textureWidth"], 4096);
  EXPECT_EQ((*imported)["textureHeight"], 8);

  // A GIF named .png is judged by its signature; an oversized PNG by its header, before decoding.
  write_bytes(dir / "anim.png", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3b});
  EXPECT_EQ(import(dir / "anim.png", "renderer_import_texture").error(), "贴图仅支持 JPG、PNG、TIF");
  // The width is one pixel over the limit of 16384 and the height is legal, so this pins the upper
  // bound itself.
  ASSERT_EQ(run_quiet("gdal_create -of PNG -outsize 16385 1 -bands 3 -ot Byte " + (dir / "long.png").string()), 0);
  EXPECT_EQ(import(dir / "long.png", "renderer_import_texture").error(), "贴图尺寸应介于 1×1 和 16384×16384 之间");
  EXPECT_EQ(status()["textureName"], "wide.png");  // a failed import keeps the texture

  // While an export runs, neither command touches the texture; the import asks nothing.
  const std::size_t dialogs_before = dialogs.shown().size();
  // No export runs here; the test sets its two signs by hand. The exporting flag in the status and
  // the busy flag in the handle are raised one after the other, because either one alone must be
  // enough to refuse a removal.
  handle->status->update([](RendererStatus& s) { s.exporting = true; });
  EXPECT_EQ(shell.invoke("renderer_import_texture").error(), "正在导出");
  EXPECT_EQ(shell.invoke("renderer_remove_texture").error(), "正在导出");
  handle->status->update([](RendererStatus& s) { s.exporting = false; });
  handle->busy = true;
  EXPECT_EQ(shell.invoke("renderer_remove_texture").error(), "正在导出");
  handle->busy = false;
  EXPECT_EQ(dialogs.shown().size(), dialogs_before);

  // With both flags cleared the same command goes through, which shows that the refusals left
  // nothing locked. A removed texture reports a size of 0 by 0.
  auto removed = shell.invoke("renderer_remove_texture");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_FALSE(removed->contains("textureName") && !(*removed)["textureName"].is_null()) << *removed;
  EXPECT_EQ((*removed)["textureWidth"], 0);
  EXPECT_EQ((*removed)["textureHeight"], 0);
}

}  // namespace
}  // namespace brelmanto
