import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { pageSuite } from "../support/harness.js";

let suite;
before(async () => {
  suite = await pageSuite();
});
after(async () => {
  await suite?.close();
});

// The page's own module instances: importing the page's already loaded modules gives their live state.
const parameters = (page) => page.evaluate(async () => (await import("/page-context.js")).scene.parameters);

async function chooseOption(page, key, text) {
  await page.locator(`select[data-key="${key}"] + .combo-trigger`).first().click();
  await page.locator(".combo-menu .combo-option", { hasText: text }).first().click();
}

test("field groups are built into their containers, controls carry their keys", async () => {
  const view = await suite.open();
  const layout = await view.page.evaluate(() => Object.fromEntries(
    ["map-fields", "texture-fields", "material-fields", "elevation-fields", "light", "grading", "camera", "output",
      "shadow-options", "postprocess"].map((id) => [id, [...document.getElementById(id).querySelectorAll(
      ":scope > details.field-group",
    )].map((group) => `${group.querySelector("summary").textContent}(${[...new Set([...group.querySelectorAll(
      ".field [data-key]",
    )].map((node) => node.dataset.key))].join(",")})`).join(" ")])));
  assert.deepEqual(layout, {
    "map-fields": "地形(surface,heightScaleMode,heightScale,heightOffset,heightStep)",
    "texture-fields": "贴图(textureOpacity) 处理(textureExposure,textureContrast,textureShadows,textureHighlights,textureSaturation)",
    "material-fields": "材质(materialColor,materialOpacity)",
    "elevation-fields": "赋色(rampInterpolation,colorRamp,elevationBlend,elevationOpacity)",
    light: "太阳(sunAltitude,sunAzimuth,sunSize,sunIntensity,sunColor) 天空(skyModel,skyIntensity,skyColor) 路径追踪(maxBounces)",
    grading: "调色(sceneExposure,sceneGamma,sceneBrightness,sceneContrast,sceneTemperature,sceneShadows,sceneHighlights)",
    camera: "相机(cameraYaw,cameraPitch,cameraDistance,fieldOfView)",
    output: "图像(width,height) 质量(samples)",
    "shadow-options": "阴影(shadowPadding)",
    postprocess: "",
  });
  const details = await view.page.evaluate(() => ({
    sliders: [...document.querySelectorAll('input[type="range"]')].length,
    noSlider: ["heightStep", "width", "height", "samples", "shadowPadding"]
      .filter((key) => document.querySelector(`input[type="range"][data-key="${key}"]`)),
    sliderName: document.querySelector('input[type="range"][data-key="sunAltitude"]').getAttribute("aria-label"),
    rampLabels: [...document.querySelectorAll("#ramp-colors input")].map((input) => input.getAttribute("aria-label")),
    editorHidden: document.querySelector("#ramp-colors").hidden,
  }));
  assert.deepEqual(details.noSlider, []);
  assert.equal(details.sliderName, "高度角滑块");
  assert.deepEqual(details.rampLabels, ["高程 0% 颜色", "高程 25% 颜色", "高程 50% 颜色", "高程 75% 颜色", "高程 100% 颜色"]);
  assert.equal(details.editorHidden, true);
  assert.deepEqual(await view.problems(), []);
  await view.close();
});

test("an invalid value is marked and never reaches the state; a valid one is copied to the slider", async () => {
  const view = await suite.open();
  const { page } = view;
  const altitude = page.locator('input[type="number"][data-key="sunAltitude"]');
  await altitude.fill("91");
  const marked = await altitude.evaluate((input) => [input.validationMessage, input.getAttribute("aria-invalid")]);
  assert.deepEqual(marked, ["数值无效", "true"]);
  assert.equal((await parameters(page)).sunAltitude, 45);
  await altitude.fill("30.4");
  assert.equal((await parameters(page)).sunAltitude, 30);
  assert.equal(await altitude.evaluate((input) => input.validity.customError), false);
  assert.equal(await page.locator('input[type="range"][data-key="sunAltitude"]').inputValue(), "30");
  // Committing the typed text redraws it normalised.
  await altitude.press("Enter");
  await altitude.blur();
  assert.equal(await altitude.inputValue(), "30");

  const bounces = page.locator('input[type="number"][data-key="maxBounces"]');
  await bounces.fill("20");
  assert.equal(await bounces.evaluate((input) => input.validationMessage), "数值无效");
  assert.equal((await parameters(page)).maxBounces, 8);
  await page.evaluate(async () => {
    const { scene } = await import("/page-context.js");
    const { render } = await import("/control-drawing.js");
    scene.parameters.experimentalBounces = true;
    render();
  });
  assert.equal(await page.locator('input[type="range"][data-key="maxBounces"]').getAttribute("max"), "100");
  assert.equal(await bounces.evaluate((input) => input.validity.customError), false, "a redraw clears the bounce mark");
  await bounces.fill("20");
  assert.equal((await parameters(page)).maxBounces, 20);
  assert.deepEqual(await view.problems(), []);
  await view.close();
});

test("sky model switches bring their own intensity", async () => {
  const view = await suite.open();
  const { page } = view;
  await chooseOption(page, "skyModel", "恒色天空");
  let state = await parameters(page);
  assert.deepEqual([state.skyModel, state.skyIntensity], ["constant", 100]);
  assert.equal(await page.locator('input[type="number"][data-key="skyIntensity"]').inputValue(), "100");
  await chooseOption(page, "skyModel", "大气天空");
  state = await parameters(page);
  assert.deepEqual([state.skyModel, state.skyIntensity], ["atmosphere", 45]);
  assert.equal(await page.locator('input[type="range"][data-key="skyIntensity"]').inputValue(), "45");
  await view.close();
});

test("appearance modes and the elevation ramp", async () => {
  const view = await suite.open();
  const { page } = view;
  await page.evaluate(() => document.querySelector("#appearance").removeAttribute("hidden"));
  await page.locator('[data-appearance="elevation"]').click();
  const shown = await page.evaluate(() => [...document.querySelectorAll("[data-appearance-panel]")]
    .filter((panel) => !panel.hidden).map((panel) => panel.dataset.appearancePanel));
  assert.deepEqual(shown, ["elevation"]);
  assert.equal((await parameters(page)).appearanceMode, "elevation");

  await chooseOption(page, "rampInterpolation", "离散");
  const texts = await page.evaluate(() => [...document.querySelector('select[data-key="colorRamp"]').options]
    .map((option) => option.textContent));
  assert.deepEqual(texts, ["森林·砂岩分级", "古地图·暖灰分级", "光谱分级", "灰度分级", "自定义"]);
  assert.match(await page.evaluate(() => document.querySelector("#ramp-preview").style.background),
    /rgb\(54, 72, 36\) 0%, rgb\(54, 72, 36\) 20%/);

  await chooseOption(page, "colorRamp", "古地图·暖灰分级");
  assert.deepEqual((await parameters(page)).rampColors,
    ["#766f69", "#979088", "#b3afa4", "#cdc9be", "#e4e1d8"], "a library ramp becomes the editing base");
  // A colour edit switches to the custom ramp, keeping the others.
  await page.evaluate(() => {
    const input = document.querySelector('#ramp-colors input[data-index="2"]');
    input.value = "#FF0000";
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  const state = await parameters(page);
  assert.equal(state.colorRamp, "custom");
  assert.deepEqual(state.rampColors, ["#766f69", "#979088", "#ff0000", "#cdc9be", "#e4e1d8"]);
  assert.equal(await page.evaluate(() => document.querySelector("#ramp-colors").hidden), false);
  assert.deepEqual(await view.problems(), []);
  await view.close();
});

test("the native record: 75 keys, polygon sent as poly, no contours, mapped height and ramp", async () => {
  const view = await suite.open();
  const { page } = view;
  await chooseOption(page, "surface", "多边形");
  const sent = await page.evaluate(async () => {
    const { scene } = await import("/page-context.js");
    const { rendererParams } = await import("/native-record.js");
    scene.parameters.contourEnabled = true;
    scene.parameters.heightScaleMode = "nonlinear";
    scene.parameters.heightScale = 3;
    scene.parameters.rampInterpolation = "discrete";
    scene.parameters.colorRamp = "grayscale";
    const params = rendererParams();
    params.cameraPan.push(9);
    return { params, pan: scene.parameters.cameraPan };
  });
  const { params } = sent;
  assert.equal(Object.keys(params).length, 75);
  assert.equal(params.surface, "poly");
  assert.equal(params.contourEnabled, false);
  assert.deepEqual([params.heightScale, params.heightCurve, params.heightScaleMode], [1, 5, "nonlinear"]);
  assert.deepEqual([params.colorRamp, params.rampColors[1]], ["custom", "#404040"]);
  assert.equal("exportOrthographic" in params, false);
  assert.deepEqual(sent.pan, [0, 0, 0], "the sent pan is a copy");
  await view.close();
});

test("projection, grid and grading buttons", async () => {
  const view = await suite.open();
  const { page } = view;
  await page.locator('[data-mode="isometric"]').click();
  await page.locator("#toggle-grid").click();
  await page.evaluate(() => document.querySelector("#grading").removeAttribute("hidden"));
  await page.locator('input[type="number"][data-key="sceneGamma"]').fill("1.5");
  await page.evaluate(async () => { (await import("/page-context.js")).scene.parameters.sceneSaturation = 40; });
  let state = await parameters(page);
  assert.deepEqual([state.projection, state.grid, state.sceneGamma], ["isometric", false, 1.5]);
  const pressed = () => page.evaluate(() => [...document.querySelectorAll('[data-mode], #toggle-grid')]
    .map((button) => button.getAttribute("aria-pressed")));
  assert.deepEqual(await pressed(), ["false", "false", "true", "false"]);
  await page.locator("#reset-grading").click();
  state = await parameters(page);
  assert.deepEqual([state.sceneGamma, state.sceneSaturation, state.projection], [2.2, 0, "isometric"]);
  assert.equal(await page.locator('input[type="number"][data-key="sceneGamma"]').inputValue(), "2.2");
  await view.close();
});

test("export-scope inputs write the export settings, never the scene", async () => {
  const view = await suite.open();
  const { page } = view;
  await page.evaluate(() => document.querySelector("#export-dialog").showModal());
  await page.locator('#output input[data-key="width"]').fill("4000");
  const result = await page.evaluate(async () => {
    const { exportSettings, scene } = await import("/page-context.js");
    const { rendererParams } = await import("/native-record.js");
    return {
      exportWidth: exportSettings.width,
      sceneWidth: scene.parameters.width,
      sentWidth: rendererParams().width,
      scale: document.querySelector("#export-scale").value,
      scaleText: document.querySelector("#export-scale + .combo-trigger").textContent,
    };
  });
  assert.deepEqual(result, { exportWidth: 4000, sceneWidth: 1920, sentWidth: 1920, scale: "custom", scaleText: "自定义" });
  await page.locator('#output input[data-key="samples"]').fill("0");
  assert.equal(await page.evaluate(async () => (await import("/page-context.js")).exportSettings.samples), 256);
  await view.close();
});

test("with the shell present but no renderer, edits make no native call", async () => {
  const view = await suite.open({ shell: { app_info: { version: "0.2.0" } } });
  const { page } = view;
  await page.locator('input[type="number"][data-key="sunAltitude"]').fill("20");
  await chooseOption(page, "surface", "方块");
  await page.locator("#toggle-grid").click();
  // Only the start sequence talks to the native side while it waits for a renderer that never gets ready.
  const startCommands = new Set(["app_info", "renderer_init", "renderer_status"]);
  assert.deepEqual((await view.calls()).filter((call) => call.command && !startCommands.has(call.command)), []);
  assert.equal((await parameters(page)).grid, false);
  assert.deepEqual(await view.problems(), []);
  await view.close();
});

test("outside texts are shown as text, never as markup", async () => {
  const view = await suite.open();
  const { page } = view;
  const name = '<img src="x" onerror="window.__injected = 1">预设';
  await page.evaluate((text) => document.querySelector("#render-preset").append(new Option(text, text)), name);
  await page.locator("#render-preset + .combo-trigger").click();
  const rows = await page.evaluate(() => ({
    texts: [...document.querySelectorAll(".combo-menu .combo-option")].map((row) => row.textContent),
    images: document.querySelectorAll(".combo-menu img").length,
  }));
  assert.deepEqual(rows, { texts: ["最近使用", name], images: 0 });
  await page.locator(".combo-option", { hasText: "预设" }).click();
  assert.equal(await page.locator("#render-preset + .combo-trigger .combo-text").textContent(), name);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  await view.close();
});
