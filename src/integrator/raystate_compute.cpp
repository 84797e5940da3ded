#include "integrator/raystate_compute.h"

#include "integrator/phase_shader.h"
#include "integrator/raystate_shader.h"
#include "viewport/main_shader.h"

namespace brelmanto {
namespace {

constexpr std::string_view kVersionLine = "#version 330 compatibility";

constexpr std::string_view kComputeVersion = "#version 430 compatibility";

// Declarations go after every leading directive line: an extension line (of the gather defines, which
// later defines push down) may not follow a declaration.
constexpr std::string_view kComputeHeader = R"(layout(local_size_x=256,local_size_y=1,local_size_z=1) in;
layout(rgba32f,binding=0) uniform image2DArray rs_state_image;
layout(std430,binding=1) readonly buffer RayStateActiveQueue{uint rs_active_words[];};
uniform ivec2 rs_extent;
uniform int rs_use_active_queue;
uniform vec2 aspect;
vec2 rs_fragcoord;
)";

// One invocation per listed pixel (or per pixel of the block). A fresh pass takes st from layer 18,
// where the raster pass stored the full-screen triangle's interpolated output; resumed paths keep
// their ray and never read it. Done pixels and pixels still waiting for their page are not written.
constexpr std::string_view kComputeMain = R"(void main(){
    uint ordinal=gl_GlobalInvocationID.x+gl_GlobalInvocationID.y*gl_NumWorkGroups.x*256u;
    uint total=uint(max(rs_extent.x,0))*uint(max(rs_extent.y,0));
    uint pixel=ordinal;
    if(rs_use_active_queue!=0){
        if(ordinal>=rs_active_words[0])return;
        pixel=rs_active_words[4u+ordinal];
    }else if(ordinal>=total)return;
    if(pixel>=total)return;
    uint width=uint(rs_extent.x);
    ivec2 coord=ivec2(int(pixel%width),int(pixel/width));
    rs_fragcoord=vec2(coord)+.5;
    st=pg_resume==0?imageLoad(rs_state_image,ivec3(coord,18)).xy:vec2(0.);
    for(int layer=0;layer<19;++layer)
        pg_s[layer]=pg_resume!=0?imageLoad(rs_state_image,ivec3(coord,layer)):vec4(0.);
    float status=pg_s[5].y;
    if(status>3.5)return;
    if(status>0.5&&status<1.5&&pg_page_slot(int(pg_s[5].x))<0.)return;
    pg_s[5]=vec4(-1.,0.,0.,0.);
    rs_run();
    for(int layer=0;layer<19;++layer)
        imageStore(rs_state_image,ivec3(coord,layer),pg_s[layer]);
}
)";

}  // namespace

Result<std::string> build_raystate_compute(std::string_view main_text) {
  auto fragment = build_raystate_program(main_text, false);
  if (!fragment) return fragment;
  return raystate_compute_from_fragment(*fragment);
}

Result<std::string> raystate_compute_from_fragment(std::string_view fragment_text) {
  const std::size_t entry = fragment_text.rfind("void main(){");
  if (entry == std::string_view::npos) return fail("RayState 缺少计算入口");
  std::string text(fragment_text.substr(0, entry));
  if (const std::size_t at = text.find(kVersionLine); at != std::string::npos) {
    text.replace(at, kVersionLine.size(), kComputeVersion);
  }
  text.insert(directive_prefix_len(text), kComputeHeader);
  replace_all(text, "gl_FragCoord.xy", "rs_fragcoord");
  replace_all(text, "varying vec2 st;", "vec2 st;");
  for (int k = 0; k < 7; ++k) {
    const std::string k_text = std::to_string(k);
    replace_all(text, "layout(location=" + k_text + ") out vec4 pg_out" + k_text + ";", "");
  }
  text += kComputeMain;
  return text;
}

}  // namespace brelmanto
