// Render presets: validation and migration of preset settings, and the list kept in local storage.

import { fields, normalizeParameter, defaultValue } from "./state.js";
import { exportKeys, stretchKeys, createExportSettings, cloneScene } from "./export-settings.js";
import { bounceLimit } from "./lighting-controls.js";

export const presetStorageKey = "brelmanto.render-presets.v1";
const storageVersion = 1;
const maxEntries = 100;
const maxNameLength = 40;

// The bounce test mode and the export-only values never travel with the scene parameters.
const excludedKeys = new Set([
  "experimentalBounces", "width", "height", "samples", "exposure", "gamma", "outputContrast", "outputSaturation",
  "outputTemperature", "outputShadows", "outputHighlights", "exportShadow", "exportGeoreference", "shadowPadding",
  "outputBitDepth", "exportTerrainScale",
]);
export const presetParameterKeys = Object.freeze(Object.keys(fields).filter((key) => !excludedKeys.has(key)));
export const presetOutputKeys = Object.freeze([...exportKeys, ...stretchKeys]);

const formats = new Set(["png", "geotiff"]);
const framings = new Set(["view", "source"]);
const scales = new Set(["1", "2", "3", "custom"]);

const own = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
const plainObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const invalid = () => new Error("预设无效");

function defaultParameters() {
  const parameters = {};
  for (const key of presetParameterKeys) parameters[key] = defaultValue(key);
  return parameters;
}

export function defaultPresetSettings() {
  const all = {};
  for (const key of Object.keys(fields)) all[key] = defaultValue(key);
  return {
    parameters: defaultParameters(),
    output: createExportSettings(all),
    format: "png",
    framing: "view",
    scale: "1",
  };
}

export function validatePresetSettings(value) {
  if (!plainObject(value) || !formats.has(value.format) || !framings.has(value.framing) || !scales.has(value.scale)) {
    throw invalid();
  }
  if (!plainObject(value.parameters)) throw invalid();
  const given = value.parameters;
  const parameters = defaultParameters();
  for (const key of presetParameterKeys) {
    if (own(given, key)) parameters[key] = normalizeParameter(key, given[key]);
  }
  parameters.contourEnabled = false;
  // Presets from before the height scale modes held the native multiplier (0.2 is the page's 1).
  if (!own(given, "heightScaleMode")) {
    parameters.heightScale = normalizeParameter("heightScale", (own(given, "heightScale") ? given.heightScale : 1) * 5);
    parameters.heightScaleMode = "linear";
  }
  // Presets from before the sky models keep their lighting.
  if (!own(given, "skyModel")) parameters.skyModel = "constant";
  if (!own(given, "skyIntensity")) parameters.skyIntensity = parameters.skyModel === "atmosphere" ? 45 : 100;

  if (!plainObject(value.output)) throw invalid();
  const output = defaultPresetSettings().output;
  for (const key of presetOutputKeys) {
    if (key !== "exportOrthographic" && own(value.output, key)) output[key] = normalizeParameter(key, value.output[key]);
  }
  if (value.output.exportOrthographic !== true && value.output.exportOrthographic !== false) throw invalid();
  output.exportOrthographic = value.framing === "source";
  if (!own(value.output, "exportGeoreference")) output.exportGeoreference = value.format === "geotiff";
  return cloneScene({ parameters, output, format: value.format, framing: value.framing, scale: value.scale });
}

// Validates the preset, adjusts it to the page's state (bounce limit, texture) and merges it into the
// scene parameters and the export settings.
export function applyPresetSettings(parameters, exportSettings, settings, textureLoaded) {
  const valid = validatePresetSettings(settings);
  valid.parameters.maxBounces = Math.min(valid.parameters.maxBounces, bounceLimit(parameters));
  if (valid.parameters.appearanceMode === "texture" && !textureLoaded) valid.parameters.appearanceMode = "material";
  Object.assign(parameters, cloneScene(valid.parameters));
  Object.assign(exportSettings, cloneScene(valid.output));
  return valid;
}

function readStored(storage) {
  let text;
  try {
    text = storage.getItem(presetStorageKey);
  } catch {
    return [];
  }
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    return [];
  }
  if (!plainObject(data) || data.version !== storageVersion || !Array.isArray(data.entries)) return [];
  const entries = [];
  for (const entry of data.entries.slice(0, maxEntries)) {
    if (!plainObject(entry) || typeof entry.name !== "string") continue;
    const name = entry.name.trim();
    if (!name || entry.name.length > maxNameLength) continue;
    if (typeof entry.usedAt !== "number" || !Number.isFinite(entry.usedAt)) continue;
    try {
      entries.push({ name, usedAt: entry.usedAt, settings: validatePresetSettings(entry.settings) });
    } catch {
      // An entry that no longer validates is dropped quietly.
    }
  }
  return entries;
}

export function createPresetStore(storage, clock = () => Date.now()) {
  let entries = readStored(storage);

  // The list changes only once it is stored, so a failed write never shows an unstored preset.
  const write = (next) => {
    storage.setItem(presetStorageKey, JSON.stringify({ version: storageVersion, entries: next }));
    entries = next;
  };

  return {
    list() {
      return cloneScene(entries).sort((a, b) => b.usedAt - a.usedAt);
    },
    save(name, settings) {
      const trimmed = typeof name === "string" ? name.trim() : "";
      if (!trimmed || trimmed.length > maxNameLength) throw new Error("请输入预设名称");
      const entry = { name: trimmed, usedAt: clock(), settings: validatePresetSettings(settings) };
      write([entry, ...entries.filter((other) => other.name !== trimmed)].slice(0, maxEntries));
      return cloneScene(entry);
    },
    use(name) {
      const entry = entries.find((other) => other.name === name);
      if (!entry) return undefined;
      const used = { ...entry, usedAt: clock() };
      write([used, ...entries.filter((other) => other !== entry)]);
      return cloneScene(used.settings);
    },
    remove(name) {
      write(entries.filter((other) => other.name !== name));
    },
  };
}
