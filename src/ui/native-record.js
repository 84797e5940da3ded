// The native record: the page's parameters as the native render parameter record, and its delivery
// to the renderer through the latest-value scheduler.

import { nativeRamp } from "./state.js";
import { nativeHeightScaling } from "./height-scaling.js";
import { cloneScene } from "./export-settings.js";
import { controller, pageHooks, scene, exportRunning } from "./page-context.js";
import { $ } from "./dom.js";

export function rendererParams() {
  const parameters = scene.parameters;
  const params = {};
  for (const key of Object.keys(parameters)) params[key] = cloneScene(parameters[key]);
  params.contourEnabled = false;
  Object.assign(params, nativeHeightScaling(parameters));
  params.cameraPan = [...parameters.cameraPan];
  Object.assign(params, nativeRamp(parameters));
  if (parameters.surface === "polygon") params.surface = "poly";
  return params;
}

export function queueParameterUpdate() {
  pageHooks.drawViewCube();
  if (!controller.rendererReady || exportRunning() || controller.removingTexture) return;
  if (controller.parameterScheduler) controller.parameterScheduler.request(rendererParams());
  pageHooks.requestSnapshotSave();
  if ($("#export-dialog")?.open) pageHooks.scheduleExportPreview();
}

export function flushParameterUpdate() {
  if (!controller.rendererReady || !controller.parameterScheduler) return Promise.resolve();
  return controller.parameterScheduler.flush(rendererParams());
}
