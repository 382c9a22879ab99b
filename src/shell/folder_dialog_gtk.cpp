// The folder dialog on Linux: GTK 3's native file chooser, in the launcher's own process.
//
// GTK is loaded when a dialog first opens, not linked: it and the fifty libraries under it took
// a tenth of a start's way to the first frame, and most starts never show the dialog. Its header
// still gives every call its type.
#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include "log.h"
#include "shell/folder_dialog.h"

namespace shell {

namespace {

constexpr const char* kGtkLibrary = "libgtk-3.so.0";

// The calls the dialog makes, found in the loaded library (and the ones it depends on).
struct Gtk {
  decltype(&gtk_disable_setlocale) disable_setlocale;
  decltype(&gtk_init_check) init_check;
  decltype(&gtk_file_chooser_native_new) native_new;
  decltype(&gtk_file_chooser_set_current_folder) set_current_folder;
  decltype(&gtk_native_dialog_run) run;
  decltype(&gtk_file_chooser_get_filename) get_filename;
  decltype(&gtk_events_pending) events_pending;
  decltype(&gtk_main_iteration) main_iteration;
  decltype(&g_free) free;
  decltype(&g_object_unref) object_unref;
};

template <typename Function>
bool find(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(library, name));
  return out != nullptr;
}

// The loader's reason for the last failure.
Error load_error() {
  const char* why = dlerror();
  return Error(why ? why : "unknown error").context("cannot load GTK");
}

// Loads GTK, or says why it cannot be. Loaded once, it stays for the life of the process (GTK
// cannot be unloaded); a later load finds it there at once.
Result<Gtk> load_gtk() {
  void* library = dlopen(kGtkLibrary, RTLD_LAZY | RTLD_LOCAL);
  if (!library) return fail(load_error());
  Gtk gtk{};
  bool found = find(library, "gtk_disable_setlocale", gtk.disable_setlocale) &&
               find(library, "gtk_init_check", gtk.init_check) &&
               find(library, "gtk_file_chooser_native_new", gtk.native_new) &&
               find(library, "gtk_file_chooser_set_current_folder", gtk.set_current_folder) &&
               find(library, "gtk_native_dialog_run", gtk.run) &&
               find(library, "gtk_file_chooser_get_filename", gtk.get_filename) &&
               find(library, "gtk_events_pending", gtk.events_pending) &&
               find(library, "gtk_main_iteration", gtk.main_iteration) && find(library, "g_free", gtk.free) &&
               find(library, "g_object_unref", gtk.object_unref);
  if (!found) return fail(load_error());
  return gtk;
}

}  // namespace

std::optional<std::filesystem::path> pick_folder(const char* title) {
  auto gtk = load_gtk();
  if (!gtk) {
    log_failure("the folder dialog did not open", gtk.error());
    return std::nullopt;
  }
  // GTK must not change the process's locale; it only needs a display connection.
  gtk->disable_setlocale();
  if (!gtk->init_check(nullptr, nullptr)) return std::nullopt;

  GtkFileChooserNative* dialog =
      gtk->native_new(title, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  // The dialog is a file chooser. GTK's checked casts are calls into GTK, which is not linked.
  auto* chooser = reinterpret_cast<GtkFileChooser*>(dialog);
  // Without a start folder GTK opens "Recent", where a typed path is not accepted.
  if (const char* home = std::getenv("HOME"); home && *home) gtk->set_current_folder(chooser, home);

  std::optional<std::filesystem::path> chosen;
  if (gtk->run(reinterpret_cast<GtkNativeDialog*>(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk->get_filename(chooser)) {
      chosen = std::filesystem::path(name);
      gtk->free(name);
    }
  }
  gtk->object_unref(dialog);
  // Let GTK take the closed dialog off the screen.
  while (gtk->events_pending()) gtk->main_iteration();
  return chosen;
}

}  // namespace shell
