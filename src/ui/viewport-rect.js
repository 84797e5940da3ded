// The viewport rectangle: where the native surface sits on the page (device pixels, with the overlays
// it must leave visible), and telling the native side when it moves or resizes.

import { appWindow, controller, invoke } from "./page-context.js";
import { $ } from "./dom.js";
import { overlayRects, pixelRatio } from "./overlays.js";
import { showError } from "./error-dialog.js";

export function viewportBox() {
  const box = $("#viewport").getBoundingClientRect();
  return { width: box.width, height: box.height };
}

// Visibility comes from the box alone: the web view may call the document hidden while the native
// surface is still needed.
export function viewportRect() {
  const ratio = pixelRatio();
  const box = $("#viewport").getBoundingClientRect();
  return {
    x: Math.round(box.left * ratio),
    y: Math.round(box.top * ratio),
    width: Math.max(1, Math.round(box.width * ratio)),
    height: Math.max(1, Math.round(box.height * ratio)),
    overlays: overlayRects(),
    visible: box.width > 0 && box.height > 0,
  };
}

export async function resizeViewport() {
  const tasks = [];
  if (controller.rendererReady) tasks.push(invoke("renderer_resize", { rect: viewportRect() }));
  if (appWindow) {
    tasks.push(Promise.all([appWindow.isMaximized(), appWindow.isFullscreen()]).then(([maximized, fullscreen]) => {
      document.documentElement.classList.toggle("window-square", Boolean(maximized || fullscreen));
    }));
  }
  try {
    await Promise.all(tasks);
  } catch (error) {
    showError(error);
  }
}
