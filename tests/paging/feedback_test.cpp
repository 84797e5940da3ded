// Page-request ordering across feedback cycles.
#include <gtest/gtest.h>

#include <limits>

#include "paging/page_feedback.h"

namespace brelmanto {
namespace {

using Entries = std::vector<FeedbackEntry>;
using Pages = std::vector<std::int32_t>;

TEST(PageFeedback, EmptyReadAdvancesCycleClearsHistoryAndRecordsResidents) {
  PageFeedback f = new_page_feedback();
  EXPECT_EQ(register_page_requests(f, {{4, 2}}, {}), Pages{4});
  EXPECT_EQ(register_page_requests(f, {}, {7, 7, -3}), Pages{});
  EXPECT_EQ(f.cycle, 2u);
  EXPECT_TRUE(f.history.empty());
  ASSERT_EQ(f.residency.size(), 1u);
  EXPECT_EQ(f.residency.at(7), 2u);
}

TEST(PageFeedback, MergesDuplicatesDropsResidentNegativeAndZero) {
  PageFeedback f = new_page_feedback();
  // Page 2 (1 + 5 = 6) beats page 1 (4); page 3 is resident; -1 and zero counts are ignored.
  const Entries entries = {{1, 4}, {2, 1}, {3, 100}, {2, 5}, {-1, 50}, {9, 0}};
  EXPECT_EQ(register_page_requests(f, entries, {3}), (Pages{2, 1}));
  // Equal counts and ages, no residency: ascending page id.
  PageFeedback g = new_page_feedback();
  EXPECT_EQ(register_page_requests(g, {{8, 3}, {5, 3}, {6, 3}}, {}), (Pages{5, 6, 8}));
}

TEST(PageFeedback, MaturePagesRankFirstOlderBeforeYounger) {
  PageFeedback f = new_page_feedback();
  // Page 1 from cycle 1, page 2 from cycle 2, page 3 only in cycle 8 with a huge count.
  for (int cycle = 1; cycle <= 8; ++cycle) {
    Entries e = {{1, 1}};
    if (cycle >= 2) e.push_back({2, 1000});
    if (cycle == 8) e.push_back({3, 4000000000u});
    const Pages order = register_page_requests(f, e, {});
    if (cycle == 8) {
      EXPECT_EQ(order, (Pages{1, 3, 2}));  // 1 is mature (age 8); 3: 4e9 x 1 beats 2: 1000 x 7
      EXPECT_EQ(page_priority_key(f, 1, 1).mature_age, 8u);
    }
  }
  // Cycle 9: pages 1 (age 9) and 2 (age 8) both mature; the older goes first whatever the counts.
  EXPECT_EQ(register_page_requests(f, {{1, 1}, {2, 1000000}}, {}), (Pages{1, 2}));
  // A gap ends the run: page 1 skipped in cycle 10 has age 1 again in cycle 11.
  register_page_requests(f, {{2, 1}}, {});
  register_page_requests(f, {{1, 1}}, {});
  EXPECT_EQ(f.history.at(1).first, 11u);
}

TEST(PageFeedback, RecencyFadesOverTheWindow) {
  PageFeedback f = new_page_feedback();
  for (int i = 0; i < 4; ++i) register_page_requests(f, {}, {});
  register_page_requests(f, {}, {10});  // cycle 5: page 10 resident
  register_page_requests(f, {{10, 1}, {11, 1}}, {});  // cycle 6
  EXPECT_EQ(page_priority_key(f, 10, 1).recency, 7u);
  for (int i = 0; i < 6; ++i) register_page_requests(f, {}, {});
  register_page_requests(f, {{10, 1}, {11, 1}}, {});  // cycle 13
  EXPECT_EQ(f.cycle, 13u);
  EXPECT_EQ(page_priority_key(f, 10, 1).recency, 0u);
}

TEST(PageFeedback, RecentlyEvictedPageRanksBeforeEqualPage) {
  PageFeedback f = new_page_feedback();
  register_page_requests(f, {}, {20});
  EXPECT_EQ(register_page_requests(f, {{19, 2}, {20, 2}}, {}), (Pages{20, 19}));
}

TEST(PageFeedback, FullMapsStopTrackingAndEvictOldestResidency) {
  PageFeedback f = new_page_feedback();
  Entries many;
  for (std::int32_t p = 0; p < 4096; ++p) many.push_back({p, 1});
  register_page_requests(f, many, {});
  many.push_back({5000, 1});
  const Pages order = register_page_requests(f, many, {});
  EXPECT_EQ(order.size(), 4097u);
  EXPECT_EQ(f.history.size(), 4096u);
  EXPECT_FALSE(f.history.count(5000));
  EXPECT_EQ(page_priority_key(f, 5000, 1).weighted_count, 1u);  // still age 1

  PageFeedback g = new_page_feedback();
  register_page_requests(g, {}, {100000});  // oldest, cycle 1
  Pages resident;
  for (std::int32_t p = 0; p < 4096; ++p) resident.push_back(p);
  register_page_requests(g, {}, resident);
  EXPECT_EQ(g.residency.size(), 4096u);
  EXPECT_FALSE(g.residency.count(100000));
  resident.push_back(4096);
  resident.push_back(4097);
  register_page_requests(g, {}, resident);
  EXPECT_EQ(g.residency.size(), 4096u);
}

TEST(PageFeedback, CountsSaturate) {
  PageFeedback f = new_page_feedback();
  const std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
  register_page_requests(f, {{1, big}}, {});
  f.cycle = std::numeric_limits<std::uint64_t>::max() - 1;
  f.history.at(1) = {0, f.cycle};
  register_page_requests(f, {{1, big}, {1, big}}, {});
  EXPECT_EQ(f.cycle, std::numeric_limits<std::uint64_t>::max());
  const PagePriorityKey key = page_priority_key(f, 1, std::uint64_t{big} * 2);
  EXPECT_EQ(key.weighted_count, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(key.mature_age, std::numeric_limits<std::uint64_t>::max());  // age saturates too
  register_page_requests(f, {}, {});
  EXPECT_EQ(f.cycle, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace brelmanto
