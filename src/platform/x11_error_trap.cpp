#include "platform/x11_error_trap.hpp"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <mutex>
#include <unordered_map>

// Xlib's hook for extension writers, declared in Xlibint.h, whose min and max macros break the
// standard headers.
extern "C" Bool (*XESetWireToError(Display*, int, Bool (*)(Display*, XErrorEvent*, xError*)))(Display*, XErrorEvent*,
                                                                                             xError*);

namespace quorvane::platform {

namespace {

// How errors of our private connections are caught, whatever the toolkit does with Xlib's
// process-wide handler and whenever it does it: each connection gets its own wire-to-error hook
// for every error code. Xlib asks that per-connection hook before the process-wide handler, and a
// hook that answers False ends the error there. So the toolkit may install its handler after ours
// without chaining (GDK does when it opens its display), or swap it for the length of one of its
// own traps while a capture runs on another thread, and our errors still reach our trap. A
// process-wide handler chained to the toolkit's would break in both cases; private connections
// through XCB with a check per request would mean writing the whole capture again.
//
// Losing a connection has no per-connection hook before the process-wide handler, and GDK's ends
// the process. Ours is put back in front of whatever is installed each time a connection opens
// (the capture opens one per screenshot), and hands other connections to the handler it found.
struct TrapEntry {
  int refs = 0;
  unsigned char code = 0;
  unsigned char request = 0;
  bool lost = false;
};
std::mutex g_trap_mutex;
std::unordered_map<Display*, TrapEntry> g_traps;
XIOErrorHandler g_previous_io = nullptr;

Bool on_wire_error(Display* d, XErrorEvent* e, xError*) {
  std::lock_guard lock(g_trap_mutex);
  if (auto it = g_traps.find(d); it != g_traps.end() && it->second.code == 0) {
    it->second.code = e->error_code;
    it->second.request = e->request_code;
  }
  return False;
}

int on_io_error(Display* d) {
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_trap_mutex);
    if (g_traps.contains(d)) return 0;
    previous = g_previous_io;
  }
  return previous ? previous(d) : 0;
}

// Returning keeps the process alive; the dead connection makes every later call fail.
void on_io_exit(Display* d, void*) {
  std::lock_guard lock(g_trap_mutex);
  if (auto it = g_traps.find(d); it != g_traps.end()) it->second.lost = true;
}

void put_io_handler_in_front() {
  std::lock_guard lock(g_trap_mutex);
  XIOErrorHandler found = XSetIOErrorHandler(on_io_error);
  if (found != on_io_error) g_previous_io = found;
}

void trap(Display* d) {
  std::lock_guard lock(g_trap_mutex);
  ++g_traps[d].refs;
}

void untrap(Display* d) {
  std::lock_guard lock(g_trap_mutex);
  auto it = g_traps.find(d);
  if (it != g_traps.end() && --it->second.refs <= 0) g_traps.erase(it);
}

}  // namespace

Display* open_trapped(const std::string& name) {
  put_io_handler_in_front();
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) return nullptr;
  trap(d);
  // Error code 0 is never sent; every other code, core and extension alike, ends in the trap.
  for (int code = 1; code < 256; ++code) XESetWireToError(d, code, on_wire_error);
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  return d;
}

void close_trapped(Display* d) {
  XCloseDisplay(d);
  untrap(d);
}

bool connection_lost(Display* d) {
  std::lock_guard lock(g_trap_mutex);
  auto it = g_traps.find(d);
  return it == g_traps.end() || it->second.lost;
}

std::string take_error(Display* d) {
  TrapEntry e;
  {
    std::lock_guard lock(g_trap_mutex);
    auto it = g_traps.find(d);
    if (it == g_traps.end()) return {};
    e = it->second;
    it->second.code = 0;
    it->second.request = 0;
  }
  if (e.code == 0) return {};
  char text[128] = {};
  XGetErrorText(d, e.code, text, sizeof text);
  return std::string("X error: ") + text + " (request " + std::to_string(e.request) + ")";
}

}  // namespace quorvane::platform
