#pragma once
// A small GlRenderer on the test program's headless context, with probe programs in place of the
// path tracer: sample k writes the value the test queues for it.
#include <deque>
#include <memory>
#include <vector>

#include "viewport/gl_renderer.h"

namespace brelmanto::testing {

// Red = probe_value, green = 2 * probe_value, blue 0.25, alpha 1.
inline constexpr const char* kProbeTraceShader =
    "#version 330 compatibility\nin vec2 st;uniform float probe_value;"
    "void main(){gl_FragColor=vec4(probe_value,probe_value*2.0,0.25,1.0);}";

struct ProbeState {
  std::deque<float> values;  // one per sample, taken when the sample begins
  float last = 0.0f;
  int frames = 0;
  int display_passes = 0;
};

RendererHooks probe_hooks(std::shared_ptr<ProbeState> state);

// 64 x 36 output, 8 samples, everything else default.
RenderParams small_params();

// A renderer built with the probe hooks and updated to small_params(); fails the test on error.
std::unique_ptr<GlRenderer> make_probe_renderer(std::shared_ptr<ProbeState> state);

// A w x h source with heights from f(x, y), value window 0..1, relief 1.
ElevationSource make_source(std::uint32_t w, std::uint32_t h, float (*f)(std::uint32_t, std::uint32_t));

// The RGBA32F accumulation image, rows bottom first.
std::vector<float> read_accumulation(const GlRenderer& r);

}  // namespace brelmanto::testing
