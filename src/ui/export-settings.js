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

// The request for an export or a preview: the scene overlaid with the export settings, with a neutral
// output grade and no grid or contours. Shadow padding and georeference exist only for the
// orthographic export of the source.
export function exportRequest(parameters, settings) {
  const params = cloneScene(parameters);
  Object.assign(params, cloneScene(settings), {
    grid: false,
    contourEnabled: false,
    exposure: 1,
    gamma: 2.2,
    outputContrast: 0,
    outputSaturation: 0,
    outputTemperature: 0,
    outputShadows: 0,
    outputHighlights: 0,
  });
  params.exportShadow = params.exportOrthographic === true && params.exportShadow === true;
  params.exportGeoreference = params.exportOrthographic === true && params.exportGeoreference === true;
  return { orthographic: params.exportOrthographic === true, params };
}

const positive = (value) => typeof value === "number" && Number.isFinite(value) && value > 0;

// The viewport shows the scene's frame scaled to cover the box and cropped; an export in the box's
// shape keeps that framing by narrowing the field of view accordingly.
export function freezeCurrentView(parameters, viewport) {
  const w = viewport?.width;
  const h = viewport?.height;
  const W = parameters.width;
  const H = parameters.height;
  if (![w, h, W, H].every(positive)) throw new Error("视口尺寸无效");
  const coverScale = Math.max(w / W, h / H);
  const k = Math.min(w, h) / (Math.min(W, H) * coverScale);
  const copy = cloneScene(parameters);
  copy.fieldOfView = (2 * Math.atan(Math.tan((parameters.fieldOfView * Math.PI) / 360) * k) * 180) / Math.PI;
  return copy;
}

function checkMultiplier(multiplier) {
  if (multiplier !== 1 && multiplier !== 2 && multiplier !== 3) throw new Error("倍率无效");
}

function sourceSize(status) {
  const source = status?.source;
  const width = source ? source.width : status?.mapWidth;
  const height = source ? source.height : status?.mapHeight;
  if (!Number.isInteger(width) || !Number.isInteger(height) || width < 1 || height < 1) return null;
  return { width, height };
}

export function sourceOutputSize(status, multiplier) {
  checkMultiplier(multiplier);
  const size = sourceSize(status);
  return size && { width: size.width * multiplier, height: size.height * multiplier };
}

// The view export's longer side is the source's longer side, in the viewport's shape.
export function viewOutputSize(status, viewport, multiplier) {
  checkMultiplier(multiplier);
  const size = sourceSize(status);
  const w = viewport?.width;
  const h = viewport?.height;
  if (!size || !positive(w) || !positive(h)) return null;
  const scale = Math.max(size.width, size.height) / Math.max(w, h);
  return {
    width: Math.max(1, Math.round(w * scale)) * multiplier,
    height: Math.max(1, Math.round(h * scale)) * multiplier,
  };
}

export function previewScale(value) {
  const number = Number(value);
  if (Number.isNaN(number)) return 1;
  return Math.min(4, Math.max(0.25, number));
}

// ---- Coordinate reference of the source ----

const wktRoots = new Set([
  "PROJCS", "GEOGCS", "GEOCCS", "LOCAL_CS", "COMPD_CS", "VERT_CS", "PROJCRS", "GEOGCRS", "GEODCRS", "VERTCRS",
  "ENGCRS", "COMPOUNDCRS", "BOUNDCRS", "DERIVEDPROJCRS",
]);

const isSpace = (code) => code === 32 || (code >= 9 && code <= 13);
const isControl = (code) => (code < 32 || (code >= 127 && code <= 159)) && !isSpace(code);

export function validWkt(text) {
  if (typeof text !== "string") return false;
  const trimmed = text.trim();
  const open = trimmed.indexOf("[");
  if (open < 0) return false;
  const root = trimmed.slice(0, open).trim().toUpperCase();
  if (!wktRoots.has(root)) return false;
  const body = trimmed.slice(open + 1).replace(/^\s+/, "");
  if (!body.startsWith('"') && !(root === "BOUNDCRS" && /^SOURCECRS\s*\[/i.test(body))) return false;
  let depth = 0;
  let quoted = false;
  for (let i = open; i < trimmed.length; i += 1) {
    const code = trimmed.charCodeAt(i);
    if (isControl(code)) return false;
    const char = trimmed[i];
    if (quoted) {
      if (char === '"') {
        if (trimmed[i + 1] === '"') i += 1;
        else quoted = false;
      }
    } else if (char === '"') {
      quoted = true;
    } else if (char === "[") {
      depth += 1;
    } else if (char === "]") {
      depth -= 1;
      if (depth < 0) return false;
      if (depth === 0) return trimmed.slice(i + 1).trim() === "";
    }
  }
  return false;
}

const isNumber = (value) => typeof value === "number" && Number.isFinite(value);

// Whether a GeoKey entry names an EPSG code directly (2048 geographic, 3072 projected).
const epsgEntry = (key, location, count, value) => location === 0 && count === 1 && value > 0 && value !== 32767;

function geoKeysHaveCrs(geo) {
  const keys = geo.keys;
  if (!Array.isArray(keys) || keys.length < 4 || !keys.every(isNumber) || keys[0] !== 1) return false;
  const n = keys[3];
  if (!Number.isInteger(n) || n < 0 || keys.length < 4 + 4 * n) return false;
  const doubles = Array.isArray(geo.doubles) ? geo.doubles : [];
  const ascii = typeof geo.ascii === "string" ? geo.ascii : "";
  let found = false;
  for (let i = 0; i < n; i += 1) {
    const [key, location, count, value] = keys.slice(4 + 4 * i, 8 + 4 * i);
    if (!(count > 0)) return false;
    if (location === 0) {
      if (count !== 1) return false;
    } else if (location === 34735) {
      if (value < 4 + 4 * n || value + count > keys.length) return false;
    } else if (location === 34736) {
      if (value + count > doubles.length || !doubles.slice(value, value + count).every(isNumber)) return false;
    } else if (location === 34737) {
      if (value + count > ascii.length + 1) return false;
    } else {
      return false;
    }
    if ((key === 2048 || key === 3072) && epsgEntry(key, location, count, value)) found = true;
  }
  return found;
}

export function sourceHasCrs(status) {
  const geo = status?.source?.geo;
  if (!geo || typeof geo !== "object") return false;
  if (validWkt(geo.wkt)) return true;
  return geoKeysHaveCrs(geo);
}

// The label shown under the source: an EPSG code from the GeoKeys (projected first), else the WKT,
// else the GeoTIFF citation text.
export function crsLabel(geo) {
  if (!geo || typeof geo !== "object") return "";
  const keys = Array.isArray(geo.keys) ? geo.keys : [];
  const count = Number(keys[3]) || 0;
  for (const wanted of [3072, 2048]) {
    for (let i = 0; i < count && 8 + 4 * i <= keys.length; i += 1) {
      const [key, location, entries, value] = keys.slice(4 + 4 * i, 8 + 4 * i);
      if (key === wanted && epsgEntry(key, location, entries, value)) return `EPSG:${value}`;
    }
  }
  if (typeof geo.wkt === "string" && geo.wkt) return geo.wkt;
  return typeof geo.ascii === "string" ? geo.ascii.replace(/[|\0]+$/, "") : "";
}
