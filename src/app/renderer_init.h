#pragma once
// renderer_init: the first successful call brings the renderer up (channel, viewport, render
// thread, start terrain, parameters, placement); later calls only check their parameters and
// return the status.
#include <nlohmann/json.hpp>

#include "app/runtime.h"

namespace brelmanto {

CommandResult renderer_init(App& app, const nlohmann::json& args);

}  // namespace brelmanto
