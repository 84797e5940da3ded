// The export commands through the command layer, with a real render thread on the headless shell.
#include "app/export_commands.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "app/commands.h"
#include "export/export_test_util.h"
#include "import/georef_services.h"
#include "import/raster.h"
#include "platform/headless_shell.h"
#include "platform/opener.h"

namespace brelmanto {
namespace {

using nlohmann::json;

// Drives the export commands end to end: a dialog answer is scripted, the shell invokes a command,
// and the test reads the reply, the files in a scratch directory, the shared status and what the
// opener was asked to open. The fixture wraps a renderer hook, installs the app, initialises the
// renderer and keeps its handle, because the tests later read and set that handle's busy flag and
// cancel an export through its cancel flag. An answer has to be queued before the command that
// asks for it, and an import precedes the exports. The extension rules are tested alone, without
// the fixture.
TEST(ExportCommandsTest, SavedNamesGetTheFormatsExtension) {
  struct Case {
    const char* chosen;
    bool tiff;
    const char* written;
  };
  // PNG output replaces whatever extension was chosen, even an upper-case .PNG, while TIFF output
  // keeps .tif and .tiff in the case they were typed. A name such as .hidden or .tif counts as
  // having no extension, so one is appended and .tif becomes .tif.tif. A trailing dot is an empty
  // extension and gets replaced.
  for (const Case& c : {Case{"/d/terrain.PNG", false, "/d/terrain.png"}, Case{"/d/map.tif", false, "/d/map.png"},
                        Case{"/d/map", false, "/d/map.png"}, Case{"/d/.hidden", false, "/d/.hidden.png"},
                        Case{"/d/map.jpg", true, "/d/map.tif"}, Case{"/d/map", true, "/d/map.tif"},
                        Case{"/d/map.TIFF", true, "/d/map.TIFF"}, Case{"/d/map.Tif", true, "/d/map.Tif"},
                        Case{"/d/a.b.tiff", true, "/d/a.b.tiff"}, Case{"/d/.tif", true, "/d/.tif.tif"},
                        Case{"/d/map.", true, "/d/map.tif"}}) {
    EXPECT_EQ(force_export_extension(c.chosen, c.tiff), std::filesystem::path(c.written)) << c.chosen;
  }
}

// One sample and one bounce keep each render short. The cancellation test raises the samples
// itself, since it needs frames that follow the second one.
RenderParams export_params(std::uint32_t w, std::uint32_t h) {
  RenderParams p = render_params_default();
  p.width = w;
  p.height = h;
  p.samples = 1;
  p.maxBounces = 1;
  p.exportTerrainScale = "preview";
  return p;
}

class ExportCommandsApp : public ::testing::Test {
 protected:
  // The hook is wrapped before the app is installed and the renderer initialised, so the renderer
  // made by renderer_init runs the wrapped version.
  void SetUp() override {
    // A cancel request that arrives while the second sample of an armed export is prepared.
    app.hooks.frame_uniforms = [base = app.hooks.frame_uniforms, probe = probe](GlRenderer& r) {
      // The short-circuit keeps frames at zero until the probe is armed. The count is not reset,
      // so the request fires once in a fixture's life, on the second armed frame. The original
      // hook is still called afterwards, so the frame is prepared as usual.
      if (probe->armed && ++probe->frames == 2 && probe->cancel) *probe->cancel = true;
      return base(r);
    };
    install_app(app);
    json rect = {{"x", 0}, {"y", 0}, {"width", 64}, {"height", 36}, {"visible", true}, {"overlays", json::array()}};
    RenderParams p = export_params(64, 36);
    auto init = shell.invoke("renderer_init", {{"rect", rect}, {"params", serialize_render_params(p)}});
    ASSERT_TRUE(init.ok()) << init.error();
    auto handle = current_renderer(app.runtime);
    ASSERT_TRUE(handle.ok());
    renderer = *handle;
    // The flag belongs to the renderer handle, which exists only after renderer_init. The hook
    // reads this plain pointer only after it has seen the atomic armed flag set, so arming the
    // probe later also publishes this assignment to the render thread.
    probe->cancel = renderer->cancel;
  }
  // Runs while the app, its dialogs and the scratch directory still exist, because the members are
  // destroyed only after TearDown.
  void TearDown() override { shell.destroy_main_window(); }

  // Imports through the import command, as the page does.
  void import(const std::filesystem::path& path) {
    dialogs.push_answer(path);
    auto r = shell.invoke("renderer_import");
    ASSERT_TRUE(r.ok()) << r.error();
    auto source = import_source(path);
    ASSERT_TRUE(source.ok()) << source.error();
    imported = *source;
  }

  // A nullopt answer plays a user who cancels the dialog. The reply is the command's final result,
  // so files and status can be checked straight after the call.
  CommandResult export_as(const char* command, std::optional<std::filesystem::path> answer, const RenderParams& p) {
    dialogs.push_answer(std::move(answer));
    return shell.invoke(command, {{"params", serialize_render_params(p)}});
  }

  // Makes a flat 30 x 20 Int16 raster in EPSG:4326, 0.01 degrees per pixel since 5 to 5.3 is
  // spread over 30 columns. A failed tool run is reported with EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  std::filesystem::path small_geotiff() {
    const auto tif = dir / "dem.tif";
    EXPECT_TRUE(test::run_command("gdal_create -q -of GTiff -outsize 30 20 -bands 1 -ot Int16 -burn 120 "
                                  "-a_srs EPSG:4326 -a_ullr 5 50 5.3 49.8 " +
                                  test::shell_quote(tif.string())));
    return tif;
  }

  // Written by the test thread and read by the hook on the render thread, hence the atomics.
  struct CancelProbe {
    std::atomic<bool> armed{false};
    std::atomic<int> frames{0};
    std::shared_ptr<std::atomic<bool>> cancel;
  };
  // Shared with the hook's closure, which keeps the probe alive for as long as the hook exists,
  // whatever the order in which the fixture's members go.
  std::shared_ptr<CancelProbe> probe = std::make_shared<CancelProbe>();
  HeadlessShell shell;
  ScriptedFileDialogs dialogs;
  RecordingOpener opener;
  // Members are initialised in declaration order and destroyed in reverse, so the shell, dialogs
  // and opener handed over here must stay declared above it.
  App app{shell, dialogs, opener};
  std::shared_ptr<RendererHandle> renderer;
  ElevationSource imported;
  test::ScratchDir dir;
};

// The steps build on one another: the last successful output moves from map.tif to dem.png, and
// later failures are checked against it. Moving or adding an export changes what the checks after
// it should expect.
TEST_F(ExportCommandsApp, DialogsResultsAndRefusals) {
  const auto source = small_geotiff();
  import(source);
  const RenderParams p = export_params(24, 16);

  // Nothing exported yet.
  auto before = shell.invoke("renderer_export_preview_result");
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "尚无成功导出结果");

  // A cancelled dialog answers null and changes nothing.
  auto cancelled = export_as("renderer_export", std::nullopt, p);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->is_null());

  auto png = export_as("renderer_export", dir / "terrain.PNG", p);
  ASSERT_TRUE(png.ok()) << png.error();
  EXPECT_EQ(*png, json((dir / "terrain.png").string()));
  EXPECT_TRUE(std::filesystem::exists(dir / "terrain.png"));
  auto tif = export_as("renderer_export_geotiff", dir / "map", p);
  ASSERT_TRUE(tif.ok()) << tif.error();
  EXPECT_EQ(*tif, json((dir / "map.tif").string()));
  const RendererStatus after = snapshot_status(*renderer);
  EXPECT_FALSE(after.exporting);
  // An export job on its own stops at 99; the 100 appears once the render thread has finished with
  // it, and the finer work progress is empty again by then.
  EXPECT_EQ(after.exportProgress, 100u);
  EXPECT_FALSE(after.exportWorkProgress);

  const auto shown = dialogs.shown();  // the import's open dialog first
  // Four dialogs: the import, the cancelled PNG export, the PNG export and the TIFF export. Index
  // 1 is therefore the cancelled one and index 3 the TIFF; asking for the preview result opened
  // none.
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_TRUE(shown[1].save);
  EXPECT_EQ(shown[1].filter.name, "PNG");
  EXPECT_EQ(shown[1].filter.extensions, std::vector<std::string>{"png"});
  EXPECT_EQ(shown[1].default_name, "terrain.png");
  EXPECT_TRUE(shown[3].save);
  EXPECT_EQ(shown[3].filter.name, "TIFF");
  EXPECT_EQ(shown[3].filter.extensions, (std::vector<std::string>{"tif", "tiff"}));
  EXPECT_EQ(shown[3].default_name, "terrain.tif");

  // The last successful output is what renderer_open_export opens, and its thumbnail comes back.
  ASSERT_TRUE(shell.invoke("renderer_open_export", {{"directory", false}}).ok());
  EXPECT_EQ(opener.opened(), std::vector<std::filesystem::path>{dir / "map.tif"});
  auto thumb = shell.invoke("renderer_export_preview_result");
  ASSERT_TRUE(thumb.ok()) << thumb.error();
  const auto bytes = thumb->get<std::vector<std::uint8_t>>();
  // Reading the height below touches bytes 20 to 23, so the buffer must hold at least 24 bytes.
  ASSERT_GT(bytes.size(), 24u);
  EXPECT_EQ(bytes[1], 'P');
  // PNG stores integers big-endian. The 8-byte signature, the 4-byte chunk length and the 4-byte
  // chunk type come before the IHDR data, which puts the width at byte 16 and the height at byte
  // 20.
  const auto be32 = [&](std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
           bytes[at + 3];
  };
  // The smaller of 960 / 24 = 40 and 720 / 16 = 45 is the scale, so the image is enlarged to 960 x
  // 640.
  EXPECT_EQ(be32(16), 960u);  // the 24 x 16 thumbnail fitted into 960 x 720
  EXPECT_EQ(be32(20), 640u);

  // The current source is never overwritten, also not through a link to it.
  std::filesystem::create_symlink(source, dir / "link.tif");
  for (const char* name : {"dem.tif", "link.tif"}) {
    auto r = export_as("renderer_export_geotiff", dir / name, p);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "输出文件不能覆盖当前输入图像");
  }
  // This success also makes dem.png the last output, which the failure checks further down expect
  // to find unchanged.
  auto r = export_as("renderer_export", dir / "dem.tif", p);  // becomes dem.png: a new file
  EXPECT_TRUE(r.ok()) << r.error();

  // One export at a time: a second one is refused after its dialog, with the format's text.
  renderer->busy = true;
  for (const auto& [command, message] : {std::pair{"renderer_export_geotiff", "正在导出 TIFF"},
                                         std::pair{"renderer_export", "正在导出"}}) {
    auto busy = export_as(command, dir / "busy.tif", p);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error(), message);
  }
  // Put back by hand, since no export ran that would clear it and the next ones would be refused
  // as busy.
  renderer->busy = false;
  EXPECT_FALSE(std::filesystem::exists(dir / "busy.tif"));

  // Failures keep the last successful output.
  RenderParams wide = p;
  wide.width = 243601;
  auto too_wide = export_as("renderer_export", dir / "x.png", wide);
  ASSERT_FALSE(too_wide.ok());
  EXPECT_EQ(too_wide.error(), "导出尺寸应在 1 至 243600 之间");
  RenderParams padded = p;  // passes the command's check, the margin takes it past the limit
  // One percent of 243600 is 2436 on each side, so the padded side is 243600 + 2 * 2436 = 248472.
  // Only the padded size is out of range.
  padded.width = padded.height = 243600;
  padded.exportOrthographic = padded.exportShadow = true;
  padded.shadowPadding = 1.0f;
  auto refused = export_as("renderer_export", dir / "y.png", padded);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "输出尺寸超出范围");
  // This refusal comes after the command's own size check has passed, so the flag must have been
  // released on the failure path.
  EXPECT_FALSE(renderer->busy.load());
  ASSERT_TRUE(shell.invoke("renderer_open_export", {{"directory", false}}).ok());
  EXPECT_EQ(opener.opened().back(), dir / "dem.png");

  // A cancelled export answers with the format's text, keeps the old file and the last result.
  RenderParams four = p;
  // The single sample of p would leave no second frame of this small image for the request to
  // arrive in; four also leave work to abandon after it.
  four.samples = 4;
  const std::string previous = test::read_file(dir / "terrain.png");
  probe->armed = true;
  auto cancelled_png = export_as("renderer_export", dir / "terrain.png", four);
  probe->armed = false;
  ASSERT_FALSE(cancelled_png.ok());
  EXPECT_EQ(cancelled_png.error(), "已取消 PNG 导出");
  EXPECT_FALSE(renderer->busy.load());
  EXPECT_EQ(test::read_file(dir / "terrain.png"), previous);
  ASSERT_TRUE(shell.invoke("renderer_open_export", {{"directory", false}}).ok());
  EXPECT_EQ(opener.opened().back(), dir / "dem.png");
  // Output is written to a hidden .part file beside the target, and a cancelled export has to take
  // that file away.
  for (const auto& name : dir.names()) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  // The next export starts with the cancel flag cleared.
  EXPECT_TRUE(export_as("renderer_export", dir / "terrain.png", four).ok());
}

// Answers that name no file are refused after the dialog and nothing is written.
TEST_F(ExportCommandsApp, FolderAndEmptyAnswersAreRefused) {
  import(small_geotiff());
  const RenderParams p = export_params(24, 16);
  std::filesystem::create_directory(dir / "maps");
  // The bare answer tiles names nothing that exists; only once the extension is forced does it
  // meet this folder, so the folder check has to look at the final name.
  std::filesystem::create_directory(dir / "tiles.tif");
  // Appending an empty component leaves a trailing separator, which marks a path as a folder even
  // where nothing exists, as with new.
  struct Case {
    const char* command;
    std::filesystem::path answer;
    const char* message;
  } cases[] = {
      {"renderer_export_geotiff", dir / "maps", "输出路径不能是文件夹"},
      {"renderer_export", dir / "maps", "输出路径不能是文件夹"},
      {"renderer_export_geotiff", dir / "maps" / "", "输出路径不能是文件夹"},
      {"renderer_export", dir / "new" / "", "输出路径不能是文件夹"},
      {"renderer_export_geotiff", dir / "maps" / "..", "输出路径不能是文件夹"},
      {"renderer_export_geotiff", dir / "tiles", "输出路径不能是文件夹"},  // becomes tiles.tif, a folder
      {"renderer_export_geotiff", "", "输出路径不能为空"},
      {"renderer_export", "", "输出路径不能为空"},
  };
  // Taken after the two folders are made, so the comparison below shows exactly what the refused
  // exports added or removed.
  const auto before = dir.names();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " '" + c.answer.string() + "'");
    auto r = export_as(c.command, c.answer, p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
    EXPECT_FALSE(renderer->busy.load());
  }
  EXPECT_EQ(dir.names(), before);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "maps"));
  // The directory listing cannot see files written elsewhere. An empty answer given an extension
  // would turn into a relative .tif or .png in the working directory, so relative names are looked
  // up as well.
  for (const char* name : {".tif", ".png", "maps.tif", "maps.png"}) EXPECT_FALSE(std::filesystem::exists(name)) << name;
  auto none = shell.invoke("renderer_export_preview_result");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "尚无成功导出结果");
}

// A killed export's hidden temporary of the same target is removed by the next export there; the
// temporaries of running processes and of other targets, and anything else, stay.
TEST_F(ExportCommandsApp, StaleTemporariesOfTheTargetAreRemoved) {
  import(small_geotiff());
  // Yields the id of a process known to have ended. Without waitpid the child would remain as a
  // zombie whose id still counts as existing, and _exit keeps it from running the parent's exit
  // handlers and flushing copied buffers.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string alive = std::to_string(::getpid());
  // A temporary is named with a dot, the target, the process id, a counter and .part. The sidecar
  // of the target has temporaries of the same form, and these go too.
  for (const std::string& name : {".out.tif." + dead + ".0.part", ".out.tif." + dead + ".17.part",
                                 ".out.tif.aux.xml." + dead + ".0.part"}) {
    test::write_file(dir / name, "left by a killed export");
  }
  // Each name breaks the pattern in one place: another target, a live process, no counter, text
  // after .part, no leading dot, a counter that is not a number.
  const std::vector<std::string> kept = {".other.tif." + dead + ".0.part", ".out.tif." + alive + ".900.part",
                                         ".out.tif." + dead + ".part",    ".out.tif." + dead + ".1.part.bak",
                                         "out.tif." + dead + ".0.part",   ".out.tif." + dead + ".x.part"};
  for (const std::string& name : kept) test::write_file(dir / name, "not ours to remove");
  // Its name matches the pattern in full, yet the link is expected to stay, and so is the source
  // it points to.
  std::filesystem::create_symlink(dir / "dem.tif", dir / (".out.tif." + dead + ".2.part"));

  RenderParams p = export_params(24, 16);
  p.exportOrthographic = p.exportGeoreference = true;
  auto r = export_as("renderer_export_geotiff", dir / "out.tif", p);
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> want = kept;
  for (const char* name : {"dem.tif", "out.tif"}) want.push_back(name);
  want.push_back(".out.tif." + dead + ".2.part");
  std::sort(want.begin(), want.end());
  std::vector<std::string> names;
  // Finished .aux.xml sidecars are left out of the comparison, but one that still ends in .part is
  // kept in, so a stale sidecar temporary would show up as a difference.
  for (const auto& name : dir.names()) {
    if (name.find(".aux.xml") == std::string::npos || name.find(".part") != std::string::npos) names.push_back(name);
  }
  EXPECT_EQ(names, want);
}

}  // namespace
}  // namespace brelmanto
