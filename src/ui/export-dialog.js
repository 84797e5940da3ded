// The export dialog: format, framing and size, the preview picture, the export's progress and its
// result, and the export buttons.

import { normalizeParameter } from "./state.js";
import {
  stretchKeys, cloneScene, exportRequest, freezeCurrentView, sourceOutputSize, viewOutputSize, sourceHasCrs,
  previewScale,
} from "./export-settings.js";
import { createExportProgress } from "./export-progress.js";
import { controller, exportSettings, invoke, scene, exportRunning, exportDialogOpen } from "./page-context.js";
import { $, $$, element, setDisabled } from "./dom.js";
import { overlaysChanged } from "./overlays.js";
import { viewportBox } from "./viewport-rect.js";
import { showError } from "./error-dialog.js";
import { render, refreshLists, setControlValue, clearInvalid } from "./control-drawing.js";
import { rendererParams, flushParameterUpdate } from "./native-record.js";

export const exportView = {
  viewSize: null,
  sceneSnapshot: null,
  sourceStatus: null,
  presetStretch: null,
  revision: 0,
  timer: null,
  busy: false,
  exportedShown: false,
  zoom: 1,
  sourceKey: null,
  imageUrl: null,
};
const exportProgress = createExportProgress();
let exportImageButton = null;
let exportGeotiffButton = null;
let cancelExportButton = null;

const exportStatus = () => exportView.sourceStatus ?? controller.renderStatus;

function currentExportSize(multiplier) {
  if (exportSettings.exportOrthographic) return sourceOutputSize(exportStatus(), multiplier);
  return viewOutputSize(exportStatus(), exportView.viewSize ?? viewportBox(), multiplier);
}

// The status poll leaves alone a size field the user is typing into.
export function showExportSizes(keepFocused = false) {
  for (const key of ["width", "height"]) {
    for (const input of $$(`[data-key="${key}"]`)) {
      if (keepFocused && input === document.activeElement) continue;
      setControlValue(input, exportSettings[key]);
      clearInvalid(input);
    }
  }
}

function adoptMultiplier(multiplier) {
  const size = currentExportSize(multiplier);
  if (!size) return;
  exportSettings.width = size.width;
  exportSettings.height = size.height;
  $("#export-scale").value = String(multiplier);
  showExportSizes();
  schedulePreview();
  refreshLists();
}

function syncGeoreference() {
  const hasCrs = sourceHasCrs(exportStatus());
  if (!hasCrs) exportSettings.exportGeoreference = false;
  const box = $("#export-georeference");
  box.checked = exportSettings.exportGeoreference === true;
  box.disabled = !hasCrs || exportRunning();
}

// mode: "keep" keeps the sizes where it can, "format" changes only the format, "reset" adopts 1x.
export function setExportFormat(mode) {
  const source = $("#export-framing").value === "source";
  const format = $("#export-format").value;
  exportSettings.exportOrthographic = source;
  $("#geo-options").hidden = !source;
  setDisabled([$("#export-framing"), $("#export-scale")], exportRunning());
  syncGeoreference();
  $("#preview-kind").textContent = source ? "原图正射" : "当前视图";
  exportImageButton.hidden = format !== "png";
  exportGeotiffButton.hidden = format !== "geotiff";
  if (mode === "reset") {
    adoptMultiplier(1);
  } else if (mode === "keep" && !source) {
    const scale = $("#export-scale").value;
    let size = null;
    if (["1", "2", "3"].includes(scale)) {
      size = currentExportSize(Number(scale));
    } else {
      const base = currentExportSize(1);
      if (base) {
        const factor = Math.max(exportSettings.width, exportSettings.height) / Math.max(base.width, base.height);
        size = { width: Math.max(1, Math.round(base.width * factor)), height: Math.max(1, Math.round(base.height * factor)) };
      }
    }
    if (size) {
      exportSettings.width = size.width;
      exportSettings.height = size.height;
    }
  }
  showExportSizes();
  schedulePreview();
  refreshLists();
}

// An import of another source, or a change of its size, resets the export size to 1x.
export function followSource(status) {
  if (exportDialogOpen() && exportView.sourceStatus) return;
  const size = sourceOutputSize(status, 1);
  if (!size) return;
  const key = `${status.source?.path ?? status.mapName}:${size.width}:${size.height}`;
  if (key === exportView.sourceKey) return;
  exportView.sourceKey = key;
  adoptMultiplier(1);
}

export function showPreviewStatus(status) {
  if (!exportDialogOpen()) return;
  const exporting = status.exporting === true;
  let text = "4 采样";
  if (exporting) text = `${status.exportProgress}%`;
  else if (exportView.busy) text = "渲染中";
  else if (exportView.exportedShown) text = "已导出";
  $("#preview-progress").textContent = text;
  $("#refresh-preview").disabled = !controller.rendererReady || exporting || exportView.busy;
  setDisabled([
    $("#close-export"), $("#export-format"), $("#export-depth"), $("#export-terrain-scale"), $("#export-framing"),
    $("#export-scale"), $("#export-extent"), ...$$("#shadow-options input"), ...$$('#output [data-key="width"]'),
    ...$$('#output [data-key="height"]'),
  ], exporting);
  syncGeoreference();
  showExportSizes(true);
}

export function updateExportProgress(status) {
  const active = controller.exportCommandPending && status?.exporting === true;
  const result = exportProgress(active, status?.exportProgress, performance.now(), status?.exportWorkProgress);
  $("#export-job").hidden = !result.visible;
  $("#export-job-bar").value = result.percent;
  $("#export-job-percent").textContent = `${result.percent}%`;
  $("#export-job-remaining").textContent = result.remaining;
}

// The export buttons follow the status: usable when the renderer is ready and idle; cancel while exporting.
export function showExportActions(usable, exporting) {
  setDisabled([exportImageButton, exportGeotiffButton], !usable);
  cancelExportButton.hidden = !exporting;
}

function applyPreviewZoom() {
  exportView.zoom = previewScale(exportView.zoom);
  $("#export-preview-image").style.transform = `scale(${exportView.zoom})`;
  $("#preview-zoom").textContent = `${Math.round(exportView.zoom * 100)}%`;
}

function showPreviewImage(bytes) {
  const image = $("#export-preview-image");
  const url = URL.createObjectURL(new Blob([Uint8Array.from(bytes ?? [])], { type: "image/png" }));
  if (exportView.imageUrl) URL.revokeObjectURL(exportView.imageUrl);
  exportView.imageUrl = url;
  image.src = url;
  applyPreviewZoom();
}

export function hideExportResult() {
  exportView.exportedShown = false;
  $("#open-export-file").hidden = true;
  $("#open-export-directory").hidden = true;
  if (exportDialogOpen()) $("#preview-progress").textContent = "预览";
}

export function invalidatePreview() {
  exportView.revision += 1;
  clearTimeout(exportView.timer);
  exportView.timer = null;
}

export function schedulePreview() {
  invalidatePreview();
  exportView.exportedShown = false;
  exportView.timer = setTimeout(() => {
    exportView.timer = null;
    requestPreview();
  }, 450);
}

async function requestPreview() {
  if (!exportDialogOpen() || !controller.rendererReady || exportRunning() || controller.exportCommandPending
      || exportView.busy) {
    return;
  }
  let request;
  try {
    request = exportRequest(exportView.sceneSnapshot ?? rendererParams(), exportSettings);
  } catch (error) {
    showError(error);
    return;
  }
  clearTimeout(exportView.timer);
  exportView.timer = null;
  hideExportResult();
  exportView.busy = true;
  const revision = exportView.revision;
  const refresh = $("#refresh-preview");
  refresh.disabled = true;
  $("#preview-progress").textContent = "渲染中";
  const wanted = () => exportDialogOpen() && revision === exportView.revision;
  try {
    await flushParameterUpdate();
    if (!wanted() || controller.exportCommandPending) return;
    const bytes = await invoke("renderer_preview", request);
    if (!wanted()) return;
    showPreviewImage(bytes);
    $("#preview-progress").textContent = "4 采样";
  } catch (error) {
    if (wanted()) showError(error);
  } finally {
    exportView.busy = false;
    refresh.disabled = !controller.rendererReady || exportRunning();
    if (exportDialogOpen() && revision !== exportView.revision && !exportView.exportedShown
        && !controller.exportCommandPending) {
      schedulePreview();
    }
  }
}

export async function showExportResult() {
  invalidatePreview();
  const revision = exportView.revision;
  const bytes = await invoke("renderer_export_preview_result");
  if (!exportDialogOpen() || revision !== exportView.revision) return;
  $("#open-export-file").hidden = false;
  $("#open-export-directory").hidden = false;
  showPreviewImage(bytes);
  exportView.exportedShown = true;
  $("#preview-progress").textContent = "已导出";
}

function openExportDialog() {
  const dialog = $("#export-dialog");
  if (!dialog.open) {
    const box = viewportBox();
    let frozen;
    try {
      frozen = freezeCurrentView(rendererParams(), box);
    } catch (error) {
      showError(error);
      return;
    }
    exportView.viewSize = box;
    exportView.sceneSnapshot = frozen;
    exportView.sourceStatus = cloneScene(controller.renderStatus ?? {});
    const record = exportView.presetStretch;
    if (!record || stretchKeys.some((key) => scene.parameters[key] !== record[key])) {
      for (const key of stretchKeys) exportSettings[key] = scene.parameters[key];
      exportView.presetStretch = null;
    }
    hideExportResult();
    setExportFormat("keep");
    render();
    dialog.showModal();
    overlaysChanged();
  }
  requestPreview();
}

function onExportDialogClosed() {
  invalidatePreview();
  exportView.zoom = 1;
  applyPreviewZoom();
  const image = $("#export-preview-image");
  image.removeAttribute("src");
  if (exportView.imageUrl) URL.revokeObjectURL(exportView.imageUrl);
  exportView.imageUrl = null;
  exportView.sceneSnapshot = null;
  exportView.viewSize = null;
  exportView.sourceStatus = null;
  hideExportResult();
  overlaysChanged();
}

// runCommand starts an export: it is called with the native command's name.
export function wireExportDialog(runCommand) {
  const dialog = $("#export-dialog");
  const actions = $("#export-actions");
  exportImageButton = element("button", { id: "export-image", className: "primary", textContent: "导出 PNG", disabled: true });
  exportGeotiffButton = element("button", {
    id: "export-geotiff", className: "primary", textContent: "导出 TIFF", disabled: true, hidden: true,
  });
  cancelExportButton = element("button", { id: "cancel-export", textContent: "取消导出", hidden: true });
  actions.append(exportImageButton, exportGeotiffButton, cancelExportButton);
  exportImageButton.addEventListener("click", () => runCommand("renderer_export"));
  exportGeotiffButton.addEventListener("click", () => runCommand("renderer_export_geotiff"));
  cancelExportButton.addEventListener("click", () => {
    if (invoke) invoke("renderer_cancel_export").catch(showError);
  });
  for (const [id, directory] of [["#open-export-file", false], ["#open-export-directory", true]]) {
    $(id).addEventListener("click", () => {
      if (!exportView.exportedShown || !invoke) return;
      invoke("renderer_open_export", { directory }).catch(showError);
    });
  }

  $("#show-output").addEventListener("click", openExportDialog);
  $("#close-export").addEventListener("click", () => {
    if (!exportRunning()) dialog.close();
  });
  dialog.addEventListener("cancel", (event) => {
    if (exportRunning()) event.preventDefault();
  });
  dialog.addEventListener("close", onExportDialogClosed);
  $("#refresh-preview").addEventListener("click", requestPreview);

  const onList = (id, action) => $(id).addEventListener("change", () => {
    if (!exportRunning()) action($(id));
  });
  onList("#export-format", () => setExportFormat("format"));
  onList("#export-framing", () => setExportFormat("reset"));
  onList("#export-scale", (list) => {
    if (["1", "2", "3"].includes(list.value)) adoptMultiplier(Number(list.value));
  });
  onList("#export-georeference", (box) => {
    exportSettings.exportGeoreference = box.checked && sourceHasCrs(exportStatus());
    syncGeoreference();
    schedulePreview();
  });
  onList("#export-extent", (list) => {
    exportSettings.exportShadow = list.value === "shadow";
    $("#shadow-options").hidden = !exportSettings.exportShadow;
    showExportSizes();
    schedulePreview();
  });
  onList("#export-terrain-scale", (list) => {
    try {
      exportSettings.exportTerrainScale = normalizeParameter("exportTerrainScale", list.value);
    } catch {
      return;
    }
    hideExportResult();
    schedulePreview();
  });
  onList("#export-depth", (list) => {
    try {
      exportSettings.outputBitDepth = normalizeParameter("outputBitDepth", Number(list.value));
    } catch {
      return;
    }
    hideExportResult();
    schedulePreview();
  });

  const zoomBy = (factor) => {
    exportView.zoom = previewScale(exportView.zoom * factor);
    applyPreviewZoom();
  };
  $("#preview-zoom-in").addEventListener("click", () => zoomBy(1.25));
  $("#preview-zoom-out").addEventListener("click", () => zoomBy(1 / 1.25));
  $("#preview-fit").addEventListener("click", () => {
    exportView.zoom = 1;
    applyPreviewZoom();
  });
  $(".preview-image").addEventListener("wheel", (event) => {
    event.preventDefault();
    zoomBy(Math.exp(-0.15 * Math.sign(event.deltaY)));
  }, { passive: false });
  $("#export-preview-image").addEventListener("dragstart", (event) => event.preventDefault());
}
