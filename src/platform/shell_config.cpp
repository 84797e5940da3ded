/*
 * Checks an operation against the granted list; an empty list refuses everything.
 */
#include "platform/shell_config.h"

namespace brelmanto {

bool page_may(const AppConfig& config, WindowOperation op) {
  for (WindowOperation granted : config.page_permissions)
    if (granted == op) return true;
  return false;
}

}  // namespace brelmanto
