#pragma once
// The application-wide states, the one way commands reach the renderer, and the shutdown that
// stops the render thread and removes the viewport once the main window is gone.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/render_requests.h"
#include "app/sidecar.h"
#include "export/export_job.h"
#include "platform/dialogs.h"
#include "platform/opener.h"
#include "platform/shell.h"
#include "viewport/render_loop.h"
#include "viewport/viewport_placement.h"

namespace brelmanto {

// Filled once by the first successful renderer_init and never emptied.
struct Runtime {
  std::mutex mutex;
  std::shared_ptr<RendererHandle> handle;
  std::shared_ptr<ViewportWindow> viewport;  // the window behind handle->viewport
};

// The output of the last export that succeeded.
struct ExportResultPath {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};

// Starts the render thread; replaceable so tests can make the start fail.
using RenderThreadStarter = std::function<Result<std::thread>(RenderThreadSetup)>;

// Everything a command can reach: the shell and its stand-ins, the three states, and how the
// render thread is started and exports are run.
struct App {
  Shell& shell;
  FileDialogs& dialogs;
  Opener& opener;
  Runtime runtime;
  ExportResultPath export_result;
  sidecar::SidecarIo sidecars;
  RenderThreadStarter start_render_thread = spawn_render_thread;
  ExportJob export_job = render_thread_export_job();
  RendererHooks hooks = default_renderer_hooks();

  App(Shell& s, FileDialogs& d, Opener& o) : shell(s), dialogs(d), opener(o) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;
};

// A shared reference to the handle, or "渲染器尚未初始化".
Result<std::shared_ptr<RendererHandle>> current_renderer(Runtime& runtime);

// The listener of the main window's events: on Destroyed, cancel, Shutdown, join the render thread
// and remove the viewport. Later events find the thread slot empty and do nothing.
void on_window_event(App& app, WindowEvent event);

// Installs the command handler and the window-event listener on the app's shell.
void install_app(App& app);

}  // namespace brelmanto
