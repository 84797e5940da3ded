// The page's controller: builds the parameter controls, keeps them in step with the scene state and
// the export settings, and turns the page's parameters into the native render parameter record.

import {
  fields, fieldKind, normalizeParameter, createSceneState, resetSceneGrading, sceneGradeKeys,
  rampLibrary, rampPalette, nativeRamp,
} from "./state.js";
import { nativeHeightScaling } from "./height-scaling.js";
import { bounceLimit, switchSkyModel } from "./lighting-controls.js";
import { enhanceSelects } from "./combobox.js";
import { exportKeys, createExportSettings, cloneScene } from "./export-settings.js";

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

// ---- Load ----

buildControls();
wireButtons();
document.addEventListener("input", onInput);
document.addEventListener("change", onChange);
render();
combos = enhanceSelects(document, overlaysChanged);
