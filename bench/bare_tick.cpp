// The island tracker's tick alone: a GTK main loop that a second thread wakes every 16 ms with a task
// that does nothing, measured by the cold-start benchmark as the floor of the overlay's idle cost.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtk/gtk.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::thread ticker([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
      g_idle_add([](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    }
  });
  ticker.detach();
  gtk_main();
  return 0;
}
