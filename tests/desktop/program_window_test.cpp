// The built program from the outside, as a window manager sees it: its window's size and minimum,
// the start terrain on screen, and a close from the window manager that ends the process with exit
// code 0 (the render thread joined on the way out). The test starts xfwm4 itself.
#include <gtest/gtest.h>
// The X headers' macros (None, Bool, ...) must come after the test framework's.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

GPid g_window_manager = 0;

// Runs the main loop until pred holds, however long that takes (the test runner's time limit ends a
// wait for what never comes).
void run_until(const std::function<bool()>& pred) {
  while (!pred()) {
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(5000);
  }
}

Display* display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// The values of a CARDINAL or WINDOW list property.
std::vector<unsigned long> list_property(Window w, const char* name, Atom type) {
  Atom actual;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(display(), w, XInternAtom(display(), name, False), 0, 1024, False, type, &actual, &format,
                         &count, &after, &data) == Success && data && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);  // Xlib hands 32-bit items as longs
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

// The managed top-level window of the process, once the window manager lists it.
std::optional<Window> window_of(pid_t pid) {
  for (unsigned long w : list_property(DefaultRootWindow(display()), "_NET_CLIENT_LIST", XA_WINDOW)) {
    auto pids = list_property(w, "_NET_WM_PID", XA_CARDINAL);
    if (!pids.empty() && static_cast<pid_t>(pids[0]) == pid) return static_cast<Window>(w);
  }
  return std::nullopt;
}

std::pair<int, int> size_of(Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(display(), w, &a)) return {0, 0};
  return {a.width, a.height};
}

// Mean green level of a rectangle of the window's pixels as they are on screen.
std::optional<double> mean_level(Window w, int x0, int y0, int x1, int y1) {
  GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), w);
  if (!foreign) return std::nullopt;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(foreign, x0, y0, x1 - x0, y1 - y0);
  g_object_unref(foreign);
  if (!shot) return std::nullopt;
  double sum = 0;
  const int n = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  for (int y = 0; y < y1 - y0; ++y)
    for (int x = 0; x < x1 - x0; ++x) sum += gdk_pixbuf_get_pixels(shot)[y * stride + x * n + 1];
  g_object_unref(shot);
  return sum / (double(x1 - x0) * (y1 - y0));
}

// Asks the window manager to close the window, as its close command does.
void close_through_window_manager(Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(display(), "_NET_CLOSE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = 2;  // from a pager or a similar tool
  XSendEvent(display(), DefaultRootWindow(display()), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(display());
}

class Program {
 public:
  explicit Program(const fs::path& dir) : log_(dir / "program.log") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("XDG_DATA_HOME=", 0) != 0) env.emplace_back(*e);
    env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string program = BRELMANTO_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The wait status once the process has ended; nullopt while it runs.
  std::optional<int> ended() {
    if (!status_ && pid_ > 0) {
      int s = 0;
      if (waitpid(pid_, &s, WNOHANG) == pid_) {
        status_ = s;
        pid_ = 0;
      }
    }
    return status_;
  }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  fs::path log_;
  pid_t pid_ = 0;
  std::optional<int> status_;
};

TEST(ProgramWindow, OpensAtItsSizeShowsTheTerrainAndExitsCleanlyOnClose) {
  ASSERT_NE(g_window_manager, 0) << "xfwm4 did not start";
  std::string pattern = (fs::temp_directory_path() / "brelmanto-window-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  {
    Program program(dir);
    ASSERT_GT(program.pid(), 0);
    const pid_t pid = program.pid();
    std::optional<Window> window;
    run_until([&] { return (window = window_of(pid)).has_value() || program.ended(); });
    ASSERT_TRUE(window.has_value()) << program.log();

    run_until([&] { return size_of(*window) == std::make_pair(1200, 800) || program.ended(); });
    ASSERT_FALSE(program.ended().has_value()) << program.log();
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(display(), *window, &hints, &supplied));
    ASSERT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 800);
    EXPECT_EQ(hints.min_height, 580);

    // The start terrain shows through the page: its bright plateau in the middle of the darker floor
    // (before the renderer draws, the middle is as dark as the rest).
    bool terrain = false;
    run_until([&] {
      auto plateau = mean_level(*window, 450, 420, 750, 600);
      auto floor = mean_level(*window, 300, 190, 900, 250);
      terrain = plateau && floor && *plateau > *floor + 40;
      if (!terrain) g_usleep(50000);
      return terrain || program.ended();
    });
    ASSERT_TRUE(terrain) << program.log();

    // The window manager cannot make it smaller than the minimum either: once the window has
    // shrunk, it is at its minimum.
    XResizeWindow(display(), *window, 300, 200);
    XFlush(display());
    run_until([&] { return size_of(*window).first < 1200 || program.ended(); });
    auto [w, h] = size_of(*window);
    EXPECT_GE(w, 800);
    EXPECT_GE(h, 580);

    // The page holds the close until its settings are flushed; then the render thread is joined and
    // the process ends normally.
    close_through_window_manager(*window);
    run_until([&] { return program.ended().has_value(); });
    std::optional<int> status = program.ended();
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << program.log();
    if (WIFEXITED(*status)) {
      EXPECT_EQ(WEXITSTATUS(*status), 0) << program.log();
    }
    // The page answered the close request itself (the bounded wait did not have to step in).
    EXPECT_EQ(program.log().find("did not answer the close request"), std::string::npos) << program.log();
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run -a\n");
    return 1;
  }
  gchar* wm_argv[] = {const_cast<gchar*>("xfwm4"), const_cast<gchar*>("--compositor=off"), nullptr};
  if (g_spawn_async(nullptr, wm_argv, nullptr,
                    GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, &g_window_manager, nullptr)) {
    // Until the window manager has taken the screen, or has ended without.
    GdkScreen* screen = gdk_screen_get_default();
    bool up = false;
    run_until([&] {
      up = std::string(gdk_x11_screen_get_window_manager_name(screen)) != "unknown";
      return up || waitpid(g_window_manager, nullptr, WNOHANG) == g_window_manager;
    });
    if (!up) g_window_manager = 0;
  }
  int rc = RUN_ALL_TESTS();
  if (g_window_manager) {
    kill(g_window_manager, SIGTERM);
    g_spawn_close_pid(g_window_manager);
  }
  return rc;
}
