// What the page's modules share: the shell's script interface, the live scene parameters and export
// settings, the controller's flags, and the hooks by which parameter changes reach the modules wired
// above them.

import { createSceneState } from "./state.js";
import { exportKeys, createExportSettings } from "./export-settings.js";
import { $ } from "./dom.js";

export const shell = window.__BRELMANTO_SHELL__;
export const invoke = typeof shell?.core?.invoke === "function" ? shell.core.invoke.bind(shell.core) : null;
export const appWindow = typeof shell?.window?.getCurrentWindow === "function" ? shell.window.getCurrentWindow() : null;

export const scene = createSceneState();
export const exportSettings = createExportSettings(scene.parameters);

// Module-wide controller state. Without the shell the renderer never becomes ready and no native call
// is made.
export const controller = {
  invoke,
  appWindow,
  rendererReady: false,
  renderStatus: null,
  lastError: "",
  removingTexture: false,
  nativeDialogOpen: false,
  exportCommandPending: false,
  parameterScheduler: null,
};

// Actions of the export dialog and the settings snapshot that parameter changes trigger.
export const pageHooks = {
  drawViewCube() {},
  requestSnapshotSave() {},
  scheduleExportPreview() {},
  refreshExportSize() {},
};

export const exportKeySet = new Set(exportKeys);

export function exportRunning() {
  return Boolean(controller.renderStatus && controller.renderStatus.exporting);
}

export const dialogOpen = () => document.querySelector("dialog[open]") !== null;
export const exportDialogOpen = () => $("#export-dialog").open;
