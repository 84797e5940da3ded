import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { pageSuite } from "../support/harness.js";
import { rendererStatus, readyShell, openReady, commands, pngBytes, nextPolls } from "../support/native.js";

let suite;
before(async () => {
  suite = await pageSuite();
});
after(async () => {
  await suite?.close();
});

const dem = rendererStatus({
  mapName: "dem.tif", mapWidth: 3601, mapHeight: 3601,
  source: { path: "/data/dem.tif", width: 3601, height: 3601, geo: null },
});
const shell = (changes = {}) => readyShell({ renderer_init: dem, renderer_status: dem, renderer_update: dem, ...changes });

async function choose(page, id, text) {
  await page.locator(`#${id} + .combo-trigger`).click();
  await page.locator(".combo-menu .combo-option", { hasText: text }).first().click();
}

const dialogState = (page) => page.evaluate(async () => {
  const { exportSettings } = await import("/page-context.js");
  const $ = (selector) => document.querySelector(selector);
  return {
    size: [exportSettings.width, exportSettings.height],
    inputs: [$('#output [data-key="width"]').value, $('#output [data-key="height"]').value],
    scale: $("#export-scale").value,
    kind: $("#preview-kind").textContent,
    progress: $("#preview-progress").textContent,
    geoShown: !$("#geo-options").hidden,
    buttons: [$("#export-image").hidden, $("#export-geotiff").hidden],
    image: ($("#export-preview-image").getAttribute("src") ?? "").slice(0, 5),
    decoded: $("#export-preview-image").naturalWidth,
  };
});

test("sizes follow the framing and the multiplier; previews carry the neutral frozen request", async () => {
  const view = await openReady(suite, { shell: shell() });
  const { page } = view;
  await page.locator("#show-output").click();
  await page.waitForFunction(() => document.querySelector("#preview-progress").textContent === "4 采样");
  let state;
  await page.waitForFunction(() => document.querySelector("#export-preview-image").complete);
  state = await dialogState(page);
  assert.deepEqual([state.size, state.inputs, state.scale, state.kind, state.geoShown, state.buttons, state.image,
    state.decoded], [[3601, 2401], ["3601", "2401"], "1", "当前视图", false, [false, true], "blob:", 1]);
  const [preview] = await commands(view, "renderer_preview");
  const { orthographic, params } = preview.args;
  assert.equal(orthographic, false);
  assert.equal(Object.keys(params).length, 76);
  assert.deepEqual(
    [params.grid, params.contourEnabled, params.exposure, params.gamma, params.outputContrast, params.exportShadow,
      params.exportGeoreference, params.width, params.height, params.exportOrthographic],
    [false, false, 1, 2.2, 0, false, false, 3601, 2401, false],
  );

  await choose(page, "export-framing", "原图正射");
  await choose(page, "export-scale", "2×");
  state = await dialogState(page);
  assert.deepEqual([state.size, state.kind, state.geoShown, state.scale], [[7202, 7202], "原图正射", true, "2"]);
  assert.equal(await page.locator("#export-georeference").isDisabled(), true, "no CRS, no georeference");
  await choose(page, "export-format", "TIFF");
  assert.deepEqual((await dialogState(page)).buttons, [true, false]);
  await choose(page, "export-extent", "包含阴影");
  assert.equal(await page.locator("#shadow-options").isVisible(), true);
  await page.waitForFunction(() => window.__shellStub.log.filter((call) => call.command === "renderer_preview")
    .some((call) => call.args.orthographic && call.args.params.exportShadow && call.args.params.width === 7202));

  // A typed width switches the list to custom; back to the view framing keeps the longer side.
  await choose(page, "export-framing", "当前视图");
  state = await dialogState(page);
  assert.deepEqual([state.size, state.scale], [[3601, 2401], "1"]);
  await page.locator('#output input[data-key="width"]').fill("7202");
  assert.equal(await page.evaluate(() => document.querySelector("#export-scale").value), "custom");
  // The status polls leave a field alone while the user types into it.
  await page.locator('#output input[data-key="width"]').fill("");
  await nextPolls(view, 2);
  assert.equal(await page.locator('#output input[data-key="width"]').inputValue(), "");
  await page.locator("#close-export").click();
  await page.locator("#show-output").click();
  assert.deepEqual((await dialogState(page)).size, [7202, 4802]);

  // Zoom: buttons, clamping, fit; closing resets it and releases the image.
  for (let i = 0; i < 10; i += 1) await page.locator("#preview-zoom-in").click();
  assert.equal(await page.locator("#preview-zoom").textContent(), "400%");
  await page.locator("#preview-zoom-out").click();
  assert.equal(await page.locator("#preview-zoom").textContent(), "320%");
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => document.querySelector("#export-dialog").open), false);
  await page.waitForFunction(() => document.querySelector("#preview-zoom").textContent === "100%");
  assert.deepEqual([await page.locator("#preview-zoom").textContent(),
    await page.evaluate(() => document.querySelector("#export-preview-image").hasAttribute("src"))], ["100%", false]);
  assert.deepEqual(await view.problems(), []);
  await view.close();
});

test("a stale preview is dropped and a new one follows", async () => {
  // Only the test moves the page's clock: the preview's 450 ms delay has surely passed when it says so.
  const view = await openReady(suite, { clock: true, shell: shell({ renderer_preview: { hold: true } }) });
  const { page } = view;
  await page.locator("#show-output").click();
  await page.waitForFunction(() => window.__shellStub.log.some((call) => call.command === "renderer_preview"));
  assert.equal((await dialogState(page)).progress, "渲染中");
  await choose(page, "export-depth", "16-bit");
  await page.clock.runFor(600);
  assert.equal((await commands(view, "renderer_preview")).length, 1, "no second preview while one runs");
  await page.evaluate((bytes) => window.__shellStub.release("renderer_preview", bytes), pngBytes);
  assert.equal((await dialogState(page)).image, "", "the stale result is not shown");
  await page.clock.runFor(450);
  await page.waitForFunction(() => window.__shellStub.log.filter((call) => call.command === "renderer_preview").length === 2);
  const second = (await commands(view, "renderer_preview"))[1];
  assert.equal(second.args.params.outputBitDepth, 16);
  await page.evaluate((bytes) => window.__shellStub.release("renderer_preview", bytes), pngBytes);
  await page.waitForFunction(() => document.querySelector("#preview-progress").textContent === "4 采样");
  assert.equal((await dialogState(page)).image, "blob:");
  assert.deepEqual(await view.problems(), []);
  await view.close();
});

test("export: progress while it runs, the result with its open buttons, no closing meanwhile", async () => {
  const view = await openReady(suite, { shell: shell({ renderer_export: { hold: true }, renderer_open_export: null }) });
  const { page } = view;
  await page.locator("#show-output").click();
  await page.waitForFunction(() => document.querySelector("#preview-progress").textContent === "4 采样");
  await page.locator("#export-image").click();
  await page.waitForFunction(() => window.__shellStub.log.some((call) => call.command === "renderer_export"));
  const [exported] = await commands(view, "renderer_export");
  assert.deepEqual(Object.keys(exported.args), ["params"]);
  assert.equal(exported.args.params.width, 3601);

  await page.evaluate((status) => {
    window.__shellStub.answers.renderer_status = status;
  }, { ...dem, exporting: true, exportProgress: 37, exportWorkProgress: null });
  await page.waitForFunction(() => document.querySelector("#export-job-percent").textContent === "37%");
  const running = await page.evaluate(() => ({
    job: !document.querySelector("#export-job").hidden,
    remaining: document.querySelector("#export-job-remaining").textContent,
    preview: document.querySelector("#preview-progress").textContent,
    bar: document.querySelector("#render-progress").textContent,
    cancel: !document.querySelector("#cancel-export").hidden,
    closeDisabled: document.querySelector("#close-export").disabled,
  }));
  assert.deepEqual(running, { job: true, remaining: "正在估算…", preview: "37%", bar: "导出 37%", cancel: true,
    closeDisabled: true });
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => document.querySelector("#export-dialog").open), true,
    "Escape does not close the dialog during an export");

  await page.evaluate((status) => {
    window.__shellStub.answers.renderer_status = status;
    window.__shellStub.release("renderer_export", "/out/dem.png");
  }, dem);
  await page.waitForFunction(() => document.querySelector("#preview-progress").textContent === "已导出");
  assert.deepEqual(await page.evaluate(() => [document.querySelector("#export-job").hidden,
    document.querySelector("#open-export-file").hidden, document.querySelector("#open-export-directory").hidden]),
  [true, false, false]);
  await page.locator("#open-export-directory").click();
  await page.waitForFunction(() => window.__shellStub.log.some((call) => call.command === "renderer_open_export"));
  assert.deepEqual((await commands(view, "renderer_open_export")).map((call) => call.args), [{ directory: true }]);
  assert.deepEqual(await view.problems(), []);
  await view.close();
});
