/*
 * Checks how contrast stretch tables are built from pixel codes and when the display pass rebuilds
 * them. The first tests pass pixel lists and a terrain mask straight to build_stretch_table and
 * compare entries with values worked out by hand. The fixture tests go through the GPU: they set
 * the accumulation and surface images, run display_pass and read back either the picture or the
 * cached table's state.
 */
#include "viewport/stretch.h"

#include <gtest/gtest.h>

#include "display_fixture.h"

namespace brelmanto {
namespace {

using testing::Rgba;

// A sample of pixels (R, G, B codes) on the terrain, plus off-terrain and transparent pixels that
// must not count.
struct Sample {
  // Four values per pixel here against one mask byte per pixel, so both lists may only grow
  // through add(), which keeps them in step.
  std::vector<std::uint16_t> pixels;
  std::vector<std::uint8_t> mask;
  void add(std::uint16_t r, std::uint16_t g, std::uint16_t b, bool terrain = true, std::uint16_t alpha = 255) {
    pixels.insert(pixels.end(), {r, g, b, alpha});
    mask.push_back(terrain ? 255 : 0);
  }
};

RenderParams stretch(const char* type) {
  RenderParams p = testing::small_params();
  p.stretchType = type;
  return p;
}

// The table is interleaved, three channels for each code, so code k of red sits at 3 * k, with
// green and blue right after it.
std::uint16_t red(const std::vector<std::uint16_t>& table, std::size_t k) { return table[3 * k]; }

TEST(StretchTable, MinMaxMapsTheUsedRangeOfEachChannel) {
  Sample s;
  for (std::uint16_t v = 40; v <= 200; v += 8) s.add(v, 100, v / 2);
  // If this pixel or the next one counted, the used range would be 0 to 255 and code 120 would
  // stay 120 instead of becoming 128.
  s.add(0, 0, 0, false);        // off the terrain
  s.add(255, 255, 255, true, 0);  // transparent
  const auto t = build_stretch_table(stretch("minmax"), s.pixels, s.mask, false);
  ASSERT_EQ(t.size(), 256u * 3);
  EXPECT_EQ(red(t, 0), 0);
  EXPECT_EQ(red(t, 39), 0);
  EXPECT_EQ(red(t, 40), 0);
  EXPECT_EQ(red(t, 120), 128);  // round(80 / 160 * 255) = round(127.5)
  EXPECT_EQ(red(t, 200), 255);
  EXPECT_EQ(red(t, 201), 255);
  for (std::size_t k : {0u, 100u, 255u}) EXPECT_EQ(t[3 * k + 1], k);  // green holds one value: identity
  // Blue is v / 2 and therefore covers 20 to 100, and those ends map to 0 and 255 independently of
  // red.
  EXPECT_EQ(t[3 * 20 + 2], 0);
  EXPECT_EQ(t[3 * 100 + 2], 255);
}

TEST(StretchTable, StandardDeviationPercentClipAndEqualise) {
  Sample two;  // half the pixels at 100, half at 200: mean 150, sigma 50
  for (int i = 0; i < 10; ++i) two.add(i % 2 ? 200 : 100, 0, 0);
  RenderParams p = stretch("stddev");
  // One deviation either side of the mean gives the range 100 to 200, so 150 lands on 127.5 and
  // rounds to 128.
  p.stretchDeviations = 1;
  auto t = build_stretch_table(p, two.pixels, two.mask, false);
  EXPECT_EQ(red(t, 100), 0);
  EXPECT_EQ(red(t, 150), 128);
  EXPECT_EQ(red(t, 200), 255);
  p.stretchDeviations = 0;  // not above 0: two deviations
  const auto zero = build_stretch_table(p, two.pixels, two.mask, false);
  p.stretchDeviations = 2;
  EXPECT_EQ(zero, build_stretch_table(p, two.pixels, two.mask, false));
  // Two deviations widen the range to 150 - 100 = 50 and 150 + 100 = 250.
  EXPECT_EQ(red(zero, 50), 0);
  EXPECT_EQ(red(zero, 250), 255);

  Sample ramp;  // codes 0..99 once each
  for (std::uint16_t v = 0; v < 100; ++v) ramp.add(v, v, v);
  p = stretch("percentclip");
  p.stretchLow = 10;
  p.stretchHigh = 10;
  t = build_stretch_table(p, ramp.pixels, ramp.mask, false);  // ranks 9 and 89: codes 9 and 89
  EXPECT_EQ(red(t, 9), 0);
  // The clipped range is 9 to 89, so code 49 gives 40 / 80 * 255 = 127.5, which rounds to 128.
  EXPECT_EQ(red(t, 49), 128);
  EXPECT_EQ(red(t, 89), 255);
  // Clipping 50% from each end leaves no range, and 80% with 30% makes the ends cross. Both give
  // the identity table rather than dividing by zero or inverting the picture.
  for (auto [low, high] : {std::pair{50.0f, 50.0f}, std::pair{80.0f, 30.0f}}) {
    p.stretchLow = low;
    p.stretchHigh = high;
    EXPECT_EQ(build_stretch_table(p, ramp.pixels, ramp.mask, false), identity_stretch_table(false));
  }

  for (bool wide : {false, true}) {
    Sample s;
    const std::uint16_t top = wide ? 65535 : 255;
    // Code 10 occurs twice, so the running counts are 2, 3, 4 and 5. Taking off the first count,
    // code 20 gets (3 - 2) / (5 - 2) = 1/3 of the top: 85 in 8 bits and 21845 in 16 bits.
    for (std::uint16_t v : {10, 10, 20, 30, 40}) s.add(v, v, v);
    t = build_stretch_table(stretch("equalize"), s.pixels, s.mask, wide);
    ASSERT_EQ(t.size(), (wide ? 65536u : 256u) * 3);
    EXPECT_EQ(red(t, 10), 0);                                    // the lowest used code
    EXPECT_EQ(red(t, 20), static_cast<std::uint16_t>(std::lround(top / 3.0)));
    EXPECT_EQ(red(t, 40), top);                                  // the highest
    EXPECT_EQ(red(t, wide ? 60000 : 200), top);
  }
}

TEST(StretchTable, IdentityWithoutTerrainPixelsOrForUnknownTypes) {
  Sample sky;
  for (std::uint16_t v = 0; v < 200; v += 10) sky.add(v, v, v, false);
  EXPECT_EQ(build_stretch_table(stretch("minmax"), sky.pixels, sky.mask, true), identity_stretch_table(true));
  Sample s;
  s.add(10, 10, 10);
  s.add(90, 90, 90);
  // The type name is matched with its case. A real min-max stretch of these two pixels would move
  // code 10 to 0, so the identity shows that the name was not recognised.
  EXPECT_EQ(build_stretch_table(stretch("Minmax"), s.pixels, s.mask, false), identity_stretch_table(false));
}

struct StretchStageTest : testing::DisplayFixture {
  // Red rises along x; the left half lies on the terrain.
  void render(std::uint32_t samples = 1) {
    set_accumulation(
        [](std::uint32_t x, std::uint32_t) {
          return Rgba{0.002f + 0.003f * static_cast<float>(x), 0.01f, 0.01f, 1.0f};
        },
        samples);
    // The green channel of the surface image carries the terrain mask: 1 for x below 32 and 0 from
    // there on.
    set_surface([](std::uint32_t x, std::uint32_t) { return Rgba{0.5f, x < 32 ? 1.0f : 0.0f, 0.5f, 0.5f}; });
  }
};

TEST_F(StretchStageTest, TerrainPixelsAreStretchedAndTheRestIsUntouched) {
  for (unsigned bits : {8u, 16u}) {
    SCOPED_TRACE(bits);
    RenderParams p = stretch("minmax");
    p.outputBitDepth = static_cast<std::uint8_t>(bits);
    apply(p);
    render();
    display_pass(*r, false);
    const auto img = read(bits);
    // Only terrain pixels set the range, so x = 0 with red 0.002 goes to 0 and x = 31 with red
    // 0.095 goes to 1.
    EXPECT_NEAR(gl_sample(img, bits, 0, 5, 0), 0.0, testing::code_tolerance(bits));   // lowest terrain red
    EXPECT_NEAR(gl_sample(img, bits, 31, 5, 0), 1.0, testing::code_tolerance(bits));  // highest terrain red
    EXPECT_GT(gl_sample(img, bits, 16, 5, 0), 0.3);
    EXPECT_LT(gl_sample(img, bits, 16, 5, 0), 0.7);
    // These pixels are brighter than any on the terrain, yet they show the plain display curve, so
    // the table is not applied outside the mask.
    for (std::uint32_t x : {32u, 50u, 63u}) {
      EXPECT_NEAR(gl_sample(img, bits, x, 5, 0), testing::display_curve(0.002 + 0.003 * x), testing::code_tolerance(bits))
          << x;
    }
  }
}

TEST_F(StretchStageTest, TheTableFollowsTheViewportAtPowersOfTwoAndStaysWhenFrozen) {
  RenderParams p = stretch("minmax");
  p.samples = 100;
  apply(p);
  std::vector<std::uint32_t> built;
  for (std::uint32_t n : {1u, 2u, 3u, 4u, 5u, 8u, 99u, 100u}) {
    render(n);
    display_pass(*r, false);
    // The cached table records the sample count it was built at, so a match means that this very
    // pass rebuilt it.
    if (r->stretch_table_samples == n) built.push_back(n);
  }
  // The count itself decides, not the distance from the last build: 99 reuses the table made at 8,
  // while 100 rebuilds because it is the sample target.
  EXPECT_EQ(built, (std::vector<std::uint32_t>{1, 2, 4, 8, 100}));

  // An export display after a viewport build rebuilds (the display mode differs)...
  render(100);
  // With the sample count matching, only the display mode is left as a reason to rebuild.
  r->stretch_table_samples = 100;
  EXPECT_TRUE(stretch_needs_rebuild(*r, true));
  // ...unless the table is frozen; then nothing rebuilds it, not even a reset.
  r->stretch_table_frozen = true;
  // The reset must leave a frozen table in the cache, and afterwards neither display mode may ask
  // for a new one.
  reset_accumulation(*r);
  ASSERT_TRUE(r->stretch_table_cache.has_value());
  render(1);
  EXPECT_FALSE(stretch_needs_rebuild(*r, true));
  EXPECT_FALSE(stretch_needs_rebuild(*r, false));
  // A table of another bit depth never serves.
  p.outputBitDepth = 16;
  apply(p);
  // An 8-bit table has 256 codes and a 16-bit one 65536, so the old table cannot be indexed by the
  // new codes.
  EXPECT_TRUE(stretch_needs_rebuild(*r, false));
}

}  // namespace
}  // namespace brelmanto
