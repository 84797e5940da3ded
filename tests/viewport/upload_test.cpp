/*
 * Checks how elevation grids and overlay images become GL textures, by uploading small synthetic
 * sources and reading texels back. Expected values are worked out on the CPU: texture row 0 is the
 * source's last row, edges repeat up to a power-of-two square, samples pass through the value
 * window, and 0 stays reserved for cells without data. Tests that touch GL first make a probe
 * renderer, since the read-back helpers need a current context; those helpers also leave their
 * texture bound. Refused uploads must leave the renderer's earlier state in place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "support/renderer_fixture.h"
#include "viewport/display.h"
#include "viewport/gl_renderer.h"
#include "viewport/sample_job.h"

namespace brelmanto {
namespace {

using testing::make_source;

// Gives each cell its own value in grids of up to 1000 columns, so a misplaced row or column shows
// up: (17, 0) is 0.000017 and (999, 589) is 0.589999. Cell (0, 0) comes out as 0, which the height
// texture treats as no data.
float by_position(std::uint32_t x, std::uint32_t y) { return static_cast<float>(y * 1000 + x) / 1e6f; }

// `size` must be the side of exactly this level: glGetTexImage writes the whole level whatever the
// vector holds, so a larger level would run past its end.
std::vector<float> read_level(GLuint texture, int level, std::uint32_t size) {
  std::vector<float> out(std::size_t{size} * size);
  glBindTexture(GL_TEXTURE_2D, texture);
  glGetTexImage(GL_TEXTURE_2D, level, GL_RED, GL_FLOAT, out.data());
  return out;
}

int level_count(GLuint texture) {
  glBindTexture(GL_TEXTURE_2D, texture);
  int levels = 0;
  // An undefined level reports width 0, which ends the loop. A full 1024 texture has widths 1024
  // down to 1 at levels 0 to 10, so the count is 11.
  for (;; ++levels) {
    // Starts at 0 so that a query GL rejects, which writes nothing, also ends the loop.
    GLint w = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, levels, GL_TEXTURE_WIDTH, &w);
    if (w == 0) return levels;
  }
}

// The 1000 x 600 source leaves 24 columns and 424 rows of the 1024 square to fill. Texture row r
// below 600 takes source row 599 - r, so row 10 reads source row 589.
TEST(UploadTest, SquareGridFlipsRowsAndRepeatsTheEdges) {
  ElevationSource s = make_source(1000, 600, by_position);
  auto grid = square_height_grid(s, 1024);
  ASSERT_EQ(grid.size(), 1024u * 1024u);
  auto at = [&](std::uint32_t row, std::uint32_t col) { return grid[std::size_t{row} * 1024 + col]; };
  EXPECT_EQ(at(0, 0), by_position(0, 599));      // texture row 0 is the source's last row
  EXPECT_EQ(at(599, 17), by_position(17, 0));    // and row 599 its first
  EXPECT_EQ(at(600, 5), by_position(5, 0));      // above the grid the top row repeats
  EXPECT_EQ(at(1023, 999), by_position(999, 0));
  EXPECT_EQ(at(10, 1000), by_position(999, 589));  // beyond it the last column repeats
  EXPECT_EQ(at(1023, 1023), by_position(999, 0));
}

// Three uploads go into the same renderer, so size, level count, source size and elevation must
// each be replaced rather than kept from the previous grid.
TEST(UploadTest, HeightTextureLevelsMetadataAndNormalisation) {
  auto r = testing::make_probe_renderer(std::make_shared<testing::ProbeState>());
  ASSERT_TRUE(r);

  ElevationSource big = make_source(1000, 600, by_position);
  big.heights[0] = 0.0f;  // no data at the top-left corner
  // Samples are stretched over this window: v becomes clamp(v / 0.5, 0, 1) * 0.999999 + 1e-6. The
  // added 1e-6 keeps the lowest valid sample apart from the 0 that marks no data.
  big.value_window = {0.0f, 0.5f};
  big.path = "/data/dem.tif";
  big.source_width = 4000;
  big.source_height = 2400;
  big.elevation_range = std::pair{100.0, 50.0};  // a range upside down reads as zero relief
  ASSERT_TRUE(upload_heightmap(*r, big).ok());
  EXPECT_EQ(r->height_texture_size, 1024u);
  EXPECT_EQ(r->height_top_level, 10u);
  EXPECT_EQ(level_count(r->textures.height), 11);
  EXPECT_EQ(r->grid_width, 1000u);
  EXPECT_EQ(r->source_width, 4000u);
  EXPECT_EQ(r->source_height, 2400u);
  EXPECT_FLOAT_EQ(r->height_unit, 200.0f);
  EXPECT_EQ(r->elevation, (std::optional<std::pair<double, double>>{{100.0, 0.0}}));
  auto level0 = read_level(r->textures.height, 0, 1024);
  EXPECT_EQ(level0[599 * 1024 + 0], 0.0f);  // no data stays 0
  EXPECT_FLOAT_EQ(level0[0], 1.0f);  // 0.599 lies above the window's top
  // Texture row 499 is source row 100, so the sample is 0.100003; divided by 0.5 it is 0.200006,
  // and the scaled result is about 0.2000068.
  EXPECT_FLOAT_EQ(level0[499 * 1024 + 3], by_position(3, 100) / 0.5f * 0.999999f + 1e-6f);
  EXPECT_FLOAT_EQ(level0[599 * 1024 + 1], by_position(1, 0) / 0.5f * 0.999999f + 1e-6f);
  // Level 10 is a single texel. Each level keeps maxima, not averages, so it must equal the
  // largest texel of level 0.
  auto top = read_level(r->textures.height, 10, 1);
  EXPECT_FLOAT_EQ(top[0], *std::max_element(level0.begin(), level0.end()));

  // A grid that is already a power-of-two square needs no padding and must not grow to the next
  // size.
  ElevationSource square = make_source(1024, 1024, [](std::uint32_t, std::uint32_t) { return 0.25f; });
  ASSERT_TRUE(upload_heightmap(*r, square).ok());
  EXPECT_EQ(r->height_texture_size, 1024u);
  EXPECT_EQ(r->source_width, 1024u);  // no path: the grid size
  EXPECT_EQ(r->elevation, (std::optional<std::pair<double, double>>{{0.0, 100.0}}));

  ElevationSource tiny = make_source(2, 2, [](std::uint32_t x, std::uint32_t y) { return x + y == 0 ? 0.0f : 0.7f; });
  // An empty window would make the stretch divide by hi - lo = 0, so this case needs its own
  // result.
  tiny.value_window = {0.3f, 0.3f};
  ASSERT_TRUE(upload_heightmap(*r, tiny).ok());
  EXPECT_EQ(r->height_texture_size, 2u);
  EXPECT_EQ(level_count(r->textures.height), 2);
  // lo = hi: valid samples all become the floor 1e-6; no data stays 0 (source (0,0) is texture row 1).
  EXPECT_EQ(read_level(r->textures.height, 0, 2), (std::vector<float>{1e-6f, 1e-6f, 0.0f, 1e-6f}));
  // The maximum over three floor values and one no-data 0 is the floor, so a missing cell does not
  // lower the level above it.
  EXPECT_EQ(read_level(r->textures.height, 1, 1), (std::vector<float>{1e-6f}));
  // The float 0.3 is really 0.300000011920929, which is where the extra digits of the base height
  // come from; the empty window leaves a relief of 0.
  EXPECT_EQ(r->elevation, (std::optional<std::pair<double, double>>{{30.000001192092896, 0.0}}));
}

// The texture is built band by band from the resident grid; every level equals the one built whole:
// the normalised square grid, through the height curve, then level by level the maximum pyramid.
TEST(UploadTest, EveryLevelEqualsTheWholeLevelConstruction) {
  auto r = testing::make_probe_renderer(std::make_shared<testing::ProbeState>());
  ASSERT_TRUE(r);
  // N = 1024: four bands of level 0, rows and columns beyond the grid, cells without data.
  ElevationSource s = make_source(1000, 600, [](std::uint32_t x, std::uint32_t y) {
    // Valid samples run from 0.05 to 0.95, so the 0.1 to 0.9 window clips at both ends, and the
    // modulus scatters cells without data between them.
    return (x * 7 + y * 3) % 97 == 0 ? 0.0f : 0.5f + 0.45f * std::sin(float(x) * 0.013f + float(y) * 0.007f);
  });
  const float lo = 0.1f, hi = 0.9f;
  s.value_window = {lo, hi};
  ASSERT_TRUE(upload_heightmap(*r, s).ok());
  std::vector<float> square = square_height_grid(s, 1024);
  for (float& v : square) {
    // Zeros are skipped, otherwise a cell without data would be lifted to 1e-6 and count as valid.
    if (v != 0.0f) v = std::clamp((v - lo) / (hi - lo), 0.0f, 1.0f) * 0.999999f + 1e-6f;
  }
  for (float curve : {1.0f, 2.5f}) {
    SCOPED_TRACE(curve);
    // Curve 1 checks the levels as the upload left them; 2.5 checks the ones rebuilt by a
    // parameter change without a new upload.
    if (curve != 1.0f) {
      RenderParams p = r->params;
      p.heightScaleMode = "nonlinear";
      p.heightCurve = curve;
      ASSERT_TRUE(update_params(*r, p).ok());
    }
    std::vector<float> level = apply_height_curve(square, curve);
    // `size` halves as `mip` rises, giving 11 passes from 1024 to 1. The loop leaves at size 1,
    // before asking for a level below the last.
    for (std::uint32_t size = 1024, mip = 0;; size /= 2, ++mip) {
      const std::vector<float> texels = read_level(r->textures.height, static_cast<int>(mip), size);
      ASSERT_EQ(texels.size(), level.size());
      for (std::size_t i = 0; i < texels.size(); ++i) {
        // Comparing bits demands exact equality, with no rounding tolerance. The assertion stops
        // at the first wrong texel instead of reporting up to a million.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(texels[i]), std::bit_cast<std::uint32_t>(level[i])) << "level " << mip << " texel " << i;
      }
      if (size == 1) break;
      level = max_pyramid_level(level, size);
    }
  }
}

// The renderer reads the source's own grid: it keeps the shared source, never writes to it while it
// builds levels through height curves or the contour source, and lets it go when another replaces it.
TEST(UploadTest, TheSharedGridIsReadInPlaceAndNeverWritten) {
  auto r = testing::make_probe_renderer(std::make_shared<testing::ProbeState>());
  ASSERT_TRUE(r);
  ElevationSource s = make_source(300, 200, [](std::uint32_t x, std::uint32_t y) {
    return (x + y) % 13 == 0 ? 0.0f : 0.2f + 0.0025f * float(x % 200) + 0.001f * float(y);
  });
  s.value_window = {0.25f, 0.6f};
  // Copied before `s` is moved into the shared source, as the reference for both the contour check
  // and the final comparison.
  const std::vector<float> before = s.heights;
  auto shared = std::make_shared<const ElevationSource>(std::move(s));
  ASSERT_TRUE(upload_heightmap(*r, shared).ok());
  // The same address proves that the renderer holds this object and not a copy.
  EXPECT_EQ(r->height_source.get(), shared.get());

  RenderParams p = r->params;
  p.heightScaleMode = "nonlinear";
  p.heightCurve = 3.0f;
  p.contourEnabled = true;
  ASSERT_TRUE(update_params(*r, p).ok());
  // The contour source is read only after this pass, which must have left it valid.
  display_pass(*r, false);
  EXPECT_TRUE(r->contour_source_valid);
  const std::vector<float> contour = [&] {
    std::vector<float> texels(std::size_t{300} * 200 * 2);
    glBindTexture(GL_TEXTURE_2D, r->textures.contour_source);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RG, GL_FLOAT, texels.data());
    return texels;
  }();
  // Contour texel (x, row) holds the normalised height of grid row 199 - row.
  for (std::uint32_t row : {0u, 57u, 199u}) {
    for (std::uint32_t x : {0u, 13u, 299u}) {
      // Row 57 reads grid row 142, where x = 0 gives 0.342, or about 0.263 of the window. Row 199
      // reads grid row 0, where all three columns are multiples of 13 and so have no data.
      const float v = before[std::size_t{199 - row} * 300 + x];
      const float h = normalised_height(v, 0.25f, 0.6f);
      EXPECT_EQ(contour[(std::size_t{row} * 300 + x) * 2 + 1], v == 0.0f ? 0.0f : 1.0f) << row << " " << x;
      // The first channel has the 1e-6 floor taken out again, so both the window's bottom and a
      // missing cell read 0; the second channel tells them apart. The height curve of 3 does not
      // enter.
      EXPECT_EQ(contour[(std::size_t{row} * 300 + x) * 2], v == 0.0f ? 0.0f : std::clamp((h - 1e-6f) / 0.999999f, 0.0f, 1.0f));
    }
  }
  // Going back to a linear scale changes the levels once more before the grid is compared.
  p.heightCurve = 1.0f;
  p.heightScaleMode = "linear";
  ASSERT_TRUE(update_params(*r, p).ok());
  ASSERT_EQ(shared->heights.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(shared->heights[i]), std::bit_cast<std::uint32_t>(before[i])) << i;
  }

  ASSERT_TRUE(upload_heightmap(*r, make_source(4, 4, by_position)).ok());
  // Only the test's own pointer may remain; a higher count would mean something still holds the
  // replaced grid.
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(UploadTest, InvalidGridsAreRefusedBeforeAnythingChanges) {
  auto r = testing::make_probe_renderer(std::make_shared<testing::ProbeState>());
  ASSERT_TRUE(r);
  // This 3 x 3 grid is the state that must survive. It also pads to a texture of 4, like the 4 x 4
  // candidates, so the grid width is what tells them apart.
  ASSERT_TRUE(upload_heightmap(*r, make_source(3, 3, by_position)).ok());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    // A plain function pointer cannot carry captures, so the NaN is passed as an argument.
    void (*mutate)(ElevationSource&, float);
  } cases[] = {
      {"above one", [](ElevationSource& s, float) { s.heights[4] = 1.5f; }},
      {"negative", [](ElevationSource& s, float) { s.heights[0] = -0.25f; }},
      {"NaN", [](ElevationSource& s, float n) { s.heights[8] = n; }},
      {"short grid", [](ElevationSource& s, float) { s.heights.pop_back(); }},
      {"one column", [](ElevationSource& s, float) { s.grid_width = 1; s.heights.resize(4); }},
      {"no relief", [](ElevationSource& s, float) { s.relief = 0.0f; }},
      {"relief NaN", [](ElevationSource& s, float n) { s.relief = n; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElevationSource s = make_source(4, 4, by_position);
    c.mutate(s, nan);
    auto status = upload_heightmap(*r, s);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "无效的归一化高度图");
    EXPECT_EQ(r->grid_width, 3u);
    EXPECT_EQ(r->height_texture_size, 4u);
  }
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  ElevationSource wide;
  wide.grid_width = static_cast<std::uint32_t>(max_size) + 1;
  wide.grid_height = 2;
  // The samples are valid and their number matches the grid, so only the width can cause the
  // refusal, which has its own message.
  wide.heights.assign(std::size_t{wide.grid_width} * 2, 0.5f);
  wide.relief = 1;
  EXPECT_EQ(upload_heightmap(*r, wide).error(), "高度图超过 GPU 纹理尺寸上限");
}

TEST(UploadTest, OverlayTextureIsFlippedAndBadImagesKeepThePreviousOne) {
  auto r = testing::make_probe_renderer(std::make_shared<testing::ProbeState>());
  ASSERT_TRUE(r);
  const GLuint placeholder = r->textures.overlay;
  // 3 x 2: the top row is red-ish, the bottom row blue-ish (rows of 12 bytes, no padding).
  const std::vector<std::uint8_t> image{10, 0, 0, 255, 20, 0, 0, 255, 30, 0, 0, 128,
                                        0,  0, 40, 255, 0, 0, 50, 255, 0, 0, 60, 0};
  ASSERT_TRUE(upload_texture(*r, 3, 2, image).ok());
  EXPECT_NE(r->textures.overlay, placeholder);
  // The replaced texture must be deleted, or each new overlay would leak one.
  EXPECT_FALSE(glIsTexture(placeholder));
  EXPECT_EQ(r->overlay_width, 3u);
  EXPECT_EQ(r->overlay_height, 2u);
  std::vector<std::uint8_t> back(24);
  glBindTexture(GL_TEXTURE_2D, r->textures.overlay);
  GLint format = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
  EXPECT_EQ(format, GL_SRGB8_ALPHA8);
  // Packs rows without padding, then returns to GL's default of 4 because this state belongs to
  // the context and outlasts the call.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, back.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // The expected bytes are the second 12-byte row followed by the first. Colour under alpha 0 must
  // come back too, so nothing is premultiplied.
  std::vector<std::uint8_t> flipped(image.begin() + 12, image.end());
  flipped.insert(flipped.end(), image.begin(), image.begin() + 12);
  EXPECT_EQ(back, flipped);

  const GLuint current = r->textures.overlay;
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  // One byte short of the 16 x 8 x 4 = 512 that the size calls for.
  std::vector<std::uint8_t> short_pixels(511);
  EXPECT_EQ(upload_texture(*r, 16, 8, short_pixels).error(), "贴图尺寸或像素数据无效");
  EXPECT_EQ(upload_texture(*r, 0, 8, {}).error(), "贴图尺寸或像素数据无效");
  // The byte count is right for the width, which leaves the texture size limit as the reason to
  // refuse.
  std::vector<std::uint8_t> wide(std::size_t(max_size + 1) * 4);
  EXPECT_EQ(upload_texture(*r, static_cast<std::uint32_t>(max_size) + 1, 1, wide).error(), "贴图尺寸或像素数据无效");
  EXPECT_EQ(r->textures.overlay, current);
  EXPECT_EQ(r->overlay_width, 3u);

  const std::vector<std::uint8_t> clear(4, 0);
  // A valid image is still accepted after the refusals, even a single transparent pixel.
  ASSERT_TRUE(upload_texture(*r, 1, 1, clear).ok());
  EXPECT_EQ(r->overlay_width, 1u);
}

}  // namespace
}  // namespace brelmanto
