// The preset panel: saving, applying and removing named render presets, and resetting to the defaults.
// The settings it collects and installs are also those of the source's snapshot.

import {
  presetParameterKeys, applyPresetSettings, defaultPresetSettings, createPresetStore,
} from "./render-presets.js";
import { stretchKeys, cloneScene } from "./export-settings.js";
import { controller, exportSettings, scene, exportRunning } from "./page-context.js";
import { $ } from "./dom.js";
import { overlaysChanged } from "./overlays.js";
import { errorText, showError } from "./error-dialog.js";
import { render, refreshLists } from "./control-drawing.js";
import { queueParameterUpdate } from "./native-record.js";
import { exportView, hideExportResult, setExportFormat } from "./export-dialog.js";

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

export function wirePresets() {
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
