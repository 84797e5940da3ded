// The native file dialogs, called from a worker thread as the commands call them, answered here by
// operating the dialog the way a user would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "desktop/main_loop.h"
#include "platform/dialogs.h"

namespace brelmanto {
namespace {

using desktop_testing::run_until;

// Finds a visible file chooser among the program's top-level windows, or returns null while none
// is shown, so callers can poll it. With several visible, the last in the list wins.
GtkWidget* find_chooser() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  // The list belongs to the caller but the windows in it do not, so only the list is freed.
  g_list_free(all);
  return found;
}

// Runs a dialog call on a worker thread, as the commands do. The thread is detached so that a failed
// check cannot leave the test waiting for a dialog nobody answers.
template <typename F>
std::future<std::optional<std::filesystem::path>> on_worker(F call) {
  // Shared so that the promise outlives this function, which returns while the thread is still
  // running. A future taken from a promise does not block when destroyed, unlike one from
  // std::async.
  auto promise = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto future = promise->get_future();
  std::thread([promise, call] { promise->set_value(call()); }).detach();
  return future;
}

// Asks the filter about a bare name, with no file on disk. The contains flag tells GTK which
// fields are filled in; a rule that needs other fields would not match.
bool filter_accepts(GtkFileFilter* f, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(f, &info);
}

TEST(GtkFileDialogs, OneNamedCaseInsensitiveFilterAndTheUsersAnswer) {
  auto dialogs = make_gtk_file_dialogs(nullptr);
  {
    SCOPED_TRACE("open, cancelled");
    // The call waits for the user's answer, so it runs on the worker while this thread keeps the
    // main loop turning and plays the user.
    auto answer = on_worker([&] { return dialogs->open_file({"Heightmap", {"jpg", "jpeg", "png", "tif", "tiff", "asc"}}); });
    GtkWidget* d = nullptr;
    run_until([&] { return (d = find_chooser()) != nullptr; });
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
    // The returned list must be freed, but its filters stay with the chooser.
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    EXPECT_EQ(g_slist_length(filters), 1u);
    g_slist_free(filters);
    GtkFileFilter* f = gtk_file_chooser_get_filter(chooser);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(gtk_file_filter_get_name(f), "Heightmap");
    for (const char* yes : {"dem.tif", "DEM.TIF", "a.Tiff", "b.ASC", "c.JpEg"}) EXPECT_TRUE(filter_accepts(f, yes)) << yes;
    // Only the final extension counts, and it needs its dot: "dem.tif.bak" ends in another one and
    // "tif" has none.
    for (const char* no : {"dem.tif.bak", "notes.txt", "tif"}) EXPECT_FALSE(filter_accepts(f, no)) << no;
    const char* title = gtk_window_get_title(GTK_WINDOW(d));
    EXPECT_TRUE(title == nullptr || *title == '\0') << title;
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    // A zero wait only asks whether the answer has come. Blocking in get() instead would stop the
    // main loop that the dialog depends on.
    run_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_EQ(answer.get(), std::nullopt);
  }
  {
    SCOPED_TRACE("save, accepted");
    auto answer = on_worker([&] { return dialogs->save_file({"PNG", {"png"}}, "terrain.png"); });
    GtkWidget* d = nullptr;
    run_until([&] { return (d = find_chooser()) != nullptr; });
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
    // GTK hands over a copy of the name, which has to be freed here.
    gchar* name = gtk_file_chooser_get_current_name(chooser);
    EXPECT_STREQ(name, "terrain.png");
    g_free(name);
    EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
    auto dir = std::filesystem::temp_directory_path();
    gtk_file_chooser_set_current_folder(chooser, dir.c_str());
    // The chooser changes folder once it has looked the folder up; the name is typed in after that.
    run_until([&] {
      gchar* folder = gtk_file_chooser_get_current_folder(chooser);
      std::error_code ec;
      // Compares the folders themselves rather than their spelling, so a symbolic link or a
      // trailing slash does not matter. With the error code, a failed lookup counts as not there
      // yet instead of throwing.
      const bool there = folder && std::filesystem::equivalent(folder, dir, ec);
      g_free(folder);
      return there;
    });
    // A name outside ASCII has to come back unchanged in the returned path.
    gtk_file_chooser_set_current_name(chooser, "出图.png");
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
    run_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_EQ(answer.get(), dir / "出图.png");
  }
}

}  // namespace
}  // namespace brelmanto

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Unlike gtk_init, this returns false when no display can be opened, so the run can end with a
  // hint and a failing exit code. GoogleTest has already taken its own flags out of the arguments.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run -a\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
