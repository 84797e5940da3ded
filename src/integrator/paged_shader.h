#pragma once
// The replay integrator: the viewport's own path-tracing program made resumable by query
// memoisation. Every pass re-runs the whole main program; the terrain queries that earlier passes
// completed are answered from the memo arrays, the current one runs the paged walk, and the pass stops
// at the next query. The state is seven layers per pixel.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brelmanto {

// Depth of the replay memo arrays for a bounce limit: 2n + 2 for 1 <= n <= 100.
Result<std::uint32_t> paged_bounce_layers(std::uint32_t bounces);

// Replaces the function whose definition begins at the first occurrence of `signature_prefix`
// (through the brace that closes its body) by "\n" + replacement + "\n".
Result<std::string> find_function_body(std::string_view text, std::string_view signature_prefix,
                                       std::string_view replacement);

// The replay fragment program from the main program text; `wide` selects seven render targets
// (PG_WIDE_MRT), otherwise four per bank.
Result<std::string> build_paged_shader(std::string_view main_text, bool wide);

// The same assembly with the paged sampling block (declaring
// the seven-layer state) and the walk piece given; `wide` selects seven render targets (PG_WIDE_MRT),
// otherwise four per bank.
Result<std::string> assemble_paged_shader(std::string_view main_text, bool wide, std::string_view memo_block,
                                          std::string_view walk_piece);

}  // namespace brelmanto
