// The page's copy of the render parameters: the field table, validation, the scene state and the
// colour-ramp library.

const grade = (label) => ({ label, value: 0, min: -100, max: 100, step: 1 });

export const fields = Object.freeze({
  sunAltitude: { label: "高度角", value: 45, min: 0, max: 90, step: 1 },
  sunAzimuth: { label: "方位角", value: 135, min: 0, max: 360, step: 1 },
  sunSize: { label: "面积", value: 1, min: 0.1, max: 100, step: 0.1 },
  sunIntensity: { label: "太阳强度", value: 100, min: 0, max: 500, step: 1 },
  sunColor: { label: "颜色", value: "#fff1db", type: "color" },
  skyModel: { label: "天空模型", value: "atmosphere", options: { atmosphere: "大气天空", constant: "恒色天空" } },
  skyIntensity: { label: "天光强度", value: 45, min: 0, max: 500, step: 1 },
  skyColor: { label: "颜色", value: "#a9c9e8", type: "color" },
  maxBounces: { label: "最大反弹次数", value: 8, min: 1, max: 100, step: 1 },
  experimentalBounces: { label: "", value: false, type: "boolean" },
  fogDensity: { label: "密度", value: 0, min: 0, max: 100, step: 0.1 },
  cameraYaw: { label: "方位", value: 45, min: -180, max: 180, step: 1 },
  cameraPitch: { label: "俯仰", value: 35, min: 0, max: 90, step: 1 },
  cameraDistance: { label: "距离", value: 10, min: 0.1, max: 1000, step: 0.1 },
  cameraPan: { label: "", value: [0, 0, 0], type: "vector3" },
  fieldOfView: { label: "视角", value: 45, min: 10, max: 120, step: 1 },
  sceneExposure: { label: "曝光", value: 0, min: -4, max: 4, step: 0.1 },
  sceneGamma: { label: "伽马", value: 2.2, min: 0.1, max: 4, step: 0.01 },
  sceneBrightness: grade("亮度"),
  sceneContrast: grade("对比度"),
  sceneSaturation: grade("饱和度"),
  sceneTemperature: grade("色温"),
  sceneShadows: grade("阴影"),
  sceneHighlights: grade("高光"),
  textureExposure: { label: "曝光", value: 0, min: -4, max: 4, step: 0.1 },
  textureContrast: grade("对比度"),
  textureShadows: grade("阴影"),
  textureHighlights: grade("高光"),
  textureSaturation: grade("饱和度"),
  exposure: { label: "曝光", value: 1, min: 0, max: 5, step: 0.01 },
  gamma: { label: "伽马", value: 2.2, min: 0.1, max: 4, step: 0.01 },
  outputContrast: grade("对比度"),
  outputSaturation: grade("饱和度"),
  outputTemperature: grade("色温"),
  outputShadows: grade("阴影"),
  outputHighlights: grade("高光"),
  bloom: { label: "泛光", value: 0, min: 0, max: 100, step: 1 },
  stretchType: {
    label: "类型", value: "none",
    options: { none: "无", minmax: "最小最大", stddev: "标准差", equalize: "直方图均衡化", percentclip: "百分比截断" },
  },
  stretchDeviations: { label: "标准差倍数", value: 2, min: 0.1, max: 10, step: 0.1 },
  stretchLow: { label: "低端 (%)", value: 2, min: 0, max: 49, step: 0.1 },
  stretchHigh: { label: "高端 (%)", value: 2, min: 0, max: 49, step: 0.1 },
  elevationBlend: { label: "混合", value: "color", options: { normal: "常规", color: "颜色" } },
  heightScaleMode: {
    label: "缩放模式", value: "linear",
    options: { linear: "线性", accelerated: "参数加速", nonlinear: "高程非线性" },
  },
  heightScale: { label: "缩放", value: 1, min: 0.1, max: 500, step: 0.1 },
  contourEnabled: { label: "显示", value: false, type: "boolean" },
  contourInterval: { label: "间距", value: 5, min: 0.01, max: 1000000, step: 0.01, range: false },
  contourWidth: { label: "线宽", value: 0.65, min: 0.1, max: 30, step: 0.05 },
  contourSmoothing: { label: "平滑", value: 1, min: 0, max: 5, step: 0.1 },
  contourColor: { label: "颜色", value: "#6b6258", type: "color" },
  contourOpacity: { label: "不透明度", value: 45, min: 0, max: 100, step: 1 },
  contourMajorEvery: { label: "主线间隔", value: 5, min: 1, max: 20, step: 1, range: false },
  contourMajorWidth: { label: "主线宽", value: 1.1, min: 0.1, max: 30, step: 0.05 },
  heightOffset: { label: "偏移", value: 0, min: 0, max: 100, step: 1 },
  heightStep: { label: "量化", value: 0, min: 0, max: 100000, step: 0.1, range: false },
  lod: { label: "细节层级", value: 0, min: 0, max: 14, step: 1 },
  surface: {
    label: "表面", value: "bilinear",
    options: { cube: "方块", polygon: "多边形", bilinear: "双线性", bicubic: "双三次" },
  },
  appearanceMode: {
    label: "", value: "material",
    options: { texture: "贴图", material: "材质", elevation: "赋色" },
  },
  colorRamp: {
    label: "色带", value: "terrain",
    options: { terrain: "森林·砂岩", antique: "古地图·暖灰", spectral: "光谱", grayscale: "灰度", custom: "自定义" },
  },
  rampInterpolation: { label: "过渡", value: "continuous", options: { continuous: "连续", discrete: "离散" } },
  rampColors: { label: "颜色", value: ["#26523b", "#6e9152", "#b3a36e", "#9c856e", "#f0ede3"], type: "color5" },
  materialOpacity: { label: "不透明度", value: 100, min: 0, max: 100, step: 1 },
  textureOpacity: { label: "不透明度", value: 100, min: 0, max: 100, step: 1 },
  elevationOpacity: { label: "不透明度", value: 100, min: 0, max: 100, step: 1 },
  materialColor: { label: "颜色", value: "#d5d2c9", type: "color" },
  width: { label: "宽度", value: 1920, min: 1, max: 243600, step: 1, range: false },
  height: { label: "高度", value: 1080, min: 1, max: 243600, step: 1, range: false },
  exportTerrainScale: {
    label: "地形精度", value: "source",
    options: { source: "原始", half: "1/2", quarter: "1/4", preview: "预览" },
  },
  outputBitDepth: { label: "位深", value: 8, min: 8, max: 16, step: 8 },
  samples: { label: "采样", value: 256, min: 1, max: 65536, step: 1, range: false },
  projection: {
    label: "", value: "perspective",
    options: { perspective: "透视", orthographic: "正交", isometric: "等轴" },
  },
  grid: { label: "", value: true, type: "boolean" },
  exportGeoreference: { label: "导出地理信息", value: false, type: "boolean" },
  exportShadow: { label: "范围", value: false, type: "boolean" },
  shadowPadding: { label: "外扩 (%)", value: 20, min: 1, max: 200, step: 1, range: false },
});

for (const field of Object.values(fields)) {
  Object.freeze(field);
  if (field.options) Object.freeze(field.options);
  if (Array.isArray(field.value)) Object.freeze(field.value);
}

export const sceneGradeKeys = Object.freeze([
  "sceneExposure", "sceneGamma", "sceneBrightness", "sceneContrast",
  "sceneTemperature", "sceneShadows", "sceneHighlights",
]);

export const rampLibrary = Object.freeze({
  continuous: Object.freeze({
    terrain: { label: "森林·砂岩", colors: ["#364824", "#6d753b", "#9a9a5c", "#c39362", "#e1bb89"] },
    antique: { label: "古地图·暖灰", colors: ["#766f69", "#979088", "#b3afa4", "#cdc9be", "#e4e1d8"] },
    spectral: { label: "光谱", colors: ["#3340a6", "#26a6c7", "#a6d161", "#fab838", "#bf2933"] },
    grayscale: { label: "灰度", colors: ["#000000", "#404040", "#808080", "#bfbfbf", "#ffffff"] },
  }),
  discrete: Object.freeze({
    terrain: { label: "森林·砂岩分级", colors: ["#364824", "#6d753b", "#9a9a5c", "#c39362", "#e1bb89"] },
    antique: { label: "古地图·暖灰分级", colors: ["#766f69", "#979088", "#b3afa4", "#cdc9be", "#e4e1d8"] },
    spectral: { label: "光谱分级", colors: ["#3340a6", "#26a6c7", "#a6d161", "#fab838", "#bf2933"] },
    grayscale: { label: "灰度分级", colors: ["#000000", "#404040", "#808080", "#bfbfbf", "#ffffff"] },
  }),
});
for (const ramps of Object.values(rampLibrary)) {
  for (const ramp of Object.values(ramps)) {
    Object.freeze(ramp.colors);
    Object.freeze(ramp);
  }
}

const hexColor = /^#[0-9a-fA-F]{6}$/;

// Table lookups go through own properties only, so "constructor" or "__proto__" is never a field.
const has = (object, key) => typeof key === "string" && Object.prototype.hasOwnProperty.call(object, key);

export function fieldKind(field) {
  if (field.type) return field.type;
  return field.options ? "choice" : "number";
}

function stepDecimals(step) {
  const text = String(step);
  const dot = text.indexOf(".");
  return dot < 0 ? 0 : text.length - dot - 1;
}

export function normalizeParameter(key, value) {
  if (key === "outputBitDepth" && value !== 8 && value !== 16) throw new Error("位深无效");
  if (!has(fields, key)) throw new Error("未知参数");
  const field = fields[key];
  switch (fieldKind(field)) {
    case "color5":
      if (!Array.isArray(value) || value.length !== 5
          || !value.every((color) => typeof color === "string" && hexColor.test(color))) {
        throw new Error("色带无效");
      }
      return value.map((color) => color.toLowerCase());
    case "vector3":
      if (!Array.isArray(value) || value.length !== 3
          || !value.every((component) => typeof component === "number" && Number.isFinite(component))) {
        throw new Error("向量无效");
      }
      return [...value];
    case "choice":
      if (typeof value !== "string" || !has(field.options, value)) throw new Error("参数值无效");
      return value;
    case "color":
      if (typeof value !== "string" || !hexColor.test(value)) throw new Error("颜色无效");
      return value.toLowerCase();
    case "boolean":
      if (value !== true && value !== false) throw new Error("开关值无效");
      return value;
    default: {
      if (typeof value !== "number" || !Number.isFinite(value) || value < field.min || value > field.max) {
        throw new Error("数值超出范围");
      }
      const decimals = stepDecimals(field.step);
      const snapped = Number((Math.round(value / field.step) * field.step).toFixed(decimals));
      return snapped === 0 ? 0 : snapped;
    }
  }
}

export function defaultValue(key) {
  const value = fields[key].value;
  return Array.isArray(value) ? [...value] : value;
}

export function createSceneState() {
  const parameters = {};
  for (const key of Object.keys(fields)) parameters[key] = defaultValue(key);
  return { parameters };
}

export function resetSceneGrading(parameters) {
  for (const key of [...sceneGradeKeys, "sceneSaturation"]) parameters[key] = defaultValue(key);
  return parameters;
}

export function rampPalette(parameters) {
  if (parameters.colorRamp === "custom" || !has(rampLibrary, parameters.rampInterpolation)
      || !has(rampLibrary[parameters.rampInterpolation], parameters.colorRamp)) {
    return [...parameters.rampColors];
  }
  return [...rampLibrary[parameters.rampInterpolation][parameters.colorRamp].colors];
}

export function nativeRamp(parameters) {
  const builtIn = parameters.rampInterpolation === "continuous"
    && (parameters.colorRamp === "grayscale" || parameters.colorRamp === "spectral");
  return { colorRamp: builtIn ? parameters.colorRamp : "custom", rampColors: rampPalette(parameters) };
}
