// The folder dialog on Linux: GTK 3's native file chooser, in the launcher's own process.
#include <gtk/gtk.h>

#include <cstdlib>

#include "main/folder_dialog.h"

namespace shell {

std::optional<std::filesystem::path> pick_folder(const char* title) {
  // GTK must not change the process's locale; it only needs a display connection.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;

  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  // Without a start folder GTK opens "Recent", where a typed path is not accepted.
  if (const char* home = std::getenv("HOME"); home && *home)
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), home);

  std::optional<std::filesystem::path> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  g_object_unref(dialog);
  // Let GTK take the closed dialog off the screen.
  while (gtk_events_pending()) gtk_main_iteration();
  return chosen;
}

}  // namespace shell
