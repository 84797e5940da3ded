#pragma once
// The acceleration pre-passes of a prepared paged session (geo-merged nodes, ancestor seed,
// directional skip field): built in that order once the session is assembled, each timed into the
// session, and the per-page passes hooked into the page service.
#include "platform/result.h"

namespace brelmanto {

struct GlRenderer;
struct PagedExportSession;
struct PagedSwitches;

// Builds what the switches ask for. On a message, the parts made so far stay in the session, whose
// release deletes them.
Status build_session_prepasses(PagedExportSession& session, GlRenderer& gl, const PagedSwitches& switches);

}  // namespace brelmanto
