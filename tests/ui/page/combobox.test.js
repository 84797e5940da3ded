import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { pageSuite } from "../support/harness.js";

let suite;
before(async () => {
  suite = await pageSuite();
});
after(async () => {
  await suite?.close();
});

const highlighted = (page) => page.evaluate(() => {
  const row = document.querySelector(".combo-menu .combo-option.highlighted");
  return row ? row.textContent : null;
});
const menuOpen = (page) => page.evaluate(() => document.querySelector(".combo-menu") !== null);

// Counts the select's input and change events and the key presses that reach the page's handlers.
async function watchEvents(page, selector) {
  await page.evaluate((target) => {
    window.__events = [];
    const select = document.querySelector(target);
    for (const type of ["input", "change"]) {
      select.addEventListener(type, () => window.__events.push(`${type}:${select.value}`));
    }
    document.addEventListener("keydown", (event) => window.__events.push(`key:${event.key}`));
  }, selector);
  return () => page.evaluate(() => window.__events);
}

test("type-ahead on the format list inside the export dialog", async () => {
  const view = await suite.open({ clock: true });
  const { page } = view;
  await page.evaluate(() => document.querySelector("#export-dialog").showModal());
  const trigger = page.locator("#export-format + .combo-trigger");
  await trigger.focus();
  await page.keyboard.press("t");
  assert.equal(await highlighted(page), "TIFF");
  const placement = await page.evaluate(() => {
    const menu = document.querySelector(".combo-menu");
    return { parent: menu.parentElement.id, overlay: menu.hasAttribute("data-native-overlay"),
      expanded: document.querySelector("#export-format + .combo-trigger").getAttribute("aria-expanded") };
  });
  assert.deepEqual(placement, { parent: "export-dialog", overlay: true, expanded: "true" });
  await page.clock.runFor(200);
  await page.keyboard.press("p");
  assert.equal(await highlighted(page), "TIFF", "'tp' matches nothing");
  await page.clock.runFor(800);
  await page.keyboard.press("p");
  assert.equal(await highlighted(page), "PNG");
  assert.deepEqual(await view.problems(), []);
  await view.close();
});

test("keyboard: open, move without wrapping, choose; Escape stays with the list", async () => {
  const view = await suite.open();
  const { page } = view;
  const events = await watchEvents(page, 'select[data-key="surface"]');
  const trigger = page.locator('select[data-key="surface"] + .combo-trigger');
  await trigger.focus();
  await page.keyboard.press("ArrowDown");
  assert.equal(await highlighted(page), "双线性", "opening highlights the selected row");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  assert.equal(await highlighted(page), "双三次", "no wrapping at the end");
  await page.keyboard.press("Home");
  assert.equal(await highlighted(page), "方块");
  await page.keyboard.press("ArrowUp");
  assert.equal(await highlighted(page), "方块", "no wrapping at the start");
  await page.keyboard.press("Enter");
  assert.equal(await menuOpen(page), false);
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains("combo-trigger")), true);
  assert.equal(await trigger.locator(".combo-text").textContent(), "方块");
  assert.equal(await page.evaluate(async () => (await import("/page-context.js")).scene.parameters.surface), "cube");

  await page.keyboard.press("End");
  assert.equal(await highlighted(page), "双三次");
  await page.keyboard.press("Escape");
  assert.equal(await menuOpen(page), false);
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains("combo-trigger")), true);
  // Tab closes and moves on; the page sees it.
  await page.keyboard.press("Space");
  assert.equal(await menuOpen(page), true);
  await page.keyboard.press("Tab");
  assert.equal(await menuOpen(page), false);
  assert.deepEqual(await events(), ["input:cube", "change:cube", "key:Tab"]);
  await view.close();
});

test("choosing the selected option again closes without events", async () => {
  const view = await suite.open();
  const { page } = view;
  const events = await watchEvents(page, 'select[data-key="surface"]');
  await page.locator('select[data-key="surface"] + .combo-trigger').click();
  await page.locator(".combo-option.selected").click();
  assert.equal(await menuOpen(page), false);
  await page.locator('select[data-key="surface"] + .combo-trigger').click();
  await page.locator(".combo-option", { hasText: "多边形" }).click();
  assert.deepEqual(await events(), ["input:polygon", "change:polygon"]);
  await view.close();
});

test("placement: below by default, above when there is more room above", async () => {
  const view = await suite.open({ width: 1200, height: 800 });
  const { page } = view;
  // A list added later is taken over too.
  await page.evaluate(() => {
    const select = document.createElement("select");
    select.id = "late-list";
    select.setAttribute("aria-label", "测试");
    for (let i = 0; i < 12; i += 1) select.append(new Option(`选项 ${i}`, String(i)));
    const holder = document.createElement("div");
    holder.id = "late-holder";
    holder.style.position = "fixed";
    holder.style.left = "400px";
    holder.style.top = "700px";
    holder.append(select);
    document.body.append(holder);
  });
  const trigger = page.locator("#late-list + .combo-trigger");
  await trigger.waitFor();
  assert.equal(await trigger.getAttribute("aria-label"), "测试");
  const measure = () => page.evaluate(() => {
    const box = document.querySelector("#late-list + .combo-trigger").getBoundingClientRect();
    const menu = document.querySelector(".combo-menu").getBoundingClientRect();
    return { gapAbove: Math.round(box.top - menu.bottom), gapBelow: Math.round(menu.top - box.bottom),
      right: Math.round(box.right - menu.right), top: menu.top, height: menu.height, width: menu.width };
  });
  await trigger.click();
  let placed = await measure();
  assert.equal(placed.gapAbove, 6);
  assert.equal(placed.right, 0);
  assert.ok(placed.height <= 280 && placed.top >= 8 && placed.width >= 128, JSON.stringify(placed));

  await page.keyboard.press("Escape");
  await page.evaluate(() => { document.querySelector("#late-holder").style.top = "100px"; });
  await trigger.click();
  placed = await measure();
  assert.equal(placed.gapBelow, 6);
  assert.deepEqual(await view.problems(), []);
  await view.close();
});

test("an open list closes when its select is disabled or hidden, or on a press outside", async () => {
  const view = await suite.open();
  const { page } = view;
  const trigger = page.locator('select[data-key="surface"] + .combo-trigger');
  await trigger.click();
  await page.evaluate(() => { document.querySelector('select[data-key="surface"]').disabled = true; });
  await page.waitForFunction(() => document.querySelector(".combo-menu") === null);
  assert.equal(await trigger.isDisabled(), true);
  await trigger.click({ force: true });
  assert.equal(await menuOpen(page), false, "a disabled list does not open");

  await page.evaluate(() => { document.querySelector('select[data-key="surface"]').disabled = false; });
  await page.waitForFunction(() => !document.querySelector('select[data-key="surface"] + .combo-trigger').disabled);
  await trigger.click();
  await page.evaluate(() => { document.querySelector("#map").hidden = true; });
  await page.waitForFunction(() => document.querySelector(".combo-menu") === null);

  await page.evaluate(() => { document.querySelector("#map").hidden = false; });
  await trigger.click();
  await page.mouse.click(600, 400);
  assert.equal(await menuOpen(page), false);

  // Rebuilt options make the open rows stale.
  await page.locator("#render-preset + .combo-trigger").click();
  await page.evaluate(() => document.querySelector("#render-preset").append(new Option("新预设", "新预设")));
  await page.waitForFunction(() => document.querySelector(".combo-menu") === null);
  await view.close();
});

test("a click on the field caption opens the custom list", async () => {
  const view = await suite.open();
  const { page } = view;
  await page.locator("#map-fields .field-caption", { hasText: "表面" }).click();
  assert.equal(await menuOpen(page), true);
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains("combo-trigger")), true);
  await page.locator("#map-fields .field-caption", { hasText: "表面" }).click();
  assert.equal(await menuOpen(page), false, "a second click closes it");
  await view.close();
});
