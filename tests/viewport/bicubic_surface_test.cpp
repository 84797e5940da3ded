// The bicubic B-spline surface: its text in the main program (switches, unrolling, anchors), the
// root solver on given polynomials, and the surface rendered headless on small grids.
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/text_count.h"
#include "viewport/trace_fixture.h"

namespace brelmanto {
namespace {

using Env = std::vector<std::pair<const char*, const char*>>;

// Sets the given switches for one scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(const Env& env) : env_(env) {
    for (const auto& [name, value] : env_) setenv(name, value, 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : env_) unsetenv(name);
  }

 private:
  Env env_;
};

std::string describe(const Env& env) {
  std::string s;
  for (const auto& [name, value] : env) s += std::string(name) + "=" + value + " ";
  return s.empty() ? "default" : s;
}

// Every root-solver variant the switches select, each also with static unrolling.
std::vector<Env> solver_variants() {
  const std::vector<Env> base = {
      {},
      {{"BRELMANTO_BICUBIC_ROOT_PRECHECK", "on"}},
      {{"BRELMANTO_BICUBIC_ROOT_KEYS", "on"}},
      {{"BRELMANTO_BICUBIC_STACK", "left"}},
      {{"BRELMANTO_BICUBIC_ROOT_REBUILD", "on"}},
      {{"BRELMANTO_BICUBIC_ROOT_REBUILD", "on"}, {"BRELMANTO_BICUBIC_ROOT_STACKLESS", "on"}},
      {{"BRELMANTO_BICUBIC_ROOT_REBUILD", "on"}, {"BRELMANTO_BICUBIC_ROOT_RIGHT_CACHE", "on"}},
      {{"BRELMANTO_BICUBIC_ROOT_REBUILD", "on"},
       {"BRELMANTO_BICUBIC_ROOT_STACKLESS", "on"},
       {"BRELMANTO_BICUBIC_ROOT_RIGHT_CACHE", "on"}},
      {{"BRELMANTO_BICUBIC_SHADOW_ANY_ROOT", "on"}},
      {{"BRELMANTO_BICUBIC_SHADOW_ANY_ROOT", "on"}, {"BRELMANTO_BICUBIC_ROOT_KEYS", "on"}},
  };
  std::vector<Env> all;
  for (const Env& e : base) {
    all.push_back(e);
    Env unrolled = e;
    unrolled.emplace_back(all.size() % 4 == 1 ? "BRELMANTO_BICUBIC_LEAF_BOUNDS" : "BRELMANTO_BICUBIC_STATIC_ROOT",
                          "on");
    all.push_back(unrolled);
  }
  return all;
}

using testing::count;

RenderParams bicubic_params(std::uint32_t w = 64, std::uint32_t h = 36) {
  RenderParams p = render_params_default();
  p.surface = "bicubic";
  p.width = w;
  p.height = h;
  p.samples = 64;
  p.maxBounces = 1;
  return p;
}

// ---- Text ----

TEST(BicubicText, AnchorCountsInEveryVariant) {
  const std::map<std::string, std::array<std::size_t, 3>> anchors = {
      {"#version 330 compatibility", {1, 1, 1}},
      {"float heightLod(", {1, 1, 1}},
      {"float geo_height(", {0, 1, 1}},
      {"uniform vec2 geo_source_size;", {0, 1, 1}},
      {"texture2DLod(mipmap,", {4, 7, 7}},
      {"vec2 ray_vs_world(", {1, 1, 1}},
      {"float shadow(", {1, 1, 1}},
      {"while(ref>BRDF_EMIT)", {1, 1, 1}},
      {"void main(void)", {1, 1, 1}},
      {"gl_FragColor", {3, 3, 4}},
      {"vec4 catch_shadow(", {0, 0, 1}},
      {"init_rand();gen_light_samples();", {1, 1, 1}},
      {"sample_ray(output_st(st),o,dir,A);", {1, 1, 1}},
      {"varying vec2 st;", {1, 1, 1}},
      {"gl_FragCoord.xy", {1, 1, 1}},
      {"uniform vec4 dices[MAX_SEGMENTS];", {1, 1, 1}},
      {"uniform vec2 lobes[MAX_SEGMENTS];", {1, 1, 1}},
      {"uniform vec2 sun_r;", {1, 1, 1}},
      {"uniform float env_r;", {1, 1, 1}},
      {"uniform vec2 pixel_jitter;", {1, 1, 1}},
      {"// Brelmanto uniform cubic B-spline surface.", {1, 1, 1}},
      {"#define PRIM_BICUBIC", {1, 1, 1}},
      {"#define PRIM_SURF", {0, 0, 0}},
      {"float bc_raw(", {1, 1, 1}},
      {"vec4 bc_to_bezier(", {1, 1, 1}},
      {"uniform sampler2DArray pg_bicubic_rows;", {1, 1, 1}},
  };
  for (const Env& env : solver_variants()) {
    ScopedEnv scoped(env);
    RenderParams step = bicubic_params();
    step.heightStep = 1.0f;
    step.grid = true;
    RenderParams shadow = bicubic_params();
    shadow.exportShadow = true;
    const std::string texts[3] = {build_main_shader(step, false), build_main_shader(bicubic_params(), true),
                                  build_main_shader(shadow, true)};
    for (int v = 0; v < 3; ++v) {
      for (const auto& [anchor, counts] : anchors)
        EXPECT_EQ(count(texts[v], anchor), counts[v]) << describe(env) << "variant " << v << ": " << anchor;
      for (const char* branch : {"BC_PROFILE_COUNTERS", "BC_LEAF_BOUND_TEX", "BC_PRECOMPUTED_BOUNDS", "BC_PATCH_GATHER",
                                 "BC_ROW_CACHE"})
        EXPECT_GT(count(texts[v], branch), 0u) << branch;
    }
  }
}

// The block switches stand between heightLod and the surface text, in the table's order; the
// unrolled text has no counted loop left from bc_patch on and changes nothing before it.
TEST(BicubicText, BlockSwitchesAndUnrolling) {
  const std::string plain = build_main_shader(bicubic_params(), false);
  {
    ScopedEnv env({{"BRELMANTO_BICUBIC_ROOT_PRECHECK", "on"},
                   {"BRELMANTO_BICUBIC_STACK", "left"},
                   {"BRELMANTO_BICUBIC_SHADOW_ANY_ROOT", "on"}});
    const std::string text = build_main_shader(bicubic_params(), false);
    EXPECT_NE(text.find("return h+mipmap_size.w;}\n#define BC_ROOT_NEGATIVE_PRECHECK\n#define BC_ROOT_STACK_LEFT_CONTINUE\n"
                        "#define BC_ANY_ROOT_EARLY\n// Brelmanto uniform cubic B-spline surface."),
              std::string::npos);
    EXPECT_EQ(count(text, "#define heightLod bc_bound\n"), 1u);
  }
  {
    ScopedEnv env({{"BRELMANTO_BICUBIC_STACK", "on"}, {"BRELMANTO_BICUBIC_ROOT_PRECHECK", "ON"}});
    EXPECT_EQ(build_main_shader(bicubic_params(), false), plain);
  }
  EXPECT_EQ(count(plain, "vec4 H=vec4(h);"), 2u);
  for (const char* name : {"BRELMANTO_BICUBIC_STATIC_ROOT", "BRELMANTO_BICUBIC_LEAF_BOUNDS"}) {
    ScopedEnv env(Env{{name, "on"}});
    const std::string text = build_main_shader(bicubic_params(), false);
    const std::size_t head = text.find("void bc_patch(");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(text.substr(0, head), plain.substr(0, plain.find("void bc_patch(")));
    const std::string tail = text.substr(head, text.find("#define heightLod bc_bound") - head);
    for (const char* loop : {"for(int k=", "for(int d=", "for(int x=", "for(int y="})
      EXPECT_EQ(count(tail, loop), 0u) << name << " " << loop;
    EXPECT_NE(tail.find("w[5]=(w[5]+w[5+1])*0.5;"), std::string::npos);
  }
  // Other surfaces never see the surface text or its switches.
  ScopedEnv env({{"BRELMANTO_BICUBIC_STATIC_ROOT", "on"}, {"BRELMANTO_BICUBIC_ROOT_PRECHECK", "on"}});
  RenderParams bilinear = bicubic_params();
  bilinear.surface = "bilinear";
  EXPECT_EQ(count(build_main_shader(bilinear, false), "bc_"), 0u);
}

// ---- GL fixture ----

class Bicubic : public testing::TraceFixture {
 protected:
  // Applies the parameters and installs the main program as the trace program; with `surface_only`
  // the radiance of the sample is not computed (the surface-information pass stays whole), which
  // keeps the driver's compile time small.
  void apply(const RenderParams& p, bool geo, bool surface_only = true) {
    set_params(p, geo);
    if (HasFatalFailure()) return;
    std::string text = build_main_shader(p, geo);
    if (surface_only) {
      ASSERT_EQ(replace_all(text, "gl_FragColor=max(pt(o,dir,A),0.0);", "gl_FragColor=vec4(0.0);"), 1u);
    }
    install_trace(text);
  }

  // (normalised height, hit flag, x, y) per pixel; rows from the bottom.
  std::vector<float> surface_info(const std::function<void(GLuint)>& extra = {}) {
    r_->rng = kRandomSeeds;  // the same pixel jitter every time
    return TraceFixture::surface_info(extra);
  }
};

// Stored texture value of a normalised height (the upload keeps 0 for no data).
float stored(float v) { return v * 0.999999f + 1e-6f; }

// Where the hit normal is vertical the walk refines the distance against the hit plane to 2^-12 world
// units, on the eye's side; with the relief 0.2 * 16 of the small grids below that is 7.6e-5.
constexpr float kFlatTolerance = 1e-4f;

// A view from above at an angle, so that rays cross cells obliquely and reach the polynomial solver.
RenderParams oblique_view() {
  RenderParams p = bicubic_params();
  p.grid = false;
  p.cameraPitch = 35;
  p.cameraDistance = 7;
  p.fieldOfView = 40;
  return p;
}

// The B-spline reproduces constants: every pixel meets the plateau at its height, seen from above in
// geo mode (vertical rays) and from an oblique camera (ray polynomials).
TEST_F(Bicubic, FlatGridRendersFlat) {
  load(16, 12, [](int, int) { return 0.5f; });
  for (bool geo : {true, false}) {
    RenderParams p = geo ? bicubic_params(16, 12) : oblique_view();
    apply(p, geo);
    const std::vector<float> info = surface_info();
    int hits = 0;
    for (std::size_t i = 0; i < info.size(); i += 4) {
      if (info[i + 1] != 1.0f) continue;
      ++hits;
      // Rays that enter through the terrain's side walls hit them below the top.
      const bool wall = info[i + 2] <= 0.0f || info[i + 2] >= 1.0f || info[i + 3] <= 0.0f || info[i + 3] >= 1.0f;
      if (!wall) {
        ASSERT_NEAR(info[i], stored(0.5f), kFlatTolerance) << "geo=" << geo << " pixel " << i / 4;
      }
    }
    if (geo) EXPECT_EQ(hits, static_cast<int>(info.size() / 4));
    else EXPECT_GT(hits, static_cast<int>(info.size() / 4) / 2);
  }
}

// One raised sample on a low plain: a smooth bump that never reaches the sample. Straight above the
// sample the surface is the plain plus (2/3)^2 of the rise (the middle weight of the cubic B-spline
// in each axis).
TEST_F(Bicubic, SingleBumpStaysBelowItsSample) {
  constexpr int W = 16, H = 12, BX = 7, BY = 5;
  const float low = 0.2f, peak = 0.9f;
  load(W, H, [&](int x, int y) { return x == BX && y == BY ? peak : low; });
  const float top = stored(low) + (stored(peak) - stored(low)) * 4.0f / 9.0f;
  {
    apply(bicubic_params(W, H), true);
    const std::vector<float> info = surface_info();
    for (int py = 0; py < H; ++py)
      for (int x = 0; x < W; ++x) {
        const float* px = &info[(static_cast<std::size_t>(py) * W + x) * 4];
        const int row = H - 1 - py;
        ASSERT_EQ(px[1], 1.0f);
        const int dist = std::max(std::abs(x - BX), std::abs(row - BY));
        if (dist == 0) {
          EXPECT_NEAR(px[0], top, kFlatTolerance);
        } else if (dist == 1) {
          EXPECT_TRUE(px[0] > stored(low) + 1e-3f && px[0] < top) << x << "," << row;
        } else {
          EXPECT_NEAR(px[0], stored(low), kFlatTolerance) << x << "," << row;
        }
      }
  }
  RenderParams p = oblique_view();
  p.cameraDistance = 5;
  apply(p, false);
  const std::vector<float> info = surface_info();
  float highest = 0.0f;
  for (std::size_t i = 0; i < info.size(); i += 4)
    if (info[i + 1] == 1.0f) highest = std::max(highest, info[i]);
  EXPECT_LE(highest, top + kFlatTolerance);
  EXPECT_GT(highest, stored(low) + 0.5f * (top - stored(low))) << "the camera sees the bump";
}

// A plateau seen by the camera shades like the analytic mean: hit points start their shadow and
// bounce rays above the surface (no self-shadowing from the patch they lie on).
TEST_F(Bicubic, PlateauShadesWithoutSelfShadowing) {
  load(32, 32, [](int, int) { return 0.5f; });
  RenderParams p = oblique_view();
  p.skyModel = "constant";
  p.skyColor = "#ffffff";
  p.skyIntensity = 100;
  p.sunColor = "#ffffff";
  p.sunAltitude = 60;
  p.cameraDistance = 6;
  apply(p, false, false);
  const std::vector<float> info = surface_info();
  const std::vector<float> img = render(4);
  double sum = 0;
  int n = 0;
  for (std::size_t i = 0; i < img.size(); i += 4) {
    if (info[i + 1] != 1.0f || info[i + 2] <= 0.0f || info[i + 2] >= 1.0f || info[i + 3] <= 0.0f || info[i + 3] >= 1.0f)
      continue;
    sum += img[i];
    ++n;
  }
  ASSERT_GT(n, 64 * 36 / 2);
  const double expected =
      0xd5 / 255.0 * (0.1 + 0.4 * std::sin(60 * M_PI / 180) * (1 + std::cos(0.5 * M_PI / 180)) / 2 / M_PI);
  EXPECT_NEAR(sum / n, expected, 0.04 * expected);
}

// Rolling hills with a hole of no data, seen obliquely: every solver variant, unrolled or not, gives
// the same surface-information image, bit for bit.
TEST_F(Bicubic, SolverVariantsAreBitIdentical) {
  load(20, 16, [](int x, int y) {
    if (x >= 12 && x <= 13 && y >= 4 && y <= 5) return 0.0f;
    return 0.45f + 0.3f * std::sin(0.9f * x) * std::cos(0.7f * y) + 0.1f * std::sin(2.3f * x + 1.7f * y);
  });
  RenderParams p = oblique_view();
  p.cameraDistance = 5;
  p.sunAltitude = 20;
  std::vector<float> info0;
  for (const Env& env : solver_variants()) {
    ScopedEnv scoped(env);
    apply(p, false);
    const std::vector<float> info = surface_info();
    if (info0.empty()) {
      info0 = info;
      int hits = 0;
      for (std::size_t i = 0; i < info.size(); i += 4) hits += info[i + 1] == 1.0f;
      EXPECT_GT(hits, static_cast<int>(info.size() / 4) / 2);
      continue;
    }
    EXPECT_EQ(std::memcmp(info.data(), info0.data(), info.size() * sizeof(float)), 0) << describe(env);
  }
}

// ---- Root solver on given polynomials ----

// A program that runs the solver on the coefficients of texels (2i, row) and (2i + 1, row) of
// `coeffs` and writes (found, root, any root, 0) for pixel (i, row).
std::string root_program(const std::string& main_text) {
  const std::string end = "#define heightLod bc_bound\n";
  std::string text = main_text.substr(0, main_text.find(end) + end.size());
  text +=
      "uniform sampler2D coeffs;\n"
      "void main(void){\n"
      "  ivec2 px=ivec2(gl_FragCoord.xy);\n"
      "  vec4 a=texelFetch(coeffs,ivec2(2*px.x,px.y),0),b=texelFetch(coeffs,ivec2(2*px.x+1,px.y),0);\n"
      "  float c[7]=float[7](a.x,a.y,a.z,a.w,b.x,b.y,b.z);\n"
      "  float root;\n"
      "  bool found=bc_first_root(c,root);\n"
      "#if defined(BC_ANY_ROOT_EARLY)&&!defined(BC_ROOT_STACK_LEFT_CONTINUE)\n"
      "  bool any_root=bc_any_root(c);\n"
      "#else\n"
      "  bool any_root=found;\n"
      "#endif\n"
      "  gl_FragColor=vec4(found?1.0:0.0,root,any_root?1.0:0.0,0.0);\n"
      "}\n";
  return text;
}

class RootSolver : public Bicubic {
 protected:
  // Runs every polynomial (one per pixel of a row) through the program of the current switches.
  std::vector<std::array<float, 3>> solve(const std::vector<std::array<float, 7>>& polys) {
    const int n = static_cast<int>(polys.size());
    std::vector<float> texels(static_cast<std::size_t>(n) * 8, 0.0f);
    for (int i = 0; i < n; ++i) std::copy(polys[i].begin(), polys[i].end(), texels.begin() + i * 8);
    GLuint tex = 0, fbo = 0, target = 0;
    glGenTextures(1, &tex);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 2 * n, 1, 0, GL_RGBA, GL_FLOAT, texels.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glGenTextures(1, &target);
    glBindTexture(GL_TEXTURE_2D, target);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, n, 1, 0, GL_RGBA, GL_FLOAT, nullptr);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    auto program = compile_program(kFullscreenVertexShader, root_program(build_main_shader(bicubic_params(), false)));
    EXPECT_TRUE(program.ok()) << program.error();
    std::vector<float> out(static_cast<std::size_t>(n) * 4, -1.0f);
    if (program.ok()) {
      glUseProgram(*program);
      glUniform1i(glGetUniformLocation(*program, "coeffs"), 0);
      glUniform2f(glGetUniformLocation(*program, "aspect"), 1.0f, 1.0f);
      glBindTexture(GL_TEXTURE_2D, tex);
      glBindVertexArray(r_->vertex_array);
      glViewport(0, 0, n, 1);
      glDisable(GL_BLEND);
      glDrawArrays(GL_TRIANGLES, 0, 3);
      glReadPixels(0, 0, n, 1, GL_RGBA, GL_FLOAT, out.data());
      glDeleteProgram(*program);
    }
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &tex);
    glDeleteTextures(1, &target);
    std::vector<std::array<float, 3>> result(n);
    for (int i = 0; i < n; ++i) result[i] = {out[i * 4], out[i * 4 + 1], out[i * 4 + 2]};
    return result;
  }
};

// Bernstein coefficients of the polynomial with the given power-basis coefficients (degree 6).
std::array<float, 7> bernstein(const std::array<double, 7>& a) {
  static const double binom[7][7] = {{1},          {1, 1},          {1, 2, 1},         {1, 3, 3, 1},
                                     {1, 4, 6, 4, 1}, {1, 5, 10, 10, 5, 1}, {1, 6, 15, 20, 15, 6, 1}};
  std::array<float, 7> b{};
  for (int k = 0; k <= 6; ++k) {
    double s = 0;
    for (int j = 0; j <= k; ++j) s += binom[k][j] / binom[6][j] * a[j];
    b[k] = static_cast<float>(s);
  }
  return b;
}

TEST_F(RootSolver, DecisionsOnKnownPolynomials) {
  struct Case {
    const char* what;
    std::array<float, 7> c;
    bool found;
    float root;       // expected root when found
    float tolerance;  // of the root
  };
  const float eps = std::ldexp(1.0f, -23);
  const Case cases[] = {
      {"zero polynomial: contact at the start", {0, 0, 0, 0, 0, 0, 0}, true, 0.0f, 0.0f},
      {"starts inside the solid", {0.5f, -1, -1, -1, -1, -1, -1}, true, 0.0f, 0.0f},
      {"everywhere outside", {-1, -0.5f, -2, -0.1f, -3, -1, -0.2f}, false, 0, 0},
      {"monotone entry at t = 1/2", {-3, -2, -1, 0, 1, 2, 3}, true, 0.5f, eps},
      {"linear entry at t = 1/4", bernstein({-0.25, 1, 0, 0, 0, 0, 0}), true, 0.25f, eps},
      {"first of two entries", bernstein({-0.06, 1, -4, 0, 0, 0, 0}), true, 0.1f, 1e-5f},  // -(4t^2 - t + 0.06)
      {"grazes the surface at the start", bernstein({0, 0, -1, 0, 0, 0, 0}), true, 0.0f, 0.0f},
      {"hull touches zero, polynomial stays below", {-1, 0, -1, -1, -1, -1, -1}, false, 0, 0},
      {"ends exactly on the surface", {-1, -1, -1, -1, -1, -0.5f, 0}, true, 1.0f, eps},
  };
  std::vector<std::array<float, 7>> polys;
  for (const Case& c : cases) polys.push_back(c.c);
  const auto solved = solve(polys);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(solved[i][0], c.found ? 1.0f : 0.0f) << c.what;
    EXPECT_EQ(solved[i][2], solved[i][0]) << c.what << ": a root exists exactly when the first root is found";
    if (c.found) {
      EXPECT_NEAR(solved[i][1], c.root, c.tolerance) << c.what;
    }
  }
}

// Random polynomials of every shape (monotone, several roots, tangencies, all negative) give the same
// found flag and the same root bits in every variant; the any-root answer agrees with the search.
TEST_F(RootSolver, EveryVariantReturnsTheSameRoots) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<std::array<float, 7>> polys;
  for (int i = 0; i < 256; ++i) {
    std::array<float, 7> c;
    for (float& v : c) v = u(gen);
    if (i % 4 == 0) std::sort(c.begin(), c.end());              // monotone
    if (i % 4 == 1) for (float& v : c) v -= 0.9f;                // mostly outside
    if (i % 8 == 2) c[0] = c[3] = c[6] = 0.0f;                   // exact zeros
    if (i % 8 == 3) for (float& v : c) v = std::ldexp(v, -20);   // tiny scale
    polys.push_back(c);
  }
  std::vector<std::array<float, 3>> reference;
  for (const Env& env : solver_variants()) {
    ScopedEnv scoped(env);
    const auto solved = solve(polys);
    for (const auto& s : solved) EXPECT_EQ(s[2], s[0]) << describe(env);
    if (reference.empty()) {
      reference = solved;
      continue;
    }
    for (std::size_t i = 0; i < polys.size(); ++i) {
      EXPECT_EQ(solved[i][0], reference[i][0]) << describe(env) << " polynomial " << i;
      EXPECT_EQ(std::memcmp(&solved[i][1], &reference[i][1], sizeof(float)), 0)
          << describe(env) << " polynomial " << i << ": " << solved[i][1] << " vs " << reference[i][1];
    }
  }
}

}  // namespace
}  // namespace brelmanto
