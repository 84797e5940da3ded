import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { pageSuite } from "../support/harness.js";
import { openReady } from "../support/native.js";

let suite;
before(async () => {
  suite = await pageSuite();
});
after(async () => {
  await suite?.close();
});

const altitude = (page) => page.evaluate(async () => (await import("/page-context.js")).scene.parameters.sunAltitude);
const presetList = (page) => page.evaluate(() => {
  const list = document.querySelector("#render-preset");
  return { options: [...list.options].map((option) => option.value), selected: list.value };
});

test("presets: save, apply, survive a reload, remove, reset keeps the bounce test mode", async () => {
  const view = await openReady(suite);
  const { page } = view;
  const sunAltitude = page.locator('input[type="number"][data-key="sunAltitude"]');
  await sunAltitude.fill("20");
  await page.locator("#preset-name").fill("  山地  ");
  await page.locator("#save-preset").click();
  assert.deepEqual(await presetList(page), { options: ["", "山地"], selected: "山地" });
  await sunAltitude.fill("50");
  await page.locator("#preset-name").fill("平原");
  await page.locator("#save-preset").click();
  assert.deepEqual(await presetList(page), { options: ["", "平原", "山地"], selected: "平原" });

  await choosePreset(page, "山地");
  assert.equal(await page.locator("#preset-name").inputValue(), "山地");
  await page.locator("#apply-preset").click();
  assert.equal(await altitude(page), 20);
  assert.equal(await sunAltitude.inputValue(), "20");
  assert.deepEqual(await presetList(page), { options: ["", "山地", "平原"], selected: "山地" }, "used moves to the front");

  await page.reload();
  await page.waitForFunction(() => document.body.dataset.nativeReady === "true");
  assert.deepEqual(await presetList(page), { options: ["", "山地", "平原"], selected: "山地" });
  assert.equal(await altitude(page), 45, "loading applies nothing");

  await page.locator("#remove-preset").click();
  assert.deepEqual(await presetList(page), { options: ["", "平原"], selected: "平原" });

  await page.evaluate(() => window.__shellStub.emit("viewport-test-bounces", null));
  await sunAltitude.fill("70");
  await page.locator("#reset-render").click();
  const state = await page.evaluate(async () => {
    const { scene } = await import("/page-context.js");
    return [scene.parameters.sunAltitude, scene.parameters.experimentalBounces];
  });
  assert.deepEqual(state, [45, true]);
  assert.deepEqual((await presetList(page)).options, ["", "平原"]);
  assert.deepEqual(await view.problems(), []);
  await view.close();
});

async function choosePreset(page, name) {
  await page.locator("#render-preset + .combo-trigger").click();
  await page.locator(".combo-menu .combo-option", { hasText: name }).first().click();
}

test("a bad name marks the field; a failed storage write shows no unstored preset", async () => {
  const view = await openReady(suite);
  const { page } = view;
  const name = page.locator("#preset-name");
  await name.fill("   ");
  await page.locator("#save-preset").click();
  assert.equal(await name.evaluate((input) => input.validationMessage), "请输入预设名称");
  await name.fill("新预设");
  assert.equal(await name.evaluate((input) => input.validationMessage), "", "typing clears the mark");

  await page.evaluate(() => {
    Storage.prototype.setItem = () => {
      throw new DOMException("存储空间已满", "QuotaExceededError");
    };
  });
  await page.locator("#save-preset").click();
  assert.deepEqual(await presetList(page), { options: [""], selected: "" });
  assert.equal(await name.evaluate((input) => input.validationMessage), "存储空间已满");
  assert.deepEqual(await view.problems(), []);
  await view.close();
});
