// Custom drop-down lists. Each native select keeps its value and stays the source of the page's input
// and change events; the page draws the closed trigger and the open list itself, so lists look alike
// everywhere, never open the system picker, and an open list can be reported as a floating element.

const typeAheadWindowMs = 700;
const menuMaxHeight = 280;
const menuMinWidth = 128;
let listCount = 0;

export function enhanceSelects(doc, onLayout = () => {}) {
  const win = doc.defaultView;
  const controls = new Map();
  let open = null;
  let typed = { text: "", at: -Infinity };

  const layout = () => {
    try {
      onLayout();
    } catch (error) {
      console.error(error);
    }
  };

  function optionText(option) {
    return option ? option.textContent : "";
  }

  function enabledIndices(select) {
    const result = [];
    for (let i = 0; i < select.options.length; i += 1) if (!select.options[i].disabled) result.push(i);
    return result;
  }

  function install(select) {
    if (controls.has(select) || !select.parentNode) return;
    listCount += 1;
    const menuId = `combo-list-${listCount}`;
    const wrapper = doc.createElement("span");
    wrapper.className = "combo";
    const trigger = doc.createElement("button");
    trigger.type = "button";
    trigger.className = "combo-trigger";
    trigger.setAttribute("role", "combobox");
    trigger.setAttribute("aria-haspopup", "listbox");
    trigger.setAttribute("aria-expanded", "false");
    trigger.setAttribute("aria-controls", menuId);
    trigger.setAttribute("aria-label", select.getAttribute("aria-label") || "选择");
    const text = doc.createElement("span");
    text.className = "combo-text";
    const arrow = doc.createElement("span");
    arrow.className = "combo-arrow";
    arrow.setAttribute("aria-hidden", "true");
    trigger.append(text, arrow);
    select.parentNode.insertBefore(wrapper, select);
    wrapper.append(select, trigger);
    select.tabIndex = -1;
    select.setAttribute("aria-hidden", "true");

    const control = { select, trigger, text, menuId };
    controls.set(select, control);

    // The select never shows its own picker: a press on it is swallowed, a click (say through its
    // field caption) and its focus go to the trigger.
    select.addEventListener("mousedown", (event) => event.preventDefault());
    select.addEventListener("keydown", (event) => event.preventDefault());
    select.addEventListener("focus", () => trigger.focus());
    select.addEventListener("click", (event) => {
      event.preventDefault();
      trigger.focus();
      toggle(control);
    });
    select.addEventListener("input", () => syncControl(control));
    select.addEventListener("change", () => syncControl(control));
    trigger.addEventListener("click", () => toggle(control));
    trigger.addEventListener("keydown", (event) => onTriggerKey(control, event));
    syncControl(control);
  }

  function installAll(root) {
    if (root.localName === "select") install(root);
    if (typeof root.querySelectorAll === "function") for (const select of root.querySelectorAll("select")) install(select);
  }

  function syncControl(control) {
    const { select, trigger, text } = control;
    const label = optionText(select.options[select.selectedIndex]);
    // Only touch the DOM on a real change: the observer below would otherwise wake itself up.
    if (text.textContent !== label) text.textContent = label;
    if (trigger.title !== label) trigger.title = label;
    if (trigger.disabled !== select.disabled) trigger.disabled = select.disabled;
  }

  function shouldClose(select) {
    if (select.disabled || !select.isConnected || select.closest("[hidden]")) return true;
    const dialog = select.closest("dialog");
    return Boolean(dialog && !dialog.open);
  }

  function sync() {
    for (const [select, control] of controls) {
      if (!select.isConnected) {
        controls.delete(select);
        continue;
      }
      syncControl(control);
    }
    if (open && shouldClose(open.control.select)) close();
  }

  function rows() {
    return open ? [...open.menu.children] : [];
  }

  function highlight(index, scroll = true) {
    if (!open) return;
    const all = rows();
    all.forEach((row, i) => row.classList.toggle("highlighted", i === index));
    open.index = index;
    const row = all[index];
    if (row) {
      open.control.trigger.setAttribute("aria-activedescendant", row.id);
      if (scroll) row.scrollIntoView({ block: "nearest" });
    } else {
      open.control.trigger.removeAttribute("aria-activedescendant");
    }
  }

  function place(control, menu) {
    const rect = control.trigger.getBoundingClientRect();
    const viewWidth = win.innerWidth;
    const viewHeight = win.innerHeight;
    const width = Math.min(Math.max(rect.width, menuMinWidth), viewWidth - 16);
    menu.style.width = `${width}px`;
    menu.style.maxHeight = `${menuMaxHeight}px`;
    menu.style.left = "0px";
    menu.style.top = "0px";
    const natural = Math.min(menu.getBoundingClientRect().height, menuMaxHeight);
    const below = viewHeight - rect.bottom - 12;
    const above = rect.top - 12;
    const upwards = natural > below && above > below;
    const height = Math.max(32, Math.min(natural, upwards ? above : below));
    let top = upwards ? rect.top - 6 - height : rect.bottom + 6;
    top = Math.max(8, top);
    let left = rect.right - width;
    left = Math.max(8, Math.min(left, viewWidth - 8 - width));
    menu.style.maxHeight = `${height}px`;
    menu.style.top = `${top}px`;
    menu.style.left = `${left}px`;
    return { top: rect.top, left: rect.left };
  }

  function openList(control, jump) {
    const { select, trigger } = control;
    if (select.disabled) return;
    if (open) close(false);
    const menu = doc.createElement("div");
    menu.className = "combo-menu";
    menu.id = control.menuId;
    menu.setAttribute("role", "listbox");
    menu.setAttribute("data-native-overlay", "");
    menu.setAttribute("aria-label", trigger.getAttribute("aria-label"));
    [...select.options].forEach((option, index) => {
      const row = doc.createElement("div");
      row.className = "combo-option";
      row.id = `${control.menuId}-${index}`;
      row.setAttribute("role", "option");
      row.textContent = option.textContent;
      const selected = index === select.selectedIndex;
      row.setAttribute("aria-selected", String(selected));
      if (selected) row.classList.add("selected");
      if (option.disabled) {
        row.setAttribute("aria-disabled", "true");
        row.classList.add("disabled");
      }
      row.addEventListener("mousemove", () => {
        if (!option.disabled && open && open.index !== index) highlight(index, false);
      });
      // Pressing a row must not take the focus from the trigger.
      row.addEventListener("mousedown", (event) => event.preventDefault());
      row.addEventListener("click", () => choose(index));
      menu.append(row);
    });
    (select.closest("dialog[open]") || doc.body).append(menu);
    open = { control, menu, index: -1, anchor: null };
    trigger.setAttribute("aria-expanded", "true");
    open.anchor = place(control, menu);
    const enabled = enabledIndices(select);
    let index = select.selectedIndex;
    if (jump === "first") index = enabled[0] ?? -1;
    else if (jump === "last") index = enabled[enabled.length - 1] ?? -1;
    highlight(index);
    layout();
  }

  function close(focusTrigger = false) {
    if (!open) return;
    const { control, menu } = open;
    open = null;
    menu.remove();
    control.trigger.setAttribute("aria-expanded", "false");
    control.trigger.removeAttribute("aria-activedescendant");
    if (focusTrigger && control.trigger.isConnected) control.trigger.focus();
    layout();
  }

  function toggle(control) {
    if (open && open.control === control) close(false);
    else openList(control);
  }

  function choose(index) {
    if (!open) return;
    const { control } = open;
    const { select } = control;
    const option = select.options[index];
    if (select.disabled || !option || option.disabled) return;
    const previous = select.selectedIndex;
    select.selectedIndex = index;
    close(true);
    syncControl(control);
    if (index !== previous) {
      select.dispatchEvent(new win.Event("input", { bubbles: true }));
      select.dispatchEvent(new win.Event("change", { bubbles: true }));
      syncControl(control);
    }
  }

  function moveHighlight(select, step) {
    const enabled = enabledIndices(select);
    if (enabled.length === 0) return;
    const current = open.index;
    let next;
    if (step > 0) next = enabled.find((i) => i > current) ?? enabled[enabled.length - 1];
    else next = [...enabled].reverse().find((i) => i < current) ?? enabled[0];
    if (current < 0) next = step > 0 ? enabled[0] : enabled[enabled.length - 1];
    highlight(next);
  }

  function typeAhead(control, character) {
    const now = win.performance.now();
    typed = now - typed.at <= typeAheadWindowMs
      ? { text: typed.text + character, at: now }
      : { text: character, at: now };
    if (!open || open.control !== control) openList(control);
    if (!open) return;
    const wanted = typed.text.toLocaleLowerCase();
    const options = [...control.select.options];
    const match = options.findIndex((option) => !option.disabled
      && option.textContent.toLocaleLowerCase().startsWith(wanted));
    if (match >= 0) highlight(match);
  }

  function onTriggerKey(control, event) {
    const { select } = control;
    if (select.disabled) return;
    const isOpen = open !== null && open.control === control;
    const key = event.key;
    if (key === "Tab") {
      if (isOpen) close(false);
      return;
    }
    const listKeys = ["ArrowDown", "ArrowUp", "Home", "End", "Enter", " "];
    if (key === "Escape") {
      if (!isOpen) return;
      event.preventDefault();
      event.stopPropagation();
      close(false);
      return;
    }
    if (listKeys.includes(key)) {
      event.preventDefault();
      event.stopPropagation();
      if (!isOpen) {
        openList(control, key === "Home" ? "first" : key === "End" ? "last" : undefined);
        return;
      }
      if (key === "ArrowDown") moveHighlight(select, 1);
      else if (key === "ArrowUp") moveHighlight(select, -1);
      else if (key === "Home") highlight(enabledIndices(select)[0] ?? -1);
      else if (key === "End") highlight(enabledIndices(select).at(-1) ?? -1);
      else if (open.index >= 0) choose(open.index);
      return;
    }
    if (key.length === 1 && !event.ctrlKey && !event.altKey && !event.metaKey) typeAhead(control, key);
  }

  installAll(doc);

  const observer = new win.MutationObserver((records) => {
    let optionsChanged = false;
    for (const record of records) {
      for (const node of record.addedNodes) if (node.nodeType === 1) installAll(node);
      if (open && record.type !== "attributes" && open.control.select.contains(record.target)) optionsChanged = true;
    }
    // The rows of an open list no longer match options that were added, removed or renamed.
    if (optionsChanged) close(false);
    sync();
  });
  observer.observe(doc.body, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
    attributeFilter: ["disabled", "selected", "hidden"],
  });

  doc.addEventListener("pointerdown", (event) => {
    if (!open) return;
    const target = event.target;
    if (open.menu.contains(target) || open.control.trigger.contains(target)) return;
    // A press on the select's own caption toggles the list through the select's click.
    if ([...(open.control.select.labels || [])].some((label) => label.contains(target))) return;
    close(false);
  }, true);
  // Scroll events arrive a frame late: the scroll that brought a trigger into view while it was being
  // clicked can be reported after its list opened. Only a scroll that moved the trigger closes the list.
  doc.addEventListener("scroll", (event) => {
    if (!open || (event.target instanceof win.Node && open.menu.contains(event.target))) return;
    const rect = open.control.trigger.getBoundingClientRect();
    if (rect.top !== open.anchor.top || rect.left !== open.anchor.left) close(false);
  }, true);
  doc.addEventListener("close", (event) => {
    if (open && event.target instanceof win.HTMLDialogElement) close(false);
  }, true);
  win.addEventListener("resize", () => close(false));

  return { sync, close: () => close(false) };
}
