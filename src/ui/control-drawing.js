// Drawing: shows the scene and the export settings in every control, marks invalid entries, and keeps
// the enhanced drop-down lists in step with their selects.

import { rampLibrary, rampPalette } from "./state.js";
import { bounceLimit } from "./lighting-controls.js";
import { enhanceSelects } from "./combobox.js";
import { exportKeySet, exportSettings, pageHooks, scene } from "./page-context.js";
import { $, $$ } from "./dom.js";
import { overlaysChanged } from "./overlays.js";

let combos = null;

function valueOf(key) {
  return exportKeySet.has(key) ? exportSettings[key] : scene.parameters[key];
}

export function setControlValue(input, value) {
  if (input.type === "checkbox") {
    input.checked = value === true;
  } else if (input.dataset.key === "rampColors") {
    const color = Array.isArray(value) ? value[Number(input.dataset.index)] : undefined;
    if (typeof color === "string") input.value = color;
  } else if (value !== undefined) {
    input.value = String(value);
  }
}

export function markInvalid(input) {
  input.setCustomValidity("数值无效");
  input.setAttribute("aria-invalid", "true");
  input.title = "数值无效";
}

export function clearInvalid(input) {
  input.setCustomValidity("");
  input.removeAttribute("aria-invalid");
  if (input.title === "数值无效") input.title = "";
}

export function copyToOthers(key, source, value) {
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

// Replaces the page's selects with the page's own drop-down lists.
export function enhanceLists() {
  combos = enhanceSelects(document, overlaysChanged);
}

export function refreshLists() {
  if (combos) combos.sync();
}

export function closeLists() {
  if (combos) combos.close();
}
