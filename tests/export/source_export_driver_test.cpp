// Exports at the source's own precision ("source", "half", "quarter") of DEMs made by GDAL, judged
// from the outside: gdalinfo on the written files, the paging progress log and the export report in
// the temporary folder, the published progress, cancel, and a source file changed after import.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/runtime.h"
#include "export/export_job.h"
#include "export/export_test_util.h"
#include "import/raster.h"
#include "platform/dialogs.h"
#include "platform/headless_shell.h"
#include "platform/opener.h"
#include "support/gl_test_context.h"

namespace brelmanto {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint32_t kDemWidth = 1100, kDemHeight = 700;  // 3 x 2 pages of 512 at full precision

// Goes from the test binary's folder to its parent and then into tools, so the driver must be
// built in the same tree. The link under /proc exists on Linux.
fs::path driver_path() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "brelmanto-headless";
}

// Rolling heights with a no-data corner, as an Esri ASCII grid the test writes itself.
void write_ascii_dem(const fs::path& path) {
  std::ostringstream out;
  out << "ncols " << kDemWidth << "\nnrows " << kDemHeight
      << "\nxllcorner 5.0\nyllcorner 49.3\ncellsize 0.001\nNODATA_value -9999\n";
  for (std::uint32_t y = 0; y < kDemHeight; ++y) {
    for (std::uint32_t x = 0; x < kDemWidth; ++x) {
      // The first 20 x 20 cells, 400 in all, carry the no-data value. Rows run from north to
      // south, so this is the north-west corner.
      if (x < 20 && y < 20) {
        out << "-9999 ";
      } else {
        // Values stay between about 100 and 830 and are cut to whole numbers, so the Int16 and the
        // Float32 file hold the same heights.
        out << static_cast<int>(300 + 200 * std::sin(x / 60.0) * std::cos(y / 45.0) + 0.3 * x) << ' ';
      }
    }
    out << '\n';
  }
  test::write_file(path, out.str());
}

// An Int16 GeoTIFF in EPSG:4326 and a Float32 one in UTM 32N, both with no-data -9999.
struct Dems {
  fs::path geographic, projected;
};

Dems make_dems(const test::ScratchDir& dir) {
  const auto asc = dir / "dem.asc";
  write_ascii_dem(asc);
  Dems d{dir / "geographic.tif", dir / "projected.tif"};
  const std::string q_asc = test::shell_quote(asc.string());
  EXPECT_TRUE(test::run_command("gdal_translate -q -ot Int16 -a_srs EPSG:4326 -a_nodata -9999 " + q_asc + " " +
                                test::shell_quote(d.geographic.string())));
  // The given corners span 11000 by 7000 units over 1100 x 700 cells, so each cell is a 10 x 10
  // square.
  EXPECT_TRUE(test::run_command(
      "gdal_translate -q -ot Float32 -a_srs EPSG:32632 -a_ullr 500000 5500000 511000 5493000 -a_nodata -9999 " +
      q_asc + " " + test::shell_quote(d.projected.string())));
  return d;
}

// Gives null json if gdalinfo fails, so a caller should check for an object before it relies on
// the fields.
json gdal_json(const fs::path& p) {
  auto out = test::run_command("gdalinfo -json " + test::shell_quote(p.string()));
  return out ? json::parse(*out) : json();
}

// The image's samples, band after band, scaled to 0..1; `averaged` takes means of 4 x 4 pixels, so
// that the path tracer's per-pixel noise does not hide what the comparison looks for.
std::vector<double> samples(const fs::path& image, const test::ScratchDir& dir, bool averaged = false) {
  // Every call overwrites this file and reads it into memory before returning, so two calls within
  // one expression do not disturb each other.
  const auto raw = dir / "raw.bin";
  const std::string resample = averaged ? "-r average -outsize 25% 25% " : "";
  if (!test::run_command("gdal_translate -q -of ENVI " + resample + test::shell_quote(image.string()) + " " +
                         test::shell_quote(raw.string()))) {
    // An empty result makes mean_abs_difference return 1 and colour_spread return 0, so a failed
    // conversion fails those checks and does not pass unnoticed.
    return {};
  }
  const std::string bytes = test::read_file(raw);
  // The raw file does not state its sample type, so it is taken from the image it was made from.
  const bool wide = gdal_json(image)["bands"][0]["type"] == "UInt16";
  std::vector<double> out;
  if (wide) {
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      // Samples are stored low byte first. The casts to unsigned keep bytes above 127 from being
      // sign-extended into the high half.
      const auto v = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
      out.push_back(v / 65535.0);
    }
  } else {
    for (char c : bytes) out.push_back(static_cast<std::uint8_t>(c) / 255.0);
  }
  return out;
}

double mean_abs_difference(const std::vector<double>& a, const std::vector<double>& b) {
  // 1.0 is the largest possible mean difference for samples in 0..1, so images of unequal size, or
  // empty ones, fail any limit below it.
  if (a.size() != b.size() || a.empty()) return 1.0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
  return sum / static_cast<double>(a.size());
}

// Spread of the colour bands (the first three quarters of a band-sequential RGBA image).
double colour_spread(const std::vector<double>& v) {
  // Alpha is the last of the four bands and is left out. A 96 x 60 image has 23040 samples, of
  // which the first 17280 are colour. The result is their standard deviation.
  const std::size_t n = v.size() / 4 * 3;
  if (n == 0) return 0;
  double mean = 0, square = 0;
  for (std::size_t i = 0; i < n; ++i) mean += v[i];
  mean /= static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) square += (v[i] - mean) * (v[i] - mean);
  return std::sqrt(square / static_cast<double>(n));
}

std::vector<fs::path> files_named(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());  // same process id: the millisecond stamp orders them
  return out;
}

// A line that is cut off or malformed throws from the parser, so a log has to consist of complete
// objects to be read at all.
std::vector<json> json_lines(const fs::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// Meant for the three paged scales. Any name other than source and half gives 4, so preview must
// be filtered out before.
std::uint32_t level_factor(const std::string& scale) { return scale == "source" ? 1 : scale == "half" ? 2 : 4; }

// The driver's answers to a script, one per request line (events left out); diagnostics go to `temp`.
std::vector<json> run_driver(const test::ScratchDir& dir, const fs::path& temp, const std::vector<json>& lines) {
  const auto script = dir / "script.jsonl";
  {
    // The stream closes at the end of this inner scope, so the script is fully on disk before the
    // driver starts.
    std::ofstream out(script);
    for (const json& line : lines) out << line.dump() << '\n';
  }
  std::vector<json> answers;
  // TMPDIR is set for the child process alone, and the test's own environment stays as it is.
  const auto text = test::run_command("TMPDIR=" + test::shell_quote(temp.string()) + " " +
                                      test::shell_quote(driver_path().string()) + " " +
                                      test::shell_quote(script.string()));
  if (!text) return answers;
  std::size_t start = 0;
  for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
    json line = json::parse(text->substr(start, end - start));
    // With the events dropped, answer i belongs to script line i, which the callers' index
    // arithmetic depends on. Text after the last newline is ignored.
    if (!line.contains("event")) answers.push_back(std::move(line));
  }
  return answers;
}

// One export of the matrix: the terrain scale, and whether it goes to a 16-bit TIFF or an 8-bit
// PNG.
struct Export {
  std::string scale;
  bool tiff;
};

TEST(SourceExportThroughTheDriver, MatchesThePreviewExportOfTheSameFrame) {
  test::ScratchDir dir;
  const Dems dems = make_dems(dir);
  constexpr std::uint32_t kW = 96, kH = 60;
  // Preview first in each format: the reference for the paged exports after it.
  const std::vector<Export> exports = {{"preview", false}, {"preview", true}, {"source", false},
                                       {"source", true},   {"half", false},   {"quarter", true}};

  for (const fs::path& dem : {dems.geographic, dems.projected}) {
    const std::string tag = dem.stem().string();
    // Each DEM has its own diagnostics folder, so the logs counted below come from one driver run.
    const fs::path temp = dir / ("tmp-" + tag);
    fs::create_directory(temp);
    const json rect = {{"x", 0}, {"y", 0}, {"width", 64}, {"height", 36}, {"visible", true}};
    std::vector<json> script = {
        json{{"cmd", "renderer_init"}, {"args", {{"rect", rect}, {"params", {{"width", 64}, {"height", 36}}}}}},
        json{{"dialog", dem.string()}}, json{{"cmd", "renderer_import"}}};
    std::vector<fs::path> outputs;
    std::vector<std::pair<bool, Export>> paged;
    // Orthographic runs come first, so outputs 0 to 5 are orthographic and 6 to 11 use the camera.
    // The checks below work out the kind from the index.
    for (const bool ortho : {true, false}) {
      for (const Export& e : exports) {
        const fs::path out =
            dir / (tag + (ortho ? "-ortho-" : "-camera-") + e.scale + (e.tiff ? ".tif" : ".png"));
        const json params = {{"width", kW},
                             {"height", kH},
                             {"samples", 2},
                             {"maxBounces", 1},
                             {"exportTerrainScale", e.scale},
                             {"outputBitDepth", e.tiff ? 16 : 8},
                             {"exportOrthographic", ortho},
                             {"exportGeoreference", ortho}};
        // The save dialog's answer must be queued before the command that opens the dialog.
        script.push_back(json{{"dialog", out.string()}});
        script.push_back(json{{"cmd", e.tiff ? "renderer_export_geotiff" : "renderer_export"},
                              {"args", {{"params", params}}}});
        outputs.push_back(out);
        // Keeps the paged exports in the order they run, to be matched one to one with the logs
        // and reports sorted by name.
        if (e.scale != "preview") paged.emplace_back(ortho, e);
      }
    }
    const auto answers = run_driver(dir, temp, script);
    ASSERT_EQ(answers.size(), script.size()) << tag;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      EXPECT_EQ(answers[4 + 2 * i], json({{"ok", outputs[i].string()}})) << outputs[i];
    }

    for (std::size_t i = 0; i < outputs.size(); ++i) {
      // Start of the group of six that shares a projection. For i = 8 the base is 6 and the entry
      // is the source PNG, so it is compared with output 6, the preview PNG of the camera group.
      const std::size_t base = i / exports.size() * exports.size();
      const Export& e = exports[i % exports.size()];
      if (e.scale == "preview") continue;
      const fs::path& reference = outputs[base + (e.tiff ? 1 : 0)];
      SCOPED_TRACE(outputs[i].filename().string());
      const json got = gdal_json(outputs[i]), want = gdal_json(reference);
      ASSERT_TRUE(got.is_object() && want.is_object());
      EXPECT_EQ(got["size"], json({kW, kH}));
      EXPECT_EQ(got["size"], want["size"]);
      ASSERT_EQ(got["bands"].size(), 4u);
      EXPECT_EQ(got["bands"][0]["type"], e.tiff ? "UInt16" : "Byte");
      // Camera exports have no geotransform. Both sides then fall back to null and compare equal,
      // and the next check settles whether the key should be there.
      EXPECT_EQ(got.value("geoTransform", json()), want.value("geoTransform", json()));
      const bool ortho = i < exports.size();
      EXPECT_EQ(got.contains("geoTransform"), ortho);
      if (ortho) {
        EXPECT_EQ(got["coordinateSystem"]["wkt"], want["coordinateSystem"]["wkt"]);
        const std::string epsg = tag == "geographic" ? "ID[\"EPSG\",4326]]" : "ID[\"EPSG\",32632]]";
        EXPECT_NE(got["coordinateSystem"]["wkt"].get<std::string>().find(epsg), std::string::npos);
      }
      // Two blank images would also match each other, so the picture must first show some
      // variation.
      EXPECT_GT(colour_spread(samples(outputs[i], dir)), 0.05);
      EXPECT_LT(mean_abs_difference(samples(outputs[i], dir, true), samples(reference, dir, true)), 0.02);
    }

    // One progress log and one report per paged export, in export order.
    const auto logs = files_named(temp, "Brelmanto-paging-progress-");
    const auto reports = files_named(temp, "Brelmanto-export-performance-");
    // Four of the six exports are paged, in two projections, so eight files of each kind are
    // expected. The preview exports add none.
    ASSERT_EQ(logs.size(), paged.size()) << tag;
    ASSERT_EQ(reports.size(), paged.size()) << tag;
    for (std::size_t i = 0; i < paged.size(); ++i) {
      const auto& [ortho, e] = paged[i];
      const std::uint32_t f = level_factor(e.scale);
      SCOPED_TRACE(tag + " " + e.scale + (ortho ? " ortho" : " camera"));
      const auto lines = json_lines(logs[i]);
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines.front()["stage"], "prepared");
      EXPECT_EQ(lines.back()["stage"], "cleanup");
      EXPECT_EQ(lines.back()["source"], dem.string());
      EXPECT_EQ(lines.back()["parameters"]["factor"], f);
      EXPECT_EQ(lines.back()["parameters"]["geo"], ortho);
      // Two samples for each of 96 x 60 pixels: 11520 in total, which shows that no tile was
      // skipped or counted twice.
      EXPECT_EQ(lines.back()["completed_pixel_samples"], 2 * kW * kH);

      const std::string text = test::read_file(reports[i]);
      const json report = json::parse(text);
      // The two keys lie far apart in the alphabet, so their order in the text shows that the
      // report is written with sorted keys.
      EXPECT_LT(text.find("\"active_queue_bytes\""), text.find("\"wide_mrt\""));
      EXPECT_EQ(report["version"], 6);
      EXPECT_EQ(report["execution_mode"], "paged");
      EXPECT_EQ(report["source_path"], dem.string());
      // The size of the level in use, rounded up: 1100 x 700 for factor 1, 550 x 350 for 2 and 275
      // x 175 for 4.
      EXPECT_EQ(report["source_size"], json({(kDemWidth + f - 1) / f, (kDemHeight + f - 1) / f}));
      EXPECT_EQ(report["completed_pixel_samples"], 2 * kW * kH);
      EXPECT_TRUE(report["native"].is_object());
      if (f == 1) {
        // At full precision the DEM spans six pages, so more than one page must reach the GPU.
        // Coarser levels cover fewer pages and are not held to this.
        EXPECT_GT(report["unique_gpu_page_uploads"].get<std::uint64_t>(), 1u);
      }
    }
  }
}

// The command layer as the driver runs it, in this process so that a cancel can arrive while the
// export command is still running.
TEST(SourceExportCommands, CancelWhileTheExportCommandRuns) {
  test::ScratchDir dir;
  const fs::path temp = dir / "tmp";
  fs::create_directory(temp);
  ::setenv("TMPDIR", temp.c_str(), 1);
  const fs::path dem = make_dems(dir).projected;

  HeadlessShell shell;
  ScriptedFileDialogs dialogs;
  RecordingOpener opener;
  // Declared after the shell, dialogs and opener it is given, so it is destroyed before them.
  App app(shell, dialogs, opener);
  install_app(app);
  const json rect = {{"x", 0}, {"y", 0}, {"width", 64}, {"height", 36}, {"visible", true}};
  ASSERT_TRUE(shell.invoke("renderer_init", {{"rect", rect}, {"params", {{"width", 64}, {"height", 36}}}}).ok());
  dialogs.push_answer(dem);
  const auto imported = shell.invoke("renderer_import");
  ASSERT_TRUE(imported.ok()) << imported.error();

  const json params = {{"width", 160},          {"height", 300},          {"samples", 2},
                       {"maxBounces", 1},        {"exportTerrainScale", "source"},
                       {"exportOrthographic", true}, {"exportGeoreference", true}};
  const fs::path out = dir / "cancelled.tif";
  dialogs.push_answer(out);
  std::promise<CommandResult> answer;
  auto answered = answer.get_future();
  // The command answers through the promise, which leaves this thread free to poll the status and
  // send the cancel in the meantime.
  shell.invoke_async("renderer_export_geotiff", {{"params", params}},
                     [&](CommandResult r) { answer.set_value(std::move(r)); });
  // Cancel once the status shows the work past preparation.
  std::vector<std::uint32_t> seen;
  // Waits at most a millisecond per round and notes each change of progress, so the list can be
  // checked for order afterwards.
  while (answered.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    const auto status = shell.invoke("renderer_status");
    ASSERT_TRUE(status.ok());
    const auto progress = (*status)["exportProgress"].get<std::uint32_t>();
    if (seen.empty() || seen.back() != progress) seen.push_back(progress);
    // Values up to 5 belong to preparation. The cancel is sent again on every round until the
    // export answers, so repeated requests must succeed as well.
    if (progress > 5) {
      ASSERT_TRUE(shell.invoke("renderer_cancel_export").ok());
    }
  }
  const CommandResult r = answered.get();
  ASSERT_FALSE(r.ok()) << ::testing::PrintToString(seen);
  EXPECT_EQ(r.error(), "已取消 TIFF 导出");
  EXPECT_FALSE(fs::exists(out));
  // Progress must not fall back while the cancelled export winds down.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
  const auto logs = files_named(temp, "Brelmanto-paging-progress-");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(json_lines(logs[0]).back()["stage"], "cleanup");

  // The next export of the same file runs to its end.
  dialogs.push_answer(dir / "after.tif");
  // Uses the same parameters, so it fails if the cancel request or any state of the stopped export
  // is carried over.
  const auto after = shell.invoke("renderer_export_geotiff", {{"params", params}});
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(gdal_json(dir / "after.tif")["size"], json({160, 300}));
  EXPECT_EQ((*shell.invoke("renderer_status"))["exportProgress"], 100);
  shell.destroy_main_window();
  ::unsetenv("TMPDIR");
}

// The export job on the test's own context, for what a script cannot time: progress, cancel, a
// file changed under the import, and BigTIFF.
class SourceExportJob : public ::testing::Test {
 protected:
  // TMPDIR is set before any export so that its logs land in the test's folder, and the GL context
  // must exist before the renderer is created. A failed assertion here keeps the test body from
  // running.
  void SetUp() override {
    temp = dir / "tmp";
    fs::create_directory(temp);
    ::setenv("TMPDIR", temp.c_str(), 1);
    dem = make_dems(dir).geographic;
    ASSERT_EQ(testing::ensure_gl_context(), "");
    auto r = create_gl_renderer();
    ASSERT_TRUE(r.ok()) << r.error();
    renderer = std::move(*r);
    auto s = import_source(dem);
    ASSERT_TRUE(s.ok()) << s.error();
    source = std::move(*s);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // One sample and one bounce keep the runs short. Tests that need more samples or the camera view
  // change the returned copy.
  static RenderParams params(const std::string& scale, std::uint32_t w, std::uint32_t h) {
    RenderParams p = render_params_default();
    p.width = w;
    p.height = h;
    p.samples = 1;
    p.maxBounces = 1;
    p.exportTerrainScale = scale;
    p.exportOrthographic = p.exportGeoreference = true;
    return p;
  }

  // One export as the render loop runs it: the preview's grid uploaded again first. `watch` runs on
  // a second thread with every new progress value until the job returns.
  Result<PreviewImage> run(const RenderParams& p, const fs::path& out, std::uint8_t format,
                           const std::function<void(std::uint32_t)>& watch = {},
                           const ExportJobOptions& options = {}) {
    if (Status s = upload_heightmap(*renderer, source); !s) return fail(s.error());
    // Without this reset the watcher would first see the final value of the previous run and take
    // it for progress of this one.
    status.update([](RendererStatus& s) { s.exportProgress = 0; });
    cancel = false;
    std::atomic<bool> done{false};
    // Polls without pausing and calls watch from this second thread. Values that follow each other
    // quickly can still be missed, so a test should not count on seeing every step.
    std::thread watcher([&] {
      std::uint32_t last = 0;
      if (watch) watch(0);
      while (!done.load()) {
        const std::uint32_t now = status.copy().exportProgress;
        if (now != last && watch) watch(now);
        last = now;
      }
    });
    auto result = run_export_job(*renderer, source, p, out, status, cancel, format, options);
    // Set after the job has returned, then joined, so that whatever watch has written to is no
    // longer in use when the caller reads it.
    done = true;
    watcher.join();
    return result;
  }

  test::ScratchDir dir;
  fs::path temp, dem;
  std::unique_ptr<GlRenderer> renderer;
  ElevationSource source;
  SharedStatus status;
  std::atomic<bool> cancel{false};
};

TEST_F(SourceExportJob, ProgressBoundsReuseAndAChangedSourceFile) {
  // Preparation publishes 0..5, then the work runs above 5; never backwards.
  std::vector<std::uint32_t> seen;
  ASSERT_TRUE(run(params("source", 64, 40), dir / "first.png", kExportFormatPng,
                  [&](std::uint32_t v) { seen.push_back(v); })
                  .ok());
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
  EXPECT_NE(std::find(seen.begin(), seen.end(), 5u), seen.end()) << ::testing::PrintToString(seen);
  EXPECT_GT(seen.back(), 5u);
  // Kept just to compare addresses: the same object after the next export means the bounds were
  // reused, another one that they were built again.
  const void* bounds = renderer->paged_source.get();
  ASSERT_NE(bounds, nullptr);

  // The same file again: its bounds are reused, so preparation jumps to 5 without scan steps.
  seen.clear();
  ASSERT_TRUE(run(params("source", 64, 40), dir / "second.png", kExportFormatPng,
                  [&](std::uint32_t v) { seen.push_back(v); })
                  .ok());
  EXPECT_EQ(renderer->paged_source.get(), bounds);
  for (const std::uint32_t v : seen) EXPECT_TRUE(v == 0 || v >= 5) << ::testing::PrintToString(seen);

  // A new last-write time makes the next export scan again.
  fs::last_write_time(dem, fs::last_write_time(dem) + std::chrono::seconds(2));
  ASSERT_TRUE(run(params("source", 64, 40), dir / "third.png", kExportFormatPng).ok());
  EXPECT_NE(renderer->paged_source.get(), bounds);
  EXPECT_EQ(files_named(temp, "Brelmanto-export-performance-").size(), 3u);

  // Rewritten with another size after the import: refused before any output is written.
  const auto smaller = dir / "smaller.tif";
  ASSERT_TRUE(test::run_command("gdal_translate -q -srcwin 0 0 1000 700 " + test::shell_quote(dem.string()) + " " +
                                test::shell_quote(smaller.string())));
  // The rename puts the 1000-column file at the imported path, while the source in memory still
  // describes 1100 columns.
  fs::rename(smaller, dem);
  // The size check must hold at full precision and at a reduced level.
  for (const std::string scale : {"source", "quarter"}) {
    auto r = run(params(scale, 64, 40), dir / "changed.tif", kExportFormatTiff);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "源文件尺寸已改变，请重新导入");
    EXPECT_FALSE(fs::exists(dir / "changed.tif"));
  }
}

TEST_F(SourceExportJob, CancelDuringTheWorkLeavesNoFile) {
  // Three paged tiles of two samples; the cancel comes once the first sample is counted.
  for (const std::uint8_t format : {kExportFormatPng, kExportFormatTiff}) {
    RenderParams p = params("source", 160, 300);
    p.samples = 2;
    const fs::path out = dir / (format == kExportFormatPng ? "cancelled.png" : "cancelled.tif");
    // Runs on the watcher thread and sets the flag that the job looks at, so the cancel arrives in
    // the middle of the work.
    auto r = run(p, out, format, [&](std::uint32_t v) {
      if (v > 5) cancel = true;
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), format == kExportFormatPng ? "已取消 PNG 导出" : "已取消 TIFF 导出");
    EXPECT_FALSE(fs::exists(out));
    // The sidecar that can accompany an image must not be left behind either.
    EXPECT_FALSE(fs::exists(fs::path(out.string() + ".aux.xml")));
  }
  // Each cancelled export still closes its progress log and writes its report.
  const auto logs = files_named(temp, "Brelmanto-paging-progress-");
  ASSERT_EQ(logs.size(), 2u);
  for (const auto& log : logs) EXPECT_EQ(json_lines(log).back()["stage"], "cleanup");
  for (const auto& report : files_named(temp, "Brelmanto-export-performance-")) {
    EXPECT_EQ(json::parse(test::read_file(report))["execution_mode"], "paged");
  }

  // The renderer serves a complete export afterwards.
  EXPECT_TRUE(run(params("half", 48, 30), dir / "after.png", kExportFormatPng).ok());
}

TEST_F(SourceExportJob, CancelDuringTheSourceScan) {
  // A source large enough for its bounds scan to publish steps between 0 and 5.
  const auto big = dir / "big.tif";
  // 6000 x 4000 is 24 million cells, about 31 times the usual DEM, which gives the scan time to
  // publish steps in between.
  ASSERT_TRUE(test::run_command("gdal_translate -q -outsize 6000 4000 -co TILED=YES " + test::shell_quote(dem.string()) +
                                " " + test::shell_quote(big.string())));
  auto imported = import_source(big);
  ASSERT_TRUE(imported.ok()) << imported.error();
  source = std::move(*imported);
  std::vector<std::uint32_t> seen;
  auto r = run(params("source", 48, 32), dir / "scan.png", kExportFormatPng, [&](std::uint32_t v) {
    seen.push_back(v);
    // Cancels strictly inside the scan. The 0 that the watcher reports first must not trigger it,
    // or the job would end before it had begun.
    if (v > 0 && v < 5) cancel = true;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "已取消 PNG 导出");
  EXPECT_FALSE(fs::exists(dir / "scan.png"));
  // The list cannot be empty, as the watcher reports 0 before it starts polling.
  EXPECT_LT(seen.back(), 5u) << ::testing::PrintToString(seen);
  // No session was opened: no log, no report, and no half-built bounds kept.
  EXPECT_TRUE(files_named(temp, "Brelmanto-paging-progress-").empty());
  EXPECT_TRUE(files_named(temp, "Brelmanto-export-performance-").empty());
  // The renderer is new in this test, so a pointer here could only come from the scan that was
  // cancelled.
  EXPECT_EQ(renderer->paged_source, nullptr);
}

TEST_F(SourceExportJob, LaterSampleSchedulersGiveTheSameImageAndStopOnCancel) {
  RenderParams p = params("source", 64, 40);
  p.samples = 3;
  ASSERT_TRUE(run(p, dir / "batch.png", kExportFormatPng).ok());
  // Rendered before either variable is set, so both schedulers are compared with the default one.
  const auto reference = samples(dir / "batch.png", dir);
  for (const char* name : {"BRELMANTO_ASYNC_SAMPLES", "BRELMANTO_SAMPLE_WAVEFRONT"}) {
    SCOPED_TRACE(name);
    ::setenv(name, std::string_view(name).ends_with("WAVEFRONT") ? "4" : "on", 1);
    auto whole = run(p, dir / "whole.png", kExportFormatPng);
    ASSERT_TRUE(whole.ok()) << whole.error();
    // Compared pixel by pixel without averaging, so the limit is tighter than the one used against
    // previews. A small difference is allowed, not an exact match required.
    EXPECT_LT(mean_abs_difference(samples(dir / "whole.png", dir), reference), 0.005);

    RenderParams longer = params("source", 160, 300);
    longer.samples = 3;
    auto cancelled = run(longer, dir / "cancelled.tif", kExportFormatTiff, [&](std::uint32_t v) {
      if (v > 5) cancel = true;
    });
    ::unsetenv(name);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error(), "已取消 TIFF 导出");
    EXPECT_FALSE(fs::exists(dir / "cancelled.tif"));
  }
}

TEST_F(SourceExportJob, TwoPageSlotsForSixPagesGiveTheSameImage) {
  // With room for two of the six pages, pages are evicted and read again; the image stays the same.
  for (const bool ortho : {true, false}) {
    RenderParams p = params("source", 64, 40);
    p.samples = 2;
    p.exportOrthographic = p.exportGeoreference = ortho;
    ASSERT_TRUE(run(p, dir / "roomy.png", kExportFormatPng).ok());
    ::setenv("BRELMANTO_PAGE_CACHE_MIB", "5", 1);
    auto cramped = run(p, dir / "cramped.png", kExportFormatPng);
    ::unsetenv("BRELMANTO_PAGE_CACHE_MIB");
    // The variable is already unset at this point, so a failure here does not pass the small cache
    // on to later tests.
    ASSERT_TRUE(cramped.ok()) << cramped.error();
    // Exact equality is required: eviction may change when a page is read, but not the heights
    // that a ray meets.
    EXPECT_EQ(samples(dir / "cramped.png", dir), samples(dir / "roomy.png", dir)) << ortho;
    const auto reports = files_named(temp, "Brelmanto-export-performance-");
    ASSERT_FALSE(reports.empty());
    // Reports sort by time stamp, so the last one belongs to the cramped run.
    const json report = json::parse(test::read_file(reports.back()));
    EXPECT_EQ(report["gpu_page_slots"], 2);
    EXPECT_FALSE(report["all_pages_resident"].get<bool>());
    // Shows that evicted pages really were uploaded again. Without that, the equal images would
    // say nothing about eviction.
    EXPECT_GT(report["repeated_gpu_page_uploads"].get<std::uint64_t>(), 0u) << ortho;
  }
}

TEST_F(SourceExportJob, TiffsThePageReaderRefusesStillExportAtPreviewPrecision) {
  struct Case {
    const char* options;
    const char* message;
  };
  // (A ZSTD-compressed TIFF is no longer among them: the library decodes its pages.)
  for (const Case& c : {Case{"-b 1 -b 1", "源分页目前仅支持单波段 DEM TIFF"}}) {
    SCOPED_TRACE(c.options);
    const auto other = dir / "other.tif";
    ASSERT_TRUE(test::run_command(std::string("gdal_translate -q ") + c.options + " " + test::shell_quote(dem.string()) +
                                  " " + test::shell_quote(other.string())));
    auto imported = import_source(other);
    ASSERT_TRUE(imported.ok()) << imported.error();
    source = std::move(*imported);
    EXPECT_TRUE(run(params("preview", 48, 30), dir / "preview.png", kExportFormatPng).ok());
    auto paged = run(params("half", 48, 30), dir / "half.png", kExportFormatPng);
    ASSERT_FALSE(paged.ok());
    // The reader's own message must reach the caller unchanged, with no silent fallback to preview
    // precision.
    EXPECT_EQ(paged.error(), c.message);
    EXPECT_FALSE(fs::exists(dir / "half.png"));
  }
}

TEST_F(SourceExportJob, BigTiffAtSourcePrecisionKeepsTheGeoreference) {
  RenderParams p = params("preview", 64, 40);
  p.outputBitDepth = 16;
  ASSERT_TRUE(run(p, dir / "preview.tif", kExportFormatTiff).ok());
  p.exportTerrainScale = "source";
  ASSERT_TRUE(run(p, dir / "classic.tif", kExportFormatTiff).ok());
  ExportJobOptions big;
  // With a threshold of 0 even this 64 x 40 image is written as BigTIFF, so the format is covered
  // without a file of several gigabytes.
  big.tiff.bigtiff_threshold = 0;
  ASSERT_TRUE(run(p, dir / "big.tif", kExportFormatTiff, {}, big).ok());

  // II marks little-endian order. The version after it is 43 (2b) for BigTIFF and 42 (2a) for
  // classic TIFF. The length of 4 keeps the final zero byte.
  EXPECT_EQ(test::read_file(dir / "big.tif").substr(0, 4), std::string("II\x2b\0", 4));
  EXPECT_EQ(test::read_file(dir / "classic.tif").substr(0, 4), std::string("II\x2a\0", 4));
  const json preview = gdal_json(dir / "preview.tif"), bigtiff = gdal_json(dir / "big.tif");
  EXPECT_EQ(bigtiff["size"], json({64, 40}));
  EXPECT_EQ(bigtiff["geoTransform"], preview["geoTransform"]);
  EXPECT_EQ(bigtiff["coordinateSystem"]["wkt"], preview["coordinateSystem"]["wkt"]);
  const auto pixels = samples(dir / "big.tif", dir);
  // The container must not affect the picture, so two runs with equal settings have to match
  // exactly. The preview uses coarser terrain and is compared by averages.
  EXPECT_EQ(pixels, samples(dir / "classic.tif", dir));
  EXPECT_LT(mean_abs_difference(samples(dir / "big.tif", dir, true), samples(dir / "preview.tif", dir, true)), 0.02);
  // tiffdump agrees on the layout: a BigTIFF with the GeoTIFF tags.
  const auto dump = test::run_command("tiffdump " + test::shell_quote((dir / "big.tif").string()));
  ASSERT_TRUE(dump);
  EXPECT_NE(dump->find("BigTIFF"), std::string::npos);
  EXPECT_NE(dump->find("34264 (0x85d8) DOUBLE"), std::string::npos);  // the model transformation
  EXPECT_NE(dump->find("34735 (0x87af) SHORT"), std::string::npos);   // the GeoKey directory
}

}  // namespace
}  // namespace brelmanto
