import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, installManualTimers } from "../support/harness.js";
import { rendererStatus, readyShell, openReady, commands, nextPolls } from "../support/native.js";

let suite;
before(async () => {
  suite = await pageSuite();
});
after(async () => {
  await suite?.close();
});

const waiting = rendererStatus({ ready: false, mapWidth: 0, width: 0 });

test("start order: init, 50 ms waits until ready, listeners in order, 250 ms polls, ui_ready", async () => {
  const view = await suite.open({
    clock: true,
    shell: readyShell({ renderer_init: waiting, renderer_status: [waiting, rendererStatus({ mapWidth: 0 }), rendererStatus()] }),
  });
  const { page } = view;
  await page.waitForFunction(() => window.__shellStub.log.some((call) => call.command === "renderer_init"));
  // Each 50 ms step of the clock lets one wait end and its status call follow.
  for (let polls = 1; polls <= 3; polls += 1) {
    await page.clock.runFor(50);
    await page.waitForFunction((n) => window.__shellStub.log.filter((call) => call.command === "renderer_status").length === n,
      polls);
  }
  await page.waitForFunction(() => document.body.dataset.nativeReady === "true");
  assert.equal(await page.evaluate(() => window.__BRELMANTO_UI_READY__), true);

  const calls = (await view.calls()).filter((call) => call.command !== "renderer_resize" && !call.window);
  const names = calls.map((call) => call.command ?? `listen ${call.listen}`);
  // The clock has not reached the first 250 ms poll.
  assert.deepEqual(names, [
    "app_info", "renderer_init", "renderer_status", "renderer_status", "renderer_status", "renderer_update",
    "listen viewport-test-bounces", "listen viewport-orbit", "listen viewport-pan", "listen viewport-zoom", "ui_ready",
  ]);
  const init = calls[1].args;
  assert.deepEqual(Object.keys(init), ["rect", "params"]);
  assert.equal(Object.keys(init.params).length, 75);
  assert.deepEqual([init.rect.width, init.rect.height, init.rect.visible], [1200, 800, true]);
  // Only the test moves the clock, so each wait measures exactly its 50 ms.
  const times = calls.slice(1, 5).map((call) => call.at);
  assert.deepEqual(times.slice(1).map((at, i) => at - times[i]), [50, 50, 50]);
  const count = await page.evaluate(() => document.querySelectorAll("button, input, select").length);
  assert.deepEqual(calls.at(-1).args, { controlCount: count });
  assert.deepEqual(await page.evaluate(() => [document.querySelector("#render-toggle").disabled,
    document.querySelector("#import-heightmap").disabled]), [false, false]);

  const before = (await commands(view, "renderer_status")).length;
  await page.clock.runFor(1000);
  assert.equal((await commands(view, "renderer_status")).length - before, 4, "a poll every 250 ms");
  assert.deepEqual(await view.problems(), []);
  await view.close();
});

test("start failures: timeout, init error, status error; the page stays without a renderer", async () => {
  const cases = [
    [readyShell({ renderer_init: waiting, renderer_status: waiting }), "渲染初始化超时"],
    [readyShell({ renderer_init: { error: "无法创建 OpenGL 上下文" } }), "无法创建 OpenGL 上下文"],
    [readyShell({ renderer_init: waiting, renderer_status: rendererStatus({ ready: false, error: "渲染线程已停止" }) }),
      "渲染线程已停止"],
  ];
  for (const [shell, text] of cases) {
    const view = await suite.open({ clock: true, shell });
    const { page } = view;
    await page.waitForFunction(() => window.__shellStub.log.some((call) => call.command === "renderer_init"));
    await page.clock.runFor(29000);
    if (text === "渲染初始化超时") {
      assert.equal(await page.evaluate(() => document.body.dataset.nativeReady), undefined, "still waiting at 29 s");
      await page.clock.runFor(2000);
    }
    await page.waitForFunction(() => document.body.dataset.nativeReady === "false");
    assert.deepEqual(await page.evaluate(() => [document.querySelector("#error-dialog").open,
      document.querySelector("#error-text").textContent, window.__BRELMANTO_UI_READY__]), [true, text, undefined]);
    const polls = (await commands(view, "renderer_status")).length;
    await page.clock.runFor(1000);
    assert.equal((await commands(view, "renderer_status")).length, polls, `${text}: no polling`);
    assert.deepEqual(await commands(view, "ui_ready"), []);
    await view.close();
  }
});

test("the scheduler: newest value only, 16 ms apart, flush waits then sends at once", async () => {
  const view = await suite.open();
  await installManualTimers(view.page);
  const result = await view.page.evaluate(async () => {
    const { createLatestValueScheduler } = await import("/latest-value-scheduler.js");
    const clock = window.__manualTimers;
    const sends = [];
    const errors = [];
    let settle = null;
    const scheduler = createLatestValueScheduler((value) => {
      sends.push({ value, at: clock.now() });
      return new Promise((resolve, reject) => {
        settle = { resolve, reject };
      });
    }, { onError: (error) => errors.push(error), now: clock.now, setTimer: clock.setTimer, clearTimer: clock.clearTimer });
    scheduler.request({ n: 0, list: [1] });
    await clock.advance(5);
    for (let n = 1; n <= 5; n += 1) scheduler.request({ n, list: [n] });
    settle.resolve("ok");
    await clock.advance(60);
    const afterRequests = sends.map((send) => send.value.n);
    const gap = sends[1].at - sends[0].at;

    // A flush while a send is in flight waits for it, then sends at once.
    const flushed = scheduler.flush({ n: 9 });
    await clock.advance(5);
    const beforeRelease = sends.length;
    const releasedAt = clock.now();
    settle.resolve("ok");
    await clock.settle();
    const flushSend = sends.at(-1);
    settle.resolve("ok");
    await flushed;

    const failing = scheduler.flush({ n: 10 });
    await clock.settle();
    settle.reject("渲染线程已停止");
    const failure = await failing.then(() => "resolved", (error) => error);
    return {
      afterRequests, gap, beforeRelease, flushValue: flushSend.value.n, flushDelay: flushSend.at - releasedAt,
      failure, errors, total: sends.length,
    };
  });
  assert.deepEqual(result.afterRequests, [0, 5]);
  assert.equal(result.gap, 16, "the second start waits out the interval");
  assert.equal(result.beforeRelease, 2);
  assert.equal(result.flushValue, 9);
  assert.equal(result.flushDelay, 0, "the flushed value is sent at once, without a timer");
  assert.deepEqual([result.failure, result.errors, result.total], ["渲染线程已停止", ["渲染线程已停止"], 4]);
  await view.close();
});

test("a throwing result handler does not stall the scheduler", async () => {
  const view = await suite.open();
  await installManualTimers(view.page);
  const sent = await view.page.evaluate(async () => {
    const { createLatestValueScheduler } = await import("/latest-value-scheduler.js");
    const clock = window.__manualTimers;
    const values = [];
    const scheduler = createLatestValueScheduler(async (value) => values.push(value), {
      onResult: () => {
        throw new Error("bad status");
      },
      now: clock.now,
      setTimer: clock.setTimer,
      clearTimer: clock.clearTimer,
    });
    await scheduler.flush(1);
    scheduler.request(2);
    await clock.advance(16);
    return values;
  });
  assert.deepEqual(sent, [1, 2]);
  await view.close();
});

test("a failing update during pause is shown once", async () => {
  const view = await openReady(suite);
  const { page } = view;
  await page.evaluate(() => {
    const dialog = document.querySelector("#error-dialog");
    const showModal = dialog.showModal.bind(dialog);
    window.__errorShown = 0;
    dialog.showModal = () => {
      window.__errorShown += 1;
      showModal();
    };
  });
  await page.locator('input[type="number"][data-key="sunAltitude"]').fill("20");
  // The change has gone out and been answered; only the flush before the pause fails.
  await page.waitForFunction(() => window.__shellStub.log.some((call) => call.command === "renderer_update"
    && call.args.params.sunAltitude === 20));
  await page.evaluate(() => {
    window.__shellStub.answers.renderer_update = { error: "参数无效" };
  });
  await page.locator("#render-toggle").click();
  await page.waitForFunction(() => document.querySelector("#error-dialog").open);
  await nextPolls(view);
  assert.deepEqual(await page.evaluate(() => [window.__errorShown, document.querySelector("#error-text").textContent]),
    [1, "参数无效"]);
  assert.deepEqual(await commands(view, "renderer_pause"), [], "the pause waits for a successful flush");
  await view.close();
});

test("measurement: device pixels, a zero-height box, hidden panels and a closed dialog", async () => {
  const view = await suite.open({ deviceScaleFactor: 1.5 });
  const { page } = view;
  const result = await page.evaluate(async () => {
    const { viewportRect } = await import("/viewport-rect.js");
    const viewport = document.querySelector("#viewport");
    const count = () => window.__BRELMANTO_OVERLAYS__().length;
    const all = count();
    document.querySelector("#inspector").hidden = true;
    const withoutInspector = count();
    document.querySelector("#export-dialog").showModal();
    const withDialog = count();
    document.querySelector("#export-dialog").close();
    Object.assign(viewport.style, { inset: "auto", left: "10px", top: "20px", width: "801px", height: "0px" });
    const rect = viewportRect();
    const inspectorBox = document.querySelector("#map-panel").getBoundingClientRect();
    return { all, withoutInspector, withDialog, rect, first: window.__BRELMANTO_OVERLAYS__()[0], inspectorBox };
  });
  assert.deepEqual([result.rect.x, result.rect.y, result.rect.width, result.rect.height, result.rect.visible],
    [15, 30, 1202, 1, false]);
  // The inspector and the custom lists inside it are gone; the open dialog adds one.
  assert.equal(result.all - result.withoutInspector, 1);
  assert.equal(result.withDialog - result.withoutInspector, 1);
  assert.deepEqual(result.rect.overlays.length, result.withoutInspector);
  // The title strip: 1200 - 138 CSS pixels wide, 32 high.
  assert.deepEqual(result.first, { x: 0, y: 0, width: Math.ceil(1062 * 1.5), height: 48 });
  await view.close();
});

test("status display: texts, disabled states while exporting, source details with the CRS label", async () => {
  const view = await openReady(suite);
  const { page } = view;
  const show = (status) => page.evaluate(async (value) => {
    (await import("/status-display.js")).applyStatus(value);
    const $ = (selector) => document.querySelector(selector);
    return {
      progress: $("#render-progress").textContent,
      toggle: [$("#render-toggle").textContent, $("#render-toggle").disabled],
      imports: [$("#import-heightmap").disabled, $("#import-texture").disabled],
      texture: [$("#texture-name").textContent, $("#texture-details").textContent, $("#remove-texture").disabled,
        $('[data-appearance="texture"]').disabled],
      exports: [$("#export-image").disabled, $("#cancel-export").hidden],
      locked: [$('[data-key="sunAltitude"]').disabled, $("#tab-grading").disabled, $('[data-mode="isometric"]').disabled,
        $("#save-preset").disabled, $("#reset-camera").disabled],
      details: [$("#source-details").hidden, $("#source-details").textContent],
      name: [$("#map-name").textContent, $("#map-name").title],
    };
  }, status);

  const geo = { transform: [], keys: [1, 1, 0, 2, 3072, 0, 1, 32767, 2048, 0, 1, 4326], doubles: [], ascii: "", wkt: null };
  let shown = await show(rendererStatus({
    paused: true, samples: 40, targetSamples: 128, mapName: "elev.tif", mapWidth: 95, mapHeight: 90,
    source: { path: "/data/elev.tif", width: 95, height: 90, geo }, textureName: "影像.png", textureWidth: 640,
    textureHeight: 480,
  }));
  assert.deepEqual(shown, {
    progress: "40 / 128",
    toggle: ["渲染", false],
    imports: [false, false],
    texture: ["影像.png", "640 × 480", false, false],
    exports: [false, true],
    locked: [false, false, false, false, false],
    details: [false, "95 × 90 · 95 × 90\nEPSG:4326"],
    name: ["elev.tif", "elev.tif"],
  });
  shown = await show(rendererStatus({ exporting: true, exportProgress: 42, textureName: "影像.png", textureWidth: 1,
    textureHeight: 1 }));
  assert.deepEqual([shown.progress, shown.toggle, shown.imports, shown.texture.slice(2), shown.exports, shown.locked],
    ["导出 42%", ["暂停", true], [true, true], [true, true], [true, false], [true, true, true, true, true]]);
  assert.equal(shown.details[0], true);
  shown = await show(rendererStatus());
  assert.deepEqual([shown.texture, shown.locked], [["未导入", "", true, true], [false, false, false, false, false]]);
  assert.deepEqual(await view.problems(), []);
  await view.close();
});

test("the error dialog: once per text, dismissible while the poll repeats it, never for a cancelled export", async () => {
  const dead = rendererStatus({ error: "渲染线程已退出" });
  const view = await openReady(suite, {
    shell: readyShell({ renderer_status: rendererStatus(), renderer_export: { error: "已取消 PNG 导出" } }),
  });
  const { page } = view;
  await page.evaluate(() => {
    const dialog = document.querySelector("#error-dialog");
    const showModal = dialog.showModal.bind(dialog);
    window.__errorShown = [];
    dialog.showModal = () => {
      window.__errorShown.push(document.querySelector("#error-text").textContent);
      showModal();
    };
  });
  // The export is cancelled in its save dialog: no error.
  await page.locator("#show-output").click();
  await page.locator("#export-image").click();
  await page.waitForFunction(() => window.__shellStub.log.some((call) => call.command === "renderer_export"));
  await nextPolls(view);
  assert.deepEqual(await page.evaluate(() => window.__errorShown), []);
  await page.locator("#close-export").click();

  await page.evaluate((status) => {
    window.__shellStub.answers.renderer_status = status;
  }, dead);
  await page.waitForFunction(() => window.__errorShown.length > 0);
  await nextPolls(view, 2);
  assert.deepEqual(await page.evaluate(() => window.__errorShown), ["渲染线程已退出"]);
  await page.locator("#close-error").click();
  await nextPolls(view, 2);
  assert.equal(await page.evaluate(() => document.querySelector("#error-dialog").open), false,
    "a dismissed text is not reopened by the next polls");
  await page.evaluate((status) => {
    window.__shellStub.answers.renderer_status = status;
  }, { ...dead, error: "渲染线程已退出: 0x0505" });
  await page.waitForFunction(() => document.querySelector("#error-dialog").open);
  // Once the renderer reports no error, the same text may show again later.
  await page.locator("#close-error").click();
  await page.evaluate((status) => {
    window.__shellStub.answers.renderer_status = [status[0], status[1]];
  }, [rendererStatus(), dead]);
  await page.waitForFunction(() => window.__errorShown.length === 3);
  assert.deepEqual(await page.evaluate(() => window.__errorShown),
    ["渲染线程已退出", "渲染线程已退出: 0x0505", "渲染线程已退出"]);
  await view.close();
});

test("import: the TIFF scale is adopted, the source's snapshot is opened and written, the close flushes first", async () => {
  const imported = rendererStatus({
    initialHeightScale: 0.2, mapName: "dem.tif", mapWidth: 300, mapHeight: 200,
    source: { path: "/data/dem.tif", width: 300, height: 200, geo: null },
  });
  const view = await openReady(suite, { shell: readyShell({ renderer_import: imported }) });
  const { page } = view;
  await page.evaluate(async () => {
    const { scene } = await import("/page-context.js");
    scene.parameters.heightScale = 7;
    scene.parameters.heightScaleMode = "nonlinear";
  });
  await page.evaluate((status) => {
    window.__shellStub.answers.renderer_status = status;
    window.__shellStub.answers.renderer_update = status;
  }, imported);
  await page.locator("#import-heightmap").click();
  await page.waitForFunction(() => window.__shellStub.log.some((call) => call.command === "source_settings_load"));
  const state = await page.evaluate(async () => {
    const { scene } = await import("/page-context.js");
    return [scene.parameters.heightScale, scene.parameters.heightScaleMode, document.querySelector("#map-name").textContent];
  });
  assert.deepEqual(state, [1, "linear", "dem.tif"]);
  assert.deepEqual((await commands(view, "source_settings_load")).map((call) => call.args), [{ path: "/data/dem.tif" }]);
  await page.waitForFunction(() => window.__shellStub.log.some((call) => call.command === "source_settings_save"));
  const [first] = await commands(view, "source_settings_save");
  assert.equal(first.args.path, "/data/dem.tif");
  assert.deepEqual([first.args.document.schema, first.args.document.version,
    first.args.document.settings.parameters.heightScale], ["brelmanto.source-settings", 1, 1]);
  const update = (await commands(view, "renderer_update")).at(-1);
  assert.deepEqual([update.args.params.heightScale, update.args.params.heightScaleMode], [0.2, "linear"]);

  // A change, then the window is closed as soon as the page holds it (its save still waits for quiet):
  // the change is written before the close.
  await page.locator('input[type="number"][data-key="sunAltitude"]').fill("21");
  await page.waitForFunction(async () => (await import("/page-context.js")).scene.parameters.sunAltitude === 21);
  const prevented = await page.evaluate(() => window.__shellStub.requestClose());
  assert.equal(prevented, true);
  const log = await view.calls();
  const lastSave = log.findLastIndex((call) => call.command === "source_settings_save");
  const close = log.findIndex((call) => call.window === "close");
  assert.ok(lastSave >= 0 && close > lastSave, "the save comes before the close");
  assert.equal(log[lastSave].args.document.settings.parameters.sunAltitude, 21);
  assert.deepEqual(await view.problems(), []);
  await view.close();
});

test("a stored snapshot is applied on import; window buttons, panels and tabs", async () => {
  const view = await openReady(suite);
  const { page } = view;
  const document = await page.evaluate(async () => {
    const { currentPresetSettings } = await import("/preset-panel.js");
    const settings = currentPresetSettings();
    settings.parameters.sunAltitude = 12;
    settings.format = "geotiff";
    return { schema: "brelmanto.source-settings", version: 1, settings };
  });
  await page.evaluate((stored) => {
    Object.assign(window.__shellStub.answers, {
      source_settings_load: stored,
      renderer_import: { ...window.__shellStub.answers.renderer_status, source: { path: "/d/x.png", width: 9, height: 9, geo: null } },
    });
  }, document);
  await page.locator("#import-heightmap").click();
  await page.waitForFunction(async () => (await import("/page-context.js")).scene.parameters.sunAltitude === 12);
  assert.deepEqual(await page.evaluate(() => [document.querySelector("#export-format").value,
    document.querySelector('input[type="number"][data-key="sunAltitude"]').value]), ["geotiff", "12"]);

  await page.locator("#window-minimize").click();
  await page.locator("#window-maximize").click();
  await page.locator(".title-drag").dblclick();
  await page.locator("#window-close").click();
  const windowCalls = (await view.calls()).filter((call) => call.window && !call.window.startsWith("is"));
  assert.deepEqual(windowCalls.map((call) => call.window), ["minimize", "toggleMaximize", "toggleMaximize", "close"]);

  await page.locator('[data-hide="inspector"]').click();
  assert.deepEqual(await page.evaluate(() => [document.querySelector("#inspector").hidden,
    document.querySelector("#show-inspector").hidden, document.querySelector("#panels").getAttribute("aria-pressed")]),
  [true, false, "false"]);
  await page.locator("#panels").click();
  assert.deepEqual(await page.evaluate(() => [document.querySelector("#inspector").hidden,
    document.querySelector("#map-panel").hidden]), [false, false]);
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press("Tab");
  assert.deepEqual(await page.evaluate(() => [document.querySelector("#inspector").hidden,
    document.querySelector("#map-panel").hidden]), [true, true]);

  await page.locator("#panels").click();
  await page.locator("#tab-light").focus();
  await page.keyboard.press("ArrowRight");
  assert.deepEqual(await page.evaluate(() => [document.activeElement.id, document.querySelector("#grading").hidden,
    document.querySelector("#light").hidden, document.querySelector("#tab-grading").tabIndex]), ["tab-grading", false, true, 0]);
  await page.keyboard.press("Home");
  assert.equal(await page.evaluate(() => document.activeElement.id), "tab-light");

  await page.locator("#camera-toggle").click();
  assert.equal(await page.locator("#camera").isVisible(), true);
  await page.mouse.click(600, 400);
  assert.deepEqual(await page.evaluate(() => [document.querySelector("#camera").hidden,
    document.querySelector("#camera-toggle").getAttribute("aria-expanded")]), [true, "false"]);
  assert.deepEqual(await view.problems(), []);
  await view.close();
});

test("texture import and removal, pause and resume", async () => {
  const textured = rendererStatus({ textureName: "影像.jpg", textureWidth: 800, textureHeight: 600 });
  const view = await openReady(suite, {
    shell: readyShell({
      renderer_import_texture: textured, renderer_remove_texture: rendererStatus(),
      renderer_pause: { hold: true },
    }),
  });
  const { page } = view;
  const appearance = () => page.evaluate(async () => (await import("/page-context.js")).scene.parameters.appearanceMode);
  await page.evaluate((status) => {
    window.__shellStub.answers.renderer_status = status;
    window.__shellStub.answers.renderer_update = status;
  }, textured);
  await page.locator("#tab-appearance").click();
  await page.locator("#import-texture").click();
  await page.waitForFunction(async () => (await import("/page-context.js")).scene.parameters.appearanceMode === "texture");
  assert.deepEqual(await page.evaluate(() => [document.querySelector("#texture-name").textContent,
    document.querySelector("#remove-texture").disabled]), ["影像.jpg", false]);

  await page.locator("#remove-texture").click();
  await page.waitForFunction(() => window.__shellStub.log.some((call) => call.command === "renderer_remove_texture"));
  await page.evaluate((status) => {
    window.__shellStub.answers.renderer_status = status;
    window.__shellStub.answers.renderer_update = status;
  }, rendererStatus());
  assert.equal(await appearance(), "material");
  // The native side learns the new appearance as well.
  await page.waitForFunction(() => window.__shellStub.log.findLast((call) => call.command === "renderer_update")
    ?.args.params.appearanceMode === "material");
  // The next status without a texture locks the removal and the texture mode.
  await page.waitForFunction(() => document.querySelector("#remove-texture").disabled
    && document.querySelector('[data-appearance="texture"]').disabled);

  await page.locator("#render-toggle").click();
  await page.waitForFunction(() => window.__shellStub.log.some((call) => call.command === "renderer_pause"));
  // From the pause on, the renderer reports itself paused, as the native side does.
  await page.evaluate((status) => {
    window.__shellStub.answers.renderer_status = status;
    window.__shellStub.answers.renderer_update = status;
    window.__shellStub.release("renderer_pause", status);
  }, rendererStatus({ paused: true }));
  await page.waitForFunction(() => document.querySelector("#render-toggle").textContent === "渲染");
  assert.deepEqual((await commands(view, "renderer_pause")).map((call) => call.args), [{ paused: true }]);
  assert.deepEqual(await view.problems(), []);
  await view.close();
});
