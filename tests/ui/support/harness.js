// Page test harness: serves src/ui from a local origin under the page's content security policy, drives
// Debian's Chromium through playwright-core, stands in for the shell's script interface with scripted
// answers and a call log, and fails a test on any console error, page error or policy violation.

import http from "node:http";
import fs from "node:fs/promises";
import path from "node:path";
import os from "node:os";
import { chromium } from "playwright-core";
import { uiRoot } from "./paths.js";

export { uiRoot };

export const contentSecurityPolicy = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self' blob: data:",
  "object-src 'none'",
  "base-uri 'none'",
].join("; ");

const contentTypes = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
};

export async function startServer(root = uiRoot) {
  const server = http.createServer(async (request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    // The browser asks for a site icon on its own; the page has none and the shell serves none.
    if (url.pathname === "/favicon.ico") {
      response.writeHead(204).end();
      return;
    }
    const name = url.pathname === "/" ? "/index.html" : decodeURIComponent(url.pathname);
    const file = path.resolve(root, `.${name}`);
    const type = contentTypes[path.extname(file)];
    if (!file.startsWith(root + path.sep) || !type) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await fs.readFile(file);
      response.writeHead(200, {
        "Content-Type": type,
        "Content-Security-Policy": contentSecurityPolicy,
        "Cache-Control": "no-store",
      });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((resolve) => server.close(resolve)) };
}

// Nothing the tests wait for has a time limit (0): a busy machine makes a test slower, never wrong.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.BRELMANTO_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    timeout: 0,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
    ],
  });
}

// Runs in the page before its own scripts. `answers` maps a command name to its scripted result: a
// value resolves, {error: text} (that one key alone) rejects, {hold: true} waits until the test calls `release`, an array is a
// queue of such answers (its last entry repeats). Every call is logged with the page's clock (`at`).
function installShell(answers) {
  const log = [];
  const listeners = {};
  const held = {};
  const isFailure = (answer) => answer !== null && typeof answer === "object" && !Array.isArray(answer)
    && Object.keys(answer).length === 1 && "error" in answer;
  const respond = (command) => {
    let answer = answers[command];
    if (Array.isArray(answer)) answer = answer.length > 1 ? answer.shift() : answer[0];
    if (isFailure(answer)) return Promise.reject(answer.error);
    if (answer && typeof answer === "object" && answer.hold === true) {
      return new Promise((resolve, reject) => (held[command] ??= []).push({ resolve, reject }));
    }
    return Promise.resolve(answer === undefined ? null : structuredClone(answer));
  };
  const windowCall = (name, result) => () => {
    log.push({ window: name });
    return Promise.resolve(result);
  };
  const appWindow = {
    minimize: windowCall("minimize"),
    toggleMaximize: windowCall("toggleMaximize"),
    close: windowCall("close"),
    isMaximized: windowCall("isMaximized", false),
    isFullscreen: windowCall("isFullscreen", false),
    onCloseRequested: (handler) => {
      listeners["close-requested"] = handler;
      return Promise.resolve(() => {});
    },
  };
  window.__BRELMANTO_SHELL__ = {
    core: {
      invoke(command, args) {
        log.push({ command, args: args === undefined ? null : structuredClone(args), at: performance.now() });
        return respond(command);
      },
    },
    event: {
      listen(name, handler) {
        log.push({ listen: name });
        listeners[name] = handler;
        return Promise.resolve(() => {});
      },
    },
    window: { getCurrentWindow: () => appWindow },
  };
  window.__shellStub = {
    log,
    answers,
    emit(name, payload) {
      if (listeners[name]) listeners[name]({ event: name, payload });
    },
    // Settles the oldest held call of a command: with a value, or as a failure with {error: text}.
    release(command, value) {
      const call = held[command]?.shift();
      if (!call) return false;
      if (isFailure(value)) call.reject(value.error);
      else call.resolve(value === undefined ? null : value);
      return true;
    },
    // The page's close request, as the shell delivers it; resolves with whether the page prevented it.
    async requestClose() {
      const event = { prevented: false, preventDefault() { this.prevented = true; } };
      await listeners["close-requested"]?.(event);
      return event.prevented;
    },
  };
}

function watchProblems() {
  window.__pageProblems = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__pageProblems.push(`policy violation: ${event.violatedDirective} ${event.blockedURI}`);
  });
}

// Opens the page. Options: width, height (CSS pixels), shell (answers object; absent means no shell),
// clock (true installs Playwright's controllable clock before the page loads, standing still: only
// the test moves it, with page.clock.runFor, so no wait depends on how busy the machine is).
export async function openPage(browser, origin, options = {}) {
  const context = await browser.newContext({
    viewport: { width: options.width ?? 1200, height: options.height ?? 800 },
    deviceScaleFactor: options.deviceScaleFactor ?? 1,
    locale: "zh-CN",
  });
  context.setDefaultTimeout(0);
  context.setDefaultNavigationTimeout(0);
  const problems = [];
  await context.addInitScript(watchProblems);
  if (options.shell) await context.addInitScript(installShell, options.shell);
  const page = await context.newPage();
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console error: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  if (options.clock) {
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
  }
  await page.goto(`${origin}/index.html`);
  await page.waitForFunction(() => document.querySelector(".combo-trigger") !== null);
  return {
    page,
    context,
    // Everything that went wrong in the page so far; a test ends by expecting this to be empty.
    async problems() {
      const inPage = await page.evaluate(() => window.__pageProblems ?? []).catch(() => []);
      return [...problems, ...inPage];
    },
    calls: () => page.evaluate(() => window.__shellStub?.log ?? null),
    close: () => context.close(),
  };
}

// Gives the page window.__manualTimers: a clock that moves only when the test advances it, for code
// that takes its timers as options (now, setTimer, clearTimer). settle() waits until the promise
// chains already started have run (a message task comes after every pending microtask).
export function installManualTimers(page) {
  return page.evaluate(() => {
    let now = 0;
    let next = 1;
    const timers = new Map();
    const settle = () => new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(null);
    });
    window.__manualTimers = {
      now: () => now,
      setTimer(callback, ms) {
        timers.set(next, { at: now + ms, callback });
        return next++;
      },
      clearTimer(id) {
        timers.delete(id);
      },
      settle,
      // Moves the clock on by ms, running each timer that falls due on the way at its own time.
      async advance(ms) {
        const end = now + ms;
        for (;;) {
          await settle();
          const due = [...timers.entries()].filter(([, timer]) => timer.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
          if (!due) break;
          timers.delete(due[0]);
          now = Math.max(now, due[1].at);
          due[1].callback();
        }
        now = end;
        await settle();
      },
    };
  });
}

// One browser and one server per test file.
export async function pageSuite() {
  const server = await startServer();
  const browser = await launchBrowser();
  return {
    origin: server.origin,
    open: (options) => openPage(browser, server.origin, options),
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

export async function screenshotDir() {
  const dir = process.env.BRELMANTO_SCREENSHOTS || path.join(os.tmpdir(), "brelmanto-page-screenshots");
  await fs.mkdir(dir, { recursive: true });
  return dir;
}
