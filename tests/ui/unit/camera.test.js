import { test } from "node:test";
import assert from "node:assert/strict";
import { fields, createSceneState } from "../../../src/ui/state.js";
import {
  orbitAngles, zoomDistance, cameraPanDelta, nativePanPixels, resetCameraParameters,
} from "../../../src/ui/camera-navigation.js";
import { cameraBasis, applyCameraPreset, projectViewCube } from "../../../src/ui/camera-axis.js";

const close = (actual, expected, tolerance = 1e-9) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${actual} is not ${expected}`);
const scene = (changes = {}) => Object.assign(createSceneState().parameters, changes);

test("orbit wraps the yaw into -180..180 and clamps the pitch; zoom stays in 0.1..1000", () => {
  const cases = [
    // yaw, pitch, dx, dy -> yaw, pitch
    [179, 35, 10, 0, -178, 35],
    [-179, 35, -10, 0, 178, 35],
    [180, 35, 0, 0, -180, 35],
    [45, 89, 0, 100, 45, 90],
    [45, 1, 0, -1000, 45, 0],
  ];
  for (const [yaw, pitch, dx, dy, expectedYaw, expectedPitch] of cases) {
    const result = orbitAngles(scene({ cameraYaw: yaw, cameraPitch: pitch }), dx, dy);
    close(result.cameraYaw, expectedYaw, 1e-6);
    assert.equal(result.cameraPitch, expectedPitch);
  }
  close(zoomDistance(scene(), 1), 10 * Math.exp(-0.1));
  assert.equal(zoomDistance(scene({ cameraDistance: 0.11 }), 50), 0.1);
  assert.equal(zoomDistance(scene({ cameraDistance: 900 }), -50), 1000);
});

test("pan: nothing for an empty or invalid box; a native pan at ratio 2 moves like half the CSS drag", () => {
  const parameters = scene();
  for (const box of [{ width: 0, height: 500 }, { width: 800, height: -1 }, { width: NaN, height: 500 }, null]) {
    assert.deepEqual(cameraPanDelta(parameters, 10, 5, box), [0, 0, 0]);
  }
  assert.deepEqual(cameraPanDelta(parameters, Infinity, 0, { width: 800, height: 600 }), [0, 0, 0]);

  const box = { width: 1200, height: 800 };
  const native = nativePanPixels({ dx: 10, dy: 0 }, 2);
  assert.deepEqual(native, { dx: 5, dy: 0 });
  assert.deepEqual(cameraPanDelta(parameters, native.dx, native.dy, box), cameraPanDelta(parameters, 5, 0, box));
  assert.deepEqual(nativePanPixels({ dx: 10, dy: -4 }, 0), { dx: 10, dy: -4 });

  // 1920 x 1080 covering 1200 x 800: cover scale 0.740741, shortest displayed side 800 px.
  const units = (2 * 1.4 * Math.tan(Math.PI / 8)) / 800;
  const yaw = (45 * Math.PI) / 180;
  const delta = cameraPanDelta(parameters, 10, 0, box);
  close(delta[0], -10 * -Math.sin(yaw) * units);
  close(delta[1], -10 * Math.cos(yaw) * units);
  close(delta[2], 0);
});

test("the basis stays orthonormal looking straight down and for the isometric projection", () => {
  for (const [yaw, pitch, projection] of [[-90, 90, "orthographic"], [30, 120, "perspective"], [10, 0, "isometric"]]) {
    const { right, up, back } = cameraBasis(yaw, pitch, projection);
    const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    for (const [a, b, expected] of [[right, right, 1], [up, up, 1], [back, back, 1], [right, up, 0], [right, back, 0],
      [up, back, 0]]) {
      close(dot(a, b), expected);
    }
  }
  close(cameraBasis(0, 0, "isometric").back[2], Math.sin((35.26439 * Math.PI) / 180));
});

test("standard views and the view cube", () => {
  const parameters = scene();
  assert.equal(applyCameraPreset(parameters, "constructor"), false);
  assert.equal(applyCameraPreset(parameters, "top"), true);
  assert.deepEqual([parameters.cameraYaw, parameters.cameraPitch, parameters.projection], [-90, 90, "orthographic"]);
  const top = projectViewCube(parameters);
  assert.deepEqual(top.map((face) => face.name), ["top"]);
  // Seen from above with +X right and +Y up: the corner (1, 1) is top right of the drawing.
  const [x, y] = top[0].points[2];
  close(x, 1);
  close(y, -1);

  applyCameraPreset(parameters, "iso");
  const iso = projectViewCube(parameters);
  assert.deepEqual(new Set(iso.map((face) => face.name)), new Set(["top", "back", "right"]));
  assert.equal(iso[iso.length - 1].name, "top", "the face turned most towards the viewer is drawn last");
  for (let i = 1; i < iso.length; i += 1) assert.ok(iso[i - 1].depth <= iso[i].depth);
  assert.deepEqual(iso.map((face) => face.label), iso.map((face) => ({ top: "顶", back: "后", right: "右" })[face.name]));

  // Non-finite angles fall back to the default view.
  const fallback = projectViewCube(scene({ cameraYaw: NaN, cameraPitch: Infinity }));
  assert.deepEqual(fallback, projectViewCube(scene({ cameraYaw: 45, cameraPitch: 35 })));
});

test("the camera reset restores the defaults and centres the pan", () => {
  const parameters = scene({
    cameraYaw: 12, cameraPitch: 80, cameraDistance: 3, fieldOfView: 20, projection: "isometric",
    cameraPan: [1, 2, 3], sunAltitude: 10,
  });
  resetCameraParameters(parameters, fields);
  assert.deepEqual(
    [parameters.cameraYaw, parameters.cameraPitch, parameters.cameraDistance, parameters.fieldOfView,
      parameters.projection, parameters.cameraPan, parameters.sunAltitude],
    [45, 35, 10, 45, "perspective", [0, 0, 0], 10],
  );
});
