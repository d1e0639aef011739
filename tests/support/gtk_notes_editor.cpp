// The owner's editor in the desktop tests: a GTK window with one text area, the focus in it.
//   gtk_notes_editor --title TITLE --out FILE [--key-delay-ms N]
// Writes the window's X id and a line feed to FILE.window once the window is mapped (the text
// area holds the window's focus), and the text area's whole text to FILE after every change (each time
// by a rename, so a reader sees one whole text). With --key-delay-ms, every key press first
// keeps the application busy that long, as a slow application does.
#include <gdk/gdkx.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Editor {
  std::string out;
  unsigned key_delay_ms = 0;
  GtkTextBuffer* buffer = nullptr;
  bool write_pending = false;
  bool announced = false;
};

gboolean write_text(gpointer data) {
  auto* editor = static_cast<Editor*>(data);
  editor->write_pending = false;
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(editor->buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(editor->buffer, &start, &end, FALSE);
  g_file_set_contents(editor->out.c_str(), text, -1, nullptr);
  g_free(text);
  return G_SOURCE_REMOVE;
}

void on_changed(GtkTextBuffer*, gpointer data) {
  auto* editor = static_cast<Editor*>(data);
  if (editor->write_pending) return;
  editor->write_pending = true;
  g_idle_add(write_text, editor);
}

gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer data) {
  const auto* editor = static_cast<Editor*>(data);
  if (editor->key_delay_ms > 0) g_usleep(static_cast<gulong>(editor->key_delay_ms) * 1000);
  return FALSE;
}

gboolean on_mapped(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* editor = static_cast<Editor*>(data);
  if (editor->announced) return FALSE;
  editor->announced = true;
  const auto xid = GDK_WINDOW_XID(gtk_widget_get_window(window));
  const std::string line = std::to_string(static_cast<unsigned long>(xid)) + "\n";
  g_file_set_contents((editor->out + ".window").c_str(), line.c_str(), -1, nullptr);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  Editor editor;
  std::string title = "Notes";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--title") == 0) title = argv[i + 1];
    if (std::strcmp(argv[i], "--out") == 0) editor.out = argv[i + 1];
    if (std::strcmp(argv[i], "--key-delay-ms") == 0)
      editor.key_delay_ms = static_cast<unsigned>(std::atoi(argv[i + 1]));
  }
  if (editor.out.empty()) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* area = gtk_text_view_new();
  editor.buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(area));
  g_signal_connect(editor.buffer, "changed", G_CALLBACK(on_changed), &editor);
  g_signal_connect(area, "key-press-event", G_CALLBACK(on_key_press), &editor);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), &editor);
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(area);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
