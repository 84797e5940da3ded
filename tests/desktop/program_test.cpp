// The desktop application end to end, with its real page and renderer: start-up, the start terrain
// under the transparent page, sampling up to the target and a restart on a parameter change.
#include "desktop/desktop_harness.h"

#include <cstdlib>

namespace brelmanto::desktop_testing {
namespace {

using nlohmann::json;

struct Rows {
  double mean = 0;       // green channel
  double roughness = 0;  // mean step between neighbouring pixels, relative to the mean
};
Rows measure(const Screenshot& s, int x0, int y0, int x1, int y1) {
  double sum = 0, steps = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      sum += s.pixel(x, y)[1];
      steps += std::abs(s.pixel(x + 1, y)[1] - s.pixel(x, y)[1]);
    }
  const double n = double(x1 - x0) * (y1 - y0);
  return {sum / n, sum > 0 ? steps / sum : 0};
}

TEST(DesktopProgram, StartsSamplesAndRestartsOnAChange) {
  ScratchDir data("brelmanto-program");
  DesktopHarness d(data.path());
  auto state = d.app->shell().main_window_state();

  // The page starts the renderer and reaches its ready state (the start ends one way or the other).
  ASSERT_EQ(d.settled("document.body.dataset.nativeReady ?? null"), "true");
  ASSERT_GE(d.commands.size(), 2u);
  EXPECT_EQ(d.commands[0], "app_info");
  EXPECT_EQ(d.commands[1], "renderer_init");
  EXPECT_EQ(state->client_width, 1200);
  EXPECT_EQ(state->client_height, 800);

  // The samples count up to the target, and the page shows it.
  const std::string target = std::to_string(DesktopHarness::k_sample_cap);
  const std::string progress = "document.querySelector('#render-progress').textContent";
  json status = d.wait_target();
  ASSERT_TRUE(status["error"].is_null()) << status.dump();
  EXPECT_EQ(status["samples"], DesktopHarness::k_sample_cap);
  d.wait_for(progress, target + " / " + target);
  EXPECT_EQ(d.eval("window.__BRELMANTO_UI_READY__"), json(true));
  EXPECT_EQ(status["mapName"], "内置地形");
  d.wait_painted();
  Screenshot before = d.screenshot();
  ASSERT_TRUE(before.ok());
  before.save_if_asked("BRELMANTO_SCREENSHOT");
  ASSERT_EQ(before.width(), 1200);
  ASSERT_EQ(before.height(), 800);
  // Through the transparent page: the start terrain, a bright plateau in the middle of a darker
  // floor; between the panels nothing of the page covers it.
  const Rows floor = measure(before, 300, 190, 900, 250);
  const Rows plateau = measure(before, 450, 420, 750, 600);
  EXPECT_GT(plateau.mean, floor.mean + 40) << "plateau " << plateau.mean << ", floor " << floor.mean;
  // Along the top edge the terrain is frosted: the same floor, much smoother than further down.
  const Rows band = measure(before, 300, 6, 900, 24);
  EXPECT_LT(band.roughness, 0.8 * floor.roughness) << "band " << band.roughness << ", floor " << floor.roughness;

  // A parameter change from the page's control (the sun's azimuth) restarts sampling and changes
  // the image.
  d.set_control("sunAzimuth", "300");
  run_until([&] { return d.status()["samples"] < DesktopHarness::k_sample_cap; });  // sampling restarts
  d.wait_for(progress + " !== '" + target + " / " + target + "'", true);  // and the page shows it
  status = d.wait_target();
  ASSERT_TRUE(status["error"].is_null()) << status.dump();
  d.wait_for(progress, target + " / " + target);
  d.wait_painted();
  Screenshot after = d.screenshot();
  after.save_if_asked("BRELMANTO_SCREENSHOT_CHANGED");
  // The sun went round to the other side: so did the lit side of the dome.
  const auto lit_right = [](const Screenshot& s) {
    return measure(s, 650, 350, 850, 650).mean - measure(s, 350, 350, 550, 650).mean;
  };
  EXPECT_GT(lit_right(before), 3.0);
  EXPECT_LT(lit_right(after), -3.0);

  // The window cannot be made smaller than its minimum: once it has shrunk, it is at its minimum.
  gtk_window_resize(d.window(), 400, 300);
  run_until([&] { return state->client_width < 1200; });
  EXPECT_GE(state->client_width, 800);
  EXPECT_GE(state->client_height, 580);

  // Closing joins the render thread and removes the viewport before the loop ends.
  d.close();
  auto handle = current_renderer(d.app->app().runtime);
  ASSERT_TRUE(handle.ok());
  {
    std::lock_guard slot((*handle)->render_thread_mutex);
    EXPECT_FALSE((*handle)->render_thread.has_value());
  }
  EXPECT_FALSE(d.app->shell().viewport_exists());
  EXPECT_EQ(d.app->run(), 0);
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
