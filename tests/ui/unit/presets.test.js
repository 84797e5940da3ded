import { test } from "node:test";
import assert from "node:assert/strict";
import { createSceneState } from "../../../src/ui/state.js";
import { createExportSettings } from "../../../src/ui/export-settings.js";
import {
  presetStorageKey, presetParameterKeys, presetOutputKeys, validatePresetSettings, applyPresetSettings,
  defaultPresetSettings, createPresetStore,
} from "../../../src/ui/render-presets.js";

const preset = (parameters = {}, output = {}, rest = {}) => {
  const base = defaultPresetSettings();
  return { ...base, ...rest, parameters: { ...base.parameters, ...parameters }, output: { ...base.output, ...output } };
};
const without = (object, ...keys) => Object.fromEntries(Object.entries(object).filter(([key]) => !keys.includes(key)));
const messageOf = (value) => {
  try {
    validatePresetSettings(value);
  } catch (error) {
    return error.message;
  }
  return null;
};

test("preset settings: 58 scene keys, 20 output keys, defaults valid as they are", () => {
  assert.equal(presetParameterKeys.length, 58);
  assert.equal(presetOutputKeys.length, 20);
  for (const key of ["experimentalBounces", "width", "exposure", "exportShadow", "outputBitDepth"]) {
    assert.equal(presetParameterKeys.includes(key), false, key);
  }
  assert.deepEqual(validatePresetSettings(defaultPresetSettings()), defaultPresetSettings());
});

test("invalid presets are refused with the reason", () => {
  const base = defaultPresetSettings();
  const cases = [
    [null, "预设无效"],
    [{ ...base, format: "jpeg" }, "预设无效"],
    [{ ...base, framing: "map" }, "预设无效"],
    [{ ...base, scale: 2 }, "预设无效"],
    [{ ...base, parameters: [] }, "预设无效"],
    [{ ...base, output: null }, "预设无效"],
    [{ ...base, output: without(base.output, "exportOrthographic") }, "预设无效"],
    [{ ...base, output: { ...base.output, exportOrthographic: "yes" } }, "预设无效"],
    [preset({ sunAltitude: 120 }), "数值超出范围"],
    [preset({}, { outputBitDepth: 12 }), "位深无效"],
    [preset({ sunColor: "red" }), "颜色无效"],
  ];
  for (const [value, message] of cases) assert.equal(messageOf(value), message, JSON.stringify(value)?.slice(0, 80));
});

test("validation migrates old presets and ignores what does not belong", () => {
  const base = defaultPresetSettings();
  const old = validatePresetSettings({
    ...base,
    format: "geotiff",
    framing: "source",
    parameters: { ...without(base.parameters, "heightScaleMode", "skyModel", "skyIntensity"), heightScale: 0.4,
      contourEnabled: true, experimentalBounces: true, width: 99, unknown: 1 },
    output: without(base.output, "exportGeoreference"),
  });
  assert.deepEqual(
    [old.parameters.heightScale, old.parameters.heightScaleMode, old.parameters.skyModel, old.parameters.skyIntensity,
      old.parameters.contourEnabled, "experimentalBounces" in old.parameters, "width" in old.parameters,
      "unknown" in old.parameters],
    [2, "linear", "constant", 100, false, false, false, false],
  );
  assert.deepEqual([old.output.exportGeoreference, old.output.exportOrthographic], [true, true]);
  const png = validatePresetSettings({
    ...base,
    parameters: { ...without(base.parameters, "skyIntensity", "heightScale", "heightScaleMode"), skyModel: "atmosphere" },
    output: without(base.output, "exportGeoreference"),
  });
  assert.deepEqual([png.parameters.skyIntensity, png.parameters.heightScale, png.output.exportGeoreference,
    png.output.exportOrthographic], [45, 5, false, false]);
  // The framing decides exportOrthographic, whatever the stored value.
  assert.equal(validatePresetSettings(preset({}, { exportOrthographic: true }, { framing: "view" })).output.exportOrthographic, false);
});

test("applying adapts to the page: bounce limit, texture, and merges into scene and export settings", () => {
  const scene = createSceneState().parameters;
  const exportSettings = createExportSettings(scene);
  const settings = preset({ appearanceMode: "texture", maxBounces: 40, sunAltitude: 12 }, { samples: 32, width: 640 });
  applyPresetSettings(scene, exportSettings, settings, false);
  assert.deepEqual([scene.appearanceMode, scene.maxBounces, scene.sunAltitude, scene.width], ["material", 15, 12, 1920]);
  assert.deepEqual([exportSettings.samples, exportSettings.width], [32, 640]);
  scene.experimentalBounces = true;
  applyPresetSettings(scene, exportSettings, settings, true);
  assert.deepEqual([scene.appearanceMode, scene.maxBounces, scene.experimentalBounces], ["texture", 40, true]);
  assert.equal(settings.parameters.maxBounces, 40, "the given preset is not changed");
});

function memoryStorage(initial) {
  const data = new Map(initial === undefined ? [] : [[presetStorageKey, initial]]);
  return {
    data,
    failWrites: false,
    getItem: (key) => data.get(key) ?? null,
    setItem(key, value) {
      if (this.failWrites) throw new Error("QuotaExceededError");
      data.set(key, value);
    },
  };
}

test("the store: newest first, same name replaces, at most 100, trimmed names", () => {
  const storage = memoryStorage();
  let now = 1000;
  const store = createPresetStore(storage, () => now);
  for (let i = 0; i < 101; i += 1) {
    now += 1;
    store.save(`p${i}`, defaultPresetSettings());
  }
  let names = store.list().map((entry) => entry.name);
  assert.equal(names.length, 100);
  assert.deepEqual([names[0], names.at(-1)], ["p100", "p1"], "the 101st save drops the entry at the end");

  now += 1;
  const saved = store.save("  p50 ", preset({ sunAltitude: 5 }));
  assert.equal(saved.name, "p50");
  names = store.list().map((entry) => entry.name);
  assert.deepEqual([names.length, names[0], names.filter((name) => name === "p50").length], [100, "p50", 1]);

  now += 1;
  assert.equal(store.use("p1").parameters.sunAltitude, 45);
  assert.equal(store.list()[0].name, "p1");
  assert.equal(store.use("missing"), undefined);
  store.remove("p1");
  assert.equal(store.list()[0].name, "p50");

  for (const name of ["", "   ", "x".repeat(41), 42, null]) {
    assert.throws(() => store.save(name, defaultPresetSettings()), { message: "请输入预设名称" });
  }
  const stored = JSON.parse(storage.data.get(presetStorageKey));
  assert.deepEqual([stored.version, stored.entries.length, stored.entries[0].name], [1, 99, "p50"]);
  // A fresh store reads back the same list.
  assert.deepEqual(createPresetStore(storage).list(), store.list());
});

test("stored data of another version or with bad entries is dropped; a failed write stores nothing", () => {
  const good = { name: "ok", usedAt: 5, settings: defaultPresetSettings() };
  const v2 = createPresetStore(memoryStorage(JSON.stringify({ version: 2, entries: [good] })), () => 9);
  assert.deepEqual(v2.list(), []);
  const storage = memoryStorage(JSON.stringify({ version: 2, entries: [good] }));
  createPresetStore(storage, () => 9).save("new", defaultPresetSettings());
  const written = JSON.parse(storage.data.get(presetStorageKey));
  assert.deepEqual([written.version, written.entries.map((entry) => entry.name)], [1, ["new"]]);

  const mixed = createPresetStore(memoryStorage(JSON.stringify({
    version: 1,
    entries: [good, { ...good, name: " " }, { ...good, name: "x".repeat(41) }, { ...good, usedAt: "5" },
      { ...good, name: "bad", settings: { format: "png" } }, { ...good, name: " spaced ", usedAt: 7 }],
  })));
  assert.deepEqual(mixed.list().map((entry) => entry.name), ["spaced", "ok"]);
  assert.deepEqual(createPresetStore(memoryStorage("{not json")).list(), []);

  const failing = memoryStorage();
  const store = createPresetStore(failing, () => 1);
  store.save("kept", defaultPresetSettings());
  failing.failWrites = true;
  assert.throws(() => store.save("lost", defaultPresetSettings()), /QuotaExceededError/);
  assert.throws(() => store.remove("kept"), /QuotaExceededError/);
  assert.deepEqual(store.list().map((entry) => entry.name), ["kept"]);
});
