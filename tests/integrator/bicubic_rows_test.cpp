// The bicubic leaf-bound and row-cache passes on the GPU against CPU references on a tiny paged
// source: one page layer of random heights, edge and inner pages, geo and plain offsets.
#include "integrator/bicubic_rows.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "integrator/paged_session.h"
#include "paging/page_atlas.h"
#include "integrator/page_service.h"
#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"

// Runs two GPU page passes and one shader text builder and compares them with results worked out
// on the CPU. The fixture fills a two-slot atlas from a seeded random array and keeps that array,
// so the references read the same samples that were uploaded. A case first sets the source
// geometry, from which the page placement is derived, then runs the pass on one slot and reads the
// whole texture array back. The slot a pass does not own is checked as well. The last test works
// on program text alone and needs no GL fixture.
std::string_view brelmanto_shader_source(std::string_view file_name);

namespace brelmanto {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// A stored page is 640 texels wide: a 512 texel core with 64 texels of apron on each side, which
// is why pass() puts the origin 64 before the core.
constexpr int kSide = 640;
constexpr std::uint32_t kSlots = 2;

class BicubicRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::ensure_gl_context(), "");
    // Level 0 of every slot: random heights with some invalid (zero) and negative samples.
    std::mt19937 rng(7);
    // The range is mostly positive but reaches -20, so some supports contain samples that a bound
    // must not follow below 0.
    std::uniform_real_distribution<float> value(-20.0f, 900.0f);
    level0.resize(std::size_t{kSlots} * kSide * kSide);
    for (float& v : level0) v = value(rng);
    // 640 is a multiple of 5, so these zeros fall in columns 0, 5, 10 and so on of each row. Four
    // neighbouring columns hold at most one of them, so they alone cannot bring a leaf bound to 0.
    for (std::size_t i = 0; i < level0.size(); i += 5) level0[i] = 0.0f;
    // A patch of invalid and negative samples: its inner leaves are bounded by 0, never below.
    for (std::size_t s = 0; s < kSlots; ++s) {
      for (std::size_t y = 100; y < 110; ++y) {
        // A 4 x 4 support fits inside this 10 x 10 patch in 7 x 7 positions, so each slot has
        // leaves whose expected bound is exactly 0. This has to run after the two fills above,
        // which would overwrite it.
        for (std::size_t x = 100; x < 110; ++x) level0[(s * kSide + y) * kSide + x] = (x + y) % 2 ? -5.0f : 0.0f;
      }
    }
    glGenTextures(1, &atlas);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D_ARRAY, atlas);
    ASSERT_TRUE(allocate_page_atlas(gl, atlas, kSlots).ok());
    // One call uploads both slots, so the layer order of level0 (slot, then row, then column) must
    // match the indexing in atlas_at().
    glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, kSide, kSide, kSlots, GL_RED, GL_FLOAT, level0.data());
    session.atlas_texture = atlas;
  }
  void TearDown() override {
    glDeleteTextures(1, &atlas);
    // An error left over from the test body is also caught here, since GL keeps the flag until it
    // is read.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }

  // Call this before pass() and leaf_reference(), which both read the geometry from the session.
  void source(std::uint32_t w, std::uint32_t h, std::uint32_t padded, std::uint32_t geo) {
    session.source.level_width = w;
    session.source.level_height = h;
    session.source.padded_size = padded;
    session.source.geo = geo;
  }

  // Takes page-local texel coordinates with no range check; callers subtract the page origin first
  // and must stay within 0 to 639.
  float atlas_at(std::uint32_t slot, int x, int y) const {
    return level0[(std::size_t{slot} * kSide + static_cast<std::size_t>(y)) * kSide + static_cast<std::size_t>(x)];
  }

  PageSlotPass pass(std::uint32_t page, std::uint32_t slot) const {
    // Pages across, rounded up: a width of 700 gives 1211 / 512 = 2. Page 3 is then column 1, row
    // 1, with core (512, 512) and origin (448, 448).
    const std::uint32_t across = (session.source.level_width + 511) / 512;
    PageSlotPass p;
    p.slot = slot;
    p.page_x = page % across;
    p.page_y = page / across;
    p.core_x = static_cast<std::int32_t>(512 * p.page_x);
    p.core_y = static_cast<std::int32_t>(512 * p.page_y);
    // The origin is signed and lies before the source for first-row and first-column pages, for
    // example -64 for page 0.
    p.origin_x = p.core_x - 64;
    p.origin_y = p.core_y - 64;
    p.level_width = session.source.level_width;
    p.level_height = session.source.level_height;
    p.padded_size = session.source.padded_size;
    p.geo = session.source.geo;
    return p;
  }

  // The bound of the leaf cell at `cell`: the 4 x 4 support clamped into the source, +inf when it
  // leaves the page's area, else the largest sample, never below 0.
  float leaf_reference(const PageSlotPass& p, int cx, int cy) const {
    // In the geo case logical cells sit one sample after the source, so the support of cell cx is
    // cx - 2 to cx + 1 instead of cx - 1 to cx + 2.
    const int offset = session.source.geo != 0 ? 1 : 0;
    const int w = static_cast<int>(session.source.level_width), h = static_cast<int>(session.source.level_height);
    const int lx = std::clamp(cx - 1 - offset, 0, w - 1), ly = std::clamp(cy - 1 - offset, 0, h - 1);
    const int hx = std::clamp(cx + 2 - offset, 0, w - 1), hy = std::clamp(cy + 2 - offset, 0, h - 1);
    // The test comes after clamping, so a support beyond the source edge still counts as covered
    // if the edge sample is in the page. For page 3 of 700 x 600, local column 0 is cell 448 with
    // lx = 446, which is before origin 448 and gives +inf, while column 639 clamps to sample 699
    // and stays finite.
    if (lx - p.origin_x < 0 || ly - p.origin_y < 0 || hx - p.origin_x >= kSide || hy - p.origin_y >= kSide) return kInf;
    float m = 0.0f;
    for (int y = ly; y <= hy; ++y) {
      for (int x = lx; x <= hx; ++x) m = std::max(m, atlas_at(p.slot, x - p.origin_x, y - p.origin_y));
    }
    return m;
  }

  GlRenderer gl;
  PagedExportSession session;
  std::vector<float> level0;
  GLuint atlas = 0;
};

TEST_F(BicubicRowsTest, LeafBoundsMatchTheClampedSupportMaximumOrInfinity) {
  auto program = build_leaf_bounds_program(gl);
  ASSERT_TRUE(program.ok()) << program.error();
  GLuint texture = 0;
  glGenTextures(1, &texture);
  ASSERT_TRUE(allocate_leaf_bound_array(gl, kSlots, texture));
  session.leaf_bounds_program = *program;
  session.leaf_bounds_texture = texture;

  const struct {
    std::uint32_t w, h, padded, geo, page, slot;
  } cases[] = {
      {700, 600, 1024, 1, 3, 1},  // last page: the source edge clamps the support inside the apron
      {700, 600, 1024, 1, 0, 0},  // first page: the apron before the source clamps too
      {1600, 1200, 2048, 0, 4, 1},  // an inner page: supports reaching past the area get +inf
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    source(c.w, c.h, c.padded, c.geo);
    // A bound in the other slot must survive the pass.
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
    // No expected bound is negative, so -7 can only be left over from this upload. With two slots,
    // 1 - c.slot is the slot the pass must leave alone.
    const std::vector<float> marker(std::size_t{kSide} * kSide, -7.0f);
    glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, static_cast<GLint>(1 - c.slot), kSide, kSide, 1, GL_RED, GL_FLOAT,
                    marker.data());
    // No program is current before the pass, so the query after it shows whether the pass put the
    // binding back.
    glUseProgram(0);
    const PageSlotPass p = pass(c.page, c.slot);
    ASSERT_TRUE(compute_leaf_bounds_page(session, gl, p).ok());
    GLint program_now = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program_now);
    EXPECT_EQ(program_now, 0);

    // The -1 fill is neither a possible bound nor the marker, so a readback that writes nothing
    // fails at the first texel.
    std::vector<float> out(std::size_t{kSlots} * kSide * kSide, -1.0f);
    glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
    glGetTexImage(GL_TEXTURE_2D_ARRAY, 0, GL_RED, GL_FLOAT, out.data());
    int infinite = 0, zero = 0;
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const float expected = leaf_reference(p, p.origin_x + x, p.origin_y + y);
        const float got = out[(std::size_t{c.slot} * kSide + static_cast<std::size_t>(y)) * kSide + x];
        // A maximum involves no rounding and +inf equals +inf, so exact comparison works for both
        // kinds of result.
        ASSERT_EQ(got, expected) << x << "," << y;
        infinite += std::isinf(expected) ? 1 : 0;
        zero += expected == 0.0f ? 1 : 0;
        ASSERT_EQ(out[(std::size_t{1 - c.slot} * kSide + static_cast<std::size_t>(y)) * kSide + x], -7.0f);
      }
    }
    // These two counts keep the case from passing without having met an uncovered support and an
    // all-invalid support.
    EXPECT_GT(infinite, 0);
    EXPECT_GT(zero, 0);
  }
  glDeleteTextures(1, &texture);
  glDeleteProgram(*program);
}

TEST_F(BicubicRowsTest, RowCacheHoldsTheBezierRowsInHeightUnits) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  double seconds = 0.0;
  ASSERT_TRUE(allocate_bicubic_row_array(gl, kSlots, texture, seconds));
  EXPECT_GT(seconds, 0.0);
  session.row_cache_texture = texture;

  const struct {
    bool quantised;
    float scale, offset, step;
    std::uint32_t w, h, page, slot;
  } cases[] = {
      {false, 0.37f, 12.5f, 1.0f, 700, 600, 3, 1},
      {true, 0.37f, -3.0f, 5.0f, 700, 600, 0, 0},
  };
  // Holding the layer from the first case lets the second one prove that writing slot 0 leaves
  // slot 1 unchanged.
  std::vector<float> first_layer;  // slot 1 after the first case: the second case writes slot 0 only
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quantised);
    auto program = build_bicubic_row_variant(gl, c.quantised);
    ASSERT_TRUE(program.ok()) << program.error();
    session.row_cache_program = *program;
    source(c.w, c.h, 1024, 1);
    // The order of values is the flag, scale, offset and step; the refusals at the end of this
    // test rely on the same order.
    session.height_transform = HeightTransform{true, c.scale, c.offset, c.step};
    ASSERT_TRUE(compute_bicubic_rows_page(session, gl, c.page, c.slot).ok());

    std::vector<float> out(std::size_t{kSlots} * kBicubicRowWidth * kBicubicRowHeight * 4, -1.0f);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
    glGetTexImage(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA, GL_FLOAT, out.data());
    const std::size_t layer = std::size_t{kBicubicRowWidth} * kBicubicRowHeight * 4;
    if (first_layer.empty()) {
      // Slot 1 starts one layer into the readback, and the first case is the one that writes it.
      first_layer.assign(out.begin() + layer, out.end());
    } else {
      ASSERT_TRUE(std::equal(first_layer.begin(), first_layer.end(), out.begin() + layer));
    }
    const PageSlotPass p = pass(c.page, c.slot);
    // Scale comes first, then rounding up to the step, then the offset, so the offset is not
    // quantised. With scale 0.37, step 5 and offset -3, a sample of 100 becomes 37, then 40, then
    // 37. Coordinates are clamped into the source before the page origin is subtracted.
    const auto height = [&](int x, int y) {
      x = std::clamp(x, 0, static_cast<int>(c.w) - 1);
      y = std::clamp(y, 0, static_cast<int>(c.h) - 1);
      float v = atlas_at(c.slot, x - p.origin_x, y - p.origin_y) * c.scale;
      if (c.quantised) v = std::ceil(v / c.step) * c.step;
      return v + c.offset;
    };
    for (int j = 0; j < kBicubicRowHeight; ++j) {
      for (int i = 0; i < kBicubicRowWidth; ++i) {
        // Logical column core.x + i, source row core.y + j - 1; source = logical - 1.
        const int row = p.core_y + j - 1, col = p.core_x + i - 1;
        const float a = height(col - 1, row), b = height(col, row), d = height(col + 1, row), e = height(col + 2, row);
        // Converts four uniform cubic B-spline coefficients to the Bezier control values of the
        // middle span. Samples 0, 6, 12, 18 give 6, 8, 10, 12, so a straight slope stays straight.
        const float expected[4] = {(a + 4 * b + d) / 6, (2 * b + d) / 3, (b + 2 * d) / 3, (b + 4 * d + e) / 6};
        const float* got = &out[((std::size_t{c.slot} * kBicubicRowHeight + j) * kBicubicRowWidth + i) * 4];
        for (int k = 0; k < 4; ++k) {
          // The tolerance is relative for values above 1 and absolute below: an expected 300
          // allows 0.03.
          ASSERT_NEAR(got[k], expected[k], 1e-4f * std::max(1.0f, std::abs(expected[k]))) << i << "," << j << "," << k;
        }
        if (c.quantised) {
          // Every control value is a combination of multiples of the step.
          ASSERT_NEAR(std::fmod(b - c.offset, c.step), 0.0f, 1e-3f);
        }
      }
    }
    glDeleteProgram(*program);
  }

  // The pass needs a usable height transform.
  auto program = build_bicubic_row_variant(gl, false);
  ASSERT_TRUE(program.ok());
  session.row_cache_program = *program;
  // A default transform is refused with its own message, which says that the height transform must
  // be prepared first.
  session.height_transform = HeightTransform{};
  auto refused = compute_bicubic_rows_page(session, gl, 0, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Bicubic行缓存须先准备高度变换");
  // The flag is set in all three, so each fails on a value: a NaN scale, a zero step and an
  // infinite offset.
  for (const HeightTransform t : {HeightTransform{true, std::nanf(""), 0.0f, 1.0f},
                                  HeightTransform{true, 1.0f, 0.0f, 0.0f}, HeightTransform{true, 1.0f, kInf, 1.0f}}) {
    session.height_transform = t;
    auto invalid = compute_bicubic_rows_page(session, gl, 0, 0);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error(), "Bicubic row input invalid");
  }
  // A usable transform is put back first, so that the refusal below can come only from the padded
  // size of 1000 in place of the accepted 1024.
  session.height_transform = HeightTransform{true, 1.0f, 0.0f, 1.0f};
  session.source.padded_size = 1000;
  EXPECT_EQ(compute_bicubic_rows_page(session, gl, 0, 0).error(), "Bicubic row input invalid");
  glDeleteProgram(*program);
  glDeleteTextures(1, &texture);
}

TEST(BicubicRowProgramText, TakesTheSurfaceFunctionsAndTheQuantisation) {
  const std::string_view surface = brelmanto_shader_source("bicubic_surface.glsl");
  auto plain = bicubic_row_program_text(surface, false);
  auto quantised = bicubic_row_program_text(surface, true);
  ASSERT_TRUE(plain.ok()) << plain.error();
  ASSERT_TRUE(quantised.ok()) << quantised.error();
  EXPECT_EQ(plain->find("#define OPT_LEVEL"), std::string::npos);
  // The match spans the line breaks, so it fixes the order of the defines as well as their
  // presence.
  EXPECT_NE(quantised->find("#define BC_LEAF_BOUND_TEX\n#define OPT_LEVEL\nuniform vec2 bc_source_size;"),
            std::string::npos);
  // Searching backwards from position 0 can only match at the very start, where GLSL needs its
  // version line.
  EXPECT_EQ(plain->rfind("#version 430 compatibility\n", 0), 0u);
  EXPECT_NE(plain->find("float bc_raw("), std::string::npos);
  EXPECT_NE(plain->find("vec4 bc_to_bezier("), std::string::npos);

  // The first two texts each lack one of the two required functions. In the third the body of
  // bc_raw is still one brace deep at the end of the text, and the fourth has no body at all; the
  // fourth also lacks bc_to_bezier, yet the brace error is the one reported.
  const struct {
    std::string text, message;
  } broken[] = {
      {"vec4 bc_to_bezier(vec4 p){return p;}", "row cache original function missing"},
      {"float bc_raw(vec2 l,bool r){return 1.0;}", "row cache original function missing"},
      {"float bc_raw(vec2 l,bool r){if(r){return 1.0;}\nvec4 bc_to_bezier(vec4 p){return p;}",
       "row cache function braces"},
      {"float bc_raw(vec2 l,bool r);", "row cache function braces"},
  };
  for (const auto& b : broken) {
    auto r = bicubic_row_program_text(b.text, false);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error(), b.message) << b.text;
  }
}

}  // namespace
}  // namespace brelmanto
