// Camera navigation: orbit, zoom and pan arithmetic and the camera reset.

import { cameraBasis } from "./camera-axis.js";

const orbitDegreesPerPixel = 0.3;

// Yaw stays in -180 to below 180, pitch in 0..90; values are kept unrounded.
export function orbitAngles(parameters, dx, dy) {
  const yaw = ((((parameters.cameraYaw + orbitDegreesPerPixel * dx + 180) % 360) + 360) % 360) - 180;
  const pitch = Math.min(90, Math.max(0, parameters.cameraPitch + orbitDegreesPerPixel * dy));
  return { cameraYaw: yaw, cameraPitch: pitch };
}

// A positive delta moves closer.
export function zoomDistance(parameters, delta) {
  return Math.min(1000, Math.max(0.1, parameters.cameraDistance * Math.exp(-0.1 * delta)));
}

// The change of cameraPan for a drag of (dx, dy) CSS pixels over a viewport box. The pan is measured
// in units of the map's longer edge; the rendered frame covers the viewport and is cropped.
export function cameraPanDelta(parameters, dx, dy, viewport) {
  const width = viewport?.width;
  const height = viewport?.height;
  if (![dx, dy, width, height].every(Number.isFinite) || !(width > 0) || !(height > 0)) return [0, 0, 0];
  const frameWidth = Math.max(1, parameters.width);
  const frameHeight = Math.max(1, parameters.height);
  const coverScale = Math.max(width / frameWidth, height / frameHeight);
  const displayedShortest = Math.min(frameWidth, frameHeight) * coverScale;
  const units = (2 * ((1.4 * parameters.cameraDistance) / 10) * Math.tan((parameters.fieldOfView * Math.PI) / 360))
    / displayedShortest;
  const { right, up } = cameraBasis(parameters.cameraYaw, parameters.cameraPitch, parameters.projection);
  return [0, 1, 2].map((i) => (-dx * right[i] + dy * up[i]) * units);
}

// The native viewport reports pans in device pixels.
export function nativePanPixels(payload, devicePixelRatio) {
  const ratio = Number.isFinite(devicePixelRatio) && devicePixelRatio > 0 ? devicePixelRatio : 1;
  return { dx: Number(payload?.dx) / ratio, dy: Number(payload?.dy) / ratio };
}

export function resetCameraParameters(parameters, fields) {
  for (const key of ["cameraYaw", "cameraPitch", "cameraDistance", "fieldOfView", "projection"]) {
    parameters[key] = fields[key].value;
  }
  parameters.cameraPan = [0, 0, 0];
  return parameters;
}
