#pragma once
// Progress snapshots of a paged export session: the session's counters gathered into one line of
// its paging progress log. The preparation writes "prepared" (forced) when it ends, the integrator
// and the schedulers write their stage labels at every progress point (unforced: at most one line
// per 2 seconds), and the final report writes "cleanup" (forced).
#include <string_view>

#include "diagnostics/progress_log.h"

namespace brelmanto {

struct GlRenderer;
struct PagedExportSession;

// The values one snapshot prints, read from the session as it stands (the GPU timer report
// included; collecting finished queries first is the caller's part).
PagingProgressSnapshot progress_snapshot_values(const PagedExportSession& session);

// Appends one snapshot line to the session's log when it is due (always when `force` is set).
// Only then are the finished GPU timer queries collected, without waiting for the GPU. Never fails
// towards the caller: a line that cannot be written is lost silently.
void write_progress_snapshot(PagedExportSession& session, GlRenderer& gl, std::string_view stage, bool force);

}  // namespace brelmanto
