#pragma once
// The viewport under the page as the commands and the render thread see it, and its placement:
// the viewport always covers the main window's client area; of the page's rectangle only the
// floating panels reach the render thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/render_requests.h"
#include "core/viewport_rect.h"
#include "platform/shell.h"

namespace brelmanto {

// The render thread reads only atomics: the main window's state (kept by the shell) and the
// viewport's own visibility (kept by placement).
struct ViewportWindow {
  std::shared_ptr<MainWindowState> main_window;
  std::shared_ptr<ViewportSurface> surface;
  std::atomic<bool> visible{false};
  std::atomic<bool> destroyed{false};

  // The viewport's client size: the main window's client area, which it always covers.
  std::int32_t client_width() const { return main_window ? main_window->client_width.load() : 0; }
  std::int32_t client_height() const { return main_window ? main_window->client_height.load() : 0; }
};

// The page's rectangle as Resize carries it: position 0, 0, the main window's client size
// (negative sides as 0), visible when both sides are above 0, the page's overlays unchanged.
ViewportRect viewport_rect_for_client(ViewportRect page_rect, std::int32_t client_width, std::int32_t client_height);

// Checks that the web view lies above the viewport, shows or hides the viewport to match the
// rewritten rectangle and sends Resize. The first failure is the answer; nothing is sent then.
Status place_viewport(Shell& shell, ViewportWindow& viewport, const RenderSender& sender, const ViewportRect& page_rect);

// Removes the viewport when the render thread could not be started and returns
// "启动渲染线程失败: " with the start error's text.
std::string destroy_viewport(Shell& shell, ViewportWindow& viewport, std::string_view start_error);

}  // namespace brelmanto
