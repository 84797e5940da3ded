import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { pageSuite, screenshotDir } from "../support/harness.js";

let suite;
before(async () => {
  suite = await pageSuite();
});
after(async () => {
  await suite?.close();
});

// selector -> expected facts; `text` is the trimmed text, `shown` whether it has a layout box.
const skeleton = [
  ["html", { attrs: { lang: "zh-CN" } }],
  ["#viewport", { attrs: { "aria-label": "地形视口" } }],
  [".title-drag", { attrs: { "data-brelmanto-drag-region": "" } }],
  ["#window-minimize", { attrs: { "aria-label": "最小化" } }],
  ["#window-maximize", { attrs: { "aria-label": "最大化" } }],
  ["#window-close", { attrs: { "aria-label": "关闭" } }],
  ["#render-progress", { text: "0 / 256", attrs: { "aria-label": "渲染采样" } }],
  ["#render-toggle", { text: "渲染", disabled: true }],
  ["#show-output", { text: "导出", classes: ["primary"] }],
  ["#map-panel", { shown: true, attrs: { "aria-label": "地形与外观" } }],
  ["#show-map", { shown: false, attrs: { title: "展开地图" } }],
  ["#inspector", { shown: true, attrs: { "aria-label": "场景参数" } }],
  ["#show-inspector", { shown: false, attrs: { title: "展开参数" } }],
  ["#tab-map", { text: "地图", attrs: { "aria-selected": "true", "aria-controls": "map" } }],
  ["#tab-appearance", { text: "外观", attrs: { "aria-selected": "false", tabindex: "-1", "aria-controls": "appearance" } }],
  ["#map", { shown: true }],
  ["#appearance", { shown: false }],
  ["#import-heightmap", { text: "导入图像", disabled: true }],
  ["#import-texture", { text: "导入贴图", disabled: true }],
  ['[data-appearance="texture"]', { text: "贴图", disabled: true, attrs: { "aria-pressed": "false" } }],
  ['[data-appearance="material"]', { text: "材质", attrs: { "aria-pressed": "true" } }],
  ['[data-appearance="elevation"]', { text: "赋色", attrs: { "aria-pressed": "false" } }],
  ['[data-appearance-panel="texture"]', { hiddenAttr: true }],
  ['[data-appearance-panel="elevation"]', { hiddenAttr: true }],
  ['[data-appearance-panel="material"]', { hiddenAttr: false }],
  ["#texture-name", { text: "未导入" }],
  ["#tab-light", { text: "光照", attrs: { "aria-selected": "true" } }],
  ["#tab-grading", { text: "调色", attrs: { "aria-selected": "false", tabindex: "-1" } }],
  ["#render-preset", { attrs: { "aria-label": "渲染预设" } }],
  ["#preset-name", { attrs: { maxlength: "40", placeholder: "预设名称", "aria-label": "预设名称" } }],
  ["#save-preset", { text: "保存" }],
  ["#apply-preset", { text: "应用" }],
  ["#remove-preset", { text: "删除" }],
  ["#reset-render", { text: "恢复默认" }],
  ["#light", { shown: true }],
  ["#grading", { shown: false }],
  ["#reset-grading", { text: "重置" }],
  ["#camera", { shown: false, attrs: { role: "region", "aria-label": "相机设置" } }],
  ["#panels", { attrs: { title: "切换面板 · Tab", "aria-label": "切换面板", "aria-pressed": "true" } }],
  ["#reset-camera", { attrs: { title: "重置相机" } }],
  ["#camera-toggle", { text: "相机", attrs: { "aria-expanded": "false", "aria-controls": "camera" } }],
  ['[data-mode="perspective"]', { text: "透视", attrs: { "aria-pressed": "true" } }],
  ['[data-mode="orthographic"]', { text: "正交", attrs: { "aria-pressed": "false" } }],
  ['[data-mode="isometric"]', { text: "等轴", attrs: { "aria-pressed": "false" } }],
  ["#toggle-grid", { text: "网格", attrs: { "aria-pressed": "true" } }],
  ["#view-cube", { shown: true, attrs: { "aria-label": "视图立方体" } }],
  ['#view-cube [data-view="iso"]', { text: "等轴", attrs: { "aria-label": "等轴视图" } }],
  ["#export-dialog", { shown: false, attrs: { "aria-labelledby": "export-title" } }],
  ["#export-title", { text: "导出" }],
  ["#close-export", { text: "✕", attrs: { "aria-label": "关闭导出" } }],
  ["#preview-kind", { text: "当前视图" }],
  ["#preview-zoom", { text: "100%" }],
  ["#export-preview-image", { attrs: { alt: "渲染预览", draggable: "false" } }],
  ["#geo-options", { hiddenAttr: true }],
  ["#export-georeference", { disabled: true }],
  ["#shadow-options", { hiddenAttr: true }],
  ["#export-job", { hiddenAttr: true, attrs: { "aria-label": "导出进度" } }],
  ["#export-job-percent", { text: "0%" }],
  ["#export-job-bar", { attrs: { max: "100", value: "0" } }],
  ["#open-export-file", { text: "打开文件", hiddenAttr: true }],
  ["#open-export-directory", { text: "打开目录", hiddenAttr: true }],
  ["#bounce-test-notice", { shown: false, attrs: { role: "status", "aria-live": "polite" } }],
  ["#error-dialog .error-title", { text: "操作失败" }],
  ["#close-error", { text: "确定" }],
];

test("the skeleton's ids, texts and initial states", async () => {
  const view = await suite.open();
  const { page } = view;
  const facts = await page.evaluate((entries) => entries.map(([selector, expected]) => {
    const node = document.querySelector(selector);
    if (!node) return [selector, null];
    const fact = {};
    if ("text" in expected) fact.text = node.textContent.trim();
    if ("shown" in expected) fact.shown = node.getClientRects().length > 0;
    if ("hiddenAttr" in expected) fact.hiddenAttr = node.hidden;
    if ("disabled" in expected) fact.disabled = node.disabled;
    if ("classes" in expected) fact.classes = expected.classes.filter((name) => node.classList.contains(name));
    if (expected.attrs) {
      fact.attrs = Object.fromEntries(Object.keys(expected.attrs).map((name) => [name, node.getAttribute(name)]));
    }
    return [selector, fact];
  }), skeleton);
  for (const [index, [selector, fact]] of facts.entries()) {
    assert.deepEqual(fact, skeleton[index][1], selector);
  }

  const lists = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll(
    "#export-format, #export-depth, #export-framing, #export-scale, #export-extent, #export-terrain-scale, #render-preset",
  )].map((select) => [select.id, [select.getAttribute("aria-label"),
    [...select.options].map((option) => `${option.value}=${option.textContent}`).join(" ")]])));
  assert.deepEqual(lists, {
    "render-preset": ["渲染预设", "=最近使用"],
    "export-format": ["导出格式", "png=PNG geotiff=TIFF"],
    "export-depth": ["输出位深", "8=8-bit 16=16-bit"],
    "export-framing": ["导出取景", "view=当前视图 source=原图正射"],
    "export-scale": ["输出倍率", "1=1× 2=2× 3=3× custom=自定义"],
    "export-extent": ["正射范围", "source=原范围 shadow=包含阴影"],
    "export-terrain-scale": ["导出地形精度", "source=原始 half=1/2 quarter=1/4 preview=预览"],
  });
  assert.deepEqual(await view.problems(), []);
  await view.close();
});

test("exactly the floating elements are overlays", async () => {
  const view = await suite.open();
  const overlays = await view.page.evaluate(() => [...document.querySelectorAll("[data-native-overlay]")]
    .map((node) => node.id || `.${node.classList[0]}`));
  assert.deepEqual(overlays, [
    ".title-drag", ".window-controls", ".renderbar", "map-panel", "show-map", "inspector", "show-inspector",
    "camera", ".dock", "view-cube", "export-dialog", "bounce-test-notice",
  ]);
  const unmarked = await view.page.evaluate(() => ["#viewport", ".window-edge", "#error-dialog"]
    .map((selector) => document.querySelector(selector).hasAttribute("data-native-overlay")));
  assert.deepEqual(unmarked, [false, false, false]);
  await view.close();
});

test("the window edge squares off, the empty preview shows only its checkerboard", async () => {
  const view = await suite.open();
  const { page } = view;
  const radius = () => page.evaluate(() => getComputedStyle(document.querySelector(".window-edge")).borderTopLeftRadius);
  assert.equal(await radius(), "12px");
  await page.evaluate(() => document.documentElement.classList.add("window-square"));
  assert.equal(await radius(), "0px");

  const preview = await page.evaluate(() => {
    document.querySelector("#export-dialog").showModal();
    const image = document.querySelector("#export-preview-image");
    const area = getComputedStyle(document.querySelector(".preview-image"));
    return { visibility: getComputedStyle(image).visibility, pattern: area.backgroundImage.startsWith("conic-gradient") };
  });
  assert.deepEqual(preview, { visibility: "hidden", pattern: true });
  await view.close();
});

test("narrow windows: the left panel shows only when opened on purpose", async () => {
  const cases = [
    [1200, false, 248],
    [1000, false, 220],
    [800, false, 0],
    [800, true, 240],
  ];
  for (const [width, mobileOpen, panelWidth] of cases) {
    const view = await suite.open({ width, height: 700 });
    // At 800 px the panel starts collapsed; its reopen button shows it on purpose.
    if (mobileOpen) await view.page.locator("#show-map").click();
    const measured = await view.page.evaluate(() => document.querySelector("#map-panel").getBoundingClientRect().width);
    assert.equal(measured, panelWidth, `${width} px, mobile-open ${mobileOpen}`);
    await view.close();
  }
});

test("screenshots at 1200 and 800 pixels wide", async () => {
  const dir = await screenshotDir();
  for (const [width, height] of [[1200, 800], [800, 580]]) {
    const view = await suite.open({ width, height });
    await view.page.screenshot({ path: path.join(dir, `page-${width}.png`) });
    // Nothing that should stay inside the window spills out of it.
    const outside = await view.page.evaluate(() => [...document.querySelectorAll("[data-native-overlay]")]
      .filter((node) => node.getClientRects().length > 0)
      .filter((node) => {
        const box = node.getBoundingClientRect();
        return box.left < 0 || box.top < 0 || box.right > innerWidth || box.bottom > innerHeight;
      }).map((node) => node.id || node.className));
    assert.deepEqual(outside, [], `${width} px`);
    assert.deepEqual(await view.problems(), []);
    await view.close();
  }
});

test("the harness reports policy violations and console errors", async () => {
  const view = await suite.open();
  await view.page.evaluate(() => {
    document.body.setAttribute("style", "color: red");
    console.error("boom");
  });
  await view.page.waitForFunction(() => window.__pageProblems.length > 0);
  const problems = await view.problems();
  assert.ok(problems.some((text) => text.startsWith("policy violation: style-src")), problems.join("\n"));
  assert.ok(problems.includes("console error: boom"), problems.join("\n"));
  await view.close();
});
