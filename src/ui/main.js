// The page's controller: builds the page and wires its modules together, then starts the native side.
// Each concern lives in its own module; this file holds only the order in which they are set up.

import { flushSettingsOnClose } from "./source-settings.js";
import { appWindow, controller, invoke, pageHooks } from "./page-context.js";
import { createLatestValueScheduler } from "./latest-value-scheduler.js";
import { buildControls } from "./control-builder.js";
import { render, enhanceLists } from "./control-drawing.js";
import { wireButtons, listenForInput } from "./control-input.js";
import { resizeViewport } from "./viewport-rect.js";
import { showError, wireErrorDialog } from "./error-dialog.js";
import { applyStatus } from "./status-display.js";
import { buildPageElements, nativeFileCommand } from "./native-commands.js";
import { drawViewCube, wireCamera } from "./camera.js";
import { schedulePreview, showExportSizes, wireExportDialog } from "./export-dialog.js";
import { wirePresets } from "./preset-panel.js";
import { sourceSettings, warnSnapshot } from "./source-snapshot.js";
import { wireChrome } from "./window-chrome.js";
import { start } from "./start.js";

// Parameter changes reach the modules wired above the controls through these hooks.
pageHooks.requestSnapshotSave = () => sourceSettings.request();
pageHooks.scheduleExportPreview = () => schedulePreview();
pageHooks.refreshExportSize = () => showExportSizes(true);
pageHooks.drawViewCube = drawViewCube;

buildControls();
buildPageElements();
wireButtons();
wireErrorDialog(resizeViewport);
wireCamera();
wireExportDialog(nativeFileCommand);
wireChrome();
listenForInput();
render();
enhanceLists();
wirePresets();
if (invoke) {
  controller.parameterScheduler = createLatestValueScheduler((params) => invoke("renderer_update", { params }), {
    onResult: applyStatus,
    onError: showError,
  });
}
if (appWindow && typeof appWindow.onCloseRequested === "function") {
  Promise.resolve(flushSettingsOnClose(appWindow, () => sourceSettings.flush(), warnSnapshot)).catch(warnSnapshot);
}
if (invoke) start();
