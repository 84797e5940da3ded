// Window chrome: the title bar's window buttons, the side panels, the tabs and the camera popover.

import { appWindow, exportRunning, dialogOpen } from "./page-context.js";
import { $, $$ } from "./dom.js";
import { overlaysChanged } from "./overlays.js";
import { resizeViewport } from "./viewport-rect.js";
import { showError } from "./error-dialog.js";

const reopenButtons = { "map-panel": "#show-map", inspector: "#show-inspector" };

function setPanel(id, shown) {
  const panel = document.getElementById(id);
  panel.hidden = !shown;
  $(reopenButtons[id]).hidden = shown;
  if (id === "map-panel") panel.classList.toggle("mobile-open", shown);
  $("#panels").setAttribute("aria-pressed", String(!$("#inspector").hidden));
  overlaysChanged();
}

function togglePanels() {
  const show = $("#inspector").hidden;
  setPanel("map-panel", show);
  setPanel("inspector", show);
}

function selectTab(tab, focus) {
  if (exportRunning() || tab.disabled) return;
  const list = tab.closest('[role="tablist"]');
  for (const other of list.querySelectorAll('[role="tab"]')) {
    const chosen = other === tab;
    other.setAttribute("aria-selected", String(chosen));
    other.tabIndex = chosen ? 0 : -1;
    const panel = document.getElementById(other.getAttribute("aria-controls"));
    if (panel) panel.hidden = !chosen;
  }
  if (focus) tab.focus();
  overlaysChanged();
}

function setCameraPopover(open) {
  $("#camera").hidden = !open;
  $("#camera-toggle").setAttribute("aria-expanded", String(open));
  overlaysChanged();
}

export function wireChrome() {
  const windowAction = (name) => () => {
    if (!appWindow) return;
    Promise.resolve().then(() => appWindow[name]()).catch(showError);
  };
  $("#window-minimize").addEventListener("click", windowAction("minimize"));
  $("#window-maximize").addEventListener("click", windowAction("toggleMaximize"));
  $("#window-close").addEventListener("click", windowAction("close"));
  $(".title-drag").addEventListener("dblclick", windowAction("toggleMaximize"));

  for (const button of $$("[data-hide]")) button.addEventListener("click", () => setPanel(button.dataset.hide, false));
  $("#show-map").addEventListener("click", () => setPanel("map-panel", true));
  $("#show-inspector").addEventListener("click", () => setPanel("inspector", true));
  $("#panels").addEventListener("click", togglePanels);
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Tab" || event.ctrlKey || event.altKey || event.metaKey) return;
    if ((document.activeElement && document.activeElement !== document.body) || dialogOpen()) return;
    event.preventDefault();
    togglePanels();
  });
  if (window.innerWidth <= 800) setPanel("map-panel", false);

  for (const tab of $$('[role="tab"]')) {
    tab.addEventListener("click", () => selectTab(tab, false));
    tab.addEventListener("keydown", (event) => {
      const tabs = [...tab.closest('[role="tablist"]').querySelectorAll('[role="tab"]')];
      const index = tabs.indexOf(tab);
      const target = {
        ArrowRight: tabs[(index + 1) % tabs.length],
        ArrowDown: tabs[(index + 1) % tabs.length],
        ArrowLeft: tabs[(index - 1 + tabs.length) % tabs.length],
        ArrowUp: tabs[(index - 1 + tabs.length) % tabs.length],
        Home: tabs[0],
        End: tabs[tabs.length - 1],
      }[event.key];
      if (!target) return;
      event.preventDefault();
      selectTab(target, true);
    });
  }

  const popover = $("#camera");
  const toggle = $("#camera-toggle");
  toggle.addEventListener("click", () => setCameraPopover(popover.hidden));
  document.addEventListener("pointerdown", (event) => {
    if (popover.hidden || !(event.target instanceof Node)) return;
    if (popover.contains(event.target) || toggle.contains(event.target)) return;
    // An open list of the popover's own fields floats outside it but belongs to it.
    if (event.target instanceof Element && event.target.closest(".combo-menu")) return;
    setCameraPopover(false);
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !popover.hidden && !dialogOpen()) setCameraPopover(false);
  });

  document.addEventListener("toggle", overlaysChanged, true);
  document.addEventListener("brelmanto-overlays-changed", () => resizeViewport());
  const observer = new ResizeObserver(() => overlaysChanged());
  for (const node of $$("[data-native-overlay]")) observer.observe(node);
}
