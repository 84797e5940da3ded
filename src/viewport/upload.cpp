// Bringing imported data onto the GPU: the square height texture and the overlay texture.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "viewport/gl_renderer.h"
#include "viewport/sample_job.h"
#include "platform/worker_pool.h"

namespace brelmanto {

// Resamples the source's heights to an n x n grid, spread over the worker pool. The identity
// function keeps the values as stored, with no value window or height curve applied. Widening n
// before the product matters: at n = 65536 a 32-bit n * n would wrap to 0.
std::vector<float> square_height_grid(const ElevationSource& source, std::uint32_t n) {
  std::vector<float> out(std::size_t{n} * n);
  // The source's rows in texture order: its last row first.
  for_ranges(n, 64, [&](std::size_t first, std::size_t end) {
    // Each range gets the address of its own first row, so the ranges write disjoint parts of out
    // and need no lock.
    square_grid_rows(source.heights.data(), source.grid_width, source.grid_height, true, n, static_cast<std::uint32_t>(first),
                     static_cast<std::uint32_t>(end), out.data() + first * n, [](float v) { return v; });
  });
  return out;
}

// Checks the grid completely before the first write to r, so a grid that is rejected leaves the
// renderer's current terrain in place. The other two overloads only wrap their argument in a
// shared pointer and end up here.
Status upload_heightmap(GlRenderer& r, std::shared_ptr<const ElevationSource> shared) {
  if (!shared) return fail("无效的归一化高度图");
  const ElevationSource& source = *shared;
  const std::uint32_t w = source.grid_width;
  const std::uint32_t h = source.grid_height;
  bool valid = w > 1 && h > 1 && source.heights.size() == std::size_t{w} * h && std::isfinite(source.relief) &&
               source.relief > 0;
  if (valid) {
    // Ranges may run at the same time, so the flag is atomic. It only ever goes from true to
    // false, which makes their order irrelevant. A bad height ends its own range, not the others.
    std::atomic<bool> all_valid{true};
    for_ranges(source.heights.size(), std::size_t{1} << 18, [&](std::size_t first, std::size_t end) {
      for (std::size_t i = first; i < end; ++i) {
        const float v = source.heights[i];
        if (!(std::isfinite(v) && v >= 0.0f && v <= 1.0f)) {
          all_valid = false;
          return;
        }
      }
    });
    valid = all_valid;
  }
  if (!valid) return fail("无效的归一化高度图");

  const std::uint64_t longer = std::max(w, h);
  // Keeps n at 2^31 or below, so it fits the 32-bit texture size stored later.
  if (longer > (std::uint64_t{1} << 31)) return fail("高度图尺寸溢出");
  std::uint64_t n = 1;
  std::uint32_t top = 0;
  // Finds the smallest power of two that covers the longer side, with its exponent in top: a 1000
  // x 600 grid gives n = 1024 and top = 10.
  while (n < longer) {
    n <<= 1;
    ++top;
  }
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  // A negative limit would turn into a huge unsigned number, so it is raised to 0 first and then
  // rejects every grid.
  if (n > static_cast<std::uint64_t>(std::max(max_size, 0))) return fail("高度图超过 GPU 纹理尺寸上限");

  r.height_texture_size = static_cast<std::uint32_t>(n);
  r.height_top_level = top;
  r.paged_height = false;
  r.contour_source_valid = false;
  // Only ownership moves here. The reference source stays usable below because r now holds the
  // same object.
  r.height_source = std::move(shared);
  r.grid_width = w;
  r.grid_height = h;
  try {
    update_height_curve(r, height_curve_exponent(r.params));
  } catch (const std::bad_alloc&) {
    return fail("高度图内存不足");
  }

  if (source.elevation_range) {
    const auto [min, max] = *source.elevation_range;
    // The pair is the minimum and the span, not the maximum: 200 to 1500 becomes 200 and 1300. A
    // reversed range gets span 0.
    r.elevation = std::pair{min, std::max(max - min, 0.0)};
  } else {
    const auto [lo, hi] = source.value_window;
    // Without a known elevation range the value window is scaled by 100, so 0.25 to 0.75 becomes
    // base 25 and span 50.
    r.elevation = std::pair{static_cast<double>(lo) * 100.0, (static_cast<double>(hi) - lo) * 100.0};
  }
  if (source.path) {
    r.source_width = source.source_width;
    r.source_height = source.source_height;
  } else {
    r.source_width = w;
    r.source_height = h;
  }
  // Uses the longer side of the grid, not the padded power of two: 1000 cells give 200.
  r.height_unit = 0.2f * static_cast<float>(longer);

  reset_accumulation(r);
  return check_gl_error("上传高度图");
}

// Moves the source into the shared object, so the heights are not copied.
Status upload_heightmap(GlRenderer& r, ElevationSource&& source) {
  return upload_heightmap(r, std::make_shared<const ElevationSource>(std::move(source)));
}

// Copies the whole source. The copy can be large, so running out of memory becomes a failed Status
// here.
Status upload_heightmap(GlRenderer& r, const ElevationSource& source) {
  std::shared_ptr<const ElevationSource> shared;
  try {
    shared = std::make_shared<const ElevationSource>(source);
  } catch (const std::bad_alloc&) {
    return fail("高度图内存不足");
  }
  return upload_heightmap(r, std::move(shared));
}

// Row 0 is the source's last row, as in the texture. The row must be below grid_height, as the
// unsigned subtraction would otherwise wrap, and out needs room for grid_width values.
void resident_row(const GlRenderer& r, std::uint32_t row, float* out) {
  const ElevationSource& s = *r.height_source;
  const auto [lo, hi] = s.value_window;
  const float* src = s.heights.data() + std::size_t{s.grid_height - 1 - row} * s.grid_width;
  for (std::uint32_t j = 0; j < s.grid_width; ++j) out[j] = normalised_height(src[j], lo, hi);
}

// Builds and checks the new overlay before touching the old one, so a failure at any step leaves
// the previous overlay in use. The pixels must be tightly packed, four bytes each.
Status upload_texture(GlRenderer& r, std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  const auto limit = static_cast<std::uint64_t>(std::max(max_size, 0));
  if (width < 1 || height < 1 || width > limit || height > limit ||
      rgba.size() != std::uint64_t{width} * height * 4) {
    return fail("贴图尺寸或像素数据无效");
  }
  const std::size_t row = std::size_t{width} * 4;
  std::vector<std::uint8_t> flipped;
  try {
    flipped.resize(rgba.size());
  } catch (const std::bad_alloc&) {
    return fail("贴图尺寸或像素数据无效");
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    // Reverses the row order: with height 3, row 0 receives source row 2.
    std::memcpy(flipped.data() + std::size_t{y} * row, rgba.data() + std::size_t{height - 1 - y} * row, row);
  }

  GLuint texture = 0;
  glGenTextures(1, &texture);
  if (texture == 0) return fail("Unable to create Texture object");
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // The sRGB format makes sampling return linear colour, while alpha is left as stored.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0,
               GL_RGBA, GL_UNSIGNED_BYTE, flipped.data());
  // Restores the GL default, since the alignment is context state that later uploads share.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  set_texture_filters(GL_LINEAR, GL_CLAMP_TO_EDGE);
  if (auto s = check_gl_error("上传贴图"); !s) {
    glDeleteTextures(1, &texture);
    return s;
  }
  if (r.textures.overlay) glDeleteTextures(1, &r.textures.overlay);
  r.textures.overlay = texture;
  r.overlay_width = width;
  r.overlay_height = height;
  reset_accumulation(r);
  return {};
}

Status upload_texture(GlRenderer& r, const TextureImage& image) {
  return upload_texture(r, image.width, image.height, image.pixels);
}

}  // namespace brelmanto
