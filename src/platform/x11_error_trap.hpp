#pragma once
// Private X connections whose errors become texts instead of ending the process. Internal to the X11
// backend: each connection is used by one thread at a time, apart from the toolkit's own.
#include <string>

typedef struct _XDisplay Display;

namespace quorvane::platform {

// A new connection to the display `name` (empty: $DISPLAY) whose X errors are recorded for
// take_error and whose loss makes later calls fail instead of ending the process; nullptr when the
// display cannot be opened.
Display* open_trapped(const std::string& name);
void close_trapped(Display* d);

// The first X error on `d` since the last call, as text; empty when there was none.
std::string take_error(Display* d);
// The connection broke (or was never trapped): every request on it fails from now on.
bool connection_lost(Display* d);

}  // namespace quorvane::platform
