// Standard views, the camera basis and the view cube's projection.

const isometricPitch = 35.26439;

// World Z is up; the top view keeps +X to the right and +Y upwards.
export const cameraPresets = Object.freeze({
  top: Object.freeze({ label: "顶", cameraYaw: -90, cameraPitch: 90, projection: "orthographic" }),
  front: Object.freeze({ label: "前", cameraYaw: -90, cameraPitch: 0, projection: "orthographic" }),
  back: Object.freeze({ label: "后", cameraYaw: 90, cameraPitch: 0, projection: "orthographic" }),
  left: Object.freeze({ label: "左", cameraYaw: 180, cameraPitch: 0, projection: "orthographic" }),
  right: Object.freeze({ label: "右", cameraYaw: 0, cameraPitch: 0, projection: "orthographic" }),
  iso: Object.freeze({ label: "等轴", cameraYaw: 45, cameraPitch: isometricPitch, projection: "isometric" }),
});

const faces = Object.freeze([
  { name: "top", normal: [0, 0, 1], corners: [[-1, -1, 1], [1, -1, 1], [1, 1, 1], [-1, 1, 1]] },
  { name: "front", normal: [0, -1, 0], corners: [[-1, -1, -1], [1, -1, -1], [1, -1, 1], [-1, -1, 1]] },
  { name: "back", normal: [0, 1, 0], corners: [[1, 1, -1], [-1, 1, -1], [-1, 1, 1], [1, 1, 1]] },
  { name: "left", normal: [-1, 0, 0], corners: [[-1, 1, -1], [-1, -1, -1], [-1, -1, 1], [-1, 1, 1]] },
  { name: "right", normal: [1, 0, 0], corners: [[1, -1, -1], [1, 1, -1], [1, 1, 1], [1, -1, 1]] },
]);

const radians = (degrees) => (degrees * Math.PI) / 180;
const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];

// Right, up and back vectors of the camera; the isometric projection fixes the pitch.
export function cameraBasis(yawDegrees, pitchDegrees, projection) {
  const pitch = projection === "isometric" ? isometricPitch : Math.min(90, Math.max(0, pitchDegrees));
  const y = radians(yawDegrees);
  const p = radians(pitch);
  const [sy, cy, sp, cp] = [Math.sin(y), Math.cos(y), Math.sin(p), Math.cos(p)];
  return {
    right: [-sy, cy, 0],
    up: [-cy * sp, -sy * sp, cp],
    back: [cy * cp, sy * cp, sp],
  };
}

export function applyCameraPreset(parameters, name) {
  if (typeof name !== "string" || !Object.prototype.hasOwnProperty.call(cameraPresets, name)) return false;
  const view = cameraPresets[name];
  parameters.cameraYaw = view.cameraYaw;
  parameters.cameraPitch = view.cameraPitch;
  parameters.projection = view.projection;
  return true;
}

// The cube faces turned towards the viewer, farthest first, in a 2D frame with y pointing down.
export function projectViewCube(parameters) {
  const yaw = Number.isFinite(parameters.cameraYaw) ? parameters.cameraYaw % 360 : 45;
  const pitch = Number.isFinite(parameters.cameraPitch) ? parameters.cameraPitch : 35;
  const { right, up, back } = cameraBasis(yaw, pitch, parameters.projection);
  const project = (point) => [dot(point, right), -dot(point, up)];
  const visible = [];
  for (const face of faces) {
    const depth = dot(face.normal, back);
    if (depth <= 0.000001) continue;
    visible.push({
      name: face.name,
      label: cameraPresets[face.name].label,
      depth,
      points: face.corners.map(project),
      center: project(face.normal),
    });
  }
  return visible.sort((a, b) => a.depth - b.depth);
}
