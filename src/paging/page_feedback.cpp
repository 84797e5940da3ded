/*
 * Turns the page faults of one feedback read into a list ordered by urgency.
 * register_page_requests advances the cycle, stamps the resident pages, sums the requests per
 * page, forgets the runs of pages that were not asked for, sorts by page_priority_key and only
 * then extends the runs. The key reads the two maps and the cycle, so the sort sees the runs as
 * the previous read left them, against the cycle already advanced.
 */
#include "paging/page_feedback.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>

namespace brelmanto {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

}  // namespace

PageFeedback new_page_feedback() { return PageFeedback{}; }

// A run that began in cycle 3 has age 8 in cycle 10, which is mature with a window of 8; a page
// without a run has age 1. A slot last held 2 cycles ago gives recency 8 - 2 = 6, and from 8
// cycles on it gives 0.
PagePriorityKey page_priority_key(const PageFeedback& feedback, std::int32_t page, std::uint64_t total) {
  std::uint64_t age = 1;
  bool consecutive = false;
  if (const auto it = feedback.history.find(page); it != feedback.history.end()) {
    const std::uint64_t span = feedback.cycle >= it->second.first ? feedback.cycle - it->second.first : 0;
    age = add_sat(span, 1);
    consecutive = add_sat(it->second.last, 1) == feedback.cycle;
  }
  std::uint64_t recency = 0;
  if (const auto it = feedback.residency.find(page); it != feedback.residency.end()) {
    const std::uint64_t since = feedback.cycle >= it->second ? feedback.cycle - it->second : 0;
    recency = since < feedback.window ? feedback.window - since : 0;
  }
  PagePriorityKey key;
  key.mature = age >= feedback.window;
  key.mature_age = key.mature ? age : 0;
  key.weighted_count = mul_sat(total, age);
  key.recency = recency;
  key.consecutive = consecutive;
  return key;
}

std::vector<std::int32_t> register_page_requests(PageFeedback& feedback, const std::vector<FeedbackEntry>& entries,
                                                 const std::vector<std::int32_t>& resident) {
  feedback.cycle = add_sat(feedback.cycle, 1);
  const std::unordered_set<std::int32_t> resident_set(resident.begin(), resident.end());

  for (const std::int32_t p : resident_set) {
    if (p < 0) continue;
    if (auto it = feedback.residency.find(p); it != feedback.residency.end()) {
      it->second = feedback.cycle;
      continue;
    }
    // A full map gives up its oldest stamp, the lower page id on a tie, so the choice does not
    // depend on hash order.
    if (feedback.residency.size() >= feedback.capacity && !feedback.residency.empty()) {
      auto oldest = feedback.residency.begin();
      for (auto it = feedback.residency.begin(); it != feedback.residency.end(); ++it) {
        if (it->second < oldest->second || (it->second == oldest->second && it->first < oldest->first)) oldest = it;
      }
      feedback.residency.erase(oldest);
    }
    feedback.residency.emplace(p, feedback.cycle);
  }

  std::map<std::int32_t, std::uint64_t> totals;  // ascending page order
  for (const auto& [page, count] : entries) {
    if (count == 0 || page < 0 || resident_set.count(page)) continue;
    auto& t = totals[page];
    t = add_sat(t, count);
  }

  // A page that misses one read, or became resident, loses its run and starts again at age 1.
  std::erase_if(feedback.history, [&](const auto& e) { return !totals.count(e.first); });

  std::vector<std::pair<std::int32_t, std::uint64_t>> list(totals.begin(), totals.end());
  // The order is total (ties fall to ascending page id), so a stable sort of the ascending list gives it.
  std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
    return page_priority_key(feedback, a.first, a.second) > page_priority_key(feedback, b.first, b.second);
  });

  for (const auto& [page, total] : list) {
    (void)total;
    // Going through the list in urgency order gives the free places to the most urgent pages; the
    // others are still returned but get no run.
    if (auto it = feedback.history.find(page); it != feedback.history.end()) {
      it->second.last = feedback.cycle;
    } else if (feedback.history.size() < feedback.capacity) {
      feedback.history.emplace(page, PageRequestRun{feedback.cycle, feedback.cycle});
    }
  }

  std::vector<std::int32_t> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(e.first);
  return out;
}

}  // namespace brelmanto
