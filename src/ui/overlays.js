// Overlays: the page's elements that float over the native viewport. Their changes are gathered into
// one event a frame, and their rectangles (device pixels) are cut out of the native surface.

let overlayFramePending = false;

export function overlaysChanged() {
  if (overlayFramePending) return;
  overlayFramePending = true;
  requestAnimationFrame(() => {
    overlayFramePending = false;
    document.dispatchEvent(new Event("brelmanto-overlays-changed"));
  });
}

export function pixelRatio() {
  const ratio = window.devicePixelRatio;
  return Number.isFinite(ratio) && ratio > 0 ? ratio : 1;
}

function visibleOverlay(node) {
  if (node.closest("[hidden]")) return false;
  const style = getComputedStyle(node);
  return style.display !== "none" && style.visibility !== "hidden" && node.getClientRects().length > 0;
}

export function overlayRects() {
  const ratio = pixelRatio();
  const rects = [];
  for (const node of document.querySelectorAll("[data-native-overlay]")) {
    if (!visibleOverlay(node)) continue;
    const box = node.getBoundingClientRect();
    const rect = {
      x: Math.round(box.left * ratio),
      y: Math.round(box.top * ratio),
      width: Math.ceil(box.width * ratio),
      height: Math.ceil(box.height * ratio),
    };
    if (rect.width > 0 && rect.height > 0) rects.push(rect);
  }
  return rects;
}
window.__BRELMANTO_OVERLAYS__ = overlayRects;
