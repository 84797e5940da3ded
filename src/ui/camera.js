// The camera: orbit, pan and zoom from the pointer, the wheel and the native viewport's events, the
// standard views and the view cube, and the bounce test shortcut.

import { fields } from "./state.js";
import { toggleExperimentalBounces, acceptsExperimentalShortcut } from "./lighting-controls.js";
import {
  orbitAngles, zoomDistance, cameraPanDelta, nativePanPixels, resetCameraParameters,
} from "./camera-navigation.js";
import { cameraPresets, applyCameraPreset, projectViewCube } from "./camera-axis.js";
import { controller, scene, exportRunning, dialogOpen } from "./page-context.js";
import { $, $$, element } from "./dom.js";
import { overlaysChanged } from "./overlays.js";
import { viewportBox } from "./viewport-rect.js";
import { render, setControlValue } from "./control-drawing.js";
import { queueParameterUpdate } from "./native-record.js";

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

export function drawViewCube() {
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

export const viewportEvents = [
  ["viewport-test-bounces", () => toggleBounceTest()],
  ["viewport-orbit", (payload) => orbitCamera(Number(payload?.dx), Number(payload?.dy))],
  ["viewport-pan", (payload) => {
    const { dx, dy } = nativePanPixels(payload, window.devicePixelRatio);
    panCamera(dx, dy);
  }],
  ["viewport-zoom", (payload) => zoomCamera(Number(payload?.delta))],
];

export function wireCamera() {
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
