#pragma once
// One headless GL context per test program, current on the calling (test) thread.
#include <string>

namespace brelmanto::testing {

// Creates the context on first use; returns an empty string when ready, else the failure text.
std::string ensure_gl_context();

}  // namespace brelmanto::testing
