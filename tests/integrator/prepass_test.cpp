// The acceleration pre-passes on the GPU against CPU references on a tiny paged source: the shared
// program build, sampling header and GL state save, the geo-merged node maxima, the directional
// skip field and the ancestor seed.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "diagnostics/gpu_stage_timers.h"
#include "integrator/ancestor_seed.h"
#include "integrator/compute_pass.h"
#include "integrator/directional_skip.h"
#include "integrator/geo_merged.h"
#include "integrator/paged_session.h"
#include "integrator/paged_switches.h"
#include "integrator/session_prepasses.h"
#include "paging/page_atlas.h"
#include "integrator/page_service.h"
#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

// The references use the sign as a message: plus infinity means the skip field has no bound for a
// node, minus infinity means a block has no seed certificate.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

GLint gl_int(GLenum name) {
  GLint v = 0;
  glGetIntegerv(name, &v);
  return v;
}
// Image bindings are indexed state, so they need the indexed query; the plain one above cannot
// name unit 1.
GLint image_unit1(GLenum name) {
  GLint v = 0;
  glGetIntegeri_v(name, 1, &v);
  return v;
}

// A paged level of `w` x `h` samples (padded size P) with random page-atlas and coarse contents, and
// the CPU reading of both exactly as the passes' pg_raw reads them.
struct TinySource {
  // The sizes count samples. The padded size is a power of two no smaller than either of them, and
  // slots is the number of layers in the page atlas.
  std::uint32_t w = 0, h = 0, padded = 0, slots = 0;
  std::vector<std::vector<float>> atlas;   // level 0..4: slots x side x side
  std::vector<std::vector<float>> coarse;  // level 5..: (P >> level)²
  GLuint atlas_texture = 0, coarse_texture = 0;

  // Gives 640, 320, 160, 80 and 40 for levels 0 to 4. A page is 512 samples wide with an apron of
  // 64 on each side.
  static std::uint32_t side(int level) { return 640u >> level; }

  // The fixed seed makes every run use the same samples. Call this before upload, and make any
  // change to single samples in between, so that the CPU reference and the textures agree.
  void fill(std::uint32_t width, std::uint32_t height, std::uint32_t p, std::uint32_t slot_count, unsigned seed) {
    w = width;
    h = height;
    padded = p;
    slots = slot_count;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-50.0f, 900.0f);
    atlas.assign(5, {});
    for (int l = 0; l < 5; ++l) {
      atlas[l].resize(std::size_t{slots} * side(l) * side(l));
      for (float& v : atlas[l]) v = value(rng);
    }
    coarse.clear();
    // The sides run from padded / 32 down to 1, and integer division then ends the loop with 0. A
    // padded size of 1024 gives 32, 16, 8, 4, 2 and 1, which are levels 5 to 10, so level L is
    // stored at index L - 5.
    for (std::uint32_t n = padded / 32; n >= 1; n /= 2) {
      coarse.emplace_back(std::size_t{n} * n);
      for (float& v : coarse.back()) v = value(rng);
    }
  }

  // A fatal assertion leaves only this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void upload(GlRenderer& gl) {
    glGenTextures(1, &atlas_texture);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D_ARRAY, atlas_texture);
    // Storage has to exist before the sub-image uploads below can fill it.
    ASSERT_TRUE(allocate_page_atlas(gl, atlas_texture, slots).ok());
    for (int l = 0; l < 5; ++l) {
      glTexSubImage3D(GL_TEXTURE_2D_ARRAY, l, 0, 0, 0, static_cast<GLsizei>(side(l)), static_cast<GLsizei>(side(l)),
                      static_cast<GLsizei>(slots), GL_RED, GL_FLOAT, atlas[l].data());
    }
    glGenTextures(1, &coarse_texture);
    std::vector<PageLevel> levels;
    for (std::size_t k = 0; k < coarse.size(); ++k) {
      // The level number and side must match the index rule of fill: entry k is level k + 5 with
      // side padded >> (k + 5).
      levels.push_back(PageLevel{coarse[k], static_cast<std::uint32_t>(k + 5), padded >> (k + 5)});
    }
    GpuStageTimers timers;
    upload_coarse_levels(gl, coarse_texture, levels, CoarseUploadOptions{}, timers);
    ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }

  // Deletes what upload created. The members keep their old numbers, so the source cannot be used
  // on the GPU again without another upload.
  void release() {
    glDeleteTextures(1, &atlas_texture);
    glDeleteTextures(1, &coarse_texture);
  }

  // pg_raw: clamp into the source; coarse texel p >> level from level 5, else the page's atlas layer
  // at the nearest texel, repeating like the atlas sampler.
  float raw(float x, float y, int level, int core_x, int core_y, std::uint32_t layer) const {
    // The clamp is to the source, not to the padded square, so a position beyond the last real
    // sample reads that sample. It also makes the values non-negative, and the integer casts below
    // then round down.
    x = std::clamp(x, 0.0f, static_cast<float>(w) - 1.0f);
    y = std::clamp(y, 0.0f, static_cast<float>(h) - 1.0f);
    const int ix = static_cast<int>(x), iy = static_cast<int>(y);
    // Coarse levels cover the whole source, so the core position and the layer play no part, and
    // callers may pass zeros for them.
    if (level >= 5) {
      const std::uint32_t n = padded >> level;
      return coarse[level - 5][std::size_t(iy >> level) * n + std::size_t(ix >> level)];
    }
    const int s = static_cast<int>(side(level));
    const auto texel = [&](int p, int core) {
      // The core's first sample sits 64 texels into the page, and the extra half aims at the texel
      // centre. For p equal to core, u is 64.5 / 640, which is texel 64 at level 0 and 32 at level
      // 1.
      const float u = (static_cast<float>(p - core) + 64.5f) / 640.0f;
      const int t = static_cast<int>(std::floor(u * static_cast<float>(s)));
      // The remainder of a negative number is negative in C++, so a second step brings it into
      // range: with s = 40, -1 becomes 39. This is needed when the clamp moves a position outside
      // the page held in the layer.
      return ((t % s) + s) % s;
    };
    return atlas[level][(std::size_t(layer) * s + texel(iy, core_y)) * s + texel(ix, core_x)];
  }

  // The viewport's geo_height for level >= 1.
  float geo(int cx, int cy, int level, int core_x, int core_y, std::uint32_t layer) const {
    const float s = std::exp2(static_cast<float>(level));
    // Finds the two nodes to read on one axis: the one holding the sample just before the node's
    // start, and the one holding the node's last sample. At level 2, c = 9 gives cf = 8, then lo =
    // 4 from sample 7 and hi = 8 from sample 11. At the source edges the clamp can make both the
    // same.
    const auto axis = [&](int c, std::uint32_t size, float& lo, float& hi) {
      const float cf = std::floor(static_cast<float>(c) / s) * s;
      lo = std::floor(std::clamp(cf - 1.0f, 0.0f, static_cast<float>(size) - 1.0f) / s) * s;
      hi = std::floor(std::clamp(cf + s - 1.0f, 0.0f, static_cast<float>(size) - 1.0f) / s) * s;
    };
    float lx, hx, ly, hy;
    axis(cx, w, lx, hx);
    axis(cy, h, ly, hy);
    const float a = raw(lx, ly, level, core_x, core_y, layer);
    const float b = raw(hx, hy, level, core_x, core_y, layer);
    const float c0 = raw(lx, hy, level, core_x, core_y, layer);
    const float c1 = raw(hx, ly, level, core_x, core_y, layer);
    // The four readings are combined by maximum alone, with no arithmetic on them. For finite
    // samples the result is one of the stored values, which is why the tests can compare floats
    // exactly.
    return std::max(std::max(a, b), std::max(c0, c1));
  }
};

// The count must cover every layer of an array level, because glGetTexImage returns the whole
// level at once. The fill value lies outside the range of the random samples, so texels that were
// not read back stand out in a comparison. The texture stays bound to the active unit.
std::vector<float> read_level(GLenum target, GLuint texture, int level, std::size_t count) {
  std::vector<float> out(count, -12345.0f);
  glBindTexture(target, texture);
  glGetTexImage(target, level, GL_RED, GL_FLOAT, out.data());
  return out;
}

class PrepassTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(testing::ensure_gl_context(), ""); }
  // A GL error left behind by a pass fails the test here, even if all its texels matched.
  void TearDown() override { EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)); }

  // A session record over the tiny source as the page service would hand it to a per-page pass.
  void attach(PagedExportSession& s, const TinySource& src) {
    // Only sizes and texture names are handed over. The tests still delete the textures through
    // the source's release.
    s.source.level_width = src.w;
    s.source.level_height = src.h;
    s.source.padded_size = src.padded;
    s.atlas_texture = src.atlas_texture;
    s.coarse_texture = src.coarse_texture;
  }

  // As a fixture member the renderer outlives the sessions local to a test body, and with them the
  // parts held for it.
  GlRenderer gl_;
  GpuStageTimers timers_;
};

// ---------------------------------------------------------------------------------------------
// Shared helpers.

TEST_F(PrepassTest, CompileFailureReturnsTheInfoLogAndLeavesNoProgram) {
  // A probe for the next program name. It has to stay alive until the check below, otherwise its
  // own name could be given to the failing build and the check would look at the wrong number.
  const GLuint before = static_cast<GLuint>(glCreateProgram());
  auto bad = compile_stage_program(gl_, {{GL_COMPUTE_SHADER, "#version 430 core\nvoid main(){ undeclared=1; }\n"}});
  ASSERT_FALSE(bad.ok());
  // The wording of the log depends on the driver, so only the undeclared identifier is looked for.
  EXPECT_NE(bad.error().find("undeclared"), std::string::npos) << bad.error();
  // The program made for the failed build was the next name and is gone again.
  EXPECT_FALSE(glIsProgram(before + 1));
  glDeleteProgram(before);

  auto good = compile_stage_program(
      gl_, {{GL_COMPUTE_SHADER, "#version 430 core\nlayout(local_size_x=1) in;\nvoid main(){}\n"}});
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_TRUE(glIsProgram(*good));
  // A successful build hands the program to the caller, who has to delete it.
  glDeleteProgram(*good);
}

TEST_F(PrepassTest, SamplingHeaderDeclaresTheInverseSizeOnceAndHoldsTheWholePgRaw) {
  auto header = build_geo_sampling_header();
  ASSERT_TRUE(header.ok()) << header.error();
  const std::string& h = *header;
  std::size_t count = 0;
  // Counts every occurrence by restarting one character behind the last hit.
  for (auto at = h.find("uniform vec2 mipmap_tex_inv_size;"); at != std::string::npos;
       at = h.find("uniform vec2 mipmap_tex_inv_size;", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(h.find("GM_COMPUTE_MAIN"), std::string::npos);
  // A placeholder left in the text would mean that a piece was not inserted.
  EXPECT_EQ(h.find("__PG_RAW__"), std::string::npos);
  EXPECT_EQ(h.find("__GEO_SAMPLER__"), std::string::npos);
  EXPECT_NE(h.find("float pg_raw("), std::string::npos);
  EXPECT_NE(h.find("float geo_height("), std::string::npos);

  const std::string piece = "A\n__PG_RAW__\nB\n__GEO_SAMPLER__\n// GM_COMPUTE_MAIN\nmain";
  // The small pieces make each step visible. The declaration is dropped from the sampler text,
  // pg_raw is lifted out with its nested braces and without the function after it, and everything
  // from the compute main marker on is cut off.
  auto composed = compose_geo_sampling_header(piece, "uniform vec2 mipmap_tex_inv_size;S",
                                              "x float pg_raw(vec2 p){if(a){b;}} float other(){}");
  ASSERT_TRUE(composed.ok());
  EXPECT_EQ(*composed, "A\nfloat pg_raw(vec2 p){if(a){b;}}\nB\nS\n");
  auto missing = compose_geo_sampling_header(piece, "", "float pg_other(){}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Geo merged lacks pg_raw");
  // Two braces open and one closes, so the end of the function cannot be found. This is a
  // different message from the missing function above.
  auto open = compose_geo_sampling_header(piece, "", "float pg_raw(vec2 p){if(a){b;}");
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error(), "Geo merged pg_raw braces invalid");
}

// The state covered is the active unit, the array texture on unit 4, the 2D texture on unit 5 and
// image unit 1. The test sets these up, saves, disturbs them and checks them after the restore.
TEST_F(PrepassTest, SaveAndRestoreOfTheComputeState) {
  GLuint textures[3];
  glGenTextures(3, textures);
  glActiveTexture(GL_TEXTURE4);
  glBindTexture(GL_TEXTURE_2D_ARRAY, textures[0]);
  glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_R32F, 4, 4, 2);
  glActiveTexture(GL_TEXTURE5);
  glBindTexture(GL_TEXTURE_2D, textures[1]);
  glTexStorage2D(GL_TEXTURE_2D, 1, GL_R32F, 4, 4);
  glActiveTexture(GL_TEXTURE2);
  glUseProgram(0);

  // Nothing on image unit 1: the restore binds texture 0 read-only R32F, whatever was read.
  glBindImageTexture(1, 0, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA8);
  ComputeGlState state = save_compute_gl_state(gl_);
  // Saving has to select units 4 and 5 to query them, and it leaves unit 5 active. The caller's
  // unit survives only in the record, as the next check shows, so a save without a restore changes
  // the caller's state.
  EXPECT_EQ(gl_int(GL_ACTIVE_TEXTURE), GL_TEXTURE5);
  EXPECT_EQ(state.active_unit, static_cast<std::uint32_t>(GL_TEXTURE2));
  EXPECT_EQ(state.unit4_array, textures[0]);
  EXPECT_EQ(state.unit5_texture, textures[1]);
  glActiveTexture(GL_TEXTURE4);
  glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
  glActiveTexture(GL_TEXTURE5);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindImageTexture(1, textures[2], 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32F);
  restore_compute_gl_state(state, gl_);
  EXPECT_EQ(gl_int(GL_ACTIVE_TEXTURE), GL_TEXTURE2);
  EXPECT_EQ(image_unit1(GL_IMAGE_BINDING_NAME), 0);
  EXPECT_EQ(image_unit1(GL_IMAGE_BINDING_ACCESS), GL_READ_ONLY);
  EXPECT_EQ(image_unit1(GL_IMAGE_BINDING_FORMAT), GL_R32F);
  // The binding query answers for the active unit only, so each unit must be selected before its
  // check.
  glActiveTexture(GL_TEXTURE4);
  EXPECT_EQ(gl_int(GL_TEXTURE_BINDING_2D_ARRAY), static_cast<GLint>(textures[0]));
  glActiveTexture(GL_TEXTURE5);
  EXPECT_EQ(gl_int(GL_TEXTURE_BINDING_2D), static_cast<GLint>(textures[1]));

  // A bound layer comes back as it was.
  glBindImageTexture(1, textures[0], 0, GL_FALSE, 1, GL_WRITE_ONLY, GL_R32F);
  // The second round has a real texture on the image unit, with layer 1 and write-only access.
  // These differ from the values used for an empty unit, so the restore must take them from the
  // record.
  state = save_compute_gl_state(gl_);
  glBindImageTexture(1, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F);
  restore_compute_gl_state(state, gl_);
  EXPECT_EQ(image_unit1(GL_IMAGE_BINDING_NAME), static_cast<GLint>(textures[0]));
  EXPECT_EQ(image_unit1(GL_IMAGE_BINDING_LAYER), 1);
  EXPECT_EQ(image_unit1(GL_IMAGE_BINDING_ACCESS), GL_WRITE_ONLY);

  glBindImageTexture(1, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F);
  glDeleteTextures(3, textures);
}

// ---------------------------------------------------------------------------------------------
// Geo-merged node maxima.

TEST_F(PrepassTest, GeoMergedLevelsEqualTheGeoSamplerOfEveryNode) {
  // 700 x 600 samples: 2 x 2 pages, P = 1024, coarse levels 5..10.
  TinySource src;
  // Two slots for four pages: the pages below are computed one at a time into the slot under test.
  src.fill(700, 600, 1024, 2, 7);
  ASSERT_NO_FATAL_FAILURE(src.upload(gl_));

  auto built = build_geo_merged(gl_, src.w, src.h, src.padded, src.atlas_texture, src.coarse_texture, 2, timers_);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built->layers, 2u);
  EXPECT_EQ(built->padded, 1024u);
  for (int lod = 5; lod <= 10; ++lod) {
    const int n = 1024 >> lod;
    // The texture's own level 0 holds lod 5, hence the shift by five.
    const auto gpu = read_level(GL_TEXTURE_2D, built->coarse, lod - 5, std::size_t(n) * n);
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        // The node's first sample is its index shifted by the lod. Core and layer are zero because
        // these levels read only the coarse texture.
        ASSERT_EQ(gpu[std::size_t(y) * n + x], src.geo(x << lod, y << lod, lod, 0, 0, 0))
            << "lod " << lod << " node " << x << "," << y;
      }
    }
  }

  PagedExportSession session;
  attach(session, src);
  // From here the session's holder owns the textures and the program. The result above is still
  // used, but only for its texture names.
  session.geo_merged = hold_geo_merged(gl_, *built);
  // The bottom-right page (clamped at the source's edges) in slot 1, then the first page in slot 0.
  for (const auto& [page, slot] : {std::pair{3, 1u}, std::pair{0, 0u}}) {
    ASSERT_TRUE(compute_geo_merged_page(session, gl_, page, slot).ok());
    // With two pages across, page 3 has its core at 512, 512 and page 0 at 0, 0.
    const int core_x = 512 * (page % 2), core_y = 512 * (page / 2);
    for (int lod = 1; lod <= 4; ++lod) {
      const int n = 640 >> lod;
      // Both slots come back together, so the comparison below has to skip slot times n times n
      // texels. The low levels start at lod 1, which is the texture's level 0.
      const auto all = read_level(GL_TEXTURE_2D_ARRAY, built->low, lod - 1, std::size_t(n) * n * 2);
      for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
          // Texel 0 lies 64 samples before the core. For page 0 that is sample -64, which the
          // reference clamps into the source, so the apron is checked as strictly as the core.
          const float expected =
              src.geo(core_x - 64 + (x << lod), core_y - 64 + (y << lod), lod, core_x, core_y, slot);
          ASSERT_EQ(all[(std::size_t(slot) * n + y) * n + x], expected)
              << "page " << page << " lod " << lod << " texel " << x << "," << y;
        }
      }
    }
  }

  // The atlas has slots 0 and 1, so 2 is the first index out of range.
  auto invalid = compute_geo_merged_page(session, gl_, 1, 2);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), "Geo merged low arguments invalid");
  // The maxima were built for a padded size of 1024. A session that states another size is
  // refused, even with a valid slot.
  session.source.padded_size = 2048;
  invalid = compute_geo_merged_page(session, gl_, 1, 0);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), "Geo merged low arguments invalid");

  // The names are copied first, because the reset takes the holder away along with the objects.
  const GLuint low = session.geo_merged->low, program = session.geo_merged->program;
  session.geo_merged.reset();
  EXPECT_FALSE(glIsTexture(low));
  EXPECT_FALSE(glIsProgram(program));
  src.release();
}

TEST_F(PrepassTest, GeoMergedAtTheSmallestPaddedSizeAndItsRefusals) {
  TinySource src;
  src.fill(20, 31, 32, 1, 11);
  ASSERT_NO_FATAL_FAILURE(src.upload(gl_));
  auto built = build_geo_merged(gl_, src.w, src.h, 32, src.atlas_texture, src.coarse_texture, 1, timers_);
  ASSERT_TRUE(built.ok()) << built.error();
  const auto gpu = read_level(GL_TEXTURE_2D, built->coarse, 0, 1);
  // With a padded size of 32 there is a single node. All four readings of the reference clamp to
  // it, so the result is its own value.
  EXPECT_EQ(gpu[0], src.geo(0, 0, 5, 0, 0, 0));
  GLint levels = 0;
  glBindTexture(GL_TEXTURE_2D, built->coarse);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_IMMUTABLE_LEVELS, &levels);
  // One level only: the chain starts at level 5, and 32 is two to the fifth.
  EXPECT_EQ(levels, 1);
  release_geo_merged(gl_, *built);

  // The first three cases are no slots, a padded size that is not a power of two, and one below
  // 32. An empty source has a message of its own.
  const struct {
    std::uint32_t w, h, padded, slots;
    const char* message;
  } cases[] = {
      {20, 31, 32, 0, "Geo merged allocation invalid"},
      {20, 31, 48, 1, "Geo merged allocation invalid"},
      {20, 31, 16, 1, "Geo merged allocation invalid"},
      {0, 31, 32, 1, "Geo merged coarse arguments invalid"},
  };
  for (const auto& c : cases) {
    auto refused = build_geo_merged(gl_, c.w, c.h, c.padded, src.atlas_texture, src.coarse_texture, c.slots, timers_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.message);
  }
  src.release();
}

// ---------------------------------------------------------------------------------------------
// Directional skip field.

// The bound of node p at `lod` in direction s from the coarse levels.
float dcsf_reference(const TinySource& src, int lod, int px, int py, int sx, int sy) {
  const int scale = 1 << lod;
  const int n = static_cast<int>(src.padded >> lod);
  // Covers the node and three more in the direction of s, or the node alone when s is 0, widened
  // by one sample on the low side. At level 5 with p = 1, s = 1 and size 150, the samples 31 to
  // 159 are clamped to 31 to 149, which are nodes 0 to 4.
  const auto axis = [&](int p, int s, std::uint32_t size, int& lo, int& hi) {
    const int first = p + std::min(3 * s, 0), last = p + std::max(3 * s, 0);
    lo = std::clamp(first * scale - 1, 0, static_cast<int>(size) - 1) / scale;
    hi = std::clamp(last * scale + scale - 1, 0, static_cast<int>(size) - 1) / scale;
    lo = std::clamp(lo, 0, n - 1);
    hi = std::clamp(hi, 0, n - 1);
  };
  int lx, hx, ly, hy;
  axis(px, sx, src.w, lx, hx);
  axis(py, sy, src.h, ly, hy);
  if (hx - lx > 4 || hy - ly > 4) return kInf;
  float upper = -kInf;
  for (int y = ly; y <= hy; ++y) {
    for (int x = lx; x <= hx; ++x) {
      const float v = src.coarse[lod - 5][std::size_t(y) * n + x];
      // A single missing or infinite sample in the reach makes the maximum useless as a bound, so
      // the whole node reports none.
      if (!std::isfinite(v)) return kInf;
      upper = std::max(upper, v);
    }
  }
  return upper;
}

TEST_F(PrepassTest, DirectionalSkipFieldMatchesItsReferenceInEveryDirection) {
  // 150 x 90 samples of P = 256: levels 5..8, nodes past the source edge clamp to it.
  TinySource src;
  // The padded size is larger than the source needs at this point, so many nodes lie wholly beyond
  // the samples and test the clamp.
  src.fill(150, 90, 256, 1, 3);
  src.coarse[0][2 * 8 + 1] = kNaN;  // node (1, 2) at level 5
  src.coarse[1][1 * 4 + 0] = kInf;  // node (0, 1) at level 6
  ASSERT_NO_FATAL_FAILURE(src.upload(gl_));

  auto field = build_directional_skip_field(gl_, src.w, src.h, 256, src.coarse_texture, timers_);
  ASSERT_TRUE(field.ok()) << field.error();
  EXPECT_EQ(field->padded, 256u);
  // The order is that of the texture's layers: rows from -1 to 1, then columns, with the centre
  // left out. Changing it here without changing the pass compares the wrong directions.
  const int directions[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
  int infinite = 0;
  for (int lod = 5; lod <= 8; ++lod) {
    const int n = 256 >> lod;
    const auto gpu = read_level(GL_TEXTURE_2D_ARRAY, field->texture, lod - 5, std::size_t(n) * n * 8);
    for (int d = 0; d < 8; ++d) {
      for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
          const float expected = dcsf_reference(src, lod, x, y, directions[d][0], directions[d][1]);
          infinite += std::isinf(expected) ? 1 : 0;
          // Infinities compare equal, so nodes without a bound are checked like the others. The
          // reference does not return NaN, which would never match.
          ASSERT_EQ(gpu[(std::size_t(d) * n + y) * n + x], expected)
              << "lod " << lod << " direction " << d << " node " << x << "," << y;
        }
      }
    }
  }
  EXPECT_GT(infinite, 0);  // the non-finite samples gave no bound somewhere
  GLint levels = 0;
  glBindTexture(GL_TEXTURE_2D_ARRAY, field->texture);
  glGetTexParameteriv(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_IMMUTABLE_LEVELS, &levels);
  // One texture level for each lod from 5 to 8.
  EXPECT_EQ(levels, 4);

  // After the hand-over the holder owns the texture, and resetting it must delete it; the name is
  // still readable in the plain result.
  auto held = hold_directional_skip_field(gl_, *field);
  held.reset();
  EXPECT_FALSE(glIsTexture(field->texture));
  src.release();
}

TEST_F(PrepassTest, DirectionalSkipFieldRefusals) {
  TinySource src;
  src.fill(20, 20, 32, 1, 5);
  ASSERT_NO_FATAL_FAILURE(src.upload(gl_));
  auto one = build_directional_skip_field(gl_, 20, 20, 32, src.coarse_texture, timers_);
  ASSERT_TRUE(one.ok()) << one.error();
  const auto gpu = read_level(GL_TEXTURE_2D_ARRAY, one->texture, 0, 8);
  // With a single node every direction clamps back to it, so all eight layers repeat its value.
  for (int d = 0; d < 8; ++d) EXPECT_EQ(gpu[d], src.coarse[0][0]);
  release_directional_skip_field(gl_, *one);

  // The limits are tested just outside: 16 and 65536 are the nearest powers of two out of range,
  // and a height of 33 is one more than the padded size.
  const struct {
    std::uint32_t w, h, padded;
    const char* message;
  } cases[] = {
      {20, 20, 16, "DCSF padded must be power-of-two 32..32768"},
      {20, 20, 48, "DCSF padded must be power-of-two 32..32768"},
      {20, 20, 65536, "DCSF padded must be power-of-two 32..32768"},
      {0, 20, 32, "DCSF source dimensions invalid"},
      {20, 33, 32, "DCSF source dimensions invalid"},
  };
  for (const auto& c : cases) {
    auto refused = build_directional_skip_field(gl_, c.w, c.h, c.padded, src.coarse_texture, timers_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.message);
  }
  src.release();
}

// ---------------------------------------------------------------------------------------------
// Ancestor seed.

float seed_reference(const TinySource& src, int cx, int cy, int core_x, int core_y, std::uint32_t layer) {
  float certificate = kInf;
  bool valid = true;
  // The padded size is a power of two, so its trailing zeros are its logarithm: 1024 gives 10 and
  // 32 gives 5.
  const int top = std::countr_zero(src.padded);
  // Level 4 is read from the page's atlas layer and the levels above it from the coarse texture,
  // so the seed depends on both sources.
  for (int lod = 4; lod <= top; ++lod) {
    const float h = src.geo(cx, cy, lod, core_x, core_y, layer);
    if (!std::isfinite(h)) valid = false;
    certificate = std::min(certificate, h);
  }
  // One ancestor that is not finite voids the whole block, even if the others would give a smaller
  // value.
  return valid ? certificate : -kInf;
}

TEST_F(PrepassTest, AncestorSeedIsTheSmallestAncestorMaximumOfEveryBlock) {
  const struct {
    std::uint32_t w, h, padded;
    int page;
    std::uint32_t slot;
  } cases[] = {
      {700, 600, 1024, 3, 1},  // edge page: the apron beyond the source clamps into it
      {700, 600, 1024, 0, 0},
      {30, 20, 32, 0, 1},      // the top is level 5: levels 4 and 5 only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padded);
    TinySource src;
    src.fill(c.w, c.h, c.padded, 2, 13);
    // A non-finite maximum of one level-9 node: the blocks below it get no certificate.
    if (c.padded == 1024) src.coarse[4][3] = kInf;
    ASSERT_NO_FATAL_FAILURE(src.upload(gl_));
    auto seed = allocate_ancestor_seed(gl_, 2, c.padded);
    ASSERT_TRUE(seed.ok()) << seed.error();
    PagedExportSession session;
    attach(session, src);
    // The allocation only makes the texture. It has to be attached to the session before a page
    // can be computed into it.
    session.ancestor_seed = hold_ancestor_seed(gl_, *seed);
    ASSERT_TRUE(compute_ancestor_seed_page(session, gl_, c.page, c.slot).ok());
    // Rounds up to whole pages: 700 samples give 2 across and 30 give 1. The page number is then
    // split into column and row.
    const std::uint32_t across = (c.w + 511) / 512;
    const int core_x = 512 * (c.page % static_cast<int>(across)), core_y = 512 * (c.page / static_cast<int>(across));
    // A page of 640 samples makes 40 blocks of 16 on each side, with one layer for each slot.
    const auto all = read_level(GL_TEXTURE_2D_ARRAY, seed->texture, 0, 40 * 40 * 2);
    int finite = 0, refused = 0;
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 40; ++x) {
        const float expected = seed_reference(src, core_x - 64 + 16 * x, core_y - 64 + 16 * y, core_x, core_y, c.slot);
        ASSERT_EQ(all[(std::size_t(c.slot) * 40 + y) * 40 + x], expected) << "block " << x << "," << y;
        finite += std::isfinite(expected) ? 1 : 0;
        refused += expected == -kInf ? 1 : 0;
      }
    }
    // Both kinds of result must occur, or the comparison above would prove little.
    EXPECT_GT(finite, 0);
    if (c.padded == 1024) {
      // The infinite node covers the samples from 512 on in both axes. Page 3 loses 36 x 36 of its
      // blocks to it, while page 0 loses only the 4 x 4 blocks in the far corner of its apron.
      EXPECT_GT(refused, 0);
    }

    auto invalid = compute_ancestor_seed_page(session, gl_, c.page, 2);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error(), "ancestor seed input invalid");
    session.ancestor_seed.reset();
    EXPECT_FALSE(glIsTexture(seed->texture));
    src.release();
  }

  // Refused are zero layers, a padded size that is not a power of two, and one below 32.
  for (const auto& [layers, padded] : {std::pair{0u, 32u}, std::pair{1u, 48u}, std::pair{1u, 16u}}) {
    auto refused = allocate_ancestor_seed(gl_, layers, padded);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "ancestor seed allocation invalid");
  }
}


// ---------------------------------------------------------------------------------------------
// The session's pre-passes through the page service.

TEST_F(PrepassTest, PageServiceRunsThePerPagePassesForThePageInEachSlot) {
  // 1000 x 600 samples: 2 x 2 pages, P = 1024; every page holds its id, the coarse levels 1000.
  PagedExportSession s;
  s.source.level_width = 1000;
  s.source.level_height = 600;
  s.source.padded_size = 1024;
  // Two slots for four pages, so that a later request has to take a slot away from another page.
  reset_page_residency(s, 2);
  GLuint textures[3];
  glGenTextures(3, textures);
  s.atlas_texture = textures[0];
  s.coarse_texture = textures[1];
  s.page_table_texture = textures[2];
  ASSERT_TRUE(allocate_page_atlas(gl_, s.atlas_texture, 2).ok());
  create_r32f_texture(gl_, s.page_table_texture, 2, 2, s.page_table_mirror);
  std::vector<PageLevel> coarse;
  for (std::uint32_t level = 5; level <= 10; ++level) {
    const std::uint32_t n = 1024 >> level;
    // 1000 is larger than any page id. The smallest ancestor maximum is then the page's own level
    // 4 value, which lets the seed be recognised by the id.
    coarse.push_back(PageLevel{std::vector<float>(std::size_t{n} * n, 1000.0f), level, n});
  }
  upload_coarse_levels(gl_, s.coarse_texture, coarse, CoarseUploadOptions{}, timers_);
  for (std::int32_t id = 0; id < 4; ++id) {
    SourcePage page;
    for (std::uint32_t l = 0; l < 5; ++l) {
      const std::uint32_t side = 640 >> l;
      page.levels.push_back(PageLevel{std::vector<float>(std::size_t{side} * side, float(id)), l, side});
    }
    // The origin is where the apron starts, 64 samples before the core on both axes.
    page.origin_x = 512 * (id % 2) - 64;
    page.origin_y = 512 * (id / 2) - 64;
    page.key = make_page_key(std::uint32_t(id % 2), std::uint32_t(id / 2));
    // The session is given sizes but no file, so all pages go into the cache before the first
    // request.
    insert_brick(s.brick_cache, id, std::move(page));
  }

  PagedSwitches switches;
  switches.geo_merged_on = true;
  switches.ancestor_seed_on = true;
  switches.directional_skip_on = true;
  // Runs after the atlas is allocated and the coarse levels are filled, since the merged maxima
  // and the skip field are built from those textures.
  ASSERT_TRUE(build_session_prepasses(s, gl_, switches).ok());
  ASSERT_TRUE(s.geo_merged && s.ancestor_seed && s.directional_skip);
  EXPECT_GT(s.geo_merged_seconds, 0.0);
  EXPECT_GT(s.directional_skip_seconds, 0.0);
  EXPECT_EQ(s.geo_merged->layers, 2u);
  EXPECT_EQ(s.ancestor_seed->layers, 2u);

  // Every texel of both slots' layers comes from the page the slot holds.
  const auto expect_slots_hold_their_pages = [&] {
    for (std::uint32_t slot = 0; slot < 2; ++slot) {
      // Every slot must hold a page when this runs, as the optional is read without a test.
      const float id = float(*s.slot_pages[slot]);
      for (int lod = 1; lod <= 4; ++lod) {
        const std::size_t n = std::size_t(640 >> lod);
        const auto low = read_level(GL_TEXTURE_2D_ARRAY, s.geo_merged->low, lod - 1, n * n * 2);
        // The ids are small whole numbers that a float holds exactly, so counting equal texels is
        // reliable. The range is limited to the slot's own layer.
        EXPECT_EQ(std::count(low.begin() + std::ptrdiff_t(slot * n * n),
                             low.begin() + std::ptrdiff_t((slot + 1) * n * n), id),
                  std::ptrdiff_t(n * n))
            << "slot " << slot << " lod " << lod;
      }
      const auto seed = read_level(GL_TEXTURE_2D_ARRAY, s.ancestor_seed->texture, 0, 1600 * 2);
      // 1600 is the 40 x 40 blocks of one layer.
      EXPECT_EQ(std::count(seed.begin() + slot * 1600, seed.begin() + (slot + 1) * 1600, id), 1600)
          << "slot " << slot;
    }
  };
  ASSERT_TRUE(service_page_requests(s, gl_, {3, 1}).ok());
  // Pages take the slots in the order of the request, 3 in slot 0 and 1 in slot 1.
  ASSERT_EQ(s.slot_pages, (std::vector<std::optional<std::int32_t>>{3, 1}));
  EXPECT_GT(s.counters.geo_merged_preparation_cpu_seconds, 0.0);
  EXPECT_GT(s.counters.ancestor_seed_preparation_cpu_seconds, 0.0);
  expect_slots_hold_their_pages();
  // A slot reused for another page is recomputed for it.
  ASSERT_TRUE(service_page_requests(s, gl_, {0}).ok());
  // Page 0 replaces page 3 in slot 0 while page 1 stays where it was. The check after it would
  // find the old id if the passes ran only for the first page of a slot.
  ASSERT_EQ(s.slot_pages, (std::vector<std::optional<std::int32_t>>{0, 1}));
  expect_slots_hold_their_pages();

  // Releasing the parts deletes their objects.
  const GLuint low = s.geo_merged->low, seed = s.ancestor_seed->texture, field = s.directional_skip->texture;
  s.geo_merged.reset();
  s.ancestor_seed.reset();
  s.directional_skip.reset();
  // One expression for all three names: a single surviving texture makes it true and fails the
  // test.
  EXPECT_FALSE(glIsTexture(low) || glIsTexture(seed) || glIsTexture(field));
  glDeleteTextures(3, textures);
}

}  // namespace
}  // namespace brelmanto
