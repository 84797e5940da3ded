/*
 * Builds the GLSL text of the session's small programs and returns it for the caller to compile.
 * The two vertex programs turn pixel indices from a storage buffer into one-pixel points, while
 * the fragment programs copy a state layer or store the coordinate `st`. The gated copy is made by
 * editing the plain copy's text, so changing the wording of that text can break it.
 */
#include "integrator/paged_programs.h"

#include <string>
#include <string_view>

#include "platform/check.h"

namespace brelmanto {

// The full-screen case needs no vertex attributes: vertices 0, 1 and 2 give p = (0,0), (2,0),
// (0,2), so clip corners (-1,-1), (3,-1), (-1,3). In the queue case, index 13 at width 5 is pixel
// (3,2), centred at (3.5,2.5).
std::string active_queue_vertex_program() {
  return "#version 330 compatibility\n"
         "#extension GL_ARB_shader_storage_buffer_object : require\n"
         "layout(std430,binding=1) readonly buffer ActiveQueue{uint words[];};\n"
         "uniform int rs_use_point_queue;\n"
         "uniform ivec2 aq_extent;\n"
         "uniform vec2 aspect;\n"
         "uniform vec2 pixel_jitter;\n"
         "out vec2 st;\n"
         "void main(){\n"
         "  if(rs_use_point_queue==0){\n"
         "    vec2 p=vec2((gl_VertexID<<1)&2,gl_VertexID&2);\n"
         "    gl_Position=vec4(p*2.-1.,0.,1.);\n"
         "    st=(p*2.-1.)*aspect+pixel_jitter;\n"
         "    return;\n"
         "  }\n"
         "  uint index=words[4+gl_VertexID];\n"
         "  uint width=uint(max(aq_extent.x,1));\n"
         "  vec2 pixel=vec2(float(index%width),float(index/width))+.5;\n"
         "  gl_Position=vec4(pixel/vec2(aq_extent)*2.-1.,0.,1.);\n"
         "  gl_PointSize=1.;\n"
         "  st=vec2(0.);\n"
         "}\n";
}

// The start offset is a uniform rather than a fixed 4, so one buffer can hold several lists.
std::string phase_queue_vertex_program() {
  return "#version 430 compatibility\n"
         "layout(std430,binding=1) readonly buffer PhaseQueue{uint pq_words[];};\n"
         "uniform ivec2 pq_extent;\n"
         "uniform uint pq_index_base;\n"
         "out vec2 st;\n"
         "void main(){\n"
         "  uint index=pq_words[pq_index_base+uint(gl_VertexID)];\n"
         "  uint width=uint(max(pq_extent.x,1));\n"
         "  vec2 pixel=vec2(float(index%width),float(index/width))+.5;\n"
         "  gl_Position=vec4(pixel/vec2(pq_extent)*2.-1.,0.,1.);\n"
         "  gl_PointSize=1.;\n"
         "  st=vec2(0.);\n"
         "}\n";
}

std::string sample_copy_program() {
  return "#version 330 compatibility\n"
         "uniform sampler2DArray state_image;\n"
         "void main(){gl_FragColor=texelFetch(state_image,ivec3(ivec2(gl_FragCoord.xy),6),0);}\n";
}

std::string batch_commit_copy_program() {
  std::string text = sample_copy_program();
  constexpr std::string_view kSampler = "uniform sampler2DArray";
  const std::size_t sampler = text.find(kSampler);
  CHECK(sampler != std::string::npos);
  // GLSL wants #extension after #version and before other code, so the insertion point is the
  // first declaration.
  text.insert(sampler,
              "#extension GL_ARB_shader_storage_buffer_object : require\n"
              "layout(std430,binding=2) readonly buffer RayBatchControl{uint rs_batch_words[];};\n"
              "uniform int rs_expected_sample;\n"
              "uniform int rs_batch_mode;\n"
              "bool rs_batch_commit_ready(){\n"
              "  return rs_batch_mode==0||(rs_batch_words[0]==uint(rs_expected_sample)&&rs_batch_words[3]!=0u);\n"
              "}\n");
  constexpr std::string_view kMain = "void main(){";
  const std::size_t main = text.find(kMain);
  CHECK(main != std::string::npos);
  // A discarded fragment leaves the target pixel as it was, so an unready batch changes nothing.
  text.replace(main, kMain.size(), "void main(){if(!rs_batch_commit_ready())discard;");
  return text;
}

std::string rs_st_program() {
  return "#version 330 compatibility\n"
         "in vec2 st;\n"
         "layout(location=0) out vec4 rs_st;\n"
         "void main(){rs_st=vec4(st,0.,0.);}\n";
}

}  // namespace brelmanto
