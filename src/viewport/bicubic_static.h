#pragma once
// Static unrolling of small counted loops in GLSL text.
#include <string>
#include <string_view>

namespace brelmanto {

// Replaces every loop of the form "for(int V=S;V<E;V++)" (V one of d, j, k, x, y; S and E unsigned
// decimals, E optionally "A-B"; no blanks inside the parentheses) with 0 <= S <= E <= 16 by one block per
// iteration with V replaced by the iteration number. Inner loops whose bounds become literal after
// that substitution are unrolled in turn. Anything else is left as it is; the transform never fails.
std::string unroll_static_loops(std::string_view text);

}  // namespace brelmanto
