import { test } from "node:test";
import assert from "node:assert/strict";
import {
  fields, normalizeParameter, createSceneState, resetSceneGrading, sceneGradeKeys, rampLibrary, rampPalette,
  nativeRamp,
} from "../../../src/ui/state.js";
import { nativeHeightScaling } from "../../../src/ui/height-scaling.js";
import {
  bounceLimit, switchSkyModel, toggleExperimentalBounces, acceptsExperimentalShortcut,
} from "../../../src/ui/lighting-controls.js";

function messageOf(key, value) {
  try {
    normalizeParameter(key, value);
  } catch (error) {
    return error.message;
  }
  return null;
}

test("validation messages, each from the first check that fails", () => {
  const cases = [
    // The bit depth is checked before anything else: 12 lies inside 8..16 and would otherwise round to 16.
    ["outputBitDepth", 12, "位深无效"],
    ["outputBitDepth", "8", "位深无效"],
    ["noSuchKey", 1, "未知参数"],
    ["constructor", 1, "未知参数"],
    ["__proto__", 1, "未知参数"],
    ["rampColors", ["#000000", "#000000", "#000000", "#000000"], "色带无效"],
    ["rampColors", ["#000000", "#000000", "#000000", "#000000", "#00000g"], "色带无效"],
    ["rampColors", "#000000", "色带无效"],
    ["cameraPan", [0, 0], "向量无效"],
    ["cameraPan", [0, NaN, 0], "向量无效"],
    ["cameraPan", [0, "1", 0], "向量无效"],
    ["skyModel", "Constant", "参数值无效"],
    ["surface", "poly", "参数值无效"],
    ["colorRamp", "toString", "参数值无效"],
    ["colorRamp", 0, "参数值无效"],
    ["sunColor", "fff1db", "颜色无效"],
    ["sunColor", "#fff1d", "颜色无效"],
    ["sunColor", "#fff1dbb", "颜色无效"],
    ["grid", "true", "开关值无效"],
    ["grid", 1, "开关值无效"],
    ["sunSize", 0.05, "数值超出范围"],
    ["sunAltitude", NaN, "数值超出范围"],
    ["sunAltitude", "45", "数值超出范围"],
    ["heightScale", Infinity, "数值超出范围"],
    ["maxBounces", 101, "数值超出范围"],
    ["width", 243601, "数值超出范围"],
  ];
  for (const [key, value, message] of cases) {
    assert.equal(messageOf(key, value), message, `${key} = ${JSON.stringify(value)}`);
  }
});

test("normalisation snaps numbers to the step and lower-cases colours", () => {
  const cases = [
    ["sceneGamma", 2.226, 2.23],
    ["sunSize", 0.14, 0.1],
    ["contourWidth", 0.67, 0.65],
    ["contourInterval", 0.016, 0.02],
    ["heightStep", 1234.56, 1234.6],
    ["sunAltitude", 44.6, 45],
    ["cameraYaw", -180, -180],
    ["sceneExposure", 4, 4],
    ["outputBitDepth", 16, 16],
    ["sunColor", "#FFF1DB", "#fff1db"],
    ["skyModel", "constant", "constant"],
    ["grid", false, false],
  ];
  for (const [key, value, expected] of cases) assert.equal(normalizeParameter(key, value), expected, key);
  assert.ok(Object.is(normalizeParameter("cameraYaw", -0.4), 0), "no negative zero");
  assert.deepEqual(normalizeParameter("rampColors", ["#AABBCC", "#000000", "#ffffff", "#123ABC", "#0f0F0f"]),
    ["#aabbcc", "#000000", "#ffffff", "#123abc", "#0f0f0f"]);
  const pan = [1, 2, 3];
  const copy = normalizeParameter("cameraPan", pan);
  assert.deepEqual(copy, pan);
  assert.notEqual(copy, pan);
});

test("the field table holds 74 keys whose defaults are valid values of their own fields", () => {
  const keys = Object.keys(fields);
  assert.equal(keys.length, 74);
  assert.equal(keys[0], "sunAltitude");
  assert.equal(keys[73], "shadowPadding");
  for (const key of keys) {
    assert.deepEqual(normalizeParameter(key, fields[key].value), fields[key].value, key);
  }
});

test("scene state holds copies of the defaults; the grading reset touches only the grading", () => {
  const a = createSceneState();
  const b = createSceneState();
  a.parameters.rampColors[0] = "#ffffff";
  a.parameters.cameraPan[0] = 5;
  assert.equal(b.parameters.rampColors[0], "#26523b");
  assert.equal(fields.rampColors.value[0], "#26523b");
  assert.deepEqual(b.parameters.cameraPan, [0, 0, 0]);

  for (const key of [...sceneGradeKeys, "sceneSaturation", "sunAltitude"]) a.parameters[key] = 3;
  resetSceneGrading(a.parameters);
  for (const key of [...sceneGradeKeys, "sceneSaturation"]) assert.equal(a.parameters[key], fields[key].value, key);
  assert.equal(a.parameters.sunAltitude, 3);
});

test("height mapping from the page scale to the native record", () => {
  const cases = [
    ["linear", 1, 0.2, 1],
    ["linear", 5, 1, 1],
    ["accelerated", 2, 0.8, 1],
    ["nonlinear", 0.5, 0.05, 0.25],
    ["nonlinear", 1, 0.2, 1],
    ["nonlinear", 3, 1, 5],
  ];
  for (const [mode, scale, heightScale, heightCurve] of cases) {
    const sent = nativeHeightScaling({ heightScaleMode: mode, heightScale: scale });
    assert.ok(Math.abs(sent.heightScale - heightScale) < 1e-12, `${mode} ${scale}: ${sent.heightScale}`);
    assert.equal(sent.heightCurve, heightCurve, `${mode} ${scale}`);
    assert.equal(sent.heightScaleMode, mode);
  }
});

test("ramp mapping: only continuous spectral and grayscale go by name", () => {
  const custom = ["#010101", "#020202", "#030303", "#040404", "#050505"];
  const cases = [
    ["discrete", "grayscale", "custom", rampLibrary.discrete.grayscale.colors],
    ["continuous", "spectral", "spectral", rampLibrary.continuous.spectral.colors],
    ["continuous", "grayscale", "grayscale", rampLibrary.continuous.grayscale.colors],
    ["continuous", "terrain", "custom", rampLibrary.continuous.terrain.colors],
    ["discrete", "antique", "custom", rampLibrary.discrete.antique.colors],
    ["continuous", "custom", "custom", custom],
  ];
  for (const [rampInterpolation, colorRamp, sentRamp, sentColors] of cases) {
    const parameters = { rampInterpolation, colorRamp, rampColors: custom };
    assert.deepEqual(nativeRamp(parameters), { colorRamp: sentRamp, rampColors: [...sentColors] },
      `${rampInterpolation} ${colorRamp}`);
  }
  const parameters = { rampInterpolation: "continuous", colorRamp: "custom", rampColors: custom };
  const palette = rampPalette(parameters);
  palette[0] = "#ffffff";
  assert.equal(custom[0], "#010101", "the palette is a copy");
});

test("bounce limit, sky model switch and bounce test toggle", () => {
  const parameters = createSceneState().parameters;
  assert.equal(bounceLimit(parameters), 15);

  assert.equal(switchSkyModel(parameters, "atmosphere"), false);
  assert.equal(parameters.skyIntensity, 45);
  parameters.skyIntensity = 70;
  assert.equal(switchSkyModel(parameters, "atmosphere"), false, "choosing the current model changes nothing");
  assert.equal(parameters.skyIntensity, 70);
  assert.equal(switchSkyModel(parameters, "constant"), true);
  assert.equal(parameters.skyIntensity, 100);
  assert.equal(switchSkyModel(parameters, "atmosphere"), true);
  assert.equal(parameters.skyIntensity, 45);

  assert.equal(toggleExperimentalBounces(parameters), true);
  assert.equal(bounceLimit(parameters), 100);
  parameters.maxBounces = 40;
  assert.equal(toggleExperimentalBounces(parameters), false);
  assert.equal(parameters.maxBounces, 15);
  parameters.maxBounces = 9;
  toggleExperimentalBounces(parameters);
  toggleExperimentalBounces(parameters);
  assert.equal(parameters.maxBounces, 9, "a value under the limit stays");
});

test("the bounce test shortcut", () => {
  const outside = { closest: () => null };
  const inDialog = { closest: (selector) => (selector === "dialog" ? {} : null) };
  const base = { type: "keydown", code: "Backquote", key: "~", ctrlKey: true, shiftKey: true, target: outside };
  const cases = [
    [{}, true],
    [{ code: "", key: "`" }, true],
    [{ code: "", key: "~" }, true],
    [{ code: "KeyA", key: "~" }, false],
    [{ altKey: true }, false],
    [{ metaKey: true }, false],
    [{ shiftKey: false }, false],
    [{ ctrlKey: false }, false],
    [{ repeat: true }, false],
    [{ isComposing: true }, false],
    [{ defaultPrevented: true }, false],
    [{ target: inDialog }, false],
    [{ type: "keyup" }, false],
  ];
  for (const [change, accepted] of cases) {
    assert.equal(acceptsExperimentalShortcut({ ...base, ...change }), accepted, JSON.stringify(change));
  }
});
