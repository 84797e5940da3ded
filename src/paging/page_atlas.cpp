/*
 * Covers both homes of source data: float textures on the GPU and a byte-budgeted cache of whole
 * pages in host memory. The texture functions fill names the caller has already created and leave
 * them bound. The cache evicts from the front and appends at the back, and since taking a page
 * removes it, one that is taken and inserted again becomes the last to be evicted.
 */
#include "paging/page_atlas.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "diagnostics/gpu_stage_timers.h"
#include "paging/bicubic_bounds.h"

namespace brelmanto {

Status allocate_page_atlas(GlRenderer&, std::uint32_t texture, std::uint32_t layers) {
  glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, 4);
  for (GLint level = 0; level < static_cast<GLint>(kPageLevelCount); ++level) {
    const GLsizei side = static_cast<GLsizei>(kPageSide >> level);
    // The null pointer reserves storage with undefined contents, so a layer must be uploaded
    // before it is sampled.
    glTexImage3D(GL_TEXTURE_2D_ARRAY, level, GL_R32F, side, side, static_cast<GLsizei>(layers), 0, GL_RED, GL_FLOAT,
                 nullptr);
    if (glGetError() != GL_NO_ERROR) return fail("源分页显存分配失败");
  }
  return {};
}

// GL reads width x height floats from values, so the vector must hold at least that many. The
// non-mipmap minification filter is needed because only level 0 is defined; the default filter
// would leave the texture incomplete.
void create_r32f_texture(GlRenderer&, std::uint32_t texture, std::uint32_t width, std::uint32_t height,
                         const std::vector<float>& values) {
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RED,
               GL_FLOAT, values.data());
}

// Returns only the host seconds spent widening bounds, 0 without bicubic; the upload itself is
// timed as a GPU stage.
double upload_coarse_levels(GlRenderer& gl, std::uint32_t texture, const std::vector<PageLevel>& levels,
                            const CoarseUploadOptions& options, GpuStageTimers& timers) {
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, std::max<GLint>(static_cast<GLint>(levels.size()) - 1, 0));
  double seconds = 0.0;
  for (const PageLevel& level : levels) {
    // Declared outside the branch so that the samples pointer stays valid until glTexImage2D has
    // copied the data.
    std::vector<float> widened;
    const float* samples = level.samples.data();
    if (options.bicubic) {
      const auto t0 = std::chrono::steady_clock::now();
      widened = build_bicubic_bounds(level, 0, 0, options.level_width, options.level_height, options.geo);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      samples = widened.data();
    }
    const std::uint32_t token = begin_gpu_stage(timers, gl, kStageHeightUpload);
    // Coarse levels are numbered from 5, so level 5 becomes mip 0 and level 7 mip 2.
    glTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(level.level) - 5, GL_R32F, static_cast<GLsizei>(level.side),
                 static_cast<GLsizei>(level.side), 0, GL_RED, GL_FLOAT, samples);
    end_gpu_stage(timers, gl, kStageHeightUpload, token);
  }
  return seconds;
}

// The extension reports KiB. A result of 0 stands for no usable figure, not just for full memory.
std::uint64_t free_video_memory(GlRenderer&) {
  if (!epoxy_has_gl_extension("GL_NVX_gpu_memory_info")) return 0;
  GLint kib = 0;
  glGetIntegerv(GL_GPU_MEMORY_INFO_CURRENT_AVAILABLE_VIDMEM_NVX, &kib);
  return kib < 1 ? 0 : static_cast<std::uint64_t>(kib) * 1024;
}

// Counts 4 bytes per float sample, tight levels included; container overhead is left out.
std::uint64_t brick_bytes(const SourcePage& page) {
  std::uint64_t samples = 0;
  for (const PageLevel& l : page.levels) samples += l.samples.size();
  for (const PageLevel& l : page.tight_levels) samples += l.samples.size();
  return 4 * samples;
}

void insert_brick(BrickCache& cache, std::int32_t page, SourcePage source_page) {
  const std::uint64_t size = brick_bytes(source_page);
  // A page larger than the whole budget is dropped without evicting anything. This also keeps the
  // subtraction in the loop from wrapping below zero.
  if (size > cache.budget_bytes) return;
  std::uint64_t used = brick_cache_bytes(cache);
  // With a budget of 100, three entries of 30 and a new one of 40, the limit is 60: one eviction
  // brings 90 down to 60, and the insert fills the budget exactly.
  while (used > cache.budget_bytes - size && !cache.entries.empty()) {
    used -= brick_bytes(cache.entries.front().source_page);
    cache.entries.pop_front();
  }
  cache.entries.push_back({page, std::move(source_page)});
}

std::optional<SourcePage> take_brick(BrickCache& cache, std::int32_t page) {
  for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
    if (it->page == page) {
      // Moved out before the erase destroys the entry; the caller then owns the page and its bytes
      // no longer count.
      SourcePage taken = std::move(it->source_page);
      cache.entries.erase(it);
      return taken;
    }
  }
  return std::nullopt;
}

bool has_brick(const BrickCache& cache, std::int32_t page) {
  return std::any_of(cache.entries.begin(), cache.entries.end(), [&](const BrickEntry& e) { return e.page == page; });
}

// Recomputed from the entries on each call, so there is no running total to keep in step when
// entries change.
std::uint64_t brick_cache_bytes(const BrickCache& cache) {
  std::uint64_t total = 0;
  for (const BrickEntry& e : cache.entries) total += brick_bytes(e.source_page);
  return total;
}

}  // namespace brelmanto
