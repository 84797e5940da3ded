/*
 * Creates the GL context once, keeps a creation failure for later calls instead of trying again,
 * and makes an existing context current on every call.
 */
#include "support/gl_test_context.h"

#include <memory>

#include "platform/egl_context.h"

namespace brelmanto::testing {

std::string ensure_gl_context() {
  static std::unique_ptr<EglContext> context;
  static std::string error;
  if (!context && error.empty()) {
    auto created = EglContext::create();
    if (created) {
      context = std::move(*created);
    } else {
      error = created.error();
    }
  }
  if (context) {
    if (auto s = context->make_current(); !s) return s.error();
  }
  return error;
}

}  // namespace brelmanto::testing
