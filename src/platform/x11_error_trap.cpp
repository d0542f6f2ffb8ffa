#include "platform/x11_error_trap.hpp"

#include <X11/Xlib.h>

#include <mutex>
#include <unordered_map>

namespace quorvane::platform {

namespace {

// Xlib's error handlers are process-wide and its defaults end the process. Ours record errors of
// the private connections so they become error texts, and hand every other connection's errors
// (the toolkit's) to the handler that was there before.
struct TrapEntry {
  int refs = 0;
  unsigned char code = 0;
  unsigned char request = 0;
  bool lost = false;
};
std::mutex g_trap_mutex;
std::unordered_map<Display*, TrapEntry> g_traps;
XErrorHandler g_previous_error = nullptr;
XIOErrorHandler g_previous_io = nullptr;
std::once_flag g_handlers_once;

int on_x_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(g_trap_mutex);
    auto it = g_traps.find(d);
    if (it != g_traps.end()) {
      if (it->second.code == 0) {
        it->second.code = e->error_code;
        it->second.request = e->request_code;
      }
      return 0;
    }
  }
  return g_previous_error ? g_previous_error(d, e) : 0;
}

int on_io_error(Display* d) {
  {
    std::lock_guard lock(g_trap_mutex);
    if (g_traps.contains(d)) return 0;
  }
  return g_previous_io ? g_previous_io(d) : 0;
}

// Returning keeps the process alive; the dead connection makes every later call fail.
void on_io_exit(Display* d, void*) {
  std::lock_guard lock(g_trap_mutex);
  if (auto it = g_traps.find(d); it != g_traps.end()) it->second.lost = true;
}

void install_handlers() {
  std::call_once(g_handlers_once, [] {
    g_previous_error = XSetErrorHandler(on_x_error);
    g_previous_io = XSetIOErrorHandler(on_io_error);
  });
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
  install_handlers();
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) return nullptr;
  trap(d);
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
