// The end of a paged export on a real context: the report and the "cleanup" line are written, every
// GL object of the session is deleted and nothing else, and the page worker is stopped.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include "export/export_report.h"
#include "support/diagnostics_test_util.h"
#include "integrator/active_queue.h"
#include "integrator/batch_control.h"
#include "integrator/paged_session.h"
#include "integrator/phase_queue.h"
#include "paging/compact_feedback.h"
#include "support/gl_test_context.h"
#include "viewport/gl_renderer.h"

namespace brelmanto {
namespace {

using nlohmann::json;

class SessionTeardownTest : public test::DiagnosticsFolderTest {
 protected:
  void SetUp() override {
    DiagnosticsFolderTest::SetUp();
    ASSERT_EQ(testing::ensure_gl_context(), "");
  }

  static GLuint texture() {
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);  // a name becomes a texture once bound
    glBindTexture(GL_TEXTURE_2D, 0);
    return t;
  }
  static GLuint program() {
    auto p = compile_program(kFullscreenVertexShader, "#version 330\nout vec4 c;void main(){c=vec4(1.0);}");
    EXPECT_TRUE(p.ok()) << p.error();
    return p.ok() ? *p : 0;
  }

  GlRenderer gl_;
};

TEST_F(SessionTeardownTest, FinishWritesTheReportAndDeletesTheSessionsObjects) {
  auto session = std::make_unique<PagedExportSession>();
  PagedExportSession& s = *session;
  s.stage_timers = init_gpu_timers(gl_);
  const auto t0 = std::chrono::steady_clock::now();
  s.session_start = t0;
  start_paging_progress_log(s.progress_log, t0, std::chrono::system_clock::now());
  s.source_path = "/data/north.tif";
  s.native_report = json{{"outcome", "completed"}};

  // Named members that preparation also recorded, a name only `gl_names` knows, one only a member
  // knows, and one kept by the renderer that the teardown must leave alone.
  s.atlas_texture = texture();
  s.page_table_texture = texture();
  s.integrator_program = program();
  s.commit_program = program();
  GLuint fb = 0;
  glGenFramebuffers(1, &fb);
  glBindFramebuffer(GL_FRAMEBUFFER, fb);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  s.framebuffer = fb;
  const GLuint extra_texture = texture();
  const GLuint extra_program = program();
  s.gl_names = {.textures = {s.atlas_texture, s.page_table_texture, extra_texture},
                .programs = {s.integrator_program, s.commit_program, extra_program},
                .framebuffers = {fb}};
  s.state_array_0 = texture();  // created after preparation: known only to its member
  const std::vector<GLuint> textures = {s.atlas_texture, s.page_table_texture, extra_texture, s.state_array_0};
  const std::vector<GLuint> programs = {s.integrator_program, s.commit_program, extra_program};
  const GLuint kept = texture();

  auto feedback = create_compact_feedback(gl_, 4);
  ASSERT_TRUE(feedback.ok()) << feedback.error();
  GLuint feedback_buffer = 0;
  if (*feedback) {
    feedback_buffer = (*feedback)->buffer;
    s.compact_feedback = std::move(**feedback);
  }

  // The queues and the batch control, as preparation builds them on this context.
  auto active = build_active_queue(gl_);
  auto control = create_batch_control(gl_);
  auto phases = build_phase_queue(gl_);
  ASSERT_TRUE(active.ok() && active->has_value());
  ASSERT_TRUE(control.ok() && control->has_value());
  ASSERT_TRUE(phases.ok() && phases->has_value());
  const std::vector<GLuint> part_buffers = {(*active)->buffer, (*control)->buffer, (*phases)->buffer};
  const std::vector<GLuint> part_programs = {(*active)->program, (*control)->program, (*phases)->program};
  s.active_queue = std::make_shared<ActiveQueue>(**active);
  s.batch_control = std::make_shared<BatchControl>(**control);
  s.phase_queue = std::make_shared<PhaseQueue>(**phases);

  // A page worker that waits for requests until it is stopped.
  auto worker = spawn_source_worker(folder_ / "absent.tif", {0, 1}, 1, 1.0f, 0, nullptr);
  ASSERT_TRUE(worker.ok() && worker->has_value());
  const auto stop = (*worker)->stop;
  s.source_worker.emplace(std::move(**worker));

  ASSERT_EQ(glGetError(), GLenum{GL_NO_ERROR});
  finish_export_report(gl_, std::move(session));

  for (GLuint t : textures) EXPECT_FALSE(glIsTexture(t)) << t;
  for (GLuint p : programs) EXPECT_FALSE(glIsProgram(p)) << p;
  EXPECT_FALSE(glIsFramebuffer(fb));
  for (GLuint b : part_buffers) EXPECT_FALSE(glIsBuffer(b)) << b;
  for (GLuint p : part_programs) EXPECT_FALSE(glIsProgram(p)) << p;
  GLint bound = -1;
  glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, 1, &bound);
  EXPECT_EQ(bound, 0);
  if (feedback_buffer != 0) {
    EXPECT_FALSE(glIsBuffer(feedback_buffer));
  }
  EXPECT_TRUE(glIsTexture(kept));
  glDeleteTextures(1, &kept);
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});

  // The log ends with "cleanup"; the report sits beside it.
  std::filesystem::path report_path;
  std::filesystem::path log_path;
  for (const auto& name : names()) {
    if (name.starts_with("Brelmanto-export-performance-")) report_path = folder_ / name;
    if (name.starts_with("Brelmanto-paging-progress-")) log_path = folder_ / name;
  }
  ASSERT_FALSE(report_path.empty());
  ASSERT_FALSE(log_path.empty());
  const auto logged = lines(log_path);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(json::parse(logged[0])["stage"], "cleanup");
  const json report = json::parse(read(report_path));
  EXPECT_EQ(report["compact_feedback"], feedback_buffer != 0);
  EXPECT_TRUE(report["prefetch"]["enabled"]);
  EXPECT_EQ(report["active_queue_bytes"], 16 + 4 * 65536);
  EXPECT_TRUE(report["gpu_sample_batch_enabled"]);
  EXPECT_EQ(report["phase_queue"]["bytes"], 1048704);
  EXPECT_EQ(report["native"]["outcome"], "completed");
  EXPECT_FALSE(report["gpu_renderer"].get<std::string>().empty());
  EXPECT_EQ(mode(report_path), 0600u);
}

}  // namespace
}  // namespace brelmanto
