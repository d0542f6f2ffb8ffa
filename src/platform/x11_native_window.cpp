/*
 * Two queries on a GTK window's X window, both of which do nothing when the window is unrealized
 * or is not on X11.
 */
#include "platform/native_window.hpp"

#include <gtk/gtk.h>

// Last: the X headers define macros (None) that clash with names above.
#include <gdk/gdkx.h>

namespace quorvane::platform {

// True only when the window is realized on X11, its attributes can be read and its map state is
// IsViewable; an unmapped ancestor also makes it false.
bool window_viewable(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  XWindowAttributes attributes{};
  return gdk != nullptr && GDK_IS_X11_WINDOW(gdk) &&
         XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

// Only a window on the screen's RGBA visual gets background pixel 0, which has zero alpha there,
// so areas the server exposes clear to transparent.
void clear_exposed_to_transparent(GtkWidget* window) {
  GdkWindow* native = gtk_widget_get_window(window);
  if (native != nullptr && GDK_IS_X11_WINDOW(native) &&
      gdk_window_get_visual(native) == gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
    XSetWindowBackground(GDK_WINDOW_XDISPLAY(native), GDK_WINDOW_XID(native), 0);
}

}  // namespace quorvane::platform
