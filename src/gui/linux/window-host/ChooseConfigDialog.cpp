/*
 * Builds the dialog's widgets, runs it and turns the button pressed into an action. Run starts
 * GTK, keeps a Dialog on its stack and has Build make the three pages; the signal handlers get
 * that Dialog's address and fill its entries. OnResponse then takes each button press: for OK it
 * gathers the fields and the name of the current page and hands them to AcceptConfigDialog, which
 * does the writing. Run repeats until OnResponse returns true, so after Help or a refusal the user
 * is back in the same dialog with everything typed still there.
 */
#include "gui/linux/window-host/ChooseConfigDialog.h"

#include <gtk/gtk.h>

#include <string>

#include "gui/linux/WindowHostProtocol.h"
#include "gui/linux/window-host/ConfigDialogChoice.h"
#include "gui/linux/window-host/GtkPageWindows.h"

namespace {

constexpr const char* kTitle = "Orvanti Quorbel Agent";
constexpr const char* kOpener = "/usr/bin/xdg-open";
// GTK's own response ids are negative, so these positive ones cannot clash with them. Closing the
// window yields one of the negative ids, which OnResponse takes like Cancel.
enum Response { kOk = 1, kCancel = 2, kHelp = 3 };

// The state of one run, shared by address with the signal handlers, so it must stay where it is
// until the window is destroyed. The widget pointers are borrowed: the widgets belong to the
// window and go with it.
struct Dialog {
    std::string configPath;
    std::string helpAddress;
    GtkWidget* window = nullptr;
    GtkWidget* tabs = nullptr;
    GtkWidget* confPath = nullptr;
    GtkWidget* serverAddress = nullptr;
    GtkWidget* serverPort = nullptr;
    GtkWidget* token = nullptr;
    GtkWidget* fingerprint = nullptr;
    GtkWidget* storagePath = nullptr;
    GtkWidget* editor = nullptr;
    GtkWidget* paste = nullptr;
    // Set only once OK was accepted; after Cancel or a closed window it is still false and Run
    // reports kDialogCancelled.
    bool result = false;
};

// label has a mnemonic: Alt and its letter reach the field; Enter there is OK.
GtkWidget* Labelled(GtkGrid* grid, int row, const char* label) {
    GtkWidget* text = gtk_label_new_with_mnemonic(label);
    gtk_widget_set_halign(text, GTK_ALIGN_START);
    GtkWidget* entry = gtk_entry_new();
    gtk_widget_set_hexpand(entry, TRUE);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_label_set_mnemonic_widget(GTK_LABEL(text), entry);
    gtk_grid_attach(grid, text, 0, row, 1, 1);
    gtk_grid_attach(grid, entry, 1, row, 1, 1);
    return entry;
}

// name is not shown to the user. It is the widget name that OnSwitchPage compares and that
// OnResponse passes on as the tab, so it must be one of the strings AcceptConfigDialog tests for.
GtkWidget* Page(GtkNotebook* tabs, const char* name, const char* label) {
    GtkWidget* page = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(page), 6);
    gtk_grid_set_column_spacing(GTK_GRID(page), 6);
    gtk_container_set_border_width(GTK_CONTAINER(page), 12);
    gtk_widget_set_name(page, name);
    gtk_notebook_append_page(tabs, page, gtk_label_new_with_mnemonic(label));
    return page;
}

// A chosen path, or empty; the portal's chooser where there is one.
std::string Choose(Dialog& dialog, GtkFileChooserAction action, bool configFiles) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(nullptr, GTK_WINDOW(dialog.window), action, nullptr, nullptr);
    if (configFiles) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_add_pattern(filter, "*.conf");
        gtk_file_filter_add_pattern(filter, "*.json");
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    gtk_file_chooser_set_show_hidden(GTK_FILE_CHOOSER(chooser), TRUE);
    std::string path;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        // A choice without a local path gives null here; path then stays empty, the same as after
        // a cancelled chooser.
        if (chosen != nullptr) path = chosen;
        g_free(chosen);
    }
    // The native chooser is a plain object and not a child of the dialog's window, so nothing else
    // would release it.
    g_object_unref(chooser);
    return path;
}

void OnChooseFile(GtkButton*, gpointer data) {
    Dialog& dialog = *static_cast<Dialog*>(data);
    const std::string path = Choose(dialog, GTK_FILE_CHOOSER_ACTION_OPEN, true);
    // Empty means nothing was chosen, and what the user had typed stays.
    if (!path.empty()) gtk_entry_set_text(GTK_ENTRY(dialog.confPath), path.c_str());
}

void OnChooseStoragePath(GtkButton*, gpointer data) {
    Dialog& dialog = *static_cast<Dialog*>(data);
    const std::string path = Choose(dialog, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false);
    if (!path.empty()) gtk_entry_set_text(GTK_ENTRY(dialog.storagePath), path.c_str());
}

void OnPaste(GtkButton*, gpointer data) {
    Dialog& dialog = *static_cast<Dialog*>(data);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(dialog.editor));
    // The null location means the cursor, with a selection replaced. The text arrives later, from
    // the main loop, so the buffer need not hold it yet when this returns.
    gtk_text_buffer_paste_clipboard(buffer, gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), nullptr, TRUE);
}

// The paste button belongs to the editor's tab alone.
void OnSwitchPage(GtkNotebook*, GtkWidget* page, guint, gpointer data) {
    Dialog& dialog = *static_cast<Dialog*>(data);
    gtk_widget_set_visible(dialog.paste, std::string(gtk_widget_get_name(page)) == "editor");
}

void Alert(Dialog& dialog, const std::string& message, const std::string& detail) {
    // The text goes in as an argument of "%s", not as the format: a message or detail with a file
    // name such as '50%s.conf' would otherwise be read as a format with arguments that are not
    // there.
    GtkWidget* alert = gtk_message_dialog_new(GTK_WINDOW(dialog.window), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                              GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(alert), "Ok", GTK_RESPONSE_OK);
    if (!detail.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", detail.c_str());
    gtk_dialog_run(GTK_DIALOG(alert));
    gtk_widget_destroy(alert);
}

std::string EditorText(Dialog& dialog) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(dialog.editor));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string out(text);
    g_free(text);
    return out;
}

// True: the dialog is done.
bool OnResponse(Dialog& dialog, int response) {
    if (response == kHelp) {
        // The address is one argument of its own and no shell reads it, so an & or ? in it needs
        // no quoting. The spawn does not wait for the browser, and false keeps the dialog open.
        const gchar* argv[] = {kOpener, dialog.helpAddress.c_str(), nullptr};
        g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
        return false;
    }
    // Everything but OK ends the dialog here: Cancel, Escape and the window's close button.
    if (response != kOk) return true;
    GtkWidget* page = gtk_notebook_get_nth_page(GTK_NOTEBOOK(dialog.tabs),
                                                gtk_notebook_get_current_page(GTK_NOTEBOOK(dialog.tabs)));
    ConsoleFields console;
    // GTK keeps the returned text and may drop it when the entry changes, so each assignment takes
    // a copy. All fields are read whatever the tab; the tab's name decides which of them count.
    console.address = gtk_entry_get_text(GTK_ENTRY(dialog.serverAddress));
    console.port = gtk_entry_get_text(GTK_ENTRY(dialog.serverPort));
    console.token = gtk_entry_get_text(GTK_ENTRY(dialog.token));
    console.fingerprint = gtk_entry_get_text(GTK_ENTRY(dialog.fingerprint));
    console.storage = gtk_entry_get_text(GTK_ENTRY(dialog.storagePath));
    // Without a current page the tab name is empty, which AcceptConfigDialog refuses like any name
    // it does not know.
    const ConfigDialogChoice choice =
        AcceptConfigDialog(page != nullptr ? gtk_widget_get_name(page) : "",
                           gtk_entry_get_text(GTK_ENTRY(dialog.confPath)), EditorText(dialog), console,
                           dialog.configPath);
    if (!choice.accepted) {
        Alert(dialog, choice.message, choice.detail);
        return false;
    }
    dialog.result = true;
    return true;
}

void Build(Dialog& dialog) {
    dialog.window = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog.window), kTitle);
    gtk_window_set_default_size(GTK_WINDOW(dialog.window), 520, 360);
    gtk_dialog_add_button(GTK_DIALOG(dialog.window), "_Help", kHelp);
    gtk_dialog_add_button(GTK_DIALOG(dialog.window), "_Cancel", kCancel);
    gtk_dialog_add_button(GTK_DIALOG(dialog.window), "_OK", kOk);
    // Together with the activates-default setting made in Labelled, this is what lets Enter in an
    // entry press OK.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog.window), kOk);
    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog.window));
    dialog.tabs = gtk_notebook_new();
    gtk_box_pack_start(GTK_BOX(content), dialog.tabs, TRUE, TRUE, 0);
    GtkNotebook* tabs = GTK_NOTEBOOK(dialog.tabs);

    GtkGrid* console = GTK_GRID(Page(tabs, "console", "_Management console"));
    dialog.serverAddress = Labelled(console, 0, "Server _address");
    dialog.serverPort = Labelled(console, 1, "_Port");
    dialog.token = Labelled(console, 2, "To_ken");
    dialog.fingerprint = Labelled(console, 3, "_Fingerprint");
    dialog.storagePath = Labelled(console, 4, "_Storage folder");
    GtkWidget* chooseStorage = gtk_button_new_with_label("Choose…");
    g_signal_connect(chooseStorage, "clicked", G_CALLBACK(&OnChooseStoragePath), &dialog);
    gtk_grid_attach(console, chooseStorage, 2, 4, 1, 1);

    GtkGrid* path = GTK_GRID(Page(tabs, "path", "Configuration _file"));
    dialog.confPath = Labelled(path, 0, "F_ile");
    GtkWidget* chooseFile = gtk_button_new_with_label("Choose…");
    g_signal_connect(chooseFile, "clicked", G_CALLBACK(&OnChooseFile), &dialog);
    gtk_grid_attach(path, chooseFile, 2, 0, 1, 1);

    GtkGrid* editor = GTK_GRID(Page(tabs, "editor", "Configuration _text"));
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_hexpand(scrolled, TRUE);
    gtk_widget_set_vexpand(scrolled, TRUE);
    dialog.editor = gtk_text_view_new();
    gtk_text_view_set_monospace(GTK_TEXT_VIEW(dialog.editor), TRUE);
    gtk_container_add(GTK_CONTAINER(scrolled), dialog.editor);
    gtk_grid_attach(editor, scrolled, 0, 0, 1, 1);

    dialog.paste = gtk_button_new_with_label("Use from clipboard");
    g_signal_connect(dialog.paste, "clicked", G_CALLBACK(&OnPaste), &dialog);
    gtk_box_pack_start(GTK_BOX(content), dialog.paste, FALSE, FALSE, 6);
    // Connected only after the pages are in and the paste button exists: appending the first page
    // already switches to it, and OnSwitchPage reaches for dialog.paste.
    g_signal_connect(dialog.tabs, "switch-page", G_CALLBACK(&OnSwitchPage), &dialog);
    gtk_widget_show_all(dialog.window);
    // Showing everything has shown the paste button too, so it is hidden afterwards; the dialog
    // opens on the console page, where it does not belong.
    gtk_widget_set_visible(dialog.paste, FALSE);
}

}  // namespace

namespace ChooseConfigDialog {

int Run(const std::string& configPath, const std::string& helpAddress, int* argc, char*** argv) {
    // GTK's native choosers ask the desktop portal only when told to.
    g_setenv("GTK_USE_PORTAL", "1", FALSE);
    if (!gtk_init_check(argc, argv)) return GtkPageWindows::kNoDisplay;
    Dialog dialog;
    dialog.configPath = configPath;
    dialog.helpAddress = helpAddress;
    Build(dialog);
    // gtk_dialog_run hands back the response without destroying the window, even when the user
    // closes it, so the same window can be run again and is still there to destroy below.
    while (!OnResponse(dialog, gtk_dialog_run(GTK_DIALOG(dialog.window)))) {
    }
    gtk_widget_destroy(dialog.window);
    return dialog.result ? 0 : WindowHostProtocol::kDialogCancelled;
}

}  // namespace ChooseConfigDialog
