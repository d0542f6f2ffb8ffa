// Bare WebKitGTK windows with one small page each: the reference the benchmarks measure the program
// against, in the same run and on the same display. With no arguments, one window with the engine's
// default settings; `--views N --never` makes N windows whose views share one web process and render
// without hardware acceleration, as the program's four do.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  int views = 1;
  bool never = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--views") == 0 && i + 1 < argc) views = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--never") == 0) never = true;
  }
  WebKitSettings* settings = webkit_settings_new();
  if (never) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* first = nullptr;
  for (int i = 0; i < views; ++i) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 380, 320);
    GtkWidget* view = first == nullptr ? webkit_web_view_new_with_settings(settings)
                                       : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first,
                                                                 "settings", settings, nullptr));
    if (first == nullptr) first = view;
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>Bare</title><p>Bare</p>", nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
  }
  g_object_unref(settings);
  gtk_main();
  return 0;
}
