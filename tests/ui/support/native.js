// Scripted native answers shared by the page tests.

export function rendererStatus(changes = {}) {
  return {
    ready: true, paused: false, samples: 3, targetSamples: 256, preview: false, previewWidth: 0, previewHeight: 0,
    width: 1200, height: 800, mapName: "内置地形", mapWidth: 512, mapHeight: 512, source: null, exporting: false,
    exportProgress: 0, exportWorkProgress: null, glRenderer: "llvmpipe", glVersion: "4.5", error: null,
    textureName: null, textureWidth: 0, textureHeight: 0,
    ...changes,
  };
}

// A 1 x 1 PNG, as the preview commands answer it (an array of byte values).
export const pngBytes = [...Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==", "base64",
)];

// A renderer that is ready at once.
export function readyShell(changes = {}) {
  return {
    app_info: { name: "Brelmanto", version: "0.2.0", rendererReady: false },
    renderer_init: rendererStatus(),
    renderer_status: rendererStatus(),
    renderer_update: rendererStatus(),
    renderer_resize: null,
    ui_ready: true,
    // An array answer is a queue: the bytes are its one repeated entry.
    renderer_preview: [pngBytes],
    renderer_export_preview_result: [pngBytes],
    source_settings_load: null,
    source_settings_save: null,
    ...changes,
  };
}

// Opens the page and waits until its start sequence has finished.
export async function openReady(suite, options = {}) {
  const view = await suite.open({ ...options, shell: options.shell ?? readyShell() });
  await view.page.waitForFunction(() => document.body.dataset.nativeReady !== undefined);
  return view;
}

export const commands = async (view, name) => (await view.calls()).filter((call) => call.command === name);

// Waits until the page has made `count` more status polls (each answered at once by the stand-in), the
// point by which anything those polls would change has happened.
export async function nextPolls(view, count = 1) {
  const seen = (await commands(view, "renderer_status")).length;
  await view.page.waitForFunction((target) => window.__shellStub.log
    .filter((call) => call.command === "renderer_status").length >= target, seen + count);
}
