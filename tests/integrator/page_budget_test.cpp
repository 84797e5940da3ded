/*
 * Checks how free memory becomes a number of page slots, and how that number shrinks when an
 * allocation is refused. The first tests feed plain numbers to the budget functions: free memory
 * and an optional cap give a byte budget, extras come off, and the rest is divided by the bytes
 * one slot takes across its arrays. The backoff test starts from 492, one of those results, and
 * halves it on each refusal. Only the last test needs a GL context; it follows texture names
 * through such retries.
 */
#include "integrator/page_budget.h"

#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <algorithm>
#include <vector>

#include "integrator/paged_session.h"
#include "integrator/paged_switches.h"
#include "support/gl_test_context.h"
#include "support/renderer_fixture.h"

namespace brelmanto {
namespace {

// The 64-bit type matters: 8 * kGiB is 2^33, more than a 32-bit integer holds.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(PageBudget, CpuDecodeBudget) {
  // A quarter of the memory, at most 2 GiB: 6 GiB gives 1.5 GiB, and 12 GiB gives no more than 8
  // GiB does. Four bytes less than 8 GiB gives one byte less, so nothing is rounded to whole MiB.
  EXPECT_EQ(cpu_decode_budget(6 * kGiB), 1536 * kMiB);
  EXPECT_EQ(cpu_decode_budget(8 * kGiB), 2 * kGiB);
  EXPECT_EQ(cpu_decode_budget(12 * kGiB), 2 * kGiB);
  EXPECT_EQ(cpu_decode_budget(8 * kGiB - 4), 2 * kGiB - 1);
  EXPECT_EQ(cpu_decode_budget(0), 0u);  // the memory status could not be read
}

TEST(PageBudget, SlotCount) {
  const std::uint64_t many = 1000000;  // pages and layers that do not limit
  struct Case {
    const char* name;
    std::uint64_t free_video;
    std::optional<std::uint64_t> cache_mib;
    std::uint64_t extras, per_page, pages, layers, expected;
  };
  // The budget is a quarter of the free video memory, up to 1 GiB, or 256 MiB when the figure is
  // 0. A cap can lower it but not raise it. The division rounds down, the page and layer counts
  // limit the result, and at least one slot remains even when the extras exceed the budget. A cap
  // of 2^44 MiB would be 2^64 bytes, which overflows 64 bits, so it is ignored.
  const Case cases[] = {
      {"8 GiB free: 1 GiB budget", 8 * kGiB, std::nullopt, 0, kAtlasSlotBytes, many, many, 492},
      {"2 GiB free: a quarter of it", 2 * kGiB, std::nullopt, 0, kAtlasSlotBytes, many, many, 246},
      {"cap above a quarter of free memory", 2 * kGiB, 4096, 0, kAtlasSlotBytes, many, many, 246},
      {"cap below it", 8 * kGiB, 64, 0, kAtlasSlotBytes, many, many, 30},
      {"no report: 256 MiB", 0, std::nullopt, 0, kAtlasSlotBytes, many, many, 123},
      {"no report, cap 4096 MiB", 0, 4096, 0, kAtlasSlotBytes, many, many, 123},
      {"no report, cap 64 MiB", 0, 64, 0, kAtlasSlotBytes, many, many, 30},
      {"cap 0", 0, 0, 0, kAtlasSlotBytes, many, many, 1},
      {"cap too large to scale counts as unset", 0, std::uint64_t{1} << 44, 0, kAtlasSlotBytes, many, many, 123},
      {"wavefront reserve above the budget", 0, 64, kWavefrontReserveBytes, kAtlasSlotBytes, many, many, 1},
      {"extras taken off", 0, std::nullopt, 128 * kMiB, kAtlasSlotBytes, many, many, 61},
      {"one page", 8 * kGiB, std::nullopt, 0, kAtlasSlotBytes, 1, many, 1},
      {"no pages counts as one", 8 * kGiB, std::nullopt, 0, kAtlasSlotBytes, 0, many, 1},
      {"page count 64", 8 * kGiB, std::nullopt, 0, kAtlasSlotBytes, 64, many, 64},
      {"layer limit", 8 * kGiB, std::nullopt, 0, kAtlasSlotBytes, many, 256, 256},
      {"layer limit 0 counts as one", 8 * kGiB, std::nullopt, 0, kAtlasSlotBytes, many, 0, 1},
      {"companion arrays", 0, std::nullopt, 0,
       page_slot_bytes({.tight_bounds = true, .bicubic_leaf_bounds = true}), many, many, 61},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(page_slot_count(c.free_video, c.cache_mib, c.extras, c.per_page, c.pages, c.layers), c.expected)
        << c.name;
  }
  EXPECT_EQ(page_slot_bytes({true, true, true, true, true}),
            kAtlasSlotBytes + 544000 + 1638400 + 544000 + 6400 + 4243584);
  // Every per-slot array a switch enables counts, the geo-merged and ancestor-seed layers too.
  EXPECT_EQ(page_slot_bytes(page_slot_features(PagedSwitches{})), kAtlasSlotBytes);
  EXPECT_EQ(page_slot_bytes(page_slot_features(PagedSwitches{.geo_merged_on = true})), kAtlasSlotBytes + 544000);
  EXPECT_EQ(page_slot_bytes(page_slot_features(PagedSwitches{.ancestor_seed_on = true})), kAtlasSlotBytes + 6400);
  // A tight-bounds slot is four float levels of 320, 160, 80 and 40 samples a side: 136000
  // samples, 544000 bytes.
  EXPECT_EQ(page_slot_bytes(page_slot_features(PagedSwitches{.bicubic_row_cache_on = true,
                                                              .bicubic_leaf_bounds_on = true,
                                                              .tight_bounds_on = true})),
            kAtlasSlotBytes + 544000 + 1638400 + 4243584);
  EXPECT_EQ(coarse_level_bytes(128, 4), (16 + 4 + 1) * 4u);
  EXPECT_EQ(coarse_level_bytes(16, 4), 0u);
}

TEST(PageBudget, AllocationHalvesUntilAccepted) {
  std::vector<std::uint64_t> tried;
  int renewals = 0;
  // The inner lambda outlives the call that makes it, so limit is copied while tried still refers
  // to the test's list.
  const auto refuse_above = [&](std::uint64_t limit) {
    return [&tried, limit](std::uint64_t n) {
      tried.push_back(n);
      return n <= limit;
    };
  };
  // Halving rounds down, so 123 is followed by 61, the first size under the limit of 100. The
  // renewal callback runs between tries: four tries, three renewals.
  auto accepted = allocate_with_backoff(492, refuse_above(100), [&] { ++renewals; });
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->slots, 61u);
  EXPECT_EQ(accepted->residency_reason, "paged_allocation_backoff");
  EXPECT_EQ(tried, (std::vector<std::uint64_t>{492, 246, 123, 61}));
  EXPECT_EQ(renewals, 3);

  tried.clear();
  renewals = 0;
  auto first = allocate_with_backoff(492, refuse_above(1000), [&] { ++renewals; });
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->slots, 492u);
  EXPECT_EQ(first->residency_reason, "unified_paged_budget");
  EXPECT_EQ(renewals, 0);

  tried.clear();
  renewals = 0;
  // The halving ends at one slot and does not try zero. Nine tries make eight renewals, as nothing
  // follows the last refusal.
  auto refused = allocate_with_backoff(492, refuse_above(0), [&] { ++renewals; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "源分页显存分配失败");
  EXPECT_EQ(tried, (std::vector<std::uint64_t>{492, 246, 123, 61, 30, 15, 7, 3, 1}));
  EXPECT_EQ(renewals, 8);
}

// A retried allocation replaces every array's texture name; the cleanup list holds the live names
// only, so a later failure never deletes a name twice or one that now belongs to something else.
TEST(PageBudget, RetriedArraysGetFreshNamesInTheCleanupList) {
  const std::string error = testing::ensure_gl_context();
  if (!error.empty()) GTEST_SKIP() << error;
  auto renderer = testing::make_probe_renderer(std::make_shared<testing::ProbeState>());
  PagedGlNames names;
  GLuint made[2] = {};
  // This only reserves names; glIsTexture stays false for a name until it is first bound.
  glGenTextures(2, made);
  names.textures = {made[0], made[1]};
  std::uint32_t atlas = made[0], tight = made[1];
  std::vector<std::uint32_t> tight_calls;
  // The atlas comes first in each round, so when the tight array refuses 8 and then 4 slots, an
  // atlas of the wrong size already exists and has to be replaced as well.
  const std::vector<PageSlotArray> arrays = {
      page_atlas_array(atlas),
      {&tight, [&](GlRenderer&, std::uint32_t, std::uint32_t slots) -> Status {
         tight_calls.push_back(slots);
         if (slots > 2) return fail("refused");
         return {};
       }}};
  auto allocated = allocate_page_slots(*renderer, 8, arrays, names);
  ASSERT_TRUE(allocated.ok()) << allocated.error();
  EXPECT_EQ(allocated->slots, 2u);
  EXPECT_EQ(allocated->residency_reason, "paged_allocation_backoff");
  EXPECT_EQ(tight_calls, (std::vector<std::uint32_t>{8, 4, 2}));
  std::vector<std::uint32_t> live = {atlas, tight};
  std::vector<std::uint32_t> listed = names.textures;
  std::sort(live.begin(), live.end());
  std::sort(listed.begin(), listed.end());
  // Sorting makes the order irrelevant; a stale, repeated or missing name still makes the two
  // lists differ.
  EXPECT_EQ(listed, live);
  EXPECT_TRUE(glIsTexture(atlas));  // the atlas of two slots has storage
  for (GLuint t : names.textures) glDeleteTextures(1, &t);
}

}  // namespace
}  // namespace brelmanto
