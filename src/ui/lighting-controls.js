// Bounce limit, sky model and the bounce test shortcut.

export const normalBounceLimit = 15;
export const experimentalBounceLimit = 100;

const skyIntensityByModel = { atmosphere: 45, constant: 100 };

export function bounceLimit(parameters) {
  return parameters.experimentalBounces ? experimentalBounceLimit : normalBounceLimit;
}

// Each sky model has its own sensible intensity; switching model restores it.
export function switchSkyModel(parameters, model) {
  if (parameters.skyModel === model) return false;
  parameters.skyModel = model;
  parameters.skyIntensity = skyIntensityByModel[model];
  return true;
}

export function toggleExperimentalBounces(parameters) {
  parameters.experimentalBounces = !parameters.experimentalBounces;
  const limit = bounceLimit(parameters);
  if (parameters.maxBounces > limit) parameters.maxBounces = limit;
  return parameters.experimentalBounces;
}

// Ctrl+Shift with the back-quote key, not while typing into a dialog and not on auto-repeat.
export function acceptsExperimentalShortcut(event) {
  if (!event || (event.type !== undefined && event.type !== "keydown")) return false;
  const backQuote = event.code ? event.code === "Backquote" : event.key === "`" || event.key === "~";
  if (!backQuote || event.repeat || event.isComposing || event.defaultPrevented) return false;
  if (!event.ctrlKey || !event.shiftKey || event.altKey || event.metaKey) return false;
  const target = event.target;
  return !(target && typeof target.closest === "function" && target.closest("dialog"));
}
