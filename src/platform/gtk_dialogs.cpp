/*
 * Shows native GTK open and save dialogs and returns the chosen path, or nothing when the user
 * backs out. Callers on the GTK thread get a dialog run in place; callers on other threads queue a
 * Request to the main loop and block on its future. Both routes share make_dialog and chosen, so
 * they behave alike apart from the waiting.
 */
#include <gtk/gtk.h>

#include <future>
#include <thread>

#include "platform/dialogs.h"

namespace brelmanto {
namespace {

struct Request {
  bool save = false;
  FileFilter filter;
  std::string default_name;
  GtkWindow* parent = nullptr;
  // Fulfilled on the queued route alone; the in-place route returns its result directly.
  std::promise<std::optional<std::filesystem::path>> answer;
};

GtkFileChooserNative* make_dialog(Request& r) {
  // No title, no start folder, exactly one named filter.
  GtkFileChooserNative* d = gtk_file_chooser_native_new(
      nullptr, r.parent, r.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, r.filter.name.c_str());
  for (const std::string& p : case_insensitive_patterns(r.filter)) gtk_file_filter_add_pattern(f, p.c_str());
  gtk_file_chooser_add_filter(chooser, f);  // takes the filter
  gtk_file_chooser_set_filter(chooser, f);
  if (r.save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!r.default_name.empty()) gtk_file_chooser_set_current_name(chooser, r.default_name.c_str());
  }
  return d;
}

// Empty for every response but accept, and also when the choice has no local file name. The name
// belongs to the caller, so it is freed once the path has copied it.
std::optional<std::filesystem::path> chosen(GtkFileChooserNative* d, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
  if (!name) return std::nullopt;
  std::filesystem::path p(name);
  g_free(name);
  return p;
}

class GtkFileDialogs final : public FileDialogs {
 public:
  // Must be constructed on the GTK thread: its id is what show() compares against.
  explicit GtkFileDialogs(GtkWindow* parent) : parent_(parent), main_thread_(std::this_thread::get_id()) {}

  std::optional<std::filesystem::path> open_file(const FileFilter& filter) override {
    return show(false, filter, {});
  }
  std::optional<std::filesystem::path> save_file(const FileFilter& filter, const std::string& default_name) override {
    return show(true, filter, default_name);
  }

 private:
  std::optional<std::filesystem::path> show(bool save, const FileFilter& filter, const std::string& default_name) {
    auto* r = new Request{save, filter, default_name, parent_, {}};
    // Taken before the request is queued, because from then on the main thread may answer and
    // delete it at any moment.
    auto future = r->answer.get_future();
    // Waiting on the future here would block the very loop that has to deliver the response, so
    // the dialog runs its own nested loop instead.
    if (std::this_thread::get_id() == main_thread_) {
      GtkFileChooserNative* d = make_dialog(*r);
      auto result = chosen(d, gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)));
      g_object_unref(d);
      delete r;
      return result;
    }
    // Shown from the main loop; this thread waits for the answer.
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* r = static_cast<Request*>(data);
          GtkFileChooserNative* d = make_dialog(*r);
          g_signal_connect(d, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                             auto* r = static_cast<Request*>(data);
                             r->answer.set_value(chosen(GTK_FILE_CHOOSER_NATIVE(dialog), response));
                             // The future keeps the shared result alive, so the promise can go as
                             // soon as it is set.
                             delete r;
                             g_object_unref(dialog);
                           }),
                           r);
          gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
          return G_SOURCE_REMOVE;
        },
        r);
    // Needs a running main loop; blocks until the dialog is answered.
    return future.get();
  }

  GtkWindow* parent_;
  std::thread::id main_thread_;
};

}  // namespace

std::unique_ptr<FileDialogs> make_gtk_file_dialogs(void* parent_window) {
  return std::make_unique<GtkFileDialogs>(static_cast<GtkWindow*>(parent_window));
}

}  // namespace brelmanto
