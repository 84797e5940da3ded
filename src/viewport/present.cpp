/*
 * Draws the finished image into a framebuffer of its own, scaled to cover the client area, and
 * returns the pixels as a frame in memory. draw_present_frame leads the work: it turns the panels
 * into viewport coordinates, makes sure the target has the right size, places the image, runs the
 * fragment program once over the whole area, then reads the result back and turns it upside down.
 * The PresentTarget is kept between calls, so its GL objects and read-back buffer are reused while
 * the size stays the same. All of it needs the GL context current.
 */
#include "viewport/present.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "viewport/sample_job.h"

namespace brelmanto {

// The mask sets both blur width and blend. It falls from 1 at the top edge to 0 at a quarter of
// the view height, at most 180 pixels: 150 for a height of 600. Inside a panel it is drawn to
// 0.65, with d the signed distance to the rounded rectangle and a 3-pixel fade inside its border.
// The blur takes nine taps weighted 4, 2 and 1, which add up to 16, spaced 16 * mask pixels apart.
// Where the mask is 0 the extra taps are skipped.
std::string present_fragment_source() {
  return R"(#version 330 compatibility
uniform sampler2D image;
uniform vec2 output_size;
uniform vec2 output_origin;
uniform vec2 view_size;
uniform int overlay_count;
uniform vec4 overlay_rects[16];
void main() {
  vec2 uv = (gl_FragCoord.xy - output_origin) / output_size;
  vec4 sharp = texture2D(image, uv);
  vec2 point = vec2(gl_FragCoord.x, view_size.y - gl_FragCoord.y);
  float mask = 1.0 - smoothstep(0.0, min(180.0, 0.25 * view_size.y), point.y);
  for (int i = 0; i < 16; ++i) {
    if (i >= overlay_count) break;
    vec4 rect = overlay_rects[i];
    float radius = min(14.0, 0.5 * min(rect.z, rect.w));
    vec2 half_size = 0.5 * rect.zw;
    vec2 q = abs(point - (rect.xy + half_size)) - (half_size - vec2(radius));
    float d = length(max(q, vec2(0.0))) + min(max(q.x, q.y), 0.0) - radius;
    mask = mix(mask, 0.65, 1.0 - smoothstep(-3.0, 0.0, d));
  }
  if (mask <= 0.0) {
    gl_FragColor = vec4(sharp.rgb, 1.0);
    return;
  }
  vec2 step = vec2(16.0 * mask) / output_size;
  vec4 blurred = 4.0 * sharp;
  blurred += 2.0 * (texture2D(image, uv + vec2(step.x, 0.0)) + texture2D(image, uv - vec2(step.x, 0.0)) +
                    texture2D(image, uv + vec2(0.0, step.y)) + texture2D(image, uv - vec2(0.0, step.y)));
  blurred += texture2D(image, uv + step) + texture2D(image, uv - step) +
             texture2D(image, uv + vec2(step.x, -step.y)) + texture2D(image, uv + vec2(-step.x, step.y));
  blurred /= 16.0;
  gl_FragColor = vec4(mix(sharp, blurred, mask).rgb, 1.0);
}
)";
}

namespace {

// The difference is taken in 64 bits, where it cannot overflow, and then held to the 32-bit range,
// so extreme positions stay on their side of the viewport instead of wrapping round.
std::int32_t saturating_sub(std::int32_t a, std::int32_t b) {
  const std::int64_t d = static_cast<std::int64_t>(a) - b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(d, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// Shifts each panel by the viewport's origin and keeps those sharing at least one pixel with the
// client area. With origin_x = 300, a panel at 280 lands at -20: a width of 50 reaches 30 and is
// kept, a width of 20 ends at 0 and is dropped. The right and bottom edges are summed in 64 bits.
std::vector<float> build_overlay_rects(const std::vector<OverlayRect>& overlays, std::int32_t origin_x,
                                       std::int32_t origin_y, std::int32_t cw, std::int32_t ch) {
  std::vector<float> out;
  for (const OverlayRect& o : overlays) {
    const std::int32_t x = saturating_sub(o.x, origin_x);
    const std::int32_t y = saturating_sub(o.y, origin_y);
    const bool overlaps = o.width > 0 && o.height > 0 && x < cw && y < ch &&
                          static_cast<std::int64_t>(x) + o.width > 0 && static_cast<std::int64_t>(y) + o.height > 0;
    if (!overlaps) continue;
    out.insert(out.end(), {static_cast<float>(x), static_cast<float>(y), static_cast<float>(o.width),
                           static_cast<float>(o.height)});
  }
  return out;
}

// The larger of the two scale factors fills both axes. A 1600 x 900 image in 800 x 600 compares
// 0.5 with 0.667 and becomes 1066.7 x 600 at x = -133.3, which cuts the same amount off left and
// right. A side of 0 is divided as 1.
ImagePlacement place_image(std::uint32_t w, std::uint32_t h, std::int32_t cw, std::int32_t ch) {
  const double W = w, H = h;
  double s = std::max(cw / std::max(W, 1.0), ch / std::max(H, 1.0));
  if (std::isnan(s)) s = cw / std::max(W, 1.0);
  ImagePlacement p;
  p.width = static_cast<float>(W * s);
  p.height = static_cast<float>(H * s);
  p.x = static_cast<float>((cw - W * s) * 0.5);
  p.y = static_cast<float>((ch - H * s) * 0.5);
  return p;
}

// The names are set to zero, so a second call does nothing and ensure_target builds anew. The
// read-back buffer is kept.
void PresentTarget::release() {
  if (framebuffer) glDeleteFramebuffers(1, &framebuffer);
  if (color) glDeleteTextures(1, &color);
  framebuffer = 0;
  color = 0;
  width = height = 0;
}

namespace {

Status ensure_target(PresentTarget& t, std::int32_t cw, std::int32_t ch) {
  if (t.framebuffer && t.width == cw && t.height == ch) return {};
  t.release();
  glGenTextures(1, &t.color);
  glBindTexture(GL_TEXTURE_2D, t.color);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, cw, ch, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glGenFramebuffers(1, &t.framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, t.framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.color, 0);
  // The half-made target is released, so the next frame tries again. Pending GL errors are emptied
  // too, otherwise a later check_gl_error would blame another step for them.
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    t.release();
    while (glGetError() != GL_NO_ERROR) {
    }
    return fail(gl_error_text("显示", GL_INVALID_FRAMEBUFFER_OPERATION));
  }
  // The size is recorded once the target is complete, since it is what the reuse test above relies
  // on.
  t.width = cw;
  t.height = ch;
  return {};
}

}  // namespace

Result<Frame> draw_present_frame(GlRenderer& r, PresentTarget& target, const ViewportRect& viewport_rect,
                                 const std::vector<OverlayRect>& overlays, std::int32_t cw, std::int32_t ch) {
  const std::vector<float> rects = build_overlay_rects(overlays, viewport_rect.x, viewport_rect.y, cw, ch);
  if (Status s = ensure_target(target, cw, ch); !s) return fail(s.error());

  glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
  glViewport(0, 0, cw, ch);
  glClearColor(0.075f, 0.078f, 0.085f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);

  const ImagePlacement place = place_image(r.params.width, r.params.height, cw, ch);
  glDisable(GL_BLEND);
  const GLuint program = r.programs.present;
  glUseProgram(program);
  glBindVertexArray(r.vertex_array);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, r.params.stretchType != "none" ? r.textures.stretched : r.textures.display);
  auto at = [&](const char* name) { return glGetUniformLocation(program, name); };
  // A location of -1 means the linked program does not use that uniform; it is skipped.
  if (GLint l = at("image"); l >= 0) glUniform1i(l, 0);
  if (GLint l = at("output_size"); l >= 0) glUniform2f(l, place.width, place.height);
  if (GLint l = at("output_origin"); l >= 0) glUniform2f(l, place.x, place.y);
  if (GLint l = at("view_size"); l >= 0) glUniform2f(l, static_cast<float>(cw), static_cast<float>(ch));
  const GLsizei count = static_cast<GLsizei>(rects.size() / 4);
  // The count may be above 16; the shader's loop ends there by itself, so further panels get no
  // frosting.
  if (GLint l = at("overlay_count"); l >= 0) glUniform1i(l, count);
  if (count > 0) {
    // The program reads the first 16; GL ignores what lies beyond the array.
    if (GLint l = at("overlay_rects[0]"); l >= 0) glUniform4fv(l, count, rects.data());
  }
  glDrawArrays(GL_TRIANGLES, 0, 3);
  if (Status s = check_gl_error("显示"); !s) return fail(s.error());

  // The frame leaves the GPU as cairo's ARGB32 (BGRA bytes), rows top first.
  Frame frame;
  frame.width = cw;
  frame.height = ch;
  frame.stride = cw * 4;
  const std::size_t row = static_cast<std::size_t>(cw) * 4;
  // The buffer lives in the target, so frames of equal size do not allocate it again.
  target.bottom_up.resize(row * static_cast<std::size_t>(ch));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, cw, ch, GL_BGRA, GL_UNSIGNED_BYTE, target.bottom_up.data());
  if (Status s = check_gl_error("显示"); !s) return fail(s.error());
  frame.pixels.resize(target.bottom_up.size());
  // GL delivers the bottom row first. With ch = 600, frame row 0 comes from buffer row 599.
  for (std::int32_t y = 0; y < ch; ++y) {
    std::memcpy(frame.pixels.data() + static_cast<std::size_t>(y) * row,
                target.bottom_up.data() + static_cast<std::size_t>(ch - 1 - y) * row, row);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return frame;
}

}  // namespace brelmanto
