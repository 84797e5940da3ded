/*
 * Counts the work of a root solver inside shaders and turns the totals into a JSON report. The
 * GLSL block gathers counts in a local array and adds them to a storage buffer in one flush; the
 * CPU later reads the buffer, joins the word pairs into 64-bit counters and formats them. Counters
 * 0 to 15 are general, 16 to 39 belong to world rays and 40 to 63 to shadow rays. The GLSL
 * indices, the name tables and the bin limits describe one layout and have to change together.
 */
#include "integrator/bicubic_profile.h"

#include <epoxy/gl.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "integrator/paged_session.h"
#include "core/switches.h"
#include "paging/compact_feedback.h"

namespace brelmanto {
namespace {

using nlohmann::json;

// Position in this table is the offset from a group's base: the shader adds splits at base + 9,
// keeps their maximum at base + 10 and adds replay splits at base + 11. The 12 histogram bins
// follow at base + 12.
constexpr const char* kMetricNames[12] = {
    "polynomial_tasks",  "solver_calls",          "isolator_entries",     "top_monotone_roots",
    "top_precheck_negative_roots", "isolator_top_negative_roots", "shadow_endpoint_tasks", "shadow_negative_tasks",
    "root_v2_roots",     "logical_splits",        "maximum_logical_splits", "reconstruction_splits"};

// Names of counters 0 to 15 in buffer order. Entry 7 is a maximum, entry 14 grows by one per
// flush, and entry 15 is the running count that root searches take differences of.
constexpr const char* kLegacyNames[16] = {
    "coarse_bounds",   "leaf_bounds",   "patches",        "root_entries",           "monotone_roots",
    "isolated_nodes",  "negative_rejects", "maximum_isolation_depth", "intersection_queries", "shadow_queries",
    "vertical_intersections", "ray_polynomials", "shadow_endpoint_occlusions", "shadow_negative_rejects",
    "integrator_invocations", "isolated_subdivisions"};

// Inclusive split ranges of the histogram bins; the last is open.
constexpr std::uint64_t kBinMin[12] = {0, 1, 2, 4, 8, 16, 24, 25, 32, 64, 128, 256};

// A zero denominator gives JSON null, so a group without tasks shows no ratio instead of a false
// 0.
json fraction(std::uint64_t numerator, std::uint64_t denominator) {
  if (denominator == 0) return nullptr;
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

// Sum that saturates: a corrupt readback must not wrap into a plausible total.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

bool bicubic_profile_enabled() { return read_on_switch("BICUBIC_PROFILE"); }

Result<std::uint32_t> allocate_bicubic_profile_buffer(GlRenderer&) {
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  if (buffer == 0) return fail("Unable to create Buffer object");
  // The shader only adds to the words or raises them, so they need a defined start of 0;
  // glBufferData with a null pointer would leave them undefined.
  const std::array<std::uint8_t, kBicubicProfileBytes> zeros{};
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  glBufferData(GL_SHADER_STORAGE_BUFFER, kBicubicProfileBytes, zeros.data(), GL_DYNAMIC_READ);
  const GLenum error = glGetError();
  if (error != GL_NO_ERROR) {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    glDeleteBuffers(1, &buffer);
    return fail("Bicubic 诊断计数分配失败: GL " + gl_error_hex(error));
  }
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kBicubicProfileBinding, buffer);
  return static_cast<std::uint32_t>(buffer);
}

void drop_bicubic_profile_buffer(std::uint32_t buffer) {
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kBicubicProfileBinding, 0);
  const GLuint name = buffer;
  if (name != 0) glDeleteBuffers(1, &name);
}

// The deleter runs when the last owner lets go, and it makes GL calls, so that release has to
// happen on the render thread with the context current.
std::shared_ptr<BicubicProfile> hold_bicubic_profile(std::uint32_t buffer) {
  return std::shared_ptr<BicubicProfile>(new BicubicProfile{buffer}, [](BicubicProfile* p) {
    drop_bicubic_profile_buffer(p->buffer);
    delete p;
  });
}

// A root search is bracketed by begin and end: begin returns local counter 15, and end takes the
// difference and adds the top splits. With 10 before, 14 after and 2 top splits, the search had 6
// splits and lands in bin 3. A shadow shortcut skips this pair and adds itself to bin 0 (counter
// 52) directly.
std::string bicubic_profile_glsl_block() {
  std::string zeros;
  for (std::uint32_t i = 0; i < kBicubicProfileCounters; ++i) zeros += i == 0 ? "0u" : ",0u";
  // A GLSL array constructor needs exactly as many values as the array has elements, so the
  // literal 64 has to match the constant that drives the loop above. In the flush, counters 7, 26
  // and 50 are maxima. For the others, a low word of 0xfffffffe plus 3 wraps to 1 and adds 1 to
  // the carry word.
  return "#define BC_PROFILE_COUNTERS\n"
         "layout(std430,binding=3) buffer BicubicProfile{uint bc_profile_words[];};\n"
         "uint bc_profile_local[64]=uint[64](" + zeros + ");\n" +
         R"(uint bc_profile_root_base=16u;
uint bc_profile_top_splits=0u;
uint bc_profile_replay_splits=0u;
uint bc_profile_split_bucket(uint n){
  if(n==0u)return 0u;
  if(n==1u)return 1u;
  if(n<4u)return 2u;
  if(n<8u)return 3u;
  if(n<16u)return 4u;
  if(n<24u)return 5u;
  if(n==24u)return 6u;
  if(n<32u)return 7u;
  if(n<64u)return 8u;
  if(n<128u)return 9u;
  if(n<256u)return 10u;
  return 11u;
}
void bc_profile_task(bool shadow){bc_profile_local[shadow?40:16]+=1u;}
void bc_profile_shadow_fast(int metric){bc_profile_local[40+metric]+=1u;bc_profile_local[52]+=1u;}
uint bc_profile_root_begin(bool shadow){
  bc_profile_root_base=shadow?40u:16u;
  bc_profile_local[bc_profile_root_base+1u]+=1u;
  bc_profile_top_splits=0u;
  bc_profile_replay_splits=0u;
  return bc_profile_local[15];
}
void bc_profile_root_note(int metric){bc_profile_local[bc_profile_root_base+uint(metric)]+=1u;}
void bc_profile_top_negative(int depth){if(depth==0)bc_profile_root_note(5);}
void bc_profile_root_end(uint before){
  uint splits=bc_profile_local[15]-before+bc_profile_top_splits;
  uint b=bc_profile_root_base;
  bc_profile_local[b+9u]+=splits;
  bc_profile_local[b+10u]=max(bc_profile_local[b+10u],splits);
  bc_profile_local[b+11u]+=bc_profile_replay_splits;
  bc_profile_local[b+12u+bc_profile_split_bucket(splits)]+=1u;
}
// One touch of the buffer per invocation: maxima by atomic maximum, the rest as 64-bit sums whose
// carry word takes the overflow of the low word.
void bc_profile_flush(){
  bc_profile_local[14]+=1u;
  for(int i=0;i<64;i++){
    uint v=bc_profile_local[i];
    if(i==7||i==26||i==50){
      atomicMax(bc_profile_words[2*i],v);
    }else if(v!=0u){
      uint old=atomicAdd(bc_profile_words[2*i],v);
      if(old>0xffffffffu-v) atomicAdd(bc_profile_words[2*i+1],1u);
    }
  }
}
)";
}

// Has to agree with bc_profile_split_bucket in the GLSL block. 24 has bin 6 to itself, 23 falls in
// bin 5, 25 in bin 7, and 256 or more in bin 11.
std::uint32_t bicubic_profile_split_bucket(std::uint64_t n) {
  std::uint32_t bin = 0;
  while (bin + 1 < 12 && n >= kBinMin[bin + 1]) ++bin;
  return bin;
}

json write_bicubic_profile_report(const BicubicProfileCounters& counters, std::uint32_t base) {
  std::uint64_t q[24];
  // Indices past the last counter read as 0. Base 40 ends exactly at counter 63.
  for (std::uint32_t i = 0; i < 24; ++i) q[i] = base + i < kBicubicProfileCounters ? counters[base + i] : 0;

  json metrics = json::object();
  for (int m = 0; m < 12; ++m) metrics[kMetricNames[m]] = q[m];
  json histogram = json::array();
  std::uint64_t total = 0;
  for (int b = 0; b < 12; ++b) {
    json max_inclusive = nullptr;
    // Each bin ends one below the next bin's start, so bin 5 covers 16 to 23. The last bin is open
    // and keeps null.
    if (b < 11) max_inclusive = kBinMin[b + 1] - 1;
    histogram.push_back(json{{"min", kBinMin[b]}, {"max_inclusive", max_inclusive}, {"tasks", q[12 + b]}});
    total = add(total, q[12 + b]);
  }
  // Each task lands in one histogram bin, and it either calls the solver or takes a shadow
  // shortcut. For example, 10 tasks can be 7 solver calls, 2 endpoint and 1 negative shortcut,
  // with the 7 calls split into 4 isolator entries, 2 monotone roots and 1 precheck negative. A
  // mismatch is reported as a false flag, and the numbers are still written.
  const bool valid = total == q[0] && q[1] == add(add(q[3], q[2]), q[4]) && q[2] >= q[5] &&
                     total == add(add(q[1], q[7]), q[6]) && q[2] >= q[8];
  return json{{"metrics", metrics},
              {"logical_split_histogram", histogram},
              {"isolator_fraction_of_solver_calls", fraction(q[2], q[1])},
              {"top_monotone_fraction_of_solver_calls", fraction(q[3], q[1])},
              {"root_v2_fraction_of_solver_calls", fraction(q[8], q[1])},
              {"top_negative_fraction_of_polynomial_tasks", fraction(add(add(q[4], q[5]), q[7]), q[0])},
              {"accounting_valid", valid}};
}

BicubicProfileCounters decode_bicubic_profile(const std::array<std::uint32_t, 2 * kBicubicProfileCounters>& words) {
  BicubicProfileCounters counters{};
  for (std::uint32_t i = 0; i < kBicubicProfileCounters; ++i) {
    // The widening to 64 bits comes before the shift, since shifting a 32-bit value by 32 is
    // undefined. Words 5 and 1 give 4294967301. Maxima never touch their second word, which stays
    // 0.
    counters[i] = std::uint64_t{words[2 * i]} | (std::uint64_t{words[2 * i + 1]} << 32);
  }
  return counters;
}

json bicubic_profile_object(const BicubicProfileCounters& counters) {
  json legacy = json::object();
  for (int i = 0; i < 16; ++i) legacy[kLegacyNames[i]] = counters[static_cast<std::size_t>(i)];
  json difficulty{
      {"classification_scope",
       "isolator_entries records actual calls, including immediate depth-zero negative returns; top_negative "
       "counters use actual root-level branches only; child negative rejects never classify a whole task; RootV2 "
       "is an isolator subset, not an exclusive top-level route"},
      {"instrumentation_scope",
       "full diagnostic population; 64 per-invocation local counters and one final 512-byte readback; "
       "instrumented timing is not production throughput"},
      {"schema_version", 1},
      {"scope",
       "all nonvertical polynomial tasks reaching the root stage, including shadow endpoint/negative shortcuts; "
       "excludes interval, row/patch rejection and vertical branches; actual primitive entry defines WORLD/SHADOW, "
       "including terminal WORLD routed through visibility"},
      {"shadow", write_bicubic_profile_report(counters, kBicubicProfileShadowBase)},
      {"split_scope",
       "per-task logical De Casteljau splits include top-monotone and RootV2 loops; reconstruction_splits "
       "separately counts rebuild arithmetic; pre-solver shadow shortcuts have zero splits; no hardware timing or "
       "occupancy inference"},
      {"world", write_bicubic_profile_report(counters, kBicubicProfileWorldBase)}};
  return json{{"counters", legacy},
              {"diagnostic_only", true},
              {"enabled", true},
              {"readback_bytes", kBicubicProfileBytes},
              {"root_difficulty", difficulty}};
}

// Nothing here clears the buffer, so the counts cover all flushes since it was allocated. The
// barrier makes those shader writes visible to the buffer read.
json read_bicubic_profile_report(const PagedExportSession& session) {
  if (!session.bicubic_profile || session.bicubic_profile->buffer == 0) return json{{"enabled", false}};
  std::array<std::uint32_t, 2 * kBicubicProfileCounters> words{};
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, session.bicubic_profile->buffer);
  glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, kBicubicProfileBytes, words.data());
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  return bicubic_profile_object(decode_bicubic_profile(words));
}

}  // namespace brelmanto
