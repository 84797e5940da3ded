#pragma once
// The small programs of a paged export session: the point-queue vertex programs that draw listed
// pixels of a work block, the copies that commit a completed sample into the accumulation, and the
// raster pass that hands the compute form its camera coordinates.
#include <string>

namespace brelmanto {

// Vertex program of the image form (GLSL 330 with storage buffers). With rs_use_point_queue = 0 it is
// the full-screen triangle; otherwise vertex i is a one-pixel point at the centre of the pixel whose
// index (y × width + x over aq_extent) is word 4 + i of ActiveQueue (binding 1), with st = 0.
std::string active_queue_vertex_program();

// Vertex program of the per-phase draws (GLSL 430): vertex i is a one-pixel point at the centre of
// the pixel whose index is word pq_index_base + i of PhaseQueue (binding 1), with st = 0.
std::string phase_queue_vertex_program();

// Fragment program writing layer 6 (the completed sample) of state_image at the fragment's pixel.
std::string sample_copy_program();

// The sample copy gated by RayBatchControl (binding 2): with rs_batch_mode set, only a batch whose
// cursor (word 0) equals rs_expected_sample and whose commit-ready word (3) is set writes.
std::string batch_commit_copy_program();

// Fragment program writing vec4(st, 0, 0) to rs_st (location 0); drawn with the full-screen vertex
// program into the state array so that the compute form reads each pixel's camera coordinate.
std::string rs_st_program();

}  // namespace brelmanto
