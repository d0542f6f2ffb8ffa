#pragma once
// What the shell needs of the native window under one of its GtkWindows, beyond the Windows
// interface. Every call must run on the GTK main loop.

typedef struct _GtkWidget GtkWidget;

namespace quorvane::platform {

// Whether the display server shows the window: it and all its ancestors are mapped. Asks the server,
// so callers keep the answer until the window is unmapped.
bool window_viewable(GtkWidget* window);

// For a window with an alpha channel, makes the server clear newly exposed areas to transparent
// instead of the default background. Does nothing for other windows.
void clear_exposed_to_transparent(GtkWidget* window);

}  // namespace quorvane::platform
