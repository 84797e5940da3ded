// The page's controller: builds the parameter controls, keeps them in step with the scene state and
// the export settings, and turns the page's parameters into the native render parameter record.

import {
  fields, fieldKind, normalizeParameter, createSceneState, resetSceneGrading, sceneGradeKeys,
  rampLibrary, rampPalette, nativeRamp,
} from "./state.js";
import { nativeHeightScaling } from "./height-scaling.js";
import {
  bounceLimit, switchSkyModel, toggleExperimentalBounces, acceptsExperimentalShortcut,
} from "./lighting-controls.js";
import { enhanceSelects } from "./combobox.js";
import {
  exportKeys, stretchKeys, createExportSettings, cloneScene, exportRequest, freezeCurrentView, sourceOutputSize,
  viewOutputSize, sourceHasCrs, previewScale, crsLabel,
} from "./export-settings.js";
import { createExportProgress } from "./export-progress.js";
import {
  orbitAngles, zoomDistance, cameraPanDelta, nativePanPixels, resetCameraParameters,
} from "./camera-navigation.js";
import { cameraPresets, applyCameraPreset, projectViewCube } from "./camera-axis.js";
import {
  presetParameterKeys, applyPresetSettings, defaultPresetSettings, createPresetStore,
} from "./render-presets.js";
import { createSourceSettings, flushSettingsOnClose } from "./source-settings.js";

const shell = window.__BRELMANTO_SHELL__;
const invoke = typeof shell?.core?.invoke === "function" ? shell.core.invoke.bind(shell.core) : null;
const appWindow = typeof shell?.window?.getCurrentWindow === "function" ? shell.window.getCurrentWindow() : null;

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

let combos = null;
const exportKeySet = new Set(exportKeys);
const rampKeys = new Set(["colorRamp", "rampColors", "rampInterpolation"]);

const $ = (selector) => document.querySelector(selector);
const $$ = (selector) => [...document.querySelectorAll(selector)];

export function exportRunning() {
  return Boolean(controller.renderStatus && controller.renderStatus.exporting);
}

// ---- The native record ----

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

// ---- Overlay changes ----

let overlayFramePending = false;

export function overlaysChanged() {
  if (overlayFramePending) return;
  overlayFramePending = true;
  requestAnimationFrame(() => {
    overlayFramePending = false;
    document.dispatchEvent(new Event("brelmanto-overlays-changed"));
  });
}

export function queueParameterUpdate() {
  pageHooks.drawViewCube();
  if (!controller.rendererReady || exportRunning() || controller.removingTexture) return;
  if (controller.parameterScheduler) controller.parameterScheduler.request(rendererParams());
  pageHooks.requestSnapshotSave();
  if ($("#export-dialog")?.open) pageHooks.scheduleExportPreview();
}

// ---- Building the controls ----

const fieldGroups = [
  ["#map-fields", "地形", ["surface", "heightScaleMode", "heightScale", "heightOffset", "heightStep"]],
  ["#texture-fields", "贴图", ["textureOpacity"]],
  ["#texture-fields", "处理", ["textureExposure", "textureContrast", "textureShadows", "textureHighlights",
    "textureSaturation"]],
  ["#material-fields", "材质", ["materialColor", "materialOpacity"]],
  ["#elevation-fields", "赋色", ["rampInterpolation", "colorRamp", "elevationBlend", "elevationOpacity"]],
  ["#light", "太阳", ["sunAltitude", "sunAzimuth", "sunSize", "sunIntensity", "sunColor"]],
  ["#light", "天空", ["skyModel", "skyIntensity", "skyColor"]],
  ["#light", "路径追踪", ["maxBounces"]],
  ["#grading", "调色", sceneGradeKeys],
  ["#camera", "相机", ["cameraYaw", "cameraPitch", "cameraDistance", "fieldOfView"], "camera-fields"],
  ["#output", "图像", ["width", "height"]],
  ["#output", "质量", ["samples"]],
  ["#shadow-options", "阴影", ["shadowPadding"]],
];

function element(tag, properties = {}, attributes = {}) {
  const node = document.createElement(tag);
  Object.assign(node, properties);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  return node;
}

function numberLimits(key) {
  const field = fields[key];
  const max = key === "maxBounces" ? bounceLimit(scene.parameters) : field.max;
  return { min: String(field.min), max: String(max), step: String(field.step) };
}

function buildField(key) {
  const field = fields[key];
  const kind = fieldKind(field);
  const label = element("label", { className: "field" });
  const line = element("span", { className: "field-line" });
  line.append(element("span", { className: "field-caption", textContent: field.label }));
  let control;
  let slider = null;
  if (kind === "choice") {
    control = element("select");
    for (const [value, text] of Object.entries(field.options)) control.append(new Option(text, value));
  } else if (kind === "boolean") {
    control = element("input", { type: "checkbox", className: "toggle-input" });
  } else if (kind === "color") {
    control = element("input", { type: "color" });
  } else {
    control = element("input", { type: "number", ...numberLimits(key) });
    if (field.range !== false) {
      slider = element("input", { type: "range", ...numberLimits(key) }, { "data-key": key,
        "aria-label": `${field.label}滑块` });
    }
  }
  control.setAttribute("data-key", key);
  control.setAttribute("aria-label", field.label);
  line.append(control);
  label.append(line);
  if (slider) label.append(slider);
  return label;
}

function buildRampEditor(parent) {
  parent.append(element("div", { id: "ramp-preview" }, { role: "img", "aria-label": "色带预览" }));
  const editor = element("div", { id: "ramp-colors", className: "ramp-colors" });
  for (let index = 0; index < 5; index += 1) {
    editor.append(element("input", { type: "color" }, {
      "data-key": "rampColors",
      "data-index": String(index),
      "aria-label": `高程 ${index * 25}% 颜色`,
    }));
  }
  parent.append(editor);
}

function buildControls() {
  for (const [selector, title, keys, blockClass] of fieldGroups) {
    const container = $(selector);
    if (!container) continue;
    const group = element("details", { className: "field-group", open: true });
    group.append(element("summary", { textContent: title }));
    const body = blockClass ? element("div", { className: blockClass }) : group;
    for (const key of keys) body.append(buildField(key));
    if (body !== group) group.append(body);
    if (title === "赋色") buildRampEditor(group);
    container.append(group);
  }
}

// ---- Drawing ----

function valueOf(key) {
  return exportKeySet.has(key) ? exportSettings[key] : scene.parameters[key];
}

function setControlValue(input, value) {
  if (input.type === "checkbox") {
    input.checked = value === true;
  } else if (input.dataset.key === "rampColors") {
    const color = Array.isArray(value) ? value[Number(input.dataset.index)] : undefined;
    if (typeof color === "string") input.value = color;
  } else if (value !== undefined) {
    input.value = String(value);
  }
}

function markInvalid(input) {
  input.setCustomValidity("数值无效");
  input.setAttribute("aria-invalid", "true");
  input.title = "数值无效";
}

function clearInvalid(input) {
  input.setCustomValidity("");
  input.removeAttribute("aria-invalid");
  if (input.title === "数值无效") input.title = "";
}

function copyToOthers(key, source, value) {
  for (const input of document.querySelectorAll(`[data-key="${CSS.escape(key)}"]`)) {
    if (input !== source) setControlValue(input, value);
  }
}

function drawRamp() {
  const parameters = scene.parameters;
  const editor = $("#ramp-colors");
  if (editor) editor.hidden = parameters.colorRamp !== "custom";
  const library = rampLibrary[parameters.rampInterpolation] || rampLibrary.continuous;
  for (const list of $$('select[data-key="colorRamp"]')) {
    for (const option of list.options) {
      const text = option.value === "custom" ? "自定义" : library[option.value]?.label;
      if (text !== undefined && option.textContent !== text) option.textContent = text;
    }
  }
  const preview = $("#ramp-preview");
  if (preview) {
    const colors = rampPalette(parameters);
    const stops = parameters.rampInterpolation === "discrete"
      ? colors.map((color, i) => `${color} ${i * 20}% ${(i + 1) * 20}%`)
      : colors.map((color, i) => `${color} ${i * 25}%`);
    preview.style.background = `linear-gradient(to right, ${stops.join(", ")})`;
  }
}

export function render() {
  pageHooks.drawViewCube();
  const parameters = scene.parameters;
  for (const button of $$("[data-appearance]")) {
    button.setAttribute("aria-pressed", String(button.dataset.appearance === parameters.appearanceMode));
  }
  for (const panel of $$("[data-appearance-panel]")) {
    panel.hidden = panel.dataset.appearancePanel !== parameters.appearanceMode;
  }
  drawRamp();
  const limit = String(bounceLimit(parameters));
  for (const input of $$("[data-key]")) {
    const key = input.dataset.key;
    setControlValue(input, valueOf(key));
    if (key === "maxBounces") {
      input.max = limit;
      clearInvalid(input);
    }
  }
  for (const button of $$("[data-mode]")) {
    button.setAttribute("aria-pressed", String(button.dataset.mode === parameters.projection));
  }
  $("#toggle-grid")?.setAttribute("aria-pressed", String(parameters.grid === true));
  if (combos) combos.sync();
}

// ---- Input ----

function rawValue(input, key) {
  const field = Object.prototype.hasOwnProperty.call(fields, key) ? fields[key] : null;
  const kind = field ? fieldKind(field) : null;
  if (kind === "boolean") return input.checked;
  if (kind === "number") return typeof input.valueAsNumber === "number" ? input.valueAsNumber : Number(input.value);
  return input.value;
}

function applyExportInput(input, key, raw) {
  const value = normalizeParameter(key, raw);
  exportSettings[key] = value;
  clearInvalid(input);
  if (key === "width" || key === "height") {
    const scale = $("#export-scale");
    if (scale && scale.value !== "custom") {
      scale.value = "custom";
      if (combos) combos.sync();
    }
  }
  copyToOthers(key, input, value);
  pageHooks.requestSnapshotSave();
  pageHooks.scheduleExportPreview();
  pageHooks.refreshExportSize();
}

function applySceneInput(input, key, raw) {
  const current = scene.parameters;
  let value = raw;
  if (key === "rampColors") {
    const index = Number(input.dataset.index);
    if (!Number.isInteger(index) || index < 0 || index > 4) throw new Error("色带无效");
    // Start from the colours on show, so editing a library ramp keeps its other colours.
    value = rampPalette(current);
    value[index] = raw;
  }
  const normalized = normalizeParameter(key, value);
  if (key === "maxBounces" && normalized > bounceLimit(current)) throw new Error("数值超出范围");

  // Work on a draft so that a failure leaves the scene as it was.
  const draft = { ...current };
  let skyChanged = false;
  if (key === "skyModel") skyChanged = switchSkyModel(draft, normalized);
  else draft[key] = normalized;
  if (key === "rampColors") draft.colorRamp = "custom";
  if ((key === "colorRamp" || key === "rampInterpolation") && draft.colorRamp !== "custom") {
    draft.rampColors = rampPalette(draft);
  }
  Object.assign(current, draft);

  clearInvalid(input);
  copyToOthers(key, input, current[key]);
  if (skyChanged) copyToOthers("skyIntensity", null, current.skyIntensity);
  if (rampKeys.has(key)) {
    render();
    overlaysChanged();
  }
  queueParameterUpdate();
}

function onInput(event) {
  const input = event.target;
  if (!(input instanceof HTMLElement) || input.dataset.key === undefined) return;
  if (exportRunning() || controller.removingTexture || input.disabled) return;
  const key = input.dataset.key;
  try {
    const raw = rawValue(input, key);
    if (exportKeySet.has(key)) applyExportInput(input, key, raw);
    else applySceneInput(input, key, raw);
  } catch (error) {
    markInvalid(input);
  }
}

function onChange(event) {
  const target = event.target;
  if (!(target instanceof HTMLElement)) return;
  const parameterControl = target.dataset.key !== undefined;
  if (parameterControl) render();
  if (parameterControl || target.id.startsWith("export-")) pageHooks.requestSnapshotSave();
}

function wireButtons() {
  for (const button of $$("[data-appearance]")) {
    button.addEventListener("click", () => {
      if (exportRunning() || controller.removingTexture || button.disabled) return;
      let mode;
      try {
        mode = normalizeParameter("appearanceMode", button.dataset.appearance);
      } catch {
        return;
      }
      scene.parameters.appearanceMode = mode;
      render();
      queueParameterUpdate();
      overlaysChanged();
    });
  }
  for (const button of $$("[data-mode]")) {
    button.addEventListener("click", () => {
      if (exportRunning()) return;
      let projection;
      try {
        projection = normalizeParameter("projection", button.dataset.mode);
      } catch {
        return;
      }
      scene.parameters.projection = projection;
      render();
      queueParameterUpdate();
    });
  }
  $("#toggle-grid")?.addEventListener("click", () => {
    scene.parameters.grid = !scene.parameters.grid;
    render();
    queueParameterUpdate();
  });
  $("#reset-grading")?.addEventListener("click", () => {
    if (exportRunning()) return;
    resetSceneGrading(scene.parameters);
    render();
    queueParameterUpdate();
  });
}

export function refreshLists() {
  if (combos) combos.sync();
}

export function closeLists() {
  if (combos) combos.close();
}

// ---- Latest-value scheduler ----

function copyValue(value) {
  if (!value || typeof value !== "object") return value;
  if (Array.isArray(value)) return [...value];
  const copy = {};
  for (const [key, member] of Object.entries(value)) copy[key] = Array.isArray(member) ? [...member] : member;
  return copy;
}

// Sends only the newest value, one request at a time, starts at least `interval` ms apart; a flush
// sends at once and settles when nothing is pending or in flight.
export function createLatestValueScheduler(send, options = {}) {
  const interval = options.interval ?? 16;
  const now = options.now ?? (() => performance.now());
  const setTimer = options.setTimer ?? ((callback, ms) => setTimeout(callback, ms));
  const clearTimer = options.clearTimer ?? ((id) => clearTimeout(id));
  const onResult = options.onResult ?? (() => {});
  const onError = options.onError ?? (() => {});
  let pending;
  let hasPending = false;
  let inFlight = null;
  let timer = null;
  let lastStart = -Infinity;

  function remember(value) {
    pending = copyValue(value);
    hasPending = true;
  }

  function cancelTimer() {
    if (timer !== null) clearTimer(timer);
    timer = null;
  }

  function schedule() {
    if (timer !== null || inFlight || !hasPending) return;
    timer = setTimer(() => {
      timer = null;
      sendNow();
    }, Math.max(0, Math.ceil(interval - (now() - lastStart))));
  }

  function sendNow() {
    if (inFlight || !hasPending) return;
    cancelTimer();
    const value = pending;
    pending = undefined;
    hasPending = false;
    lastStart = now();
    let sent;
    try {
      sent = Promise.resolve(send(value));
    } catch (error) {
      sent = Promise.reject(error);
    }
    inFlight = sent
      .then((result) => {
        onResult(result);
        return { ok: true };
      }, (error) => {
        onError(error);
        return { ok: false, error };
      })
      .then((outcome) => {
        inFlight = null;
        schedule();
        return outcome;
      });
  }

  return {
    request(value) {
      remember(value);
      schedule();
    },
    async flush(value) {
      remember(value);
      cancelTimer();
      while (hasPending || inFlight) {
        if (!inFlight) sendNow();
        const outcome = await inFlight;
        if (!outcome.ok) throw outcome.error;
      }
    },
  };
}

export function flushParameterUpdate() {
  if (!controller.rendererReady || !controller.parameterScheduler) return Promise.resolve();
  return controller.parameterScheduler.flush(rendererParams());
}

// ---- Viewport rectangle and overlays ----

function pixelRatio() {
  const ratio = window.devicePixelRatio;
  return Number.isFinite(ratio) && ratio > 0 ? ratio : 1;
}

function visibleOverlay(node) {
  if (node.closest("[hidden]")) return false;
  const style = getComputedStyle(node);
  return style.display !== "none" && style.visibility !== "hidden" && node.getClientRects().length > 0;
}

function overlayRects() {
  const ratio = pixelRatio();
  const rects = [];
  for (const node of document.querySelectorAll("[data-native-overlay]")) {
    if (!visibleOverlay(node)) continue;
    const box = node.getBoundingClientRect();
    const rect = {
      x: Math.round(box.left * ratio),
      y: Math.round(box.top * ratio),
      width: Math.ceil(box.width * ratio),
      height: Math.ceil(box.height * ratio),
    };
    if (rect.width > 0 && rect.height > 0) rects.push(rect);
  }
  return rects;
}
window.__BRELMANTO_OVERLAYS__ = overlayRects;

function viewportBox() {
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

// ---- Error dialog ----

const exportCancelTexts = new Set(["已取消 TIFF 导出", "已取消 PNG 导出"]);

function errorText(error) {
  if (error && typeof error === "object" && typeof error.message === "string") return error.message;
  return String(error);
}

// A text the user dismissed is not reopened by the status poll until the text changes, so a renderer
// that has stopped cannot lock the window behind the dialog.
let dismissedPollError = "";

export function showError(error) {
  const text = errorText(error);
  console.warn(text);
  if (text === controller.lastError) return;
  controller.lastError = text;
  $("#error-text").textContent = text;
  const dialog = $("#error-dialog");
  if (!dialog.open) dialog.showModal();
}

function showPolledError(error) {
  const text = errorText(error);
  if (text === dismissedPollError) return;
  showError(text);
}

function wireErrorDialog() {
  const dialog = $("#error-dialog");
  $("#close-error").addEventListener("click", () => dialog.close());
  dialog.addEventListener("close", () => {
    dismissedPollError = controller.lastError;
    controller.lastError = "";
    resizeViewport();
  });
}

// ---- Status display ----

const dialogOpen = () => document.querySelector("dialog[open]") !== null;
const exportDialogOpen = () => $("#export-dialog").open;

function setDisabled(nodes, disabled) {
  for (const node of nodes) if (node) node.disabled = disabled;
}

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

  setDisabled([exportImageButton, exportGeotiffButton], !usable);
  cancelExportButton.hidden = !exporting;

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
  else dismissedPollError = "";
  refreshLists();
}

// ---- Native commands ----

async function nativeFileCommand(command) {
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

// ---- Camera ----

const pendingInputRefresh = new Set();
let inputRefreshFrame = false;

function refreshInputsNextFrame(keys) {
  for (const key of keys) pendingInputRefresh.add(key);
  if (inputRefreshFrame) return;
  inputRefreshFrame = true;
  requestAnimationFrame(() => {
    inputRefreshFrame = false;
    for (const key of pendingInputRefresh) {
      for (const input of $$(`[data-key="${CSS.escape(key)}"]`)) setControlValue(input, scene.parameters[key]);
    }
    pendingInputRefresh.clear();
  });
}

export function orbitCamera(dx, dy) {
  if (exportRunning()) return;
  Object.assign(scene.parameters, orbitAngles(scene.parameters, dx, dy));
  refreshInputsNextFrame(["cameraYaw", "cameraPitch"]);
  queueParameterUpdate();
}

export function zoomCamera(delta) {
  if (exportRunning()) return;
  scene.parameters.cameraDistance = zoomDistance(scene.parameters, delta);
  refreshInputsNextFrame(["cameraDistance"]);
  queueParameterUpdate();
}

export function panCamera(dx, dy) {
  if (exportRunning()) return;
  const delta = cameraPanDelta(scene.parameters, dx, dy, viewportBox());
  scene.parameters.cameraPan = scene.parameters.cameraPan.map((value, i) => value + delta[i]);
  queueParameterUpdate();
}

function selectView(name) {
  if (exportRunning()) return;
  if (!applyCameraPreset(scene.parameters, name)) return;
  render();
  queueParameterUpdate();
}

const svgNamespace = "http://www.w3.org/2000/svg";
const cubePoint = ([x, y]) => `${(50 + 19 * x).toFixed(3)},${(46 + 19 * y).toFixed(3)}`;

function drawViewCube() {
  const group = $("#view-cube-faces");
  if (!group) return;
  const exporting = exportRunning();
  const nodes = projectViewCube(scene.parameters).map((face) => {
    const node = document.createElementNS(svgNamespace, "g");
    node.setAttribute("data-view", face.name);
    node.setAttribute("role", "button");
    node.setAttribute("tabindex", "0");
    node.setAttribute("aria-label", `${face.label}视图`);
    node.setAttribute("aria-disabled", String(exporting));
    const polygon = document.createElementNS(svgNamespace, "polygon");
    polygon.setAttribute("points", face.points.map(cubePoint).join(" "));
    const label = document.createElementNS(svgNamespace, "text");
    const [x, y] = cubePoint(face.center).split(",");
    label.setAttribute("x", x);
    label.setAttribute("y", y);
    label.textContent = face.label;
    node.append(polygon, label);
    return node;
  });
  group.replaceChildren(...nodes);
}

let bounceNoticeTimer = null;

export function toggleBounceTest() {
  if (controller.nativeDialogOpen || controller.removingTexture || exportRunning() || dialogOpen()) return false;
  const on = toggleExperimentalBounces(scene.parameters);
  const notice = $("#bounce-test-notice");
  notice.textContent = on ? "反弹测试模式 · 上限 100" : "反弹测试模式已关闭 · 上限 15";
  notice.hidden = false;
  clearTimeout(bounceNoticeTimer);
  bounceNoticeTimer = null;
  if (!on) {
    bounceNoticeTimer = setTimeout(() => {
      bounceNoticeTimer = null;
      notice.hidden = true;
      overlaysChanged();
    }, 4000);
  }
  render();
  queueParameterUpdate();
  overlaysChanged();
  return true;
}

const viewportEvents = [
  ["viewport-test-bounces", () => toggleBounceTest()],
  ["viewport-orbit", (payload) => orbitCamera(Number(payload?.dx), Number(payload?.dy))],
  ["viewport-pan", (payload) => {
    const { dx, dy } = nativePanPixels(payload, window.devicePixelRatio);
    panCamera(dx, dy);
  }],
  ["viewport-zoom", (payload) => zoomCamera(Number(payload?.delta))],
];

function wireCamera() {
  const viewport = $("#viewport");
  let drag = null;
  const endDrag = () => {
    drag = null;
  };
  viewport.addEventListener("contextmenu", (event) => event.preventDefault());
  viewport.addEventListener("pointerdown", (event) => {
    if (event.button !== 2) return;
    try {
      viewport.setPointerCapture(event.pointerId);
    } catch {
      // Capture is a convenience; the drag works without it while the pointer stays over the viewport.
    }
    drag = { id: event.pointerId, x: event.clientX, y: event.clientY };
  });
  viewport.addEventListener("pointermove", (event) => {
    if (!drag || event.pointerId !== drag.id) return;
    if (!(event.buttons & 2)) {
      endDrag();
      return;
    }
    const dx = event.clientX - drag.x;
    const dy = event.clientY - drag.y;
    drag.x = event.clientX;
    drag.y = event.clientY;
    if (event.shiftKey) panCamera(dx, dy);
    else orbitCamera(dx, dy);
  });
  for (const name of ["pointerup", "pointercancel", "lostpointercapture"]) viewport.addEventListener(name, endDrag);
  viewport.addEventListener("wheel", (event) => {
    event.preventDefault();
    const unit = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? viewport.clientHeight : 1;
    zoomCamera(-(event.deltaY * unit) / 100);
  }, { passive: false });

  document.addEventListener("keydown", (event) => {
    if (acceptsExperimentalShortcut(event) && toggleBounceTest()) event.preventDefault();
  }, true);

  const row = element("div", { className: "view-presets" }, { role: "group", "aria-label": "标准视图" });
  for (const [name, view] of Object.entries(cameraPresets)) {
    row.append(element("button", { textContent: view.label }, { "data-view": name, "aria-label": `${view.label}视图` }));
  }
  $("#camera").prepend(row);
  for (const container of [$("#view-cube"), row]) {
    container.addEventListener("click", (event) => {
      const target = event.target instanceof Element ? event.target.closest("[data-view]") : null;
      if (target && !target.disabled) selectView(target.dataset?.view ?? target.getAttribute("data-view"));
    });
  }
  $("#view-cube").addEventListener("keydown", (event) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    const target = event.target instanceof Element ? event.target.closest("g[data-view]") : null;
    if (!target) return;
    event.preventDefault();
    selectView(target.getAttribute("data-view"));
  });
  $("#reset-camera").addEventListener("click", () => {
    if (exportRunning()) return;
    resetCameraParameters(scene.parameters, fields);
    render();
    queueParameterUpdate();
  });
}

// ---- Export dialog ----

const exportView = {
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
function showExportSizes(keepFocused = false) {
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
function setExportFormat(mode) {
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
function followSource(status) {
  if (exportDialogOpen() && exportView.sourceStatus) return;
  const size = sourceOutputSize(status, 1);
  if (!size) return;
  const key = `${status.source?.path ?? status.mapName}:${size.width}:${size.height}`;
  if (key === exportView.sourceKey) return;
  exportView.sourceKey = key;
  adoptMultiplier(1);
}

function showPreviewStatus(status) {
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

function updateExportProgress(status) {
  const active = controller.exportCommandPending && status?.exporting === true;
  const result = exportProgress(active, status?.exportProgress, performance.now(), status?.exportWorkProgress);
  $("#export-job").hidden = !result.visible;
  $("#export-job-bar").value = result.percent;
  $("#export-job-percent").textContent = `${result.percent}%`;
  $("#export-job-remaining").textContent = result.remaining;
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

function hideExportResult() {
  exportView.exportedShown = false;
  $("#open-export-file").hidden = true;
  $("#open-export-directory").hidden = true;
  if (exportDialogOpen()) $("#preview-progress").textContent = "预览";
}

function invalidatePreview() {
  exportView.revision += 1;
  clearTimeout(exportView.timer);
  exportView.timer = null;
}

function schedulePreview() {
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

async function showExportResult() {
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

function wireExportDialog() {
  const dialog = $("#export-dialog");
  const actions = $("#export-actions");
  exportImageButton = element("button", { id: "export-image", className: "primary", textContent: "导出 PNG", disabled: true });
  exportGeotiffButton = element("button", {
    id: "export-geotiff", className: "primary", textContent: "导出 TIFF", disabled: true, hidden: true,
  });
  cancelExportButton = element("button", { id: "cancel-export", textContent: "取消导出", hidden: true });
  actions.append(exportImageButton, exportGeotiffButton, cancelExportButton);
  exportImageButton.addEventListener("click", () => nativeFileCommand("renderer_export"));
  exportGeotiffButton.addEventListener("click", () => nativeFileCommand("renderer_export_geotiff"));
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

// ---- Presets ----

function pageStorage() {
  try {
    const storage = window.localStorage;
    if (storage) return storage;
  } catch {
    // Storage can be unavailable (a policy, an opaque origin); presets then live for the page only.
  }
  const memory = new Map();
  return { getItem: (key) => memory.get(key) ?? null, setItem: (key, value) => memory.set(key, String(value)) };
}

let presetStore = null;

export function currentPresetSettings() {
  const parameters = {};
  for (const key of presetParameterKeys) parameters[key] = cloneScene(scene.parameters[key]);
  return {
    parameters,
    output: cloneScene(exportSettings),
    format: $("#export-format").value,
    framing: $("#export-framing").value,
    scale: $("#export-scale").value,
  };
}

export function installPresetSettings(settings) {
  const textureLoaded = Boolean(controller.renderStatus?.textureName);
  const valid = applyPresetSettings(scene.parameters, exportSettings, settings, textureLoaded);
  exportView.presetStretch = Object.fromEntries(stretchKeys.map((key) => [key, scene.parameters[key]]));
  $("#export-format").value = valid.format;
  $("#export-framing").value = valid.framing;
  $("#export-scale").value = valid.scale;
  $("#export-depth").value = String(exportSettings.outputBitDepth);
  $("#export-terrain-scale").value = exportSettings.exportTerrainScale;
  $("#export-extent").value = exportSettings.exportShadow ? "shadow" : "source";
  $("#shadow-options").hidden = !exportSettings.exportShadow;
  exportView.sceneSnapshot = null;
  exportView.viewSize = null;
  exportView.sourceStatus = null;
  render();
  hideExportResult();
  setExportFormat("keep");
  queueParameterUpdate();
  overlaysChanged();
  return valid;
}

function showPresets(selected) {
  const list = $("#render-preset");
  const entries = presetStore.list();
  const options = [new Option("最近使用", "")];
  for (const entry of entries) options.push(new Option(entry.name, entry.name));
  list.replaceChildren(...options);
  const names = entries.map((entry) => entry.name);
  list.value = names.includes(selected) ? selected : names[0] ?? "";
  refreshLists();
}

function wirePresets() {
  presetStore = createPresetStore(pageStorage());
  const list = $("#render-preset");
  const name = $("#preset-name");
  const blocked = () => exportRunning() || controller.removingTexture;
  list.addEventListener("change", () => {
    name.value = list.value;
    name.setCustomValidity("");
  });
  name.addEventListener("input", () => name.setCustomValidity(""));
  $("#save-preset").addEventListener("click", () => {
    if (blocked()) return;
    try {
      const entry = presetStore.save(name.value, currentPresetSettings());
      name.setCustomValidity("");
      showPresets(entry.name);
    } catch (error) {
      name.setCustomValidity(errorText(error));
      name.reportValidity();
    }
  });
  $("#apply-preset").addEventListener("click", () => {
    if (blocked()) return;
    try {
      const settings = presetStore.use(list.value);
      if (!settings) return;
      const selected = list.value;
      installPresetSettings(settings);
      showPresets(selected);
    } catch (error) {
      showError(error);
    }
  });
  $("#remove-preset").addEventListener("click", () => {
    if (blocked()) return;
    try {
      presetStore.remove(list.value);
      showPresets(null);
    } catch (error) {
      showError(error);
    }
  });
  $("#reset-render").addEventListener("click", () => {
    if (blocked()) return;
    try {
      installPresetSettings(defaultPresetSettings());
    } catch (error) {
      showError(error);
    }
  });
  showPresets(null);
}

// ---- Source settings ----

const warnSnapshot = (error) => console.warn("设置快照", error);

const sourceSettings = createSourceSettings({
  invoke: (command, args) => invoke(command, args),
  currentSettings: currentPresetSettings,
  installSettings: installPresetSettings,
  warn: warnSnapshot,
});
pageHooks.requestSnapshotSave = () => sourceSettings.request();
pageHooks.scheduleExportPreview = () => schedulePreview();
pageHooks.refreshExportSize = () => showExportSizes(true);
pageHooks.drawViewCube = drawViewCube;

// ---- Window chrome, panels, tabs, camera popover ----

const reopenButtons = { "map-panel": "#show-map", inspector: "#show-inspector" };

function setPanel(id, shown) {
  const panel = document.getElementById(id);
  panel.hidden = !shown;
  $(reopenButtons[id]).hidden = shown;
  if (id === "map-panel") panel.classList.toggle("mobile-open", shown);
  $("#panels").setAttribute("aria-pressed", String(!$("#inspector").hidden));
  overlaysChanged();
}

function togglePanels() {
  const show = $("#inspector").hidden;
  setPanel("map-panel", show);
  setPanel("inspector", show);
}

function selectTab(tab, focus) {
  if (exportRunning() || tab.disabled) return;
  const list = tab.closest('[role="tablist"]');
  for (const other of list.querySelectorAll('[role="tab"]')) {
    const chosen = other === tab;
    other.setAttribute("aria-selected", String(chosen));
    other.tabIndex = chosen ? 0 : -1;
    const panel = document.getElementById(other.getAttribute("aria-controls"));
    if (panel) panel.hidden = !chosen;
  }
  if (focus) tab.focus();
  overlaysChanged();
}

function setCameraPopover(open) {
  $("#camera").hidden = !open;
  $("#camera-toggle").setAttribute("aria-expanded", String(open));
  overlaysChanged();
}

function wireChrome() {
  const windowAction = (name) => () => {
    if (!appWindow) return;
    Promise.resolve().then(() => appWindow[name]()).catch(showError);
  };
  $("#window-minimize").addEventListener("click", windowAction("minimize"));
  $("#window-maximize").addEventListener("click", windowAction("toggleMaximize"));
  $("#window-close").addEventListener("click", windowAction("close"));
  $(".title-drag").addEventListener("dblclick", windowAction("toggleMaximize"));

  for (const button of $$("[data-hide]")) button.addEventListener("click", () => setPanel(button.dataset.hide, false));
  $("#show-map").addEventListener("click", () => setPanel("map-panel", true));
  $("#show-inspector").addEventListener("click", () => setPanel("inspector", true));
  $("#panels").addEventListener("click", togglePanels);
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Tab" || event.ctrlKey || event.altKey || event.metaKey) return;
    if ((document.activeElement && document.activeElement !== document.body) || dialogOpen()) return;
    event.preventDefault();
    togglePanels();
  });
  if (window.innerWidth <= 800) setPanel("map-panel", false);

  for (const tab of $$('[role="tab"]')) {
    tab.addEventListener("click", () => selectTab(tab, false));
    tab.addEventListener("keydown", (event) => {
      const tabs = [...tab.closest('[role="tablist"]').querySelectorAll('[role="tab"]')];
      const index = tabs.indexOf(tab);
      const target = {
        ArrowRight: tabs[(index + 1) % tabs.length],
        ArrowDown: tabs[(index + 1) % tabs.length],
        ArrowLeft: tabs[(index - 1 + tabs.length) % tabs.length],
        ArrowUp: tabs[(index - 1 + tabs.length) % tabs.length],
        Home: tabs[0],
        End: tabs[tabs.length - 1],
      }[event.key];
      if (!target) return;
      event.preventDefault();
      selectTab(target, true);
    });
  }

  const popover = $("#camera");
  const toggle = $("#camera-toggle");
  toggle.addEventListener("click", () => setCameraPopover(popover.hidden));
  document.addEventListener("pointerdown", (event) => {
    if (popover.hidden || !(event.target instanceof Node)) return;
    if (popover.contains(event.target) || toggle.contains(event.target)) return;
    // An open list of the popover's own fields floats outside it but belongs to it.
    if (event.target instanceof Element && event.target.closest(".combo-menu")) return;
    setCameraPopover(false);
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !popover.hidden && !dialogOpen()) setCameraPopover(false);
  });

  document.addEventListener("toggle", overlaysChanged, true);
  document.addEventListener("brelmanto-overlays-changed", () => resizeViewport());
  const observer = new ResizeObserver(() => overlaysChanged());
  for (const node of $$("[data-native-overlay]")) observer.observe(node);
}

function buildPageElements() {
  const details = element("div", { id: "source-details", className: "source-details", hidden: true });
  $(".map-asset").after(details);
  const remove = element("button", { id: "remove-texture", textContent: "移除贴图", disabled: true });
  $(".texture-asset").after(remove);
  remove.addEventListener("click", removeTexture);
  $("#render-toggle").addEventListener("click", togglePause);
  $("#import-heightmap").addEventListener("click", () => nativeFileCommand("renderer_import"));
  $("#import-texture").addEventListener("click", () => nativeFileCommand("renderer_import_texture"));
}

// ---- Start ----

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

async function start() {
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

// ---- Load ----

buildControls();
buildPageElements();
wireButtons();
wireErrorDialog();
wireCamera();
wireExportDialog();
wireChrome();
document.addEventListener("input", onInput);
document.addEventListener("change", onChange);
render();
combos = enhanceSelects(document, overlaysChanged);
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
