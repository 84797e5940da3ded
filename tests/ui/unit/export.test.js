import { test } from "node:test";
import assert from "node:assert/strict";
import { createSceneState } from "../../../src/ui/state.js";
import {
  createExportSettings, exportRequest, freezeCurrentView, sourceOutputSize, viewOutputSize, sourceHasCrs, crsLabel,
  previewScale,
} from "../../../src/ui/export-settings.js";
import { createExportProgress } from "../../../src/ui/export-progress.js";

const source = (width, height, geo = null) => ({ mapWidth: 512, mapHeight: 512, source: { path: "/d/a.tif", width, height, geo } });

test("output sizes for source and view framing", () => {
  assert.deepEqual(sourceOutputSize(source(3601, 3601), 2), { width: 7202, height: 7202 });
  assert.deepEqual(viewOutputSize(source(3601, 3601), { width: 1200, height: 800 }, 1), { width: 3601, height: 2401 });
  assert.deepEqual(viewOutputSize(source(3601, 3601), { width: 1200, height: 800 }, 3), { width: 10803, height: 7203 });
  // Without a source the map size serves; without either there is no size.
  assert.deepEqual(sourceOutputSize({ mapWidth: 300, mapHeight: 200, source: null }, 1), { width: 300, height: 200 });
  assert.equal(sourceOutputSize({ mapWidth: 0, mapHeight: 200 }, 1), null);
  assert.equal(sourceOutputSize(source(10.5, 4), 1), null);
  assert.equal(viewOutputSize(source(100, 100), { width: 0, height: 800 }, 1), null);
  assert.equal(viewOutputSize(null, { width: 10, height: 10 }, 1), null);
  for (const multiplier of [0, 4, "2", 1.5]) {
    assert.throws(() => sourceOutputSize(source(10, 10), multiplier), { message: "倍率无效" });
    assert.throws(() => viewOutputSize(source(10, 10), { width: 1, height: 1 }, multiplier), { message: "倍率无效" });
  }
  assert.deepEqual([previewScale(0.1), previewScale(5), previewScale(1.25)], [0.25, 4, 1.25]);
});

test("the export request is neutral and keeps shadow and georeference only for the orthographic export", () => {
  const parameters = Object.assign(createSceneState().parameters, { grid: true, contourEnabled: true });
  const settings = Object.assign(createExportSettings(parameters), {
    width: 4000, exposure: 2, gamma: 1.8, outputContrast: 40, outputHighlights: -20, exportShadow: true,
    exportGeoreference: true, samples: 64,
  });
  const view = exportRequest(parameters, settings);
  assert.equal(view.orthographic, false);
  const p = view.params;
  assert.deepEqual(
    [p.grid, p.contourEnabled, p.exposure, p.gamma, p.outputContrast, p.outputSaturation, p.outputTemperature,
      p.outputShadows, p.outputHighlights, p.exportShadow, p.exportGeoreference, p.width, p.samples],
    [false, false, 1, 2.2, 0, 0, 0, 0, 0, false, false, 4000, 64],
  );
  assert.equal(Object.keys(p).length, Object.keys(parameters).length + 1, "the scene plus exportOrthographic");

  settings.exportOrthographic = true;
  const ortho = exportRequest(parameters, settings);
  assert.deepEqual([ortho.orthographic, ortho.params.exportShadow, ortho.params.exportGeoreference], [true, true, true]);
  ortho.params.cameraPan.push(1);
  assert.deepEqual(parameters.cameraPan, [0, 0, 0], "the request is a deep copy");
  assert.equal(parameters.grid, true);
});

test("freezing the view keeps the on-screen framing", () => {
  const parameters = createSceneState().parameters;
  const degrees = (radians) => (radians * 180) / Math.PI;
  const tan = Math.tan(Math.PI / 8);
  for (const [box, k] of [[{ width: 1200, height: 800 }, 1], [{ width: 1920, height: 1080 }, 1],
    [{ width: 800, height: 1200 }, 800 / (1080 * (1200 / 1080))]]) {
    const frozen = freezeCurrentView(parameters, box);
    assert.ok(Math.abs(frozen.fieldOfView - 2 * degrees(Math.atan(tan * k))) < 1e-9, JSON.stringify(box));
  }
  assert.equal(parameters.fieldOfView, 45);
  for (const box of [{ width: 0, height: 800 }, { width: 800, height: NaN }, undefined]) {
    assert.throws(() => freezeCurrentView(parameters, box), { message: "视口尺寸无效" });
  }
});

test("a usable CRS: valid WKT or a sound GeoKey directory naming an EPSG code", () => {
  const keys = (...entries) => [1, 1, 0, entries.length, ...entries.flat()];
  const geo = (fields) => ({ keys: [], doubles: [], ascii: "", wkt: null, ...fields });
  const cases = [
    [null, false],
    [geo({ wkt: 'GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257]]]' }), true],
    [geo({ wkt: '  projcrs [ "x", ID["EPSG", 3857]]  \n' }), true],
    [geo({ wkt: 'BOUNDCRS[SOURCECRS[GEOGCRS["a"]],TARGETCRS[GEOGCRS["b"]]]' }), true],
    [geo({ wkt: 'BOUNDCRS [ sourcecrs  [GEOGCRS["a"]]]' }), true],
    [geo({ wkt: 'GEOGCRS[SOURCECRS[GEOGCRS["a"]]]' }), false],
    [geo({ wkt: 'GEOGCS["WGS 84"' }), false],
    [geo({ wkt: 'GEOGCS["WGS 84"]]' }), false],
    [geo({ wkt: 'GEOGCS["WGS 84"] x' }), false],
    [geo({ wkt: 'GEOGCS["a ]"" b"]' }), true],
    [geo({ wkt: 'GEOGCS["a\u0007"]' }), false],
    [geo({ wkt: 'GEOGCS["a\u0085"]' }), false],
    [geo({ wkt: 'NOTCRS["a"]' }), false],
    [geo({ keys: keys([1024, 0, 1, 2], [2048, 0, 1, 4326]) }), true],
    [geo({ keys: keys([3072, 0, 1, 32767], [2048, 0, 1, 4326]) }), true],
    [geo({ keys: keys([3072, 0, 1, 32767]) }), false],
    [geo({ keys: keys([3072, 34736, 1, 0]), doubles: [3857] }), false],
    [geo({ keys: keys([2048, 0, 1, 4326], [2057, 34736, 1, 0]), doubles: [null] }), false],
    [geo({ keys: keys([2048, 0, 1, 4326], [2057, 34736, 1, 1]), doubles: [6378137] }), false],
    [geo({ keys: keys([2048, 0, 1, 4326], [1026, 34737, 7, 0]), ascii: "WGS 84" }), true],
    [geo({ keys: keys([2048, 0, 1, 4326], [1026, 34737, 8, 0]), ascii: "WGS 84" }), false],
    [geo({ keys: keys([2048, 0, 1, 4326], [1026, 4000, 1, 0]) }), false],
    [geo({ keys: keys([2048, 0, 0, 4326]) }), false],
    [geo({ keys: [2, 1, 0, 1, 2048, 0, 1, 4326] }), false],
    [geo({ keys: [1, 1, 0, 2, 2048, 0, 1, 4326] }), false],
  ];
  for (const [value, expected] of cases) {
    assert.equal(sourceHasCrs(source(10, 10, value)), expected, JSON.stringify(value));
  }
  assert.equal(sourceHasCrs({}), false);
});

test("the CRS label: projected code first, then geographic, then WKT, then the citation", () => {
  const keys = (...entries) => [1, 1, 0, entries.length, ...entries.flat()];
  assert.equal(crsLabel({ keys: keys([3072, 0, 1, 32767], [2048, 0, 1, 4326]) }), "EPSG:4326");
  assert.equal(crsLabel({ keys: keys([2048, 0, 1, 4326], [3072, 0, 1, 32633]) }), "EPSG:32633");
  assert.equal(crsLabel({ keys: keys([3072, 0, 1, 32767]), wkt: 'PROJCS["x"]', ascii: "y" }), 'PROJCS["x"]');
  assert.equal(crsLabel({ keys: null, wkt: null, ascii: "WGS 84|\0|" }), "WGS 84");
  assert.equal(crsLabel(null), "");
});

// Feeds the estimator a list of [seconds, work] and returns the texts.
function estimate(steps, options = {}) {
  const progress = createExportProgress();
  return steps.map(([seconds, work, percent = work]) => progress(true, percent, seconds * 1000,
    options.legacy ? undefined : work).remaining);
}

test("the remaining-time estimate waits for a useful span of work", () => {
  assert.deepEqual(estimate([[0, 10], [10, 40]]), ["正在估算…", "预计剩余不足 1 分钟"]);
  assert.deepEqual(estimate([[0, 10], [10, 30], [11, 34], [12, 35]]),
    ["正在估算…", "正在估算…", "正在估算…", "预计剩余不足 1 分钟"]);
  assert.deepEqual(estimate([[0, 10], [10, 30], [119, 30]]).at(-1), "正在估算…");
  // After two minutes: the recent window reaches back to the previous advance at 10 s (1 % in 110 s).
  assert.equal(estimate([[0, 10], [10, 30], [120, 31]]).at(-1), "预计剩余 127 分钟");
  assert.deepEqual(estimate([[0, 96], [1, 97]]).at(-1), "正在估算…", "at least 2 s must pass");
  assert.deepEqual(estimate([[0, 96], [2, 97]]).at(-1), "预计剩余不足 1 分钟", "a late start needs no span");
  // The rate is the slower of the recent and the overall one: fast padding rows do not count.
  assert.deepEqual(estimate([[0, 0], [10, 50], [70, 51], [130, 52]]).at(-1), "预计剩余 48 分钟");

  const progress = createExportProgress();
  const texts = [
    progress(true, 99, 0, undefined),
    progress(true, 50, 0, null),
    progress(true, 99, 0, 100),
    progress(true, 100, 0, 100),
    progress(true, "x", 0, 5),
  ];
  assert.deepEqual(texts.map((result) => result.remaining),
    ["正在完成…", "正在估算…", "正在完成…", "导出完成", "正在估算…"]);
  assert.deepEqual(texts.map((result) => result.percent), [99, 50, 99, 100, 0]);
  assert.deepEqual(progress(false, 50, 0, 50), { visible: false, percent: 0, remaining: "" });
});

test("the estimate never shows a non-finite or negative time", () => {
  let seed = 7;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  for (let run = 0; run < 200; run += 1) {
    const progress = createExportProgress();
    let time = 0;
    let work = random() * 50;
    for (let step = 0; step < 60; step += 1) {
      time += Math.floor(random() * 20000);
      const roll = random();
      if (roll < 0.5) work += random() * 5;
      else if (roll < 0.55) work = random() * work;
      else if (roll < 0.6) work = Number.NaN;
      if (Number.isNaN(work)) work = 20;
      const { remaining } = progress(true, Math.min(99, work), time, Math.min(100, work));
      assert.doesNotMatch(remaining, /Infinity|NaN|-\d|剩余 0 /, remaining);
    }
  }
});
