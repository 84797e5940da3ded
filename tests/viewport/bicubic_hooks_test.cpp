// The branches of the bicubic surface that the paged integrator and the diagnostics switch on with
// their defines, each fed by a small stand-in for the inserted code: the surface stays the same.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "viewport/trace_fixture.h"

namespace brelmanto {
namespace {

constexpr std::string_view kSurfaceAnchor = "// Brelmanto uniform cubic B-spline surface.";

// Stand-ins for what the inserting code provides, computed from the resident height texture the way
// the page pre-passes compute them. The bounds are declared in front of the surface text and defined
// after it (they read its uniforms).
constexpr const char* kLeafBoundDecl = "float pg_leaf_raw(vec2 cell);\n";
constexpr const char* kLeafBoundTex = R"(
float pg_leaf_raw(vec2 cell){
  float h=0.0;
  for(int j=0;j<16;j++){
    vec2 q=clamp(cell+vec2(float(j%4),float(j/4))-1.0-bc_source_offset,vec2(0.0),bc_source_size-1.0);
    h=max(h,texelFetch(mipmap,ivec2(q),0).x);
  }
  return h;
}
)";
constexpr const char* kPrecomputedDecl = "uniform int pg_precomputed_bounds;\nfloat pg_bound_raw(vec2 cell,float lod);\n";
constexpr const char* kPrecomputedBounds = R"(
float pg_bound_raw(vec2 cell,float lod){
  float s=exp2(lod);
  vec2 lo=floor(clamp(cell-1.0-bc_source_offset,vec2(0.0),bc_source_size-1.0)/s);
  vec2 hi=floor(clamp(cell+s+1.0-bc_source_offset,vec2(0.0),bc_source_size-1.0)/s);
  float h=0.0;
  for(int j=0;j<9;j++){
    vec2 i=lo+vec2(float(j%3),float(j/3));
    if(i.x<=hi.x&&i.y<=hi.y) h=max(h,texelFetch(mipmap,ivec2(i),int(lod)).x);
  }
  return h;
}
)";
constexpr const char* kPage = R"(
uniform sampler2DArray pg_low_height;
uniform ivec2 pg_brick_core;
uniform int pg_brick_layer;
)";
constexpr const char* kProfile = R"(
uint bc_profile_local[64];
uint bc_profile_top_splits=0u;
uint bc_profile_replay_splits=0u;
void bc_profile_task(bool shadow){bc_profile_local[shadow?40:16]+=1u;}
void bc_profile_shadow_fast(int metric){bc_profile_local[40+metric]+=1u;}
uint bc_profile_root_begin(bool shadow){bc_profile_local[shadow?41:17]+=1u;return bc_profile_local[15];}
void bc_profile_root_note(int metric){bc_profile_local[16+metric]+=1u;}
void bc_profile_top_negative(int depth){if(depth==0)bc_profile_root_note(5);}
void bc_profile_root_end(uint before){bc_profile_local[25]+=bc_profile_local[15]-before+bc_profile_top_splits;}
)";

class BicubicHooks : public testing::TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    if (HasFatalFailure()) return;
    // Ridges and a hole of no data.
    load(kW, kH, [](int x, int y) {
      return (x == 9 && y == 4) ? 0.0f : 0.4f + 0.3f * std::sin(1.1f * x) * std::cos(0.8f * y + 0.3f * x);
    });
  }
  void TearDown() override {
    glDeleteTextures(1, &page_);
    glDeleteTextures(1, &rows_);
    r_.reset();
  }

  // The main program with `defines` under the version line, `provided` in front of the surface text
  // and `after` behind it; the radiance is left out (the surface-information pass stays whole).
  std::string program(const std::string& defines, const std::string& provided, bool geo, const std::string& after = {}) {
    std::string text = build_main_shader(params(geo), geo);
    const std::size_t version = text.find('\n') + 1;
    text.insert(version, defines);
    const std::size_t anchor = text.find(kSurfaceAnchor);
    EXPECT_NE(anchor, std::string::npos);
    text.insert(anchor, provided);
    const std::string end = "#define heightLod bc_bound\n";
    text.insert(text.find(end) + end.size(), after);
    EXPECT_EQ(replace_all(text, "gl_FragColor=max(pt(o,dir,A),0.0);", "gl_FragColor=vec4(0.0);"), 1u);
    return text;
  }

  RenderParams params(bool geo) const {
    RenderParams p = render_params_default();
    p.surface = "bicubic";
    p.width = geo ? kW : 64;
    p.height = geo ? kH : 36;
    p.grid = false;
    p.cameraPitch = 35;
    p.cameraDistance = 5;
    p.fieldOfView = 40;
    return p;
  }

  // The surface-information image of the program; rows from the bottom.
  std::vector<float> surface_info(const std::string& text, bool geo) {
    r_->output_tile_mode = geo ? 1 : 0;
    EXPECT_TRUE(update_params(*r_, params(geo)).ok());
    if (!install_trace(text)) return {};
    r_->rng = kRandomSeeds;
    return TraceFixture::surface_info([&](GLuint prog) {
      glUniform1i(glGetUniformLocation(prog, "pg_precomputed_bounds"), 1);
      glUniform2i(glGetUniformLocation(prog, "pg_brick_core"), 0, 0);
      glUniform1i(glGetUniformLocation(prog, "pg_brick_layer"), 0);
      glUniform1i(glGetUniformLocation(prog, "pg_low_height"), 5);
      glUniform1i(glGetUniformLocation(prog, "pg_bicubic_rows"), 6);
      glActiveTexture(GL_TEXTURE5);
      glBindTexture(GL_TEXTURE_2D_ARRAY, page_);
      glActiveTexture(GL_TEXTURE6);
      glBindTexture(GL_TEXTURE_2D_ARRAY, rows_);
      glActiveTexture(GL_TEXTURE0);
    });
  }

  float raw(int x, int y) const {
    x = std::clamp(x, 0, static_cast<int>(kW) - 1);
    y = std::clamp(y, 0, static_cast<int>(kH) - 1);
    std::vector<float> row(r_->grid_width);
    resident_row(*r_, static_cast<std::uint32_t>(y), row.data());
    return row[static_cast<std::size_t>(x)];
  }

  // One page at layer 0 with its core at the source origin: texel (x, y) holds source sample
  // (x - 64, y - 64), clamped into the source.
  void make_page() {
    std::vector<float> texels(640 * 640);
    for (int y = 0; y < 640; ++y)
      for (int x = 0; x < 640; ++x) texels[y * 640 + x] = raw(x - 64, y - 64);
    page_ = array_texture(GL_R32F, GL_RED, 640, 640, texels);
  }

  // The row cache of that page for the geo program (world cell = source sample + 1): texel (i, j)
  // holds the Bezier row of cell column i at source row j - 1, in height units.
  void make_rows() {
    const float relief = 0.2f * static_cast<float>(std::max(kW, kH));
    std::vector<float> texels(514 * 516 * 4);
    for (int j = 0; j < 516; ++j)
      for (int i = 0; i < 514; ++i) {
        float p[4];
        for (int k = 0; k < 4; ++k) p[k] = raw(i + k - 2, j - 1) * relief;
        float* t = &texels[(static_cast<std::size_t>(j) * 514 + i) * 4];
        t[0] = (p[0] + 4.0f * p[1] + p[2]) / 6.0f;
        t[1] = (2.0f * p[1] + p[2]) / 3.0f;
        t[2] = (p[1] + 2.0f * p[2]) / 3.0f;
        t[3] = (p[1] + 4.0f * p[2] + p[3]) / 6.0f;
      }
    rows_ = array_texture(GL_RGBA32F, GL_RGBA, 514, 516, texels);
  }

  static GLuint array_texture(GLint internal, GLenum format, int w, int h, const std::vector<float>& texels) {
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D_ARRAY, t);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, internal, w, h, 1, 0, format, GL_FLOAT, texels.data());
    return t;
  }

  static constexpr std::uint32_t kW = 20, kH = 14;
  GLuint page_ = 0, rows_ = 0;
};

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Bounds from the page textures, patches gathered from the page, and the profile counters: the same
// pixels bit for bit, in a camera view and in geo mode.
TEST_F(BicubicHooks, BoundsGatherAndProfileKeepTheSurface) {
  make_page();
  for (bool geo : {false, true}) {
    const std::vector<float> plain = surface_info(program("", "", geo), geo);
    int hits = 0;
    for (std::size_t i = 1; i < plain.size(); i += 4) hits += plain[i] == 1.0f;
    ASSERT_GT(hits, static_cast<int>(plain.size() / 8)) << "geo=" << geo;
    struct Case {
      const char* name;
      std::string defines, provided, after;
    };
    const Case cases[] = {
        {"leaf bound texture", "#define BC_LEAF_BOUND_TEX\n", kLeafBoundDecl, kLeafBoundTex},
        {"precomputed bounds", "#define BC_PRECOMPUTED_BOUNDS\n", kPrecomputedDecl, kPrecomputedBounds},
        {"both bounds", "#define BC_PRECOMPUTED_BOUNDS\n#define BC_LEAF_BOUND_TEX\n",
         std::string(kLeafBoundDecl) + kPrecomputedDecl, std::string(kLeafBoundTex) + kPrecomputedBounds},
        {"patch gather",
         "#extension GL_ARB_texture_gather : require\n#extension GL_ARB_gpu_shader5 : require\n#define BC_PATCH_GATHER\n",
         kPage, ""},
        {"profile counters", "#define BC_PROFILE_COUNTERS\n", kProfile, ""},
    };
    for (const Case& c : cases)
      EXPECT_TRUE(same_bits(surface_info(program(c.defines, c.provided, geo, c.after), geo), plain))
          << c.name << " geo=" << geo;
  }
}

// Rows read from the row cache (already in Bezier form) where the page holds them: the same surface up
// to the rounding of the rows computed here.
TEST_F(BicubicHooks, RowCacheGivesTheSameSurface) {
  make_page();
  make_rows();
  const std::vector<float> plain = surface_info(program("", "", true), true);
  const std::vector<float> cached =
      surface_info(program("#extension GL_ARB_texture_gather : require\n#extension GL_ARB_gpu_shader5 : require\n"
                           "#define BC_LEAF_BOUND_TEX\n#define BC_PATCH_GATHER\n#define BC_ROW_CACHE\n",
                           std::string(kLeafBoundDecl) + kPage, true, kLeafBoundTex),
                   true);
  ASSERT_EQ(cached.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); i += 4) {
    EXPECT_EQ(cached[i + 1], plain[i + 1]) << "pixel " << i / 4;
    EXPECT_NEAR(cached[i], plain[i], 1e-5) << "pixel " << i / 4;
  }
}

// The rebuild searches with their hooks and counters in place still compile and find the same surface.
TEST_F(BicubicHooks, RebuildHooksAndCounters) {
  const std::vector<float> plain = surface_info(program("", "", false), false);
  const std::string rebuild =
      "#define BC_ROOT_REBUILD_KEYS\n#define BC_ROOT_RIGHT_CACHE\n#define BC_PROFILE_COUNTERS\n"
      "#define BC_REBUILD_SPLIT bc_profile_local[60]+=1u\n#define BC_REBUILD_POP bc_profile_local[61]+=1u\n"
      "#define BC_REBUILD_REPLAY bc_profile_local[62]+=1u\n#define BC_REBUILD_CACHE_HIT bc_profile_local[63]+=1u\n";
  EXPECT_TRUE(same_bits(surface_info(program(rebuild, kProfile, false), false), plain));
}

// The row-cache pass cuts bc_raw and bc_to_bezier out of the surface text by their braces and
// compiles them on their own with the leaf-bound define and a few uniforms.
TEST_F(BicubicHooks, RowFunctionsStandAlone) {
  const std::string text = build_main_shader(params(true), true);
  auto cut = [&](const std::string& head) {
    const std::size_t at = text.find(head);
    EXPECT_NE(at, std::string::npos) << head;
    EXPECT_EQ(text.find(head, at + 1), std::string::npos) << head;
    int depth = 0;
    for (std::size_t i = text.find('{', at); i < text.size(); ++i) {
      depth += text[i] == '{' ? 1 : text[i] == '}' ? -1 : 0;
      if (text[i] == '}' && depth == 0) return text.substr(at, i + 1 - at);
    }
    ADD_FAILURE() << head << " has unbalanced braces";
    return std::string();
  };
  for (bool quantised : {false, true}) {
    const std::string program =
        std::string("#version 330 compatibility\nuniform sampler2D mipmap;uniform vec2 mipmap_tex_inv_size;\n") +
        "#define BC_LEAF_BOUND_TEX\n" + (quantised ? "#define OPT_LEVEL\n" : "") +
        "uniform vec2 bc_source_size;uniform vec2 bc_source_offset;uniform vec4 mipmap_size;uniform float mipmap_step;\n" +
        cut("float bc_raw(") + "\n" + cut("vec4 bc_to_bezier(") + "\n" +
        "in vec2 st;void main(){vec4 row;for(int k=0;k<4;k++)row[k]=bc_raw(st+vec2(float(k)-1.0,1.0),false);"
        "gl_FragColor=bc_to_bezier(row);}";
    auto compiled = compile_program(kFullscreenVertexShader, program);
    ASSERT_TRUE(compiled.ok()) << compiled.error();
    glDeleteProgram(*compiled);
  }
}

}  // namespace
}  // namespace brelmanto
