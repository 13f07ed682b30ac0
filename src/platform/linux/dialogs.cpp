// File dialogs through GtkFileChooserNative: the desktop portal's dialog
// where one runs, GTK's own otherwise. Non-blocking; answers once.
#include <cctype>
#include <memory>

#include "platform/dialog.h"
#include "platform/linux/desktop_services.h"

namespace nuvra::platform::linux_gtk {

namespace {

// "*.[mM][pP]4": GTK's patterns are case-sensitive, extensions are not.
std::string any_case_pattern(const std::string& ext) {
  std::string p = "*.";
  // Unsigned, because std::isalpha and its kin are undefined for negative values, which the bytes
  // of UTF-8 text can be as plain char.
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += char(std::tolower(c));
      p += char(std::toupper(c));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // In brackets a wildcard stands for itself: "a*" becomes "*.[aA][*]".
      p += '[';
      p += char(c);
      p += ']';
    } else {
      p += char(c);
    }
  }
  return p;
}

// Keeps the callback while the dialog is open: allocated by show_file_dialog, passed as the
// signal's data and freed in on_response.
struct DialogJob {
  std::function<void(DialogAnswer)> done;
};

// The dialog and its job end here, before the answer is given: the dialog's
// reference is the one show_file_dialog made.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Stays as constructed when the user cancels or when no chosen file has a local path.
  DialogAnswer answer;
  std::function<void(DialogAnswer)> done;
  {
    g_autoptr(GtkNativeDialog) owned = dialog;
    std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
    if (response == GTK_RESPONSE_ACCEPT) {
      std::vector<std::string> paths;
      g_autoslist(GFile) files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(owned));
      for (GSList* l = files; l; l = l->next) {
        // Null for a file without a local path, which is then left out of the answer.
        if (g_autofree gchar* p = g_file_get_path(G_FILE(l->data))) paths.emplace_back(p);
      }
      if (!paths.empty()) answer = std::move(paths);
    }
    // Moved out before the job is deleted at the end of this block. The callback runs after it, so
    // it can open another dialog with this one already released.
    done = std::move(job->done);
  }
  if (done) done(std::move(answer));
}

}  // namespace

void show_file_dialog(Core& core, const DialogRequest& req, std::function<void(DialogAnswer)> done) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "_Open";
  if (req.kind == DialogRequest::Kind::Folder) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    accept = "_Select";
  } else if (req.kind == DialogRequest::Kind::Save) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    accept = "_Save";
  }
  GtkWindow* parent = nullptr;
  // A hidden or missing main window cannot be a parent; the dialog then stands alone and is not
  // modal.
  if (auto* main = core.find("main"); main && gtk_widget_get_visible(GTK_WIDGET(main->window))) parent = main->window;
  std::string title = req.title;
  if (title.empty())
    title = req.kind == DialogRequest::Kind::Save     ? "Save"
            : req.kind == DialogRequest::Kind::Folder ? "Choose a folder"
                                                      : "Open";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, accept, "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Only OpenFiles allows several choices; the other kinds, folders included, give one path at
  // most.
  gtk_file_chooser_set_select_multiple(chooser, req.kind == DialogRequest::Kind::OpenFiles);
  if (req.kind == DialogRequest::Kind::Save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!req.proposed_name.empty()) gtk_file_chooser_set_current_name(chooser, req.proposed_name.c_str());
  }
  for (const auto& f : req.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    // The chooser takes over the filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  // Connected before the dialog is shown so that no response is missed. The reference from
  // gtk_file_chooser_native_new is deliberately kept: no window owns a native dialog, and
  // on_response drops it.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new DialogJob{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace nuvra::platform::linux_gtk
