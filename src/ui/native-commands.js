// Native commands: importing a source or a texture, exporting, removing the texture and pausing, each
// flushing the pending parameters first; and the buttons that start them.

import { normalizeParameter } from "./state.js";
import { exportRequest } from "./export-settings.js";
import { controller, exportSettings, invoke, scene, exportRunning, exportDialogOpen } from "./page-context.js";
import { $, element } from "./dom.js";
import { overlaysChanged } from "./overlays.js";
import { render } from "./control-drawing.js";
import { rendererParams, queueParameterUpdate, flushParameterUpdate } from "./native-record.js";
import { errorText, showError } from "./error-dialog.js";
import { applyStatus } from "./status-display.js";
import {
  exportView, hideExportResult, invalidatePreview, schedulePreview, showExportResult, updateExportProgress,
} from "./export-dialog.js";
import { sourceSettings } from "./source-snapshot.js";

const exportCancelTexts = new Set(["已取消 TIFF 导出", "已取消 PNG 导出"]);

export async function nativeFileCommand(command) {
  if (!controller.rendererReady || controller.nativeDialogOpen || controller.removingTexture) return;
  controller.nativeDialogOpen = true;
  const isExport = command === "renderer_export" || command === "renderer_export_geotiff";
  const isImport = command === "renderer_import";
  try {
    let request = null;
    if (isExport) {
      request = exportRequest(exportView.sceneSnapshot ?? rendererParams(), exportSettings);
      controller.exportCommandPending = true;
      invalidatePreview();
      hideExportResult();
    }
    await flushParameterUpdate();
    if (isImport) await sourceSettings.suspend();
    const result = isExport ? await invoke(command, { params: request.params }) : await invoke(command);
    if (isExport) {
      if (result !== null && result !== undefined) await showExportResult();
    } else if (result) {
      applyStatus(result);
      if (isImport) {
        // A native scale of 0.2 is the page's 1.
        if (Number.isFinite(result.initialHeightScale)) {
          scene.parameters.heightScale = normalizeParameter("heightScale", result.initialHeightScale * 5);
          scene.parameters.heightScaleMode = "linear";
          render();
          queueParameterUpdate();
        }
        await sourceSettings.open(result.source?.path ?? null);
      } else {
        scene.parameters.appearanceMode = "texture";
        render();
        queueParameterUpdate();
      }
    }
  } catch (error) {
    if (!(isExport && exportCancelTexts.has(errorText(error)))) showError(error);
  } finally {
    controller.nativeDialogOpen = false;
    if (isImport) sourceSettings.resume();
    if (isExport) {
      controller.exportCommandPending = false;
      updateExportProgress(null);
      if (exportDialogOpen() && !exportView.exportedShown) schedulePreview();
    }
  }
}

async function removeTexture() {
  const status = controller.renderStatus;
  if (!controller.rendererReady || exportRunning() || !status?.textureName || controller.removingTexture) return;
  controller.removingTexture = true;
  const button = $("#remove-texture");
  button.disabled = true;
  try {
    await flushParameterUpdate();
    const result = await invoke("renderer_remove_texture");
    scene.parameters.appearanceMode = "material";
    // The mark is cleared before queueing, so the native side learns the new appearance.
    controller.removingTexture = false;
    applyStatus(result);
    render();
    queueParameterUpdate();
    overlaysChanged();
  } catch (error) {
    showError(error);
  } finally {
    controller.removingTexture = false;
    button.disabled = !controller.renderStatus?.textureName || exportRunning() || !controller.rendererReady;
  }
}

async function togglePause() {
  const status = controller.renderStatus;
  if (!controller.rendererReady || !status) return;
  try {
    await flushParameterUpdate();
    applyStatus(await invoke("renderer_pause", { paused: !status.paused }));
  } catch (error) {
    showError(error);
  }
}

export function buildPageElements() {
  const details = element("div", { id: "source-details", className: "source-details", hidden: true });
  $(".map-asset").after(details);
  const remove = element("button", { id: "remove-texture", textContent: "移除贴图", disabled: true });
  $(".texture-asset").after(remove);
  remove.addEventListener("click", removeTexture);
  $("#render-toggle").addEventListener("click", togglePause);
  $("#import-heightmap").addEventListener("click", () => nativeFileCommand("renderer_import"));
  $("#import-texture").addEventListener("click", () => nativeFileCommand("renderer_import_texture"));
}
