import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { pageSuite } from "../support/harness.js";
import { openReady, commands } from "../support/native.js";

let suite;
before(async () => {
  suite = await pageSuite();
});
after(async () => {
  await suite?.close();
});

const camera = (page) => page.evaluate(async () => {
  const { scene } = await import("/page-context.js");
  const p = scene.parameters;
  return { yaw: p.cameraYaw, pitch: p.cameraPitch, distance: p.cameraDistance, pan: [...p.cameraPan],
    projection: p.projection };
});
const emit = (page, name, payload) => page.evaluate(([event, value]) => window.__shellStub.emit(event, value),
  [name, payload]);

test("viewport events at device pixel ratio 2: orbit in device pixels, pan in CSS pixels, zoom in notches", async () => {
  const view = await openReady(suite, { deviceScaleFactor: 2 });
  const { page } = view;
  await emit(page, "viewport-orbit", { dx: 10, dy: 0 });
  await emit(page, "viewport-zoom", { delta: 1 });
  let state = await camera(page);
  assert.equal(state.yaw, 48, "a native orbit of 10 device pixels turns the yaw by 3 degrees");
  assert.ok(Math.abs(state.distance - 10 * Math.exp(-0.1)) < 1e-12);
  await page.waitForFunction(() => document.querySelector('input[type="number"][data-key="cameraYaw"]').value === "48");

  await emit(page, "viewport-pan", { dx: 10, dy: 0 });
  const nativePan = (await camera(page)).pan;
  const pagePan = await page.evaluate(async () => {
    const { scene } = await import("/page-context.js");
    const { panCamera } = await import("/camera.js");
    scene.parameters.cameraPan = [0, 0, 0];
    panCamera(5, 0);
    return [...scene.parameters.cameraPan];
  });
  assert.deepEqual(nativePan, pagePan);
  assert.ok(Math.abs(nativePan[0]) > 0);

  // With the export dialog open, viewport events change nothing.
  await page.locator("#show-output").click();
  state = await camera(page);
  await emit(page, "viewport-orbit", { dx: 100, dy: 100 });
  await emit(page, "viewport-pan", { dx: 100, dy: 100 });
  await emit(page, "viewport-zoom", { delta: 5 });
  await emit(page, "viewport-test-bounces", null);
  assert.deepEqual(await camera(page), state);
  assert.equal(await page.evaluate(async () => (await import("/page-context.js")).scene.parameters.experimentalBounces), false);
  assert.deepEqual(await view.problems(), []);
  await view.close();
});

test("page pointer input: right-drag orbits, Shift pans, the wheel zooms; the yaw wraps, the pitch clamps", async () => {
  const view = await openReady(suite);
  const { page } = view;
  await page.evaluate(async () => {
    const { scene } = await import("/page-context.js");
    scene.parameters.cameraYaw = 179;
  });
  // The page's panels cover much of the window; the middle stays open to the viewport.
  await page.mouse.move(600, 450);
  await page.mouse.down({ button: "right" });
  await page.mouse.move(610, 450);
  await page.mouse.move(610, 850);
  await page.mouse.up({ button: "right" });
  let state = await camera(page);
  assert.ok(Math.abs(state.yaw - -178) < 1e-9, `yaw ${state.yaw}`);
  assert.equal(state.pitch, 90);

  await page.mouse.move(600, 450);
  await page.keyboard.down("Shift");
  await page.mouse.down({ button: "right" });
  await page.mouse.move(620, 450);
  await page.mouse.up({ button: "right" });
  await page.keyboard.up("Shift");
  const yawBefore = state.yaw;
  state = await camera(page);
  assert.equal(state.yaw, yawBefore, "a pan does not orbit");
  assert.ok(state.pan.some((value) => value !== 0), "Shift and right-drag pans");

  await page.mouse.wheel(0, -100);
  await page.waitForFunction(async () => (await import("/page-context.js")).scene.parameters.cameraDistance < 10);
  state = await camera(page);
  assert.ok(Math.abs(state.distance - 10 * Math.exp(-0.1)) < 1e-12, `distance ${state.distance}`);

  // A move without the right button ends the drag.
  await page.mouse.move(300, 450);
  const before = await camera(page);
  await page.mouse.move(600, 450);
  assert.deepEqual(await camera(page), before);
  const updates = await commands(view, "renderer_update");
  assert.ok(updates.length >= 2);
  assert.deepEqual(await view.problems(), []);
  await view.close();
});

test("standard views, the cube, the projection buttons and the reset", async () => {
  const view = await openReady(suite);
  const { page } = view;
  const faces = () => page.evaluate(() => [...document.querySelectorAll("#view-cube-faces > g")].map((node) => ({
    view: node.getAttribute("data-view"), label: node.getAttribute("aria-label"), text: node.textContent,
    points: node.querySelector("polygon").getAttribute("points"),
  })));
  const initial = await faces();
  assert.deepEqual(initial.map((face) => face.view).sort(), ["back", "right", "top"]);
  assert.match(initial[0].points, /^(\d+\.\d{3},\d+\.\d{3} ){3}\d+\.\d{3},\d+\.\d{3}$/);

  const row = await page.evaluate(() => {
    const group = document.querySelector("#camera .view-presets");
    return [group.getAttribute("role"), group.getAttribute("aria-label"),
      [...group.querySelectorAll("button")].map((button) => `${button.dataset.view}:${button.textContent}:${button.getAttribute("aria-label")}`)];
  });
  assert.deepEqual(row, ["group", "标准视图", ["top:顶:顶视图", "front:前:前视图", "back:后:后视图", "left:左:左视图",
    "right:右:右视图", "iso:等轴:等轴视图"]]);
  await page.locator("#camera-toggle").click();
  await page.locator('.view-presets [data-view="top"]').click();
  assert.deepEqual(await faces(), [{ view: "top", label: "顶视图", text: "顶",
    points: "31.000,65.000 69.000,65.000 69.000,27.000 31.000,27.000" }]);
  let state = await camera(page);
  assert.deepEqual([state.yaw, state.pitch, state.projection], [-90, 90, "orthographic"]);
  assert.equal(await page.locator('[data-mode="orthographic"]').getAttribute("aria-pressed"), "true");

  // The cube's own faces and its keyboard.
  await page.locator("#view-cube").locator('[data-view="iso"]').click();
  state = await camera(page);
  assert.deepEqual([state.yaw, state.pitch, state.projection], [45, 35.26439, "isometric"]);
  await page.locator('#view-cube-faces g[data-view="right"]').focus();
  await page.keyboard.press("Enter");
  assert.deepEqual((await camera(page)).yaw, 0);

  await page.locator('[data-mode="perspective"]').click();
  await page.evaluate(async () => {
    const { scene } = await import("/page-context.js");
    Object.assign(scene.parameters, { cameraDistance: 3, cameraPan: [1, 2, 3], fieldOfView: 30 });
  });
  await page.locator("#reset-camera").click();
  state = await camera(page);
  assert.deepEqual(state, { yaw: 45, pitch: 35, distance: 10, pan: [0, 0, 0], projection: "perspective" });
  await page.waitForFunction(() => window.__shellStub.log.findLast((call) => call.command === "renderer_update")
    ?.args.params.cameraDistance === 10);
  const last = (await commands(view, "renderer_update")).at(-1).args.params;
  assert.deepEqual([last.cameraYaw, last.cameraDistance, last.cameraPan], [45, 10, [0, 0, 0]], "the reset is sent");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#camera").isHidden(), true, "Escape closes the popover");
  assert.deepEqual(await view.problems(), []);
  await view.close();
});

test("bounce test mode: event and shortcut toggle, notices, refused while a dialog is open", async () => {
  const view = await openReady(suite, { clock: true });
  const { page } = view;
  // Only the test moves the page's clock, so the notice's 4 s hold is measured exactly.
  const mode = () => page.evaluate(async () => {
    const { scene } = await import("/page-context.js");
    const notice = document.querySelector("#bounce-test-notice");
    return [scene.parameters.experimentalBounces, scene.parameters.maxBounces, notice.hidden, notice.textContent,
      document.querySelector('input[type="number"][data-key="maxBounces"]').max];
  });
  await emit(page, "viewport-test-bounces", null);
  assert.deepEqual(await mode(), [true, 8, false, "反弹测试模式 · 上限 100", "100"]);
  await page.evaluate(async () => {
    (await import("/page-context.js")).scene.parameters.maxBounces = 60;
  });
  await page.clock.runFor(10000);
  assert.equal((await mode())[2], false, "the notice stays while the mode is on");

  await page.keyboard.press("Control+Shift+Backquote");
  assert.deepEqual(await mode(), [false, 15, false, "反弹测试模式已关闭 · 上限 15", "15"]);
  await page.clock.runFor(3900);
  assert.equal((await mode())[2], false);
  await page.clock.runFor(200);
  assert.equal((await mode())[2], true, "hidden 4 s after turning off");

  await page.evaluate(() => document.querySelector("#error-dialog").showModal());
  await emit(page, "viewport-test-bounces", null);
  await page.keyboard.press("Control+Shift+Backquote");
  await page.keyboard.press("Control+Alt+Shift+Backquote");
  assert.equal((await mode())[0], false);
  assert.deepEqual(await view.problems(), []);
  await view.close();
});
