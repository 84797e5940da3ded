// Export settings: the values that belong to the output rather than the scene.

export const exportKeys = Object.freeze([
  "width", "height", "samples", "outputBitDepth", "exportTerrainScale", "exposure", "gamma",
  "exportOrthographic", "exportGeoreference", "outputContrast", "outputSaturation", "outputTemperature",
  "outputShadows", "outputHighlights", "exportShadow", "shadowPadding",
]);

export const stretchKeys = Object.freeze(["stretchType", "stretchDeviations", "stretchLow", "stretchHigh"]);

// A deep copy of arrays and plain objects; other values as they are.
export function cloneScene(value) {
  if (Array.isArray(value)) return value.map(cloneScene);
  if (value && typeof value === "object" && Object.getPrototypeOf(value) === Object.prototype) {
    const copy = {};
    for (const [key, member] of Object.entries(value)) copy[key] = cloneScene(member);
    return copy;
  }
  return value;
}

export function createExportSettings(parameters) {
  const settings = {};
  for (const key of [...exportKeys, ...stretchKeys]) settings[key] = cloneScene(parameters[key]);
  settings.exportOrthographic = false;
  return settings;
}
