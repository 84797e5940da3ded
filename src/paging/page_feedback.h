#pragma once
// Page-fault bookkeeping of a paged export: turns the (page, waiting pixels) pairs of each feedback
// read into one ordered list of pages to fetch. Pages asked for over many consecutive reads rank
// first, then by count x age, then by how recently they lost their atlas slot. Render thread only.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "paging/compact_feedback.h"

namespace brelmanto {

struct PageRequestRun {
  std::uint64_t first = 0;  // cycle in which the unbroken run of requests began
  std::uint64_t last = 0;   // last cycle in which the page was requested
};

struct PageFeedback {
  std::unordered_map<std::int32_t, PageRequestRun> history;  // pages requested in the latest cycle
  std::unordered_map<std::int32_t, std::uint64_t> residency;  // last cycle the page held an atlas slot
  std::uint64_t cycle = 0;
  std::uint64_t window = 8;
  std::uint64_t capacity = 4096;
};

// Compared field by field, a greater key ranking earlier.
struct PagePriorityKey {
  bool mature = false;
  std::uint64_t mature_age = 0;
  std::uint64_t weighted_count = 0;
  std::uint64_t recency = 0;
  bool consecutive = false;

  auto operator<=>(const PagePriorityKey&) const = default;
};

PageFeedback new_page_feedback();

// Records one feedback read (pairs of page id and waiting pixels, any order, repeats summed) with the
// page ids of the occupied atlas slots; returns every requested page that is not resident, once,
// most urgent first. Negative ids and zero counts are ignored; counters saturate.
std::vector<std::int32_t> register_page_requests(PageFeedback& feedback, const std::vector<FeedbackEntry>& entries,
                                                 const std::vector<std::int32_t>& resident);

PagePriorityKey page_priority_key(const PageFeedback& feedback, std::int32_t page, std::uint64_t total);

}  // namespace brelmanto
