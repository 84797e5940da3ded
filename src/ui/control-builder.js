// Building the controls: one field per parameter, grouped into the page's panels, and the ramp editor.

import { fields, fieldKind, sceneGradeKeys } from "./state.js";
import { bounceLimit } from "./lighting-controls.js";
import { scene } from "./page-context.js";
import { $, element } from "./dom.js";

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

export function buildControls() {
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
