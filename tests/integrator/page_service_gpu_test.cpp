// The page request service: sources of pages, slot choice, the per-call limit, the worker's replies,
// the per-slot pass hooks and the published page table.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <numeric>

#include "paging/bicubic_bounds.h"
#include "integrator/paged_session.h"
#include "integrator/page_service.h"
#include "paging/paging_fixtures.h"
#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

using testing::TempDir;
using Pages = std::vector<std::int32_t>;

// Makes a page with one constant height on every level, so a single sample read back from the
// atlas tells which page is there. Each level has half the side of the one before. The origin lies
// 64 samples before the page's core, which makes it -64 for the first column and row.
SourcePage filled_page(std::uint32_t px, std::uint32_t py, float fill) {
  SourcePage p;
  for (std::uint32_t l = 0; l < kPageLevelCount; ++l) {
    const std::uint32_t side = kPageSide >> l;
    p.levels.push_back(PageLevel{std::vector<float>(std::size_t{side} * side, fill), l, side});
  }
  p.origin_x = std::int32_t(px * kPageCore) - 64;
  p.origin_y = std::int32_t(py * kPageCore) - 64;
  p.key = make_page_key(px, py);
  return p;
}

// Gives each test a GL context, a scratch folder and helpers that build a session by hand. A test
// sets the source first, then calls set_up, and calls fill_cache last if the pages are to come
// from the cache. TearDown runs even after a failed assertion, so the textures are freed on that
// path too.
class PageServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(testing::ensure_gl_context(), ""); }
  void TearDown() override {
    for (GLuint t : textures_) glDeleteTextures(1, &t);
  }

  // A 1000 x 600 ramp TIFF: 2 x 2 pages at level factor 1.
  PagedSource real_source() {
    const auto path = dir_ / "ramp.tif";
    testing::make_tiff({.width = 1000, .height = 600, .values = testing::ramp(1000, 600), .bits = 32}).write(path);
    // EXPECT and not ASSERT, because ASSERT can only return from a function of type void.
    auto opened = open_paged_source(path, {0, 600000}, 1, 1.0f, 0, kSessionChunkBudget);
    EXPECT_TRUE(opened.ok()) << opened.error();
    return std::move(opened).value();
  }

  // A source of pages across x down that only the brick cache can serve.
  PagedSource cached_only_source(std::uint32_t across, std::uint32_t down) {
    // The source has sizes but no file behind it, so a page missing from the brick cache can't be
    // built. Tests that use it fill the cache before they request a page.
    PagedSource s;
    s.level_width = across * kPageCore;
    s.level_height = down * kPageCore;
    return s;
  }

  GLuint texture() {
    GLuint t = 0;
    glGenTextures(1, &t);
    // The name is listed for TearDown at once, before any later step can end the test.
    textures_.push_back(t);
    return t;
  }

  // The source must be set already, since the size of the page table comes from it. An ASSERT in
  // here leaves only this helper, not the test that called it.
  void set_up(PagedExportSession& s, std::uint32_t slots, bool tight = false) {
    reset_page_residency(s, slots);
    s.stage_timers = init_gpu_timers(gl_);
    s.atlas_texture = texture();
    ASSERT_TRUE(allocate_page_atlas(gl_, s.atlas_texture, slots).ok());
    s.page_table_texture = texture();
    create_r32f_texture(gl_, s.page_table_texture, pages_across(s.source.level_width),
                        pages_down(s.source.level_height), s.page_table_mirror);
    if (tight) {
      s.tight_mip_texture = texture();
      glBindTexture(GL_TEXTURE_2D_ARRAY, s.tight_mip_texture);
      // Only levels 0 to 3 are given storage; with the default maximum level the texture would be
      // incomplete for mipmapped sampling.
      glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAX_LEVEL, 3);
      for (int l = 0; l < 4; ++l) {
        // The sides halve from 320 to 40, but the depth stays at the slot count, because array
        // layers do not shrink with the level.
        glTexImage3D(GL_TEXTURE_2D_ARRAY, l, GL_R32F, 320 >> l, 320 >> l, GLsizei(slots), 0, GL_RED, GL_FLOAT, nullptr);
      }
    }
    // The service reports a pending GL error as its own failure, so the setup must not leave one
    // behind.
    ASSERT_EQ(glGetError(), GLenum{GL_NO_ERROR});
  }

  // Page ids run row by row: with 5 pages across, id 7 is column 2, row 1. Each page is filled
  // with its own id. The loop runs over the table mirror, so set_up has to come first.
  void fill_cache(PagedExportSession& s) {
    const std::uint32_t across = pages_across(s.source.level_width);
    for (std::int32_t id = 0; id < std::int32_t(s.page_table_mirror.size()); ++id) {
      insert_brick(s.brick_cache, id, filled_page(std::uint32_t(id) % across, std::uint32_t(id) / across, float(id)));
    }
  }

  // Reads the table back from the GPU, so that a test can tell a published change from one made
  // only in the mirror.
  std::vector<float> page_table(const PagedExportSession& s) {
    std::vector<float> v(s.page_table_mirror.size());
    glBindTexture(GL_TEXTURE_2D, s.page_table_texture);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_FLOAT, v.data());
    return v;
  }

  // glGetTexImage returns all layers of an array at once, so slots must be the texture's real
  // layer count or the read overruns the buffer. The wanted slot is then cut out: at side 40, slot
  // 1 starts at sample 1600.
  std::vector<float> atlas_level(GLuint texture, int level, std::uint32_t side, std::uint32_t slot, std::uint32_t slots) {
    std::vector<float> all(std::size_t{side} * side * slots);
    glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
    glGetTexImage(GL_TEXTURE_2D_ARRAY, level, GL_RED, GL_FLOAT, all.data());
    const auto begin = all.begin() + std::ptrdiff_t(std::size_t{side} * side * slot);
    return std::vector<float>(begin, begin + std::ptrdiff_t(std::size_t{side} * side));
  }

  TempDir dir_;
  GlRenderer gl_;
  std::vector<GLuint> textures_;
};

TEST_F(PageServiceTest, BuildsCachesEvictsAndPublishes) {
  PagedExportSession s;
  s.source = real_source();
  set_up(s, 2);
  // A second source on the same data gives the expected pages without touching the session's own
  // source or counters.
  PagedSource check = real_source();

  ASSERT_TRUE(service_page_requests(s, gl_, {3, 0}).ok());
  EXPECT_EQ(s.counters.source_page_reads, 2u);
  EXPECT_EQ(s.counters.unique_gpu_page_uploads, 2u);
  EXPECT_EQ(s.slot_pages, (std::vector<std::optional<std::int32_t>>{3, 0}));
  // A table entry is the slot number plus one, and 0 means not resident. Page 3 was listed first
  // and got slot 0, so entry 3 is 1; page 0 got slot 1, so entry 0 is 2.
  EXPECT_EQ(s.page_table_mirror, (std::vector<float>{2, 0, 0, 1}));
  EXPECT_EQ(page_table(s), s.page_table_mirror);  // page 3 is texel (1, 1)
  auto expected = build_source_page(check, 1, 1);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(atlas_level(s.atlas_texture, 0, 640, 0, 2), expected->levels[0].samples);
  EXPECT_EQ(atlas_level(s.atlas_texture, 4, 40, 0, 2), expected->levels[4].samples);
  EXPECT_EQ(s.brick_cache.entries.size(), 2u);

  // Already resident: a fresh stamp and nothing uploaded.
  ASSERT_TRUE(service_page_requests(s, gl_, {3}).ok());
  EXPECT_EQ(s.counters.gpu_page_uploads, 2u);
  // The first call stamped the slots 1 and 2 in list order. Requesting page 3 again raises slot 0
  // to 3 and leaves slot 1, with page 0, as the oldest.
  EXPECT_EQ(s.slot_stamps, (std::vector<std::uint64_t>{3, 2}));

  // Page 1 evicts the least recently stamped unrequested slot (page 0's).
  ASSERT_TRUE(service_page_requests(s, gl_, {1}).ok());
  EXPECT_EQ(s.slot_pages, (std::vector<std::optional<std::int32_t>>{3, 1}));
  EXPECT_EQ(page_table(s), (std::vector<float>{0, 2, 0, 1}));
  // Page 0 comes back from the cache, without a rebuild, as a repeated upload.
  ASSERT_TRUE(service_page_requests(s, gl_, {0}).ok());
  // The three reads are for pages 3, 0 and 1. The return of page 0 adds a fourth upload but no
  // read, since eviction from the atlas leaves the page in the brick cache.
  EXPECT_EQ(s.counters.source_page_reads, 3u);
  EXPECT_EQ(s.counters.cpu_brick_cache_hits, 1u);
  EXPECT_EQ(s.counters.repeated_gpu_page_uploads, 1u);
  EXPECT_EQ(s.counters.gpu_page_uploads, 4u);
  // Timer results arrive after the calls that issue them, so they are collected before the
  // interval count is read.
  drain_gpu_queries(s.stage_timers, gl_);
  EXPECT_GT(s.stage_timers.measured_intervals[kStageHeightUpload], 0u);
}

TEST_F(PageServiceTest, SixteenPerCallAndEvictionOfRequestedSlots) {
  PagedExportSession s;
  s.source = cached_only_source(5, 4);
  set_up(s, 16);
  fill_cache(s);
  Pages list(20);
  std::iota(list.rbegin(), list.rend(), 0);  // 19, 18, ..., 0
  ASSERT_TRUE(service_page_requests(s, gl_, list).ok());
  EXPECT_EQ(s.counters.gpu_page_uploads, 16u);
  // The first 16 entries of the list, pages 19 down to 4, fill the 16 slots in order; pages 3 to 0
  // are left for a later call.
  for (std::int32_t id = 0; id < 20; ++id) EXPECT_EQ(s.page_table_mirror[std::size_t(id)] > 0, id >= 4) << id;
  EXPECT_EQ(s.slot_pages[0], 19);
  EXPECT_EQ(atlas_level(s.atlas_texture, 2, 160, 0, 16)[0], 19.0f);

  // Every slot's page is listed again: the refreshed stamps follow list order, so the first listed
  // pages' slots are the least recently used and are evicted for the four missing ones.
  ASSERT_TRUE(service_page_requests(s, gl_, list).ok());
  EXPECT_EQ(s.counters.gpu_page_uploads, 20u);
  // Page 19 in slot 0 has the oldest of the new stamps, so page 3, the first missing one, replaces
  // it. Pages 2, 1 and 0 follow into slots 1 to 3, and slot 4 keeps page 15.
  EXPECT_EQ(s.slot_pages[0], 3);
  EXPECT_EQ(s.slot_pages[3], 0);
  EXPECT_EQ(s.slot_pages[4], 15);
  for (std::int32_t id : {19, 18, 17, 16}) EXPECT_EQ(s.page_table_mirror[std::size_t(id)], 0.0f);
  EXPECT_EQ(page_table(s), s.page_table_mirror);
}

TEST_F(PageServiceTest, LargerAtlasesTakeAQuarterOfTheirSlotsPerCall) {
  // The limit is a quarter of the slots, rounded down and kept between 16 and 64: 123 slots give
  // 30, while 4 slots still give 16 and 1000 give only 64.
  for (const auto& [slots, per_call] : {std::pair{4u, 16u}, {64u, 16u}, {123u, 30u}, {256u, 64u}, {1000u, 64u}}) {
    EXPECT_EQ(uploads_per_service(slots), per_call) << slots;
  }
  PagedExportSession s;
  s.source = cached_only_source(8, 6);
  set_up(s, 128);
  fill_cache(s);
  Pages list(48);
  std::iota(list.begin(), list.end(), 0);
  ASSERT_TRUE(service_page_requests(s, gl_, list).ok());
  // A quarter of 128 slots is 32, so pages 0 to 31 go up and the other 16 wait. Page 31 sits in
  // slot 31, hence the entry 32.
  EXPECT_EQ(s.counters.gpu_page_uploads, 32u);
  EXPECT_EQ(s.page_table_mirror[31], 32.0f);
  EXPECT_EQ(s.page_table_mirror[32], 0.0f);
  drain_gpu_queries(s.stage_timers, gl_);
  EXPECT_EQ(s.stage_timers.measured_intervals[kStageHeightUpload], 1u);  // the pages and the table at once
}

TEST_F(PageServiceTest, PagesThatPendingWorkReturnsToAreEvictedLast) {
  PagedExportSession s;
  s.source = cached_only_source(5, 1);
  set_up(s, 3);
  fill_cache(s);
  ASSERT_TRUE(service_page_requests(s, gl_, {0, 1, 2}).ok());
  // Without the block's use, page 0 (stamped first) would go. Pixels walk on from pages 0 and 1, so
  // their slots are stamped again, the busier last; entries of pages not resident, or out of range,
  // change nothing.
  const std::vector<FeedbackEntry> in_use = {{0, 5}, {1, 2}, {4, 9}, {-1, 1}, {99, 1}};
  ASSERT_TRUE(service_page_requests(s, gl_, {3}, in_use).ok());
  EXPECT_EQ(s.slot_pages, (std::vector<std::optional<std::int32_t>>{0, 1, 3}));
  ASSERT_TRUE(service_page_requests(s, gl_, {4}).ok());
  EXPECT_EQ(s.slot_pages, (std::vector<std::optional<std::int32_t>>{0, 4, 3}));
}

TEST_F(PageServiceTest, OutOfRangeIdEndsTheCallBeforeAnyUpload) {
  PagedExportSession s;
  s.source = cached_only_source(2, 1);
  set_up(s, 2);
  fill_cache(s);
  // A 2 by 1 source has ids 0 and 1, so 2 is the first one too high. Page 0 stands before it and
  // is in the cache, yet it is not uploaded: the whole list is checked before any work starts.
  for (const Pages& list : {Pages{0, 2}, Pages{-1}}) {
    const Status status = service_page_requests(s, gl_, list);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "源分页请求超出范围");
  }
  EXPECT_EQ(s.counters.gpu_page_uploads, 0u);
  EXPECT_EQ(page_table(s), (std::vector<float>{0, 0}));
}

TEST_F(PageServiceTest, WorkerRepliesGoToTheCache) {
  PagedExportSession s;
  s.source = real_source();
  set_up(s, 2);
  // No thread runs here. The test keeps the worker's ends of both channels and sends the replies
  // itself, so their timing is fixed.
  auto [request_tx, request_rx] = bounded_channel<PageKey>(kWorkerChannelSlots);
  auto [reply_tx, reply_rx] = bounded_channel<PageReply>(kWorkerChannelSlots);
  s.source_worker.emplace();
  s.source_worker->requests = std::move(request_tx);
  s.source_worker->replies = std::move(reply_rx);
  PagedSource worker_source = real_source();
  // The key is marked by hand, as if the session had asked for the page; taking the reply must
  // clear it again. Key (1, 0) is page id 1.
  s.source_worker->in_flight = {make_page_key(1, 0)};
  ASSERT_TRUE(reply_tx.send(PageReply{make_page_key(1, 0), build_source_page(worker_source, 1, 0)}));

  // An empty list still takes the replies and publishes the table.
  ASSERT_TRUE(service_page_requests(s, gl_, {}).ok());
  EXPECT_EQ(s.counters.prefetch_page_reads, 1u);
  EXPECT_TRUE(s.source_worker->in_flight.empty());
  EXPECT_TRUE(s.source_worker->received.empty());
  EXPECT_TRUE(has_brick(s.brick_cache, 1));
  ASSERT_TRUE(service_page_requests(s, gl_, {1}).ok());
  EXPECT_EQ(s.counters.cpu_brick_cache_hits, 1u);
  // The page counts as a prefetch read and, once requested, as a cache hit. The session's own
  // source was not read.
  EXPECT_EQ(s.counters.source_page_reads, 0u);

  // A reply for a page the cache holds already (uploaded meanwhile) is not cached twice.
  s.source_worker->in_flight = {make_page_key(1, 0)};
  ASSERT_TRUE(reply_tx.send(PageReply{make_page_key(1, 0), build_source_page(worker_source, 1, 0)}));
  ASSERT_TRUE(service_page_requests(s, gl_, {}).ok());
  EXPECT_EQ(s.brick_cache.entries.size(), 1u);
  EXPECT_EQ(s.counters.prefetch_page_reads, 1u);
  EXPECT_TRUE(s.source_worker->in_flight.empty());

  // A reply carrying a message ends the call with it.
  ASSERT_TRUE(reply_tx.send(PageReply{make_page_key(0, 1), fail("读取失败")}));
  EXPECT_EQ(service_page_requests(s, gl_, {2}).error(), "读取失败");

  // The worker ends with nothing in flight: pages are built here, no error.
  reply_tx.reset();
  ASSERT_TRUE(service_page_requests(s, gl_, {2}).ok());
  // One read in total, so the call that ended with the error message did not build page 2.
  EXPECT_EQ(s.counters.source_page_reads, 1u);
}

TEST_F(PageServiceTest, WorkerGoneWithKeysInFlightFails) {
  PagedExportSession s;
  s.source = real_source();
  set_up(s, 2);
  auto [request_tx, request_rx] = bounded_channel<PageKey>(kWorkerChannelSlots);
  auto [reply_tx, reply_rx] = bounded_channel<PageReply>(kWorkerChannelSlots);
  s.source_worker.emplace();
  s.source_worker->requests = std::move(request_tx);
  s.source_worker->replies = std::move(reply_rx);
  PagedSource worker_source = real_source();
  // Two keys are waiting but only one reply is sent before the channel closes, so page (1, 0) can
  // no longer arrive. The call fails even though the requested page 0 was delivered, and the
  // waiting keys are cleared.
  s.source_worker->in_flight = {make_page_key(0, 0), make_page_key(1, 0)};
  ASSERT_TRUE(reply_tx.send(PageReply{make_page_key(0, 0), build_source_page(worker_source, 0, 0)}));
  reply_tx.reset();
  EXPECT_EQ(service_page_requests(s, gl_, {0}).error(), "页面预取线程已停止");
  EXPECT_TRUE(s.source_worker->in_flight.empty());
  EXPECT_EQ(s.counters.gpu_page_uploads, 0u);
}

TEST_F(PageServiceTest, PassHooksRunInOrderAndTheirFailuresEndTheCall) {
  PagedExportSession s;
  s.source = cached_only_source(2, 2);
  set_up(s, 2);
  fill_cache(s);
  std::vector<std::string> calls;
  // Each recorded hook logs its name, the slot and the page origin, then succeeds. The name is
  // copied into the inner lambda, which lives on in the session after record returns.
  auto record = [&calls](std::string name) {
    return [&calls, name](PagedExportSession&, GlRenderer&, const PageSlotPass& p) -> Status {
      calls.push_back(name + " " + std::to_string(p.slot) + " " + std::to_string(p.origin_x) + "," +
                      std::to_string(p.origin_y));
      glActiveTexture(GL_TEXTURE2);  // the service makes its own unit active again
      return {};
    };
  };
  // The hooks are set in a different order from the one they run in: leaf, rows, geo, seed.
  s.pre_passes.ancestor_seed = record("seed");
  s.pre_passes.geo_merged = record("geo");
  s.pre_passes.bicubic_rows = record("rows");
  s.pre_passes.leaf_bounds = record("leaf");

  glActiveTexture(GL_TEXTURE7);
  // The height transform is not prepared yet, so the call ends after the leaf hook and before the
  // rows hook is entered. Page 3 is column 1, row 1, and its origin is 512 - 64 = 448 both ways.
  EXPECT_EQ(service_page_requests(s, gl_, {3}).error(), "Bicubic行缓存须先准备高度变换");
  EXPECT_EQ(calls, (std::vector<std::string>{"leaf 0 448,448"}));
  EXPECT_EQ(s.page_table_mirror[3], 0.0f);  // the page in progress is not recorded

  s.height_transform.prepared = true;
  calls.clear();
  ASSERT_TRUE(service_page_requests(s, gl_, {1}).ok());
  // Page 1 gets slot 0 again, because the failed call did not record page 3 there.
  EXPECT_EQ(calls, (std::vector<std::string>{"leaf 0 448,-64", "rows 0 448,-64", "geo 0 448,-64", "seed 0 448,-64"}));
  GLint unit = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
  // The caller's unit is back, although the hooks left unit 2 active.
  EXPECT_EQ(unit, GL_TEXTURE7);

  // A hook's message, and a GL error left behind by a pass, end the call.
  s.pre_passes.geo_merged = [](PagedExportSession&, GlRenderer&, const PageSlotPass&) -> Status {
    return fail("Geo merged low arguments invalid");
  };
  EXPECT_EQ(service_page_requests(s, gl_, {0}).error(), "Geo merged low arguments invalid");
  s.pre_passes = {};
  s.pre_passes.leaf_bounds = [](PagedExportSession&, GlRenderer&, const PageSlotPass&) -> Status {
    // 0xffff is not a valid capability, so GL records an error while the hook itself reports
    // success. The service has to check GL as well as the returned status.
    glEnable(0xffff);
    return {};
  };
  EXPECT_EQ(service_page_requests(s, gl_, {2}).error(), "上传分页高程或紧界失败");
  EXPECT_EQ(s.page_table_mirror[2], 0.0f);
  // Page 1 is the only upload counted; the pages whose passes failed add nothing.
  EXPECT_EQ(s.counters.gpu_page_uploads, 1u);
}

TEST_F(PageServiceTest, PreparesBicubicAndTightLevelsOfNewPages) {
  PagedExportSession s;
  s.source = real_source();
  set_up(s, 1, true);
  // With this set, level 1 of the atlas holds the widened bicubic bounds in place of the page's
  // plain level 1, while level 0 keeps the source samples.
  s.bicubic_precomputed_bounds = true;
  PagedSource check = real_source();
  ASSERT_TRUE(service_page_requests(s, gl_, {2}).ok());
  auto page = build_source_page(check, 0, 1);
  ASSERT_TRUE(page.ok());
  const auto widened = build_bicubic_bounds(page->levels[1], page->origin_x, page->origin_y, 1000, 600, 0);
  EXPECT_EQ(atlas_level(s.atlas_texture, 1, 320, 0, 1), widened);
  EXPECT_EQ(atlas_level(s.atlas_texture, 0, 640, 0, 1), page->levels[0].samples);
  ASSERT_EQ(s.brick_cache.entries.size(), 1u);
  const SourcePage& cached = s.brick_cache.entries[0].source_page;
  ASSERT_EQ(cached.tight_levels.size(), 4u);
  // Five float levels from 640 down to 40 a side take 2182400 bytes, and the four tight levels
  // from 320 to 40 add 544000. The tight levels are kept with the cached page and count towards
  // its size.
  EXPECT_EQ(brick_bytes(cached), 2726400u);
  EXPECT_EQ(atlas_level(s.tight_mip_texture, 0, 320, 0, 1), cached.tight_levels[0].samples);
  EXPECT_EQ(atlas_level(s.tight_mip_texture, 3, 40, 0, 1), cached.tight_levels[3].samples);
}

}  // namespace
}  // namespace brelmanto
