// Start: brings the renderer up with the page's first viewport rectangle and parameters, waits until it
// is ready, then listens to the native viewport's events and polls the status.

import { controller, invoke, shell, exportDialogOpen } from "./page-context.js";
import { $ } from "./dom.js";
import { viewportRect, resizeViewport } from "./viewport-rect.js";
import { showError, showPolledError } from "./error-dialog.js";
import { rendererParams, flushParameterUpdate } from "./native-record.js";
import { applyStatus } from "./status-display.js";
import { viewportEvents } from "./camera.js";

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function pollStatus(state) {
  if (state.running || document.hidden) return;
  state.running = true;
  try {
    applyStatus(await invoke("renderer_status"));
  } catch (error) {
    showPolledError(error);
  } finally {
    state.running = false;
  }
}

export async function start() {
  try {
    await invoke("app_info");
    let status = await invoke("renderer_init", { rect: viewportRect(), params: rendererParams() });
    const begun = performance.now();
    while (!(status && status.ready && status.mapWidth && status.width)) {
      if (status?.error) throw status.error;
      if (performance.now() - begun >= 30000) throw new Error("渲染初始化超时");
      await wait(50);
      status = await invoke("renderer_status");
    }
    if (status.error) throw status.error;
    controller.rendererReady = true;
    applyStatus(status);
    await flushParameterUpdate();
    new ResizeObserver(() => resizeViewport()).observe($("#viewport"));
    window.addEventListener("resize", () => resizeViewport());
    document.addEventListener("visibilitychange", () => resizeViewport());
    for (const [name, handler] of viewportEvents) {
      await shell.event.listen(name, (event) => {
        if (!exportDialogOpen()) handler(event?.payload);
      });
    }
    const pollState = { running: false };
    setInterval(() => pollStatus(pollState), 250);
    await invoke("ui_ready", { controlCount: document.querySelectorAll("button, input, select").length });
    window.__BRELMANTO_UI_READY__ = true;
    document.body.dataset.nativeReady = "true";
  } catch (error) {
    document.body.dataset.nativeReady = "false";
    showError(error);
  }
}
