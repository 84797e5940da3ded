/*
 * Renders the regions an export writer asks for on the GPU and returns their RGBA bytes. Without a
 * paged session, a requested region is sampled together with the ones expected next, and the extra
 * results wait in a queue for the following calls. With a paged session, the region is cut into
 * small tiles that are sampled and read back one after another, then assembled. Both ways feed the
 * finished region to the thumbnail and add to the timings. The context carries the renderer, the
 * cancel flag, the work counter and the queue from call to call, so the order of requests matters.
 */
#include "export/region_render.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <cstring>
#include <limits>

#include "diagnostics/gpu_stage_timers.h"
#include "integrator/paged_session.h"
#include "integrator/paged_switches.h"
#include "integrator/source_async.h"
#include "integrator/source_batch.h"
#include "integrator/source_wavefront.h"
#include "integrator/wavefront_runtime.h"
#include "integrator/work_block.h"
#include "viewport/output_tiles.h"
#include "viewport/region_group.h"
#include "viewport/sample_job.h"

namespace brelmanto {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Work is counted in pixel samples: 4 samples of a 512 by 128 tile add 262144. Starting the
// product from a 64-bit value keeps it from wrapping in 32 bits.
void publish_progress(RegionRenderContext& c, std::uint32_t samples, std::uint32_t tw, std::uint32_t th) {
  c.work_done += std::uint64_t{samples} * tw * th;
  const auto [work, percent] = export_progress(c.work_done, c.work_total, c.paged != nullptr);
  c.status.update([&](RendererStatus& s) {
    s.exportWorkProgress = work;
    s.exportProgress = percent;
  });
}

// One sample of a work block through the work-block integrator, and its bookkeeping.
Status work_block_sample(RegionRenderContext& c) {
  GlRenderer& r = c.renderer;
  PagedExportSession& session = *c.paged;
  // The counters below move only once the integrator has succeeded, so a failed or cancelled block
  // is not counted as a sample.
  if (Status s = integrate_work_block(r, session, c.cancel, 0); !s) return s;
  session.batch_initialized = false;
  session.counters.completed_pixel_samples += std::uint64_t{r.params.width} * r.params.height;
  r.sample_count += 1;
  r.capture_needed = true;
  return {};
}

// After every scheduler call: no batch gating left on the integrator and commit programs, blending
// off, colour attachment 0 drawn.
void after_scheduler(GlRenderer& r, PagedExportSession& session) {
  for (GLuint program : {session.integrator_program, session.commit_program}) {
    // A zero handle means that there is no such program in the session.
    if (program == 0) continue;
    glUseProgram(program);
    // glUniform1i acts on the program in use, hence the glUseProgram before it. The location is
    // negative when the program has no active uniform of this name.
    if (const GLint at = glGetUniformLocation(program, "rs_batch_mode"); at >= 0) glUniform1i(at, 0);
  }
  glDisable(GL_BLEND);
  glBindFramebuffer(GL_FRAMEBUFFER, r.framebuffers.accumulation);
  const GLenum buffer = GL_COLOR_ATTACHMENT0;
  glDrawBuffers(1, &buffer);
}

// Every sample after the tile's first through the four-lane wavefront.
Result<std::uint32_t> wavefront_samples(RegionRenderContext& c, std::uint32_t target) {
  GlRenderer& r = c.renderer;
  PagedExportSession& session = *c.paged;
  // The helper decides how many samples may still run for this surface setting and image form, or
  // refuses the combination.
  auto allowed = wavefront_remaining_samples(target, r.sample_count, r.params.surface, session.image_form);
  if (!allowed) return fail(allowed.error());
  const std::uint32_t remaining = *allowed;
  // A copy, so the random table and the run work from the same values even if the renderer's
  // parameters are touched meanwhile.
  const RenderParams params = r.params;
  // The table has one entry more than the samples still to do, and `.count` below has to match it:
  // 7 remaining samples go with 8 entries.
  BatchRandoms table = batch_sample_randoms(r, params, remaining + 1);
  const std::uint32_t integrator = session.integrator_program;
  // Remembered so that the difference after the run gives the draws of this run alone.
  const std::uint64_t draws_before = session.counters.state_draws;
  Result<std::uint32_t> done = run_source_wavefront(WavefrontArguments{
      .cancel = c.cancel,
      .session = session,
      .params = params,
      .fused = read_on_switch("WAVEFRONT_FUSED"),
      .pair = read_on_switch("WAVEFRONT_PAIR"),
      .gl = r,
      .table = table.values,
      .stride = table.stride,
      .random_state_after = table.state,
      .count = remaining + 1,
      .width = r.params.width,
      .height = r.params.height,
      .integrator_program = integrator,
      .remaining = remaining,
  });
  // From here on the accounting and the restoring of state happen whether or not the run
  // succeeded, since `done` is passed back unexamined.
  if (session.wavefront_runtime) {
    session.wavefront_runtime->submitted_integration_draws += session.counters.state_draws - draws_before;
  }
  // Puts back the program saved before the run, whatever the run left in the session.
  session.integrator_program = integrator;
  // The generator continues from the state in which the table ended.
  r.rng = table.state;
  glDisable(GL_BLEND);
  glBindFramebuffer(GL_FRAMEBUFFER, r.framebuffers.accumulation);
  const GLenum buffer = GL_COLOR_ATTACHMENT0;
  glDrawBuffers(1, &buffer);
  return done;
}

// One step of a paged tile's samples: how many samples it completed.
Result<std::uint32_t> paged_samples(RegionRenderContext& c, std::uint32_t target) {
  // The first sample of a tile goes through the work-block integrator. Later ones use the first
  // choice that applies: the four-lane wavefront, the async program, then the seeded batch;
  // without batch control or output tile mode they stay with work blocks, one sample per step. A
  // result of 0 is no error, and the caller simply asks again.
  GlRenderer& r = c.renderer;
  PagedExportSession& session = *c.paged;
  const std::uint32_t done = r.sample_count;
  if (done == 0) {
    session.sample_batch_steps = 1;
    session.batch_initialized = false;
  } else if (session.batch_control != nullptr && r.output_tile_mode != 0) {
    if (sample_wavefront4()) return wavefront_samples(c, target);
    if (session.async_program != 0) {
      // The state is cleaned up before the result is looked at, so a failed run also leaves the
      // programs and the framebuffer as the next step expects.
      Result<std::uint32_t> n = run_source_async(r, session, c.cancel, target - done);
      after_scheduler(r, session);
      return n;
    }
    return run_seeded_source_batch(c.cancel, session, r, target - done, done, r.params, r.params.width,
                                   r.params.height);
  }
  if (Status s = work_block_sample(c); !s) return fail(s.error());
  return 1u;
}

// One tile: parameters at the tile's size, the tile framing, the samples, the read-back.
Result<std::vector<std::uint8_t>> render_tile(RegionRenderContext& c, std::uint32_t x, std::uint32_t y,
                                              std::uint32_t tw, std::uint32_t th, std::uint32_t target) {
  GlRenderer& r = c.renderer;
  RenderParams tile = c.params;
  tile.width = tw;
  tile.height = th;
  tile.grid = false;
  // The sampler stops at the parameters' sample count; a count of 0 still renders one sample.
  tile.samples = target;
  // Other than in preview scale, the terrain is rendered at level 0, whatever level the parameters
  // name.
  if (tile.exportTerrainScale != "preview") tile.lod = 0;
  // Comes before the framing: the camera branch below checks the tile's size against the
  // parameters the renderer has taken over.
  if (Status s = update_params(r, tile); !s) return fail(s.error());

  if (c.params.exportOrthographic) {
    if (Status s = begin_tile(r, TileRequest{1, x, y, tw, th}); !s) return fail(s.error());
    reset_accumulation(r);
    // Each tile starts from the same seeds, so its random numbers do not depend on how many tiles
    // were rendered before it.
    r.rng = kRandomSeeds;
  } else {
    // Summed in 64 bits: x = 4294967000 with a width of 512 would wrap to 216 in 32 bits and pass
    // the bounds check.
    const std::uint64_t right = std::uint64_t{x} + tw, bottom = std::uint64_t{y} + th;
    if (r.params.width != tw || r.params.height != th || c.output_width == 0 || c.output_height == 0 ||
        right > c.output_width || bottom > c.output_height) {
      return fail("PNG 相机分块尺寸无效");
    }
    r.rng = kRandomSeeds;
    // r.params now holds the tile's size alone; its position and the size of the whole output
    // travel in the camera tile.
    r.camera_tile = CameraTile{x, y, tw, th, c.output_width, c.output_height};
    reset_accumulation(r);
  }

  // The loop ends on the renderer's own sample count, which the sampling step has to advance.
  // Cancellation is looked at between steps.
  while (r.sample_count < target) {
    if (c.cancel.load()) return fail(kExportCancelled);
    if (c.paged != nullptr) {
      Result<std::uint32_t> n = paged_samples(c, target);
      if (!n) return fail(n.error());
      // A step may complete no sample; the loop then goes round again without publishing.
      if (*n > 0) publish_progress(c, *n, tw, th);
      continue;
    }
    Result<bool> done = run_sample_strip(r, true);
    if (!done) return fail(done.error());
    if (*done) {
      publish_progress(c, 1, tw, th);
    } else if (r.strip_fence == nullptr) {
      // Neither a completed sample nor a strip on the GPU: the renderer cannot draw this tile.
      return fail("渲染分块状态无效");
    }
  }
  // The surface pass runs once per accumulated image, after the samples and before the read-back.
  // The last argument 1 selects it, where samples pass 0.
  if (c.paged != nullptr && needs_surface_pass(r.params) && !r.surface_pass_done) {
    if (Status s = integrate_work_block(r, *c.paged, c.cancel, 1); !s) return fail(s.error());
    r.surface_pass_done = true;
  }

  const auto capture_start = Clock::now();
  Result<CapturedImage> image = [&]() -> Result<CapturedImage> {
    if (c.paged == nullptr) return capture_image(r, r.params.outputBitDepth == 16 ? 16 : 8);
    // The scope object lives until the lambda returns, so the stage covers the capture and nothing
    // after it.
    GpuStageScope stage(c.paged->stage_timers, r, kStageOutputConversionReadback);
    return capture_image(r, r.params.outputBitDepth == 16 ? 16 : 8);
  }();
  // Added before the error test, so the time of a failed read-back counts too.
  c.timings.output_readback_wall_seconds += seconds_since(capture_start);
  if (!image) return fail(image.error());
  return std::move(*image);
}

// The regions of one group (all of one size) sampled together, then read back one by one.
Result<std::vector<std::vector<std::uint8_t>>> render_group(RegionRenderContext& c,
                                                            const std::vector<ExportBlock>& blocks) {
  GlRenderer& r = c.renderer;
  // The list must not be empty, and its blocks must share one size, since the first one sets the
  // size for the whole group.
  const std::uint32_t w = blocks.front().width, h = blocks.front().height;
  const std::uint32_t target = std::max<std::uint32_t>(c.params.samples, 1);
  if (c.cancel.load()) return fail(kExportCancelled);
  RenderParams tile = c.params;
  tile.width = w;
  tile.height = h;
  tile.grid = false;
  // The sampler stops at the parameters' sample count; a count of 0 still renders one sample.
  tile.samples = target;
  if (tile.exportTerrainScale != "preview") tile.lod = 0;
  if (Status s = update_params(r, tile); !s) return fail(s.error());

  RegionGroup group;
  group.geo = c.params.exportOrthographic;
  group.width = w;
  group.height = h;
  group.frame_width = c.output_width;
  group.frame_height = c.output_height;
  for (const ExportBlock& b : blocks) {
    if (group.geo) {
      const TileRequest request{1, b.x, b.y, w, h};
      // The first region sets the tile up; the others are only checked against it, because one
      // setup serves the whole group.
      if (Status s = group.slots.empty() ? begin_tile(r, request) : check_tile(r, request); !s) return fail(s.error());
    } else {
      const std::uint64_t right = std::uint64_t{b.x} + w, bottom = std::uint64_t{b.y} + h;
      if (r.params.width != w || r.params.height != h || c.output_width == 0 || c.output_height == 0 ||
          right > c.output_width || bottom > c.output_height) {
        return fail("PNG 相机分块尺寸无效");
      }
    }
    group.slots.push_back(RegionSlot{.x = b.x, .y = b.y});
  }
  // Called once the list of slots is complete and each region has passed its checks.
  if (Status s = begin_region_group(r, group); !s) return fail(s.error());
  const auto regions = static_cast<std::uint32_t>(group.slots.size());
  // A step advances all regions of the group together, so 2 samples over 3 regions count as 6 tile
  // samples.
  Result<bool> sampled = sample_region_group(r, group, target, c.cancel, [&](std::uint32_t samples) {
    publish_progress(c, samples * regions, w, h);
  });
  if (!sampled) return fail(sampled.error());
  // A false result without an error means that sampling stopped because of the cancel flag.
  if (!*sampled) return fail(kExportCancelled);

  std::vector<std::vector<std::uint8_t>> out;
  const unsigned bits = r.params.outputBitDepth == 16 ? 16 : 8;
  for (std::size_t i = 0; i < group.slots.size(); ++i) {
    // Capture reads the selected slot, so the selection has to come first. The results keep the
    // order of `blocks`, which group_region relies on when it hands them out.
    if (Status s = select_region_slot(r, group, i); !s) return fail(s.error());
    const auto capture_start = Clock::now();
    Result<CapturedImage> image = capture_image(r, bits);
    c.timings.output_readback_wall_seconds += seconds_since(capture_start);
    if (!image) return fail(image.error());
    out.push_back(std::move(*image));
  }
  return out;
}

std::uint64_t area(const ExportBlock& b) { return std::uint64_t{b.width} * b.height; }

// The pixels of one region without a paged session: rendered ahead with an earlier region, or now
// together with the regions the writers ask for next.
Result<std::vector<std::uint8_t>> group_region(RegionRenderContext& c, const ExportBlock& wanted) {
  // Only the front is compared, because the queue is in the order in which the writers are
  // expected to ask. A hit publishes no progress: the work was counted when the region was
  // rendered.
  if (!c.ahead.empty() && c.ahead.front().block == wanted) {
    std::vector<std::uint8_t> pixels = std::move(c.ahead.front().pixels);
    c.ahead.pop_front();
    return pixels;
  }
  // Regions rendered for requests that did not come are forgotten, and so is their work.
  const std::uint64_t samples = std::max<std::uint32_t>(c.params.samples, 1);
  // A dropped region of 1024 by 128 at 4 samples takes back 524288. The min keeps the unsigned
  // counter from going below 0.
  for (const RenderedRegion& r : c.ahead) c.work_done -= std::min(c.work_done, area(r.block) * samples);
  c.ahead.clear();
  std::vector<ExportBlock> plan{wanted};
  std::uint64_t pixels = area(wanted);
  // Only a block as the writers cut them is followed by the ones they ask for next.
  const bool writers_block = std::uint64_t{wanted.x} + wanted.width <= c.output_width &&
                             wanted.width == std::min(kExportBlockColumns, c.output_width - wanted.x);
  // Adds blocks while the total stays within group_pixels; the wanted one is in the plan even if
  // it exceeds that alone. With a budget of 300000, blocks of 1024 by 128 (131072 pixels) stop at
  // two, as a third would make 393216.
  for (auto next = next_export_block(c.output_width, c.output_height, wanted);
       writers_block && next && pixels + area(*next) <= c.group_pixels;
       next = next_export_block(c.output_width, c.output_height, *next)) {
    plan.push_back(*next);
    pixels += area(*next);
  }
  // One group per size, in order of first appearance, each as large as the renderer takes.
  std::vector<std::vector<std::uint8_t>> rendered(plan.size());
  // Marks the plan entries that already belong to a group, so each is rendered once. Widths of
  // 1024, 1024 and 452 at one height form the groups {0, 1} and {2}.
  std::vector<bool> taken(plan.size(), false);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (taken[i]) continue;
    std::vector<std::size_t> same;
    for (std::size_t j = i; j < plan.size(); ++j) {
      if (!taken[j] && plan[j].width == plan[i].width && plan[j].height == plan[i].height) {
        same.push_back(j);
        taken[j] = true;
      }
    }
    // The max lets a region larger than the budget be rendered by itself. The loop below advances
    // by this capacity, so it has to be at least 1.
    const std::size_t capacity =
        region_group_capacity(c.renderer, plan[i].width, plan[i].height, std::max(c.group_pixels, area(plan[i])));
    // Five equal regions with a capacity of 2 are rendered as 2, 2 and 1.
    for (std::size_t first = 0; first < same.size(); first += capacity) {
      std::vector<ExportBlock> blocks;
      for (std::size_t k = first; k < std::min(same.size(), first + capacity); ++k) blocks.push_back(plan[same[k]]);
      auto group = render_group(c, blocks);
      if (!group) return fail(group.error());
      // `same` leads back from the place in the group to the place in the plan, so the results end
      // up in request order although they were rendered by size.
      for (std::size_t k = 0; k < blocks.size(); ++k) rendered[same[first + k]] = std::move((*group)[k]);
    }
  }
  // Entry 0 is the region asked for now; the rest are queued in plan order for the front test
  // above. Nothing is queued when a group fails.
  for (std::size_t i = 1; i < plan.size(); ++i) c.ahead.push_back(RenderedRegion{plan[i], std::move(rendered[i])});
  return std::move(rendered.front());
}

}  // namespace

// Without paging, the tile is the region itself, raised to at least 1 so that loops stepping by it
// advance. Paged tiles have a fixed size, and from 16 bounces on they cover a quarter of the
// pixels, which keeps the work of one tile smaller.
std::pair<std::uint32_t, std::uint32_t> export_tile_size(std::uint32_t region_width, std::uint32_t region_height,
                                                         bool paged, std::uint32_t max_bounces) {
  if (!paged) return {std::max(region_width, 1u), std::max(region_height, 1u)};
  if (max_bounces < 16) return {512, 128};
  return {256, 64};
}

// Returns the exact work share and a whole percentage that stops at 99, so completion has to be
// reported elsewhere. Paged exports start at 5: 50 of 200 gives 25.0 and 25, or 5 + 23 = 28 when
// paged.
std::pair<double, std::uint32_t> export_progress(std::uint64_t done, std::uint64_t total, bool paged) {
  // A total of 0 would otherwise divide by zero.
  total = std::max<std::uint64_t>(total, 1);
  const double work = std::min(static_cast<double>(done) * 100.0 / static_cast<double>(total), 100.0);
  // Formed in 128 bits, so that no sample count or output size can wrap the product.
  __extension__ using Wide = unsigned __int128;
  const auto scaled = [&](std::uint64_t factor) {
    return static_cast<std::uint64_t>(std::min<Wide>(Wide{done} * factor / total, 100));
  };
  const std::uint64_t percent = paged ? 5 + scaled(95) : scaled(100);
  return {work, static_cast<std::uint32_t>(std::min<std::uint64_t>(percent, 99))};
}

// Offers the work-block integrator and the session's bookkeeping as callbacks, so that a sampler
// outside this path keeps the same counters as work_block_sample. The callbacks hold the session
// by reference, so it must outlive the primer.
PagedPrimer paged_primer(PagedExportSession& session) {
  PagedPrimer primer;
  primer.integrate_work_block = [&session](GlRenderer& r, const std::atomic<bool>& cancel, bool surface) {
    return integrate_work_block(r, session, cancel, surface ? 1 : 0);
  };
  primer.before_sample = [&session](std::uint32_t sample_count) {
    if (sample_count == 0) session.sample_batch_steps = 1;
  };
  primer.after_sample = [&session](std::uint64_t pixels) {
    session.batch_initialized = false;
    session.counters.completed_pixel_samples += pixels;
  };
  return primer;
}

Result<std::vector<std::uint8_t>> render_export_region(RegionRenderContext& c, std::uint32_t x0, std::uint32_t y0,
                                                       std::uint32_t w, std::uint32_t h) {
  // A cancellation seen here returns the context's own message and adds no time; later ones return
  // the general text.
  if (c.cancel.load()) return fail(c.cancel_message);
  const auto started = Clock::now();
  // Each return from here on goes through this helper, so failed calls are counted in the callback
  // time as well.
  auto finish = [&](Result<std::vector<std::uint8_t>> result) {
    c.timings.render_callbacks_wall_seconds += seconds_since(started);
    return result;
  };

  // Until some work has been counted, the status is set to zero, which clears the value of an
  // earlier export.
  if (c.work_done == 0) c.status.update([](RendererStatus& s) { s.exportWorkProgress = 0.0; });

  const std::uint32_t bit_depth = c.params.outputBitDepth == 16 ? 16 : 8;
  const std::size_t pixel_bytes = bit_depth == 16 ? 8 : 4;
  // The writers ask for at most 1024 columns and one band of rows; a byte count beyond 64 bits is
  // refused rather than wrapped.
  const std::uint64_t region_pixels = std::uint64_t{w} * h;
  // Dividing the limit avoids the product that could overflow. The test comes before anything is
  // allocated or rendered.
  if (region_pixels > std::numeric_limits<std::size_t>::max() / pixel_bytes) {
    return finish(fail("导出分块像素数量无效"));
  }
  if (c.paged == nullptr) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Once the right and bottom edges fit 32 bits, the block's coordinates can be added without
    // wrapping.
    if (std::uint64_t{x0} + w > kMax || std::uint64_t{y0} + h > kMax || w == 0 || h == 0) {
      return finish(fail(c.params.exportOrthographic ? "正射分块范围无效" : "PNG 相机分块尺寸无效"));
    }
    auto pixels = group_region(c, ExportBlock{x0, y0, w, h});
    if (!pixels) return finish(fail(pixels.error()));
    // The thumbnail and the writer index by the region's size, so a different length must not
    // reach them.
    if (pixels->size() != region_pixels * pixel_bytes) return finish(fail("导出分块像素数量无效"));
    const auto thumb_start = Clock::now();
    // Reads the pixels before they are moved into the result.
    Status sampled = sample_block(c.thumbnail, x0, y0, w, h, *pixels, bit_depth);
    c.timings.thumbnail_wall_seconds += seconds_since(thumb_start);
    if (!sampled) return finish(fail(sampled.error()));
    return finish(std::move(*pixels));
  }

  std::vector<std::uint8_t> region(region_pixels * pixel_bytes, 0);
  const auto [tile_w, tile_h] = export_tile_size(w, h, c.paged != nullptr, c.params.maxBounces);
  const std::uint32_t target = std::max<std::uint32_t>(c.params.samples, 1);

  // Tiles at the right and bottom edges are cut to what is left: a height of 100 with tiles of 64
  // gives 64 and 36. A region of 1024 by 128 takes two tiles of 512 by 128, or eight of 256 by 64.
  for (std::uint32_t ty = 0; ty < h; ty += tile_h) {
    const std::uint32_t th = std::min(h - ty, tile_h);
    for (std::uint32_t tx = 0; tx < w; tx += tile_w) {
      const std::uint32_t tw = std::min(w - tx, tile_w);
      if (c.cancel.load()) return finish(fail(kExportCancelled));
      // x0 + tx and y0 + ty stay within u32 for every region the writers ask for; a region that
      // would pass the u32 range is refused by the tile checks below.
      const std::uint64_t tile_x = std::uint64_t{x0} + tx, tile_y = std::uint64_t{y0} + ty;
      constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
      if (tile_x > kMax || tile_y > kMax) {
        return finish(fail(c.params.exportOrthographic ? "正射分块范围无效" : "PNG 相机分块尺寸无效"));
      }
      auto pixels = render_tile(c, static_cast<std::uint32_t>(tile_x), static_cast<std::uint32_t>(tile_y), tw, th,
                                target);
      if (!pixels) return finish(fail(pixels.error()));
      const std::size_t row = std::size_t{tw} * pixel_bytes;
      if (pixels->size() != row * th) return finish(fail("导出分块像素数量无效"));
      for (std::uint32_t j = 0; j < th; ++j) {
        // Tile rows are packed, while region rows are w pixels apart. At 4 bytes per pixel, row 1
        // of a tile at tx = 512, ty = 0 in a region 1024 wide lands at (1024 + 512) * 4 = 6144.
        std::memcpy(region.data() + (std::size_t{ty + j} * w + tx) * pixel_bytes, pixels->data() + j * row, row);
      }
    }
  }

  const auto thumb_start = Clock::now();
  // The thumbnail takes the assembled region in one call, so it does not depend on the tile size.
  Status sampled = sample_block(c.thumbnail, x0, y0, w, h, region, bit_depth);
  c.timings.thumbnail_wall_seconds += seconds_since(thumb_start);
  if (!sampled) return finish(fail(sampled.error()));
  return finish(std::move(region));
}

}  // namespace brelmanto
