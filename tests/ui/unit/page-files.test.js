import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { uiRoot } from "../support/paths.js";

// File names, OS messages, WKT and preset names reach the page from outside; the page sets them as
// text only, and under its content security policy it has no inline script or style either.
test("the page parses no markup at run time and has no inline script or style", async () => {
  const names = await fs.readdir(uiRoot);
  for (const name of names.filter((file) => file.endsWith(".js"))) {
    const source = await fs.readFile(path.join(uiRoot, name), "utf8");
    assert.doesNotMatch(source, /\.(innerHTML|outerHTML)\s*=|insertAdjacentHTML|document\.write|createContextualFragment|DOMParser/,
      name);
    assert.doesNotMatch(source, /setAttribute\(\s*["']style["']|\.cssText\s*=|\beval\(|new Function\(/, name);
  }
  const html = await fs.readFile(path.join(uiRoot, "index.html"), "utf8");
  assert.doesNotMatch(html, /<style|\sstyle=|\son[a-z]+=/i);
  assert.deepEqual([...html.matchAll(/<script\b[^>]*>/g)].map((match) => match[0]),
    ['<script type="module" src="./main.js">']);
});

// The page tests serve src/ui from disk while the program serves only the files its build embeds, so a
// module missing from that list would pass here and fail in the window.
test("the page is exactly the files the program embeds", async () => {
  const names = (await fs.readdir(uiRoot)).sort();
  const cmake = await fs.readFile(path.join(uiRoot, "../../cmake/embed_page.cmake"), "utf8");
  const list = cmake.match(/set\(BRELMANTO_PAGE_FILES([^)]*)\)/);
  assert.ok(list, "the list of embedded page files");
  assert.deepEqual(names, list[1].trim().split(/\s+/).sort());
});
