// Stand-in page: proves the path to the native side until the real page is embedded.
const log = (text) => {
  console.log(text);
  document.getElementById("log").textContent += text + "\n";
};
const shell = window.__BRELMANTO_SHELL__;
if (shell) {
  const win = shell.window.getCurrentWindow();
  document.querySelector("[data-brelmanto-drag-region]").addEventListener("dblclick", () => win.toggleMaximize());
  const rect = () => ({
    x: 0, y: 0,
    width: Math.round(innerWidth * devicePixelRatio),
    height: Math.round(innerHeight * devicePixelRatio),
    visible: true,
    overlays: [{ x: 0, y: 0, width: Math.round(innerWidth * devicePixelRatio), height: Math.round(32 * devicePixelRatio) }],
  });
  (async () => {
    try {
      log("app_info " + JSON.stringify(await shell.core.invoke("app_info")));
      log("renderer_init " + JSON.stringify(await shell.core.invoke("renderer_init", { rect: rect(), params: {} })));
    } catch (error) {
      log("error " + error);
    }
  })();
}
