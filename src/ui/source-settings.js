// Per-source settings snapshots: what goes into the file beside the source, when it is written, and
// how it is read back when the source is imported again.

import { validatePresetSettings } from "./render-presets.js";

export const sidecarSchema = "brelmanto.source-settings";
export const sidecarVersion = 1;

export function snapshotDocument(settings) {
  return { schema: sidecarSchema, version: sidecarVersion, settings: validatePresetSettings(settings) };
}

export function readSnapshotDocument(value) {
  if (value === null || typeof value !== "object" || value.schema !== sidecarSchema
      || value.version !== sidecarVersion) {
    throw new Error("设置快照版本无效");
  }
  return validatePresetSettings(value.settings);
}

// Saves follow changes after a quiet delay, one at a time in request order. A snapshot that failed to
// load is never overwritten: the first failure for a source stops saving until the next open.
export function createSourceSettings({
  invoke,
  currentSettings,
  installSettings,
  warn = () => {},
  setTimer = (callback, ms) => setTimeout(callback, ms),
  clearTimer = (id) => clearTimeout(id),
  delay = 800,
}) {
  let path = null;
  let timer = null;
  let pending = null;
  let chain = Promise.resolve();
  let suspended = false;
  let generation = 0;
  let failed = false;

  function report(error) {
    if (!failed) warn(error);
    failed = true;
  }

  function cancelTimer() {
    if (timer !== null) clearTimer(timer);
    timer = null;
  }

  function send() {
    cancelTimer();
    const job = pending;
    pending = null;
    if (!job) return chain;
    chain = chain.then(() => invoke("source_settings_save", job)).then(() => {}, (error) => {
      // A failure for a source that is no longer current does not concern the new one.
      if (job.path === path) report(error);
    });
    return chain;
  }

  function request() {
    if (!path || suspended || failed) return;
    let job;
    try {
      job = { path, document: snapshotDocument(currentSettings()) };
    } catch (error) {
      report(error);
      return;
    }
    pending = job;
    cancelTimer();
    timer = setTimer(send, delay);
  }

  async function open(newPath) {
    generation += 1;
    const mine = generation;
    cancelTimer();
    pending = null;
    suspended = true;
    path = typeof newPath === "string" && newPath !== "" ? newPath : null;
    failed = false;
    if (path) {
      try {
        const document = await invoke("source_settings_load", { path });
        if (mine !== generation) return;
        if (document !== null && document !== undefined) installSettings(readSnapshotDocument(document));
      } catch (error) {
        if (mine !== generation) return;
        report(error);
      }
    }
    if (mine !== generation) return;
    suspended = false;
    // Writes the settings now in force, also when no snapshot existed; a failed load blocks it.
    request();
  }

  return {
    request,
    flush: () => send(),
    async suspend() {
      suspended = true;
      await send();
    },
    resume() {
      suspended = false;
    },
    open,
  };
}

// Writes the pending snapshot before the window closes. A second close request during that write is
// refused; a close that fails starts over with the next request.
export function flushSettingsOnClose(appWindow, flush, warn = () => {}) {
  let allowed = false;
  let closing = false;
  return appWindow.onCloseRequested(async (event) => {
    if (allowed) return;
    event.preventDefault();
    if (closing) return;
    closing = true;
    try {
      await flush();
    } catch (error) {
      warn(error);
    }
    allowed = true;
    try {
      await appWindow.close();
    } catch (error) {
      allowed = false;
      closing = false;
      warn(error);
    }
  });
}
