import { test } from "node:test";
import assert from "node:assert/strict";
import { defaultPresetSettings } from "../../../src/ui/render-presets.js";
import {
  sidecarSchema, sidecarVersion, snapshotDocument, readSnapshotDocument, createSourceSettings, flushSettingsOnClose,
} from "../../../src/ui/source-settings.js";

// A manual clock for the controller's timers.
function fakeTimers() {
  let now = 0;
  let next = 1;
  const timers = new Map();
  return {
    setTimer(callback, ms) {
      timers.set(next, { at: now + ms, callback });
      return next++;
    },
    clearTimer(id) {
      timers.delete(id);
    },
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, timer]) => timer.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].callback();
        await settle();
      }
      now = end;
      await settle();
    },
    get now() {
      return now;
    },
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

// A page stand-in: the current settings, the native commands and the warnings.
function setup({ load = () => null, save = () => true } = {}) {
  const timers = fakeTimers();
  const page = { settings: defaultPresetSettings(), installed: [], warnings: [], calls: [] };
  const controller = createSourceSettings({
    invoke: async (command, args) => {
      page.calls.push({ command, ...structuredClone(args), at: timers.now });
      return command === "source_settings_load" ? load(args) : save(args);
    },
    currentSettings: () => page.settings,
    installSettings: (settings) => {
      page.installed.push(settings);
      page.settings = settings;
      controller.request();
    },
    warn: (error) => page.warnings.push(error.message ?? String(error)),
    setTimer: timers.setTimer,
    clearTimer: timers.clearTimer,
  });
  const saves = () => page.calls.filter((call) => call.command === "source_settings_save");
  const change = (altitude) => {
    page.settings = structuredClone(page.settings);
    page.settings.parameters.sunAltitude = altitude;
    controller.request();
  };
  return { timers, page, controller, saves, change };
}

test("the document wraps validated settings; another schema or version is refused", () => {
  const document = snapshotDocument(defaultPresetSettings());
  assert.deepEqual([document.schema, document.version], [sidecarSchema, sidecarVersion]);
  assert.deepEqual(readSnapshotDocument(structuredClone(document)), defaultPresetSettings());
  for (const value of [null, { ...document, version: 2 }, { ...document, schema: "other" }, []]) {
    assert.throws(() => readSnapshotDocument(value), { message: "设置快照版本无效" });
  }
  assert.throws(() => readSnapshotDocument({ ...document, settings: { format: "png" } }), { message: "预设无效" });
});

test("ten changes make one save, 800 ms after the last, with the last state", async () => {
  const { timers, controller, saves, change } = setup();
  controller.request();
  assert.equal(saves().length, 0, "nothing without a path");
  await controller.open("/dem/a.tif");
  await timers.advance(800);
  assert.equal(saves().length, 1, "opening a source without a snapshot writes the settings in force");
  for (let i = 1; i <= 10; i += 1) {
    change(i);
    await timers.advance(50);
  }
  await timers.advance(749);
  assert.equal(saves().length, 1);
  await timers.advance(1);
  assert.equal(saves().length, 2);
  const last = saves()[1];
  assert.deepEqual([last.path, last.at, last.document.settings.parameters.sunAltitude], ["/dem/a.tif", 1250 + 800, 10]);
});

test("a loaded snapshot is installed; one of another version warns once and blocks saving", async () => {
  const stored = snapshotDocument({ ...defaultPresetSettings(), format: "geotiff" });
  const good = setup({ load: () => stored });
  await good.controller.open("/dem/a.tif");
  assert.deepEqual(good.page.installed.map((settings) => settings.format), ["geotiff"]);
  await good.timers.advance(800);
  assert.deepEqual(good.saves().map((call) => call.document.settings.format), ["geotiff"]);

  const bad = setup({ load: ({ path }) => (path === "/dem/b.tif" ? { ...stored, version: 2 } : null) });
  await bad.controller.open("/dem/b.tif");
  bad.change(10);
  bad.change(11);
  await bad.timers.advance(5000);
  assert.deepEqual(bad.page.warnings, ["设置快照版本无效"]);
  assert.deepEqual([bad.page.installed.length, bad.saves().length], [0, 0]);
  // The next open starts over.
  await bad.controller.open(null);
  await bad.controller.open("/dem/c.tif");
  await bad.timers.advance(800);
  assert.deepEqual(bad.saves().map((call) => call.path), ["/dem/c.tif"]);
});

test("a failed save warns once for the current source and is ignored for an earlier one", async () => {
  let failPath = "/dem/a.tif";
  const { timers, page, controller, saves, change } = setup({
    save: ({ path }) => {
      if (path === failPath) throw new Error("写入失败");
      return true;
    },
  });
  await controller.open("/dem/a.tif");
  await timers.advance(800);
  change(3);
  await timers.advance(800);
  assert.deepEqual([page.warnings, saves().length], [["写入失败"], 1]);

  // A save for the old source fails after another source was opened: no warning, saving goes on.
  failPath = "/dem/old.tif";
  await controller.open("/dem/old.tif");
  change(4);
  const suspended = controller.suspend();
  await controller.open("/dem/new.tif");
  await suspended;
  controller.resume();
  await timers.advance(800);
  change(5);
  await timers.advance(800);
  assert.deepEqual(page.warnings, ["写入失败"]);
  assert.deepEqual(saves().slice(-2).map((call) => call.path), ["/dem/new.tif", "/dem/new.tif"]);
});

test("only the newest open applies its snapshot", async () => {
  const answers = [];
  const { page, controller } = setup({
    load: () => new Promise((resolve) => answers.push(resolve)),
  });
  const first = controller.open("/dem/a.tif");
  const second = controller.open("/dem/b.tif");
  answers[1](snapshotDocument({ ...defaultPresetSettings(), scale: "2" }));
  await second;
  answers[0](snapshotDocument({ ...defaultPresetSettings(), scale: "3" }));
  await first;
  assert.deepEqual(page.installed.map((settings) => settings.scale), ["2"]);
});

test("closing writes the pending change first; a second close request meanwhile is refused", async () => {
  const { timers, controller, saves, change } = setup({ save: () => new Promise((resolve) => setTimeout(resolve, 20)) });
  await controller.open("/dem/a.tif");
  await timers.advance(900);
  change(7);
  await timers.advance(100);
  const log = [];
  let handler = null;
  const appWindow = {
    onCloseRequested(callback) {
      handler = callback;
      return Promise.resolve(() => {});
    },
    async close() {
      log.push(`close after ${saves().length} saves`);
      const event = { prevented: false, preventDefault() { this.prevented = true; } };
      await handler(event);
      log.push(`second request prevented: ${event.prevented}`);
    },
  };
  await flushSettingsOnClose(appWindow, () => controller.flush());
  const request = () => ({ prevented: false, preventDefault() { this.prevented = true; } });
  const first = request();
  const pending = handler(first);
  const second = request();
  await handler(second);
  assert.deepEqual([first.prevented, second.prevented], [true, true]);
  await pending;
  assert.deepEqual(log, ["close after 2 saves", "second request prevented: false"]);
  assert.equal(saves().at(-1).document.settings.parameters.sunAltitude, 7);
});

test("a failed close takes back the permission and warns", async () => {
  let handler = null;
  let attempts = 0;
  const warnings = [];
  const appWindow = {
    onCloseRequested(callback) {
      handler = callback;
    },
    async close() {
      attempts += 1;
      if (attempts === 1) throw new Error("关闭失败");
    },
  };
  flushSettingsOnClose(appWindow, async () => {}, (error) => warnings.push(error.message));
  const event = () => ({ prevented: false, preventDefault() { this.prevented = true; } });
  const first = event();
  await handler(first);
  assert.deepEqual([first.prevented, warnings, attempts], [true, ["关闭失败"], 1]);
  const again = event();
  await handler(again);
  assert.deepEqual([again.prevented, attempts], [true, 2], "the next request starts over");
});
