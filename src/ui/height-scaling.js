// The page's height scale (1 by default) and the native multiplier: a native scale of 0.2 is the
// page's linear 1.

const nativeUnit = 0.2;

// The curve value s for the page's scale v: straight for "linear" and "accelerated"; for "nonlinear"
// v squared below 1 and 2v - 1 above, which meet at 1 with matching slope.
function curveValue(mode, v) {
  if (mode !== "nonlinear") return v;
  return v < 1 ? v * v : 2 * v - 1;
}

export function nativeHeightScaling(parameters) {
  const mode = parameters.heightScaleMode;
  const s = curveValue(mode, parameters.heightScale);
  return {
    heightScale: nativeUnit * (mode === "accelerated" ? s * s : s),
    heightScaleMode: mode,
    heightCurve: mode === "nonlinear" ? s : 1,
  };
}
