// The status display: shows the renderer's status (progress, source, texture, export state) and enables
// the controls it allows.

import { crsLabel } from "./export-settings.js";
import { controller } from "./page-context.js";
import { $, $$, setDisabled } from "./dom.js";
import { refreshLists } from "./control-drawing.js";
import { showPolledError, forgetDismissedPollError } from "./error-dialog.js";
import { followSource, showExportActions, showPreviewStatus, updateExportProgress } from "./export-dialog.js";

export function applyStatus(status) {
  if (!status || typeof status !== "object") return;
  controller.renderStatus = status;
  updateExportProgress(status);
  const ready = controller.rendererReady && status.ready !== false;
  const exporting = status.exporting === true;
  const usable = ready && !exporting;
  const hasTexture = typeof status.textureName === "string" && status.textureName !== "";

  $("#render-progress").textContent = exporting
    ? `导出 ${status.exportProgress}%` : `${status.samples} / ${status.targetSamples}`;
  const toggle = $("#render-toggle");
  toggle.disabled = !usable;
  toggle.textContent = status.paused ? "渲染" : "暂停";

  const mapName = typeof status.mapName === "string" ? status.mapName : "";
  $("#map-name").textContent = mapName;
  $("#map-name").title = mapName;
  setDisabled([$("#import-heightmap"), $("#import-texture")], !usable);

  $("#texture-name").textContent = hasTexture ? status.textureName : "未导入";
  $("#texture-name").title = hasTexture ? status.textureName : "";
  $("#texture-details").textContent = hasTexture ? `${status.textureWidth} × ${status.textureHeight}` : "";
  $("#remove-texture").disabled = !usable || !hasTexture || controller.removingTexture;
  $('[data-appearance="texture"]').disabled = !hasTexture || exporting;

  showExportActions(usable, exporting);

  setDisabled([
    ...$$("[data-key]"), ...$$('[role="tab"]'), ...$$("button[data-mode]"), ...$$(".view-presets button"),
    ...$$("#view-cube button[data-view]"),
    $('[data-appearance="material"]'), $('[data-appearance="elevation"]'), $("#reset-camera"), $("#reset-grading"),
    $("#toggle-grid"), $("#render-preset"), $("#preset-name"), $("#save-preset"), $("#apply-preset"),
    $("#remove-preset"), $("#reset-render"),
  ], exporting);

  const details = $("#source-details");
  const source = status.source;
  details.hidden = !source;
  if (source) {
    const label = crsLabel(source.geo);
    const text = `${source.width} × ${source.height} · ${status.mapWidth} × ${status.mapHeight}${label ? `\n${label}` : ""}`;
    details.textContent = text;
    details.title = text;
  }

  followSource(status);
  showPreviewStatus(status);
  if (status.error) showPolledError(status.error);
  else forgetDismissedPollError();
  refreshLists();
}
