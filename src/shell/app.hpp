#pragma once
// What host code sees of the webview application shell: events to the pages, the main loop, exit,
// the data folder, settings stores, the shared-state registry and the platform layer. The shell in
// this folder implements it on GTK/WebKitGTK; unit tests implement it with fakes.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/processes.hpp"
#include "shell/state_registry.hpp"

namespace quorvane::platform {
class Windows;
class GlobalShortcuts;  // platform/shortcuts.hpp
}

namespace quorvane::shell {

class SettingsStore;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Delivers `event` with `payload` to every page and every host listener. Safe from any thread: the
  // delivery itself happens on the main loop.
  virtual Result<> emit(std::string_view event, const Json& payload) = 0;
  // Like emit, but while no page listens for `event` it is kept (the latest few) and handed to the
  // first page that starts to: a shortcut pressed as the overlay appears, or while its page loads
  // again, is acted on rather than lost.
  virtual Result<> emit_until_heard(std::string_view event, const Json& payload) { return emit(event, payload); }
  // Drops what emit_until_heard keeps, and what it was asked to emit before this call and has not
  // delivered yet: called whenever the shortcuts are released, so an old press is never acted on.
  // Main loop only.
  virtual void forget_kept_events() {}
  // Host-side listener for page and host events; called on the main loop.
  virtual void listen(std::string event, std::function<void(const Json&)> handler) = 0;

  // Runs `task` on the main loop (the event-loop thread). Safe from any thread.
  virtual void run_on_main(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;
  // Runs `task` on the blocking pool, away from the main loop; fails, without running it, when the
  // pool has no thread and cannot start one. Fakes may run it inline.
  virtual Result<> spawn_blocking(std::function<void()> task) {
    task();
    return {};
  }

  // Ends the event loop; the process exits with `code` once it has ended.
  virtual void request_exit(int code) = 0;

  // The per-user data folder named by the application identifier, created private on first use.
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  // The settings store for `file_name` in the data folder; the first call reads the file.
  virtual Result<SettingsStore*> store(std::string_view file_name, std::chrono::milliseconds autosave) = 0;

  virtual StateRegistry& states() = 0;
  virtual platform::Windows& windows() = 0;
  virtual platform::GlobalShortcuts& shortcuts() = 0;
  // The page of window `label` paints only opaque pixels `inset` in from every edge of its view (`top`
  // from its top edge when that is more), with corners of `radius` (inset and radius 0: nowhere):
  // updates there need no repaint of the whole view. Fakes keep nothing.
  virtual Result<> set_opaque_area(std::string_view label, int inset, int radius, int top) {
    (void)label, (void)inset, (void)radius, (void)top;
    return {};
  }
  // For `ms` from now, each partial draw of window `label` is followed by a whole repaint (see
  // repaint_whole_for in repaint.hpp). Fakes keep nothing.
  virtual Result<> repaint_whole_for(std::string_view label, std::chrono::milliseconds ms) {
    (void)label, (void)ms;
    return {};
  }
  // Starting other programs (the browser, a new instance).
  virtual platform::Processes& processes() = 0;
};

}  // namespace quorvane::shell
