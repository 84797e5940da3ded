// Input: turns edits of the controls and presses of the mode buttons into scene and export-setting
// changes, refusing values the parameter model rejects.

import { fields, fieldKind, normalizeParameter, resetSceneGrading, rampPalette } from "./state.js";
import { bounceLimit, switchSkyModel } from "./lighting-controls.js";
import { controller, exportKeySet, exportSettings, pageHooks, scene, exportRunning } from "./page-context.js";
import { $, $$ } from "./dom.js";
import { overlaysChanged } from "./overlays.js";
import { render, refreshLists, clearInvalid, markInvalid, copyToOthers } from "./control-drawing.js";
import { queueParameterUpdate } from "./native-record.js";

const rampKeys = new Set(["colorRamp", "rampColors", "rampInterpolation"]);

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
      refreshLists();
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

export function wireButtons() {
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

export function listenForInput() {
  document.addEventListener("input", onInput);
  document.addEventListener("change", onChange);
}
