/*
 * Sizes the viewport to the client area, brings its visibility in line and tells the render
 * thread. place_viewport builds the rectangle, checks the stacking order, then updates the shell
 * and the atomic visible flag before it sends Resize.
 */
#include "viewport/viewport_placement.h"

#include <algorithm>

namespace brelmanto {

ViewportRect viewport_rect_for_client(ViewportRect page_rect, std::int32_t client_width, std::int32_t client_height) {
  ViewportRect r = std::move(page_rect);
  r.x = 0;
  r.y = 0;
  r.width = static_cast<std::uint32_t>(std::max<std::int32_t>(client_width, 0));
  r.height = static_cast<std::uint32_t>(std::max<std::int32_t>(client_height, 0));
  r.visible = r.width > 0 && r.height > 0;
  return r;
}

Status place_viewport(Shell& shell, ViewportWindow& viewport, const RenderSender& sender,
                      const ViewportRect& page_rect) {
  ViewportRect rect = viewport_rect_for_client(page_rect, viewport.client_width(), viewport.client_height());
  if (Status s = shell.check_web_view_above_viewport(); !s) return s;
  // The shell is called only when visibility changes, so repeated placements of the same kind just
  // send Resize.
  if (viewport.visible.load() != rect.visible) {
    shell.set_viewport_visible(rect.visible);
    viewport.visible.store(rect.visible);
  }
  // The rectangle is moved into the message, so this must stay its last use.
  if (!sender.valid() || !sender.send(RenderMessage{RenderMessage::Resize{std::move(rect)}})) {
    return fail(std::string(kRenderThreadStopped));
  }
  return {};
}

std::string destroy_viewport(Shell& shell, ViewportWindow& viewport, std::string_view start_error) {
  shell.destroy_viewport();
  // Both flags are atomics that other threads can read after the surface is removed.
  viewport.visible.store(false);
  viewport.destroyed.store(true);
  return "启动渲染线程失败: " + std::string(start_error);
}

}  // namespace brelmanto
