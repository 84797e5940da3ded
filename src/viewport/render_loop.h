#pragma once
// The render thread's loop: each turn handles one message or does one step of idle work (settle,
// one sample or strip, present), waiting on the channel only when nothing is due.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/render_requests.h"
#include "viewport/gl_renderer.h"
#include "viewport/present.h"
#include "viewport/viewport_placement.h"

namespace brelmanto {

using SteadyTime = std::chrono::steady_clock::time_point;

// The loop's clock and its bounded wait on the channel; tests replace both.
struct LoopClock {
  std::function<SteadyTime()> now;
  // Waits at most `limit` for a message (a zero limit polls).
  std::function<RecvResult<RenderMessage>(RenderReceiver&, std::chrono::nanoseconds limit)> wait;
};
LoopClock steady_loop_clock();

enum class ExportWriter { Png, GeoTiff };

// The image export as the render thread runs it: the export thumbnail or one message text.
using ExportJob = std::function<Result<PreviewImage>(GlRenderer&, const ElevationSource&, const RenderParams&,
                                                     const std::filesystem::path&, SharedStatus&,
                                                     std::atomic<bool>& cancel, ExportWriter)>;
// Answers every export with "图像导出尚不可用" until the export job is wired in.
ExportJob unavailable_export_job();

struct RenderThreadState {
  RenderParams full_params = render_params_default();
  std::uint32_t target_samples = render_params_default().samples;
  std::optional<SteadyTime> settle_deadline;
  bool present_pending = false;
  bool redraw_requested = false;
  bool interactive_deferred = false;
  bool preview = false;
  bool paused = false;
  bool source_loaded = false;
  // Shared with the renderer, which reads its grid.
  std::shared_ptr<const ElevationSource> imported_source;
  ViewportRect viewport_rect{0, 0, 1, 1, false, {}};
  SteadyTime last_present{};
  std::optional<PreviewImage> last_export_image;
  std::optional<RenderMessage> held_message;
};

struct RenderLoopEnv {
  std::shared_ptr<ViewportWindow> viewport;
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> redraw_pending;
  LoopClock clock = steady_loop_clock();
  ExportJob export_job = unavailable_export_job();
};

inline constexpr std::uint32_t kInteractiveBase = 960;
inline constexpr std::uint32_t kInteractiveBaseBicubic = 480;
inline constexpr auto kSettleDelay = std::chrono::milliseconds(250);
inline constexpr auto kLongestWait = std::chrono::milliseconds(250);
inline constexpr auto kRefreshInterval = std::chrono::milliseconds(500);

// min(sqrt(B^2 x 9/16 / (W x H)), B / W, B / H, 1) in f64.
double interactive_scale(double base, double width, double height);
// The interactive frame size for full-size parameters.
std::pair<std::uint32_t, std::uint32_t> interactive_size(const RenderParams& full);

// A sample is in progress: a strip is on the GPU or the next strip does not start at row 0.
bool sample_in_progress(const GlRenderer& r);

class ViewportRenderLoop {
 public:
  ViewportRenderLoop(GlRenderer& renderer, RenderReceiver& receiver, RenderLoopEnv env);
  ViewportRenderLoop(const ViewportRenderLoop&) = delete;
  ViewportRenderLoop& operator=(const ViewportRenderLoop&) = delete;

  // Runs turns until Shutdown, a closed channel or a failure (its message).
  Status run();
  // One turn: true to go on, false to stop.
  Result<bool> turn();

  bool is_drawable() const;
  // One message (the flags on entry are saved and set as each handler says). False: stop.
  Result<bool> handle_message(RenderMessage message);
  // The idle step; the loop runs it only when drawable and nothing arrived.
  Status idle_step();

  Status apply_interactive_params();
  void publish_view_status();

  RenderThreadState state;
  GlRenderer& renderer;
  RenderLoopEnv env;
  PresentTarget present_target;
  std::uint64_t presents = 0;  // successful presents so far
  std::uint64_t samples_drawn = 0;

 private:
  // The newest queued message of `first`'s kind; the first of another kind is held.
  RenderMessage drain_latest(RenderMessage first);
  Status present();
  Status sample_until_complete();
  Status restore_view(bool with_height_upload);

  // Handlers; each returns a message text only where it ends the thread.
  Status on_set_params(RenderParams params);
  Status on_update(RenderParams params, SteadyTime handled_at);
  Status on_import_source(RenderMessage::ImportSource& message);
  Status on_import_texture(RenderMessage::ImportTexture& message);
  Status on_remove_texture(RenderMessage::RemoveTexture& message);
  void on_export(ExportRequest& request, ExportWriter writer);
  void on_preview(RenderMessage::Preview& message);

  RenderReceiver& receiver_;
  bool entry_present_pending_ = false;  // present_pending before the current handler
};

// The hooks the render thread runs with: the present program of the present pass, and a plain
// display pass (accumulation to display image) when none has been supplied.
RendererHooks render_thread_hooks(RendererHooks base);

// Everything the render thread takes when it starts.
struct RenderThreadSetup {
  RenderReceiver receiver;
  RenderLoopEnv env;
  RendererHooks hooks = default_renderer_hooks();
};

// Starts the render thread "Brelmanto-OpenGL" running this loop; the thread start's own text when
// the system cannot create the thread.
Result<std::thread> spawn_render_thread(RenderThreadSetup setup);

}  // namespace brelmanto
