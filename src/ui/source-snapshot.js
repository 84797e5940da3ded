// The source's settings snapshot: the page's settings saved beside the current source after changes and
// restored when that source is imported again.

import { createSourceSettings } from "./source-settings.js";
import { invoke } from "./page-context.js";
import { currentPresetSettings, installPresetSettings } from "./preset-panel.js";

export const warnSnapshot = (error) => console.warn("设置快照", error);

export const sourceSettings = createSourceSettings({
  invoke: (command, args) => invoke(command, args),
  currentSettings: currentPresetSettings,
  installSettings: installPresetSettings,
  warn: warnSnapshot,
});
