/*
 * Creates, sizes and releases the viewport's GL programs, textures and framebuffers, and draws the
 * random numbers of a sample. create_gl_renderer runs the steps in order: it compiles the texts
 * supplied by the hooks, makes the object names, fills the small fixed textures and lets
 * allocate_targets size the images from the current parameters. Each step returns a Status, and
 * the first failure ends the creation. The random functions share the one state in the renderer,
 * so the order of the calls decides which values each consumer gets.
 */
#include "viewport/gl_renderer.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "diagnostics/crash_stage.h"
#include "viewport/display.h"
#include "viewport/frame_uniforms.h"
#include "gl/gl_program.h"
#include "viewport/main_shader.h"
#include "viewport/output_tiles.h"
#include "viewport/sample_job.h"
#include "viewport/stretch.h"

namespace brelmanto {
namespace {

// Stand-in program text for the present pass until its builder is wired in.
constexpr const char* kStandInDisplay =
    "#version 330 compatibility\nuniform sampler2D tex_accum;uniform vec2 tex_size;"
    "void main(){vec2 uv=gl_FragCoord.xy/tex_size;vec4 dst=texture2D(tex_accum,uv);dst=clamp(dst,0.0,1.0);"
    "gl_FragColor=dst;}";

}  // namespace

RendererHooks default_renderer_hooks() {
  RendererHooks h;
  // The builder takes only a flag, so all non-zero tile modes yield the same text for the same
  // parameters.
  h.main_shader = [](const RenderParams& p, std::uint32_t tile_mode) -> Result<std::string> {
    return build_viewport_shader(p, tile_mode != 0);
  };
  h.display_shader = [](int variant) -> Result<std::string> { return build_display_shader(variant); };
  h.export_adjust_shader = [](const std::string& text) -> Result<std::string> {
    return build_export_adjust_shader(text);
  };
  h.albedo_shader = [](const std::string& display0) -> Result<std::string> {
    return build_surface_albedo_shader(display0);
  };
  h.present_shader = []() -> Result<std::string> { return std::string(kStandInDisplay); };
  h.stretch_shader = []() -> Result<std::string> { return build_stretch_shader(); };
  h.frame_uniforms = set_frame_uniforms;
  h.display_pass = [](GlRenderer& r, bool export_pass) -> Status {
    display_pass(r, export_pass);
    return {};
  };
  return h;
}

// ---- Random stream ----

std::uint32_t next_random_word(std::array<std::uint32_t, 4>& s) {
  // The state must not be all zero: each shift and xor would then give 0 again and the stream
  // would stay at 0.
  std::uint32_t t = s[0] ^ (s[0] << 11);
  s[0] = s[1];
  s[1] = s[2];
  s[2] = s[3];
  s[3] = s[3] ^ (s[3] >> 19) ^ t ^ (t >> 8);
  return s[3];
}

// Keeps the low 23 bits and divides by 2^23. Each such value is exact in a float, so the largest
// result is 8388607 / 8388608 and rounding never reaches 1. Low bits of 0x400000 give 0.5.
float next_random_float(std::array<std::uint32_t, 4>& s) {
  return static_cast<float>(next_random_word(s) & 0x7FFFFFu) * (1.0f / 8388608.0f);
}

// The bounds only set how many values are drawn; `first` does not seek in the stream. An empty or
// reversed range draws nothing and leaves the state alone.
std::vector<float> fill_random_floats(GlRenderer& r, std::size_t first, std::size_t end) {
  std::vector<float> out;
  if (end <= first) return out;
  out.reserve(end - first);
  for (std::size_t i = first; i < end; ++i) out.push_back(next_random_float(r.rng));
  return out;
}

// The draw order is fixed: jitter, dices, lobes, sun, environment. A call uses 6 * count + 5
// values, or 6 * count + 3 without jitter, so for count = 8 it is 53 or 51. Reordering the draws,
// or adding one, changes every value after it.
SampleRandomValues next_random_floats(GlRenderer& r, bool no_jitter, float pixel_scale, std::uint32_t count) {
  SampleRandomValues v;
  if (!no_jitter) {
    float a = next_random_float(r.rng);
    float b = next_random_float(r.rng);
    // Maps [0, 1) to [-1, 1) and divides by pixel_scale, which must not be 0. With a = 0.75 and a
    // scale of 1000 the offset is 0.0005.
    v.pixel_jitter = {2.0f * (a - 0.5f) / pixel_scale, 2.0f * (b - 0.5f) / pixel_scale};
  }
  v.dices = fill_random_floats(r, 0, std::size_t{4} * count);
  v.lobes = fill_random_floats(r, 0, std::size_t{2} * count);
  v.sun_r[0] = next_random_float(r.rng);
  v.sun_r[1] = next_random_float(r.rng);
  v.env_r = next_random_float(r.rng);
  return v;
}

// ---- Programs ----

namespace {

// The length is passed explicitly because a string_view need not end in a NUL.
void set_source(GLuint shader, std::string_view text) {
  const GLchar* ptr = text.data();
  GLint len = static_cast<GLint>(text.size());
  glShaderSource(shader, 1, &ptr, &len);
}

}  // namespace

// The stage markers stand before and after the driver calls, so the last one reached tells which
// step a crash happened in. The detail string adds the size of the fragment text and two features
// found by searching it.
Result<GLuint> compile_program(std::string_view vertex_source, std::string_view fragment_source) {
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  const std::string detail = "bytes=" + std::to_string(fragment_source.size()) +
                             " resident=" + flag(fragment_source.find("rs_texture_mipmap") != std::string_view::npos) +
                             " bicubic=" + flag(fragment_source.find("#define PRIM_BICUBIC") != std::string_view::npos);
  crash_stage("program_begin " + detail);
  GLuint program = glCreateProgram();
  if (program == 0) return fail("Unable to create Program object");

  GLuint shaders[2] = {0, 0};
  const GLenum kinds[2] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
  const std::string_view sources[2] = {vertex_source, fragment_source};
  for (int i = 0; i < 2; ++i) {
    const std::string kind = "kind=" + std::to_string(kinds[i]) + " ";
    GLuint shader = glCreateShader(kinds[i]);
    if (shader == 0) {
      // The second shader could not be made, so only the first one exists and needs deleting.
      if (i == 1) glDeleteShader(shaders[0]);
      glDeleteProgram(program);
      return fail("Unable to create Shader object");
    }
    shaders[i] = shader;
    set_source(shader, sources[i]);
    crash_stage("compile_begin " + kind + detail);
    glCompileShader(shader);
    crash_stage("compile_submitted " + kind + detail);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
      std::string log = gl_shader_log(shader);
      // Shaders 0 to i exist at this point. An earlier one is still attached, so GL only marks it
      // for deletion and frees it along with the program below.
      for (int k = 0; k <= i; ++k) glDeleteShader(shaders[k]);
      glDeleteProgram(program);
      return fail("GLSL 编译失败: " + log);
    }
    crash_stage("compile_ok " + kind + detail);
    glAttachShader(program, shader);
  }

  crash_stage("link_begin " + detail);
  glLinkProgram(program);
  crash_stage("link_submitted " + detail);
  GLint linked = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  crash_stage("link_status=" + std::to_string(linked) + " " + detail);
  // The log has to be read before the failure branch deletes the program. The shaders are dropped
  // before the status is tested, so both outcomes share that cleanup.
  std::string log = gl_program_log(program);
  for (GLuint shader : shaders) {
    glDetachShader(program, shader);
    glDeleteShader(shader);
  }
  if (linked != GL_TRUE) {
    glDeleteProgram(program);
    return fail("GLSL 链接失败: " + log);
  }
  return program;
}

Result<GLuint> compile_raystate_compute(std::string_view compute_source) {
  crash_stage("raystate_compute_compile_begin");
  auto program = compile_compute_program(compute_source, "计算着色器编译失败: ", "计算着色器链接失败: ");
  // Compiling and linking both happen inside the helper, so this marker is set only once both have
  // succeeded.
  if (program.ok()) crash_stage("raystate_compute_link_ok");
  return program;
}

// Renames the text's main and appends a new one that calls it and then cleans gl_FragColor. The
// text comes back unchanged unless it has exactly one "void main(" and mentions gl_FragColor. The
// mix with a boolean vector selects per component without arithmetic, so a NaN does not spread:
// (NaN, 0.5, inf, 1) becomes (0, 0.5, 0, 1). Apply it once only, since a second pass would define
// brelmanto_sample_main twice.
std::string guard_sample_output(std::string text) {
  constexpr std::string_view entry = "void main(";
  std::size_t at = text.find(entry);
  if (at == std::string::npos || text.find(entry, at + 1) != std::string::npos) return text;
  if (text.find("gl_FragColor") == std::string::npos) return text;
  text.replace(at, entry.size(), "void brelmanto_sample_main(");
  text +=
      "\nvoid main(){brelmanto_sample_main();vec4 c=gl_FragColor;"
      "c=mix(c,vec4(0.0),isnan(c));gl_FragColor=mix(c,vec4(0.0),isinf(c));}\n";
  return text;
}

// ---- Objects ----

void set_texture_filters(GLenum filter, GLenum wrap) {
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
  // GL accepts only GL_NEAREST and GL_LINEAR for magnifying, so every mipmap filter falls back to
  // GL_NEAREST here.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter == GL_LINEAR ? GL_LINEAR : GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(wrap));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(wrap));
}

namespace {

Status make_texture(GLuint& name) {
  glGenTextures(1, &name);
  if (name == 0) return fail("Unable to create Texture object");
  return {};
}

Status make_framebuffer(GLuint& name) {
  glGenFramebuffers(1, &name);
  if (name == 0) return fail("Unable to create Framebuffer object");
  return {};
}

// The internal format and the matching component type of the display-side images, chosen together
// so that they cannot disagree.
struct DisplayFormat {
  GLenum internal;
  GLenum type;
};

// Only a depth of exactly 16 selects the 16-bit format; all other values get 8 bits.
DisplayFormat display_format(const RenderParams& p) {
  return p.outputBitDepth == 16 ? DisplayFormat{GL_RGBA16, GL_UNSIGNED_SHORT} : DisplayFormat{GL_RGBA8, GL_UNSIGNED_BYTE};
}

// Leaves `fbo` bound, which the clear in allocate_targets relies on.
Status attach_target(GLuint fbo, GLuint texture, const char* message) {
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return fail(message);
  return {};
}

// Leaves the texture bound, so a caller can still change its parameters. Only level 0 is
// specified, so `filter` must not be a mipmap filter. Null data gives storage with undefined
// contents.
void image_2d(GLuint texture, GLenum internal, GLsizei w, GLsizei h, GLenum format, GLenum type, const void* data,
              GLenum filter) {
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal), w, h, 0, format, type, data);
  set_texture_filters(filter, GL_CLAMP_TO_EDGE);
}

// The slot is written only on success. A failed text is reported before it is dereferenced, which
// lets build_programs use the same text again after this call has succeeded.
Status compile_hooked(const Result<std::string>& text, GLuint& slot) {
  if (!text) return fail(text.error());
  auto program = compile_program(kFullscreenVertexShader, *text);
  if (!program) return fail(program.error());
  slot = *program;
  return {};
}

Status build_programs(GlRenderer& r) {
  const RendererHooks& h = r.hooks;
  auto trace_text = h.main_shader(r.params, r.output_tile_mode);
  if (!trace_text) return fail(trace_text.error());
  // Only the trace text is guarded, as its output is what gets accumulated.
  if (auto s = compile_hooked(guard_sample_output(*trace_text), r.programs.trace); !s) return s;
  auto display0 = h.display_shader(0);
  if (auto s = compile_hooked(display0, r.programs.display[0]); !s) return s;
  auto display1 = h.display_shader(1);
  if (auto s = compile_hooked(display1, r.programs.display[1]); !s) return s;
  for (int v = 0; v < 2; ++v) {
    // Both display texts are known to be valid here, because compile_hooked has already returned
    // on an error in either.
    auto wrapped = h.export_adjust_shader(v == 0 ? *display0 : *display1);
    if (auto s = compile_hooked(wrapped, r.programs.export_display[v]); !s) return s;
  }
  auto albedo = h.albedo_shader(*display0);
  if (auto s = compile_hooked(albedo, r.programs.albedo); !s) return s;
  if (auto s = compile_hooked(h.export_adjust_shader(*albedo), r.programs.albedo_export); !s) return s;
  if (auto s = compile_hooked(h.present_shader(), r.programs.present); !s) return s;
  return compile_hooked(h.stretch_shader(), r.programs.stretch);
}

// Makes names only. Storage and attachments follow in create_gl_renderer and allocate_targets, and
// the textures made on first use keep the name 0.
Status build_objects(GlRenderer& r) {
  GlTextures& t = r.textures;
  GlFramebuffers& f = r.framebuffers;
  for (auto step : {std::pair{&t.surface_info, &f.surface_info}, std::pair{&t.stretched, &f.stretched},
                    std::pair{&t.stretch_sample, &f.stretch_sample}}) {
    if (auto s = make_texture(*step.first); !s) return s;
    if (auto s = make_framebuffer(*step.second); !s) return s;
  }
  if (auto s = make_texture(t.stretch_table); !s) return s;
  glGenVertexArrays(1, &r.vertex_array);
  if (r.vertex_array == 0) return fail("Unable to create VertexArray object");
  for (GLuint* name : {&t.height, &t.contour_source, &t.random, &t.overlay, &t.sky, &t.accumulation, &t.display}) {
    if (auto s = make_texture(*name); !s) return s;
  }
  if (auto s = make_framebuffer(f.accumulation); !s) return s;
  return make_framebuffer(f.display);
}

}  // namespace

Result<std::unique_ptr<GlRenderer>> create_gl_renderer(RendererHooks hooks) {
  auto r = std::make_unique<GlRenderer>();
  r->hooks = std::move(hooks);
  auto gl_string = [](GLenum name) {
    // glGetString may return null, which becomes an empty string instead of an invalid std::string
    // construction.
    const GLubyte* s = glGetString(name);
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
  };
  r->gl_renderer = gl_string(GL_RENDERER);
  r->gl_version = gl_string(GL_VERSION);
  r->params = render_params_default();
  // On failure the renderer's destructor deletes whatever was made so far.
  if (auto s = build_programs(*r); !s) return fail(s.error());
  if (auto s = build_objects(*r); !s) return fail(s.error());
  // The triangle is computed from gl_VertexID, so one vertex array without attributes is enough
  // for the full-screen draws.
  glBindVertexArray(r->vertex_array);

  // 65536 values fill the 256 x 256 texture. They come from the renderer's own stream, which moves
  // on by as many steps.
  std::vector<float> random = fill_random_floats(*r, 0, 65536);
  image_2d(r->textures.random, GL_R32F, 256, 256, GL_RED, GL_FLOAT, random.data(), GL_NEAREST);
  // image_2d has just set clamping; the texture is still bound, so this replaces it and lookups
  // past the edge wrap around.
  set_texture_filters(GL_NEAREST, GL_REPEAT);
  // The 1 x 1 images below give these samplers defined contents before anything is uploaded: a
  // zero contour source, a transparent overlay and a white sky.
  const float contour[2] = {0.0f, 0.0f};
  image_2d(r->textures.contour_source, GL_RG32F, 1, 1, GL_RG, GL_FLOAT, contour, GL_LINEAR);
  const std::uint8_t overlay[4] = {0, 0, 0, 0};
  image_2d(r->textures.overlay, GL_RGBA8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, overlay, GL_NEAREST);
  const float sky[3] = {1.0f, 1.0f, 1.0f};
  image_2d(r->textures.sky, GL_RGB32F, 1, 1, GL_RGB, GL_FLOAT, sky, GL_LINEAR);

  if (auto s = allocate_targets(*r); !s) return fail(s.error());
  return r;
}

// Returns at the first failure, when the images before it already have the new size and those
// after it still have the old one. The accumulation is then not restarted either.
Status allocate_targets(GlRenderer& r) {
  const RenderParams& p = r.params;
  const auto w = static_cast<GLsizei>(p.width);
  const auto h = static_cast<GLsizei>(p.height);
  const DisplayFormat fmt = display_format(p);
  GlTextures& t = r.textures;
  GlFramebuffers& f = r.framebuffers;

  image_2d(t.accumulation, GL_RGBA32F, w, h, GL_RGBA, GL_FLOAT, nullptr, GL_LINEAR);
  if (auto s = attach_target(f.accumulation, t.accumulation, "渲染帧缓冲创建失败"); !s) return s;
  image_2d(t.display, fmt.internal, w, h, GL_RGBA, fmt.type, nullptr, GL_LINEAR);
  if (auto s = attach_target(f.display, t.display, "渲染帧缓冲创建失败"); !s) return s;
  // The display framebuffer is still bound from attach_target, so this turns its undefined
  // contents into opaque black.
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);

  // An unused surface or stretch image shrinks to 1 x 1 instead of being dropped, which keeps its
  // framebuffer complete. At 3840 x 2160 the surface image would otherwise take 132710400 bytes.
  const bool surface = needs_surface_pass(p);
  image_2d(t.surface_info, GL_RGBA32F, surface ? w : 1, surface ? h : 1, GL_RGBA, GL_FLOAT, nullptr, GL_NEAREST);
  if (auto s = attach_target(f.surface_info, t.surface_info, "显示增强缓冲创建失败"); !s) return s;
  const bool stretch = p.stretchType != "none";
  image_2d(t.stretched, fmt.internal, stretch ? w : 1, stretch ? h : 1, GL_RGBA, fmt.type, nullptr, GL_NEAREST);
  if (auto s = attach_target(f.stretched, t.stretched, "显示增强缓冲创建失败"); !s) return s;
  // The sample image has a fixed size, independent of the output and of the stretch type.
  image_2d(t.stretch_sample, fmt.internal, 256, 256, GL_RGBA, fmt.type, nullptr, GL_NEAREST);
  if (auto s = attach_target(f.stretch_sample, t.stretch_sample, "显示增强缓冲创建失败"); !s) return s;

  // The table rows are packed without padding. GL's default alignment of 4 is put back below for
  // other uploads.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Starts with an identity table, in which entry i holds i in all three channels. The 65536
  // entries of the 16-bit table are folded into 256 rows of 256, so entry 1000 lies at column 232
  // of row 3; the 8-bit table fits in a single row.
  if (p.outputBitDepth == 16) {
    std::vector<std::uint16_t> identity(std::size_t{65536} * 3);
    for (std::size_t i = 0; i < 65536; ++i) {
      identity[3 * i] = identity[3 * i + 1] = identity[3 * i + 2] = static_cast<std::uint16_t>(i);
    }
    image_2d(t.stretch_table, GL_RGB16, 256, 256, GL_RGB, GL_UNSIGNED_SHORT, identity.data(), GL_LINEAR);
  } else {
    std::vector<std::uint8_t> identity(256 * 3);
    for (std::size_t i = 0; i < 256; ++i) {
      identity[3 * i] = identity[3 * i + 1] = identity[3 * i + 2] = static_cast<std::uint8_t>(i);
    }
    image_2d(t.stretch_table, GL_RGB8, 256, 1, GL_RGB, GL_UNSIGNED_BYTE, identity.data(), GL_LINEAR);
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);

  reset_accumulation(r);
  // glTexImage2D returns no status, so an error such as GL_OUT_OF_MEMORY shows up only in the
  // error flag read here.
  return check_gl_error("分配渲染缓冲");
}

// Each name is set to 0 after its deletion and zeros are skipped, so a second call deletes nothing
// twice.
void release_gl_objects(GlRenderer& r) {
  if (r.strip_fence) {
    glDeleteSync(r.strip_fence);
    r.strip_fence = nullptr;
  }
  GlPrograms& p = r.programs;
  for (GLuint* name : {&p.trace, &p.display[0], &p.display[1], &p.albedo, &p.albedo_export, &p.present,
                       &p.stretch, &p.export_display[0], &p.export_display[1], &p.geo_atlas, &p.walk_levels}) {
    if (*name) glDeleteProgram(*name);
    *name = 0;
  }
  GlTextures& t = r.textures;
  for (GLuint* name : {&t.height, &t.contour_source, &t.random, &t.overlay, &t.sky, &t.accumulation, &t.display,
                       &t.surface_info, &t.stretched, &t.stretch_sample, &t.stretch_table, &t.geo_atlas, &t.walk_levels,
                       &t.region_group, &t.region_st}) {
    if (*name) glDeleteTextures(1, name);
    *name = 0;
  }
  GlFramebuffers& f = r.framebuffers;
  for (GLuint* name : {&f.accumulation, &f.display, &f.surface_info, &f.stretched, &f.stretch_sample, &f.walk_build,
                       &f.region_group, &f.region_st}) {
    if (*name) glDeleteFramebuffers(1, name);
    *name = 0;
  }
  if (r.vertex_array) glDeleteVertexArrays(1, &r.vertex_array);
  r.vertex_array = 0;
  r.stretch_table_cache.reset();
  r.height_source.reset();
  // Marks the atlas and the walk levels as not built. Otherwise a matching generation would let
  // prepare_geo_atlas bind a texture that no longer exists.
  r.geo_atlas_generation = 0;
  r.walk_levels_generation = 0;
  r.paged_source.reset();
}

// Also runs for a renderer whose creation stopped halfway; names that were not made yet are still
// 0 and are passed over.
GlRenderer::~GlRenderer() { release_gl_objects(*this); }

}  // namespace brelmanto
