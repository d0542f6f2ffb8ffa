#pragma once
// The webview application shell on GTK 3 + WebKitGTK 4.1: one window with its web view per window
// definition, the app scheme serving the embedded pages, the page bridge, events, the shell's own
// commands checked against the permission table, settings stores, the blocking pool and the loop.
//
// Start-up: construct, register states and hooks, set the platform layers, build(context), run().
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/context.hpp"
#include "platform/platform.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "shell/kept_events.hpp"
#include "shell/state_registry.hpp"
#include "shell/thread_pool.hpp"

typedef struct _GtkWindow GtkWindow;

namespace quorvane::shell {

class App;
using SetupHook = std::function<Result<>(App&)>;
// Hears every window's moves (outer position, physical pixels), resizes and focus changes.
using WindowEventHook = std::function<void(AppHandle&, std::string_view label, const platform::WindowEvent&)>;
// Hears that the page of window `label` lost its web process, before the page is loaded again: the
// host puts back what the new page will show.
using PageLostHook = std::function<void(AppHandle&, std::string_view label)>;

struct View;
struct Offer;

class App final : public AppHandle {
 public:
  App();
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Configuration, before build().
  void set_setup_hook(SetupHook hook) { setup_hook_ = std::move(hook); }
  void set_window_event_hook(WindowEventHook hook) { window_event_hook_ = std::move(hook); }
  void set_page_lost_hook(PageLostHook hook) { page_lost_hook_ = std::move(hook); }
  void set_command_table(CommandTable table) { commands_ = std::move(table); }
  void set_windows(std::unique_ptr<platform::Windows> windows) { windows_ = std::move(windows); }
  // A template so the caller, who knows the concrete type, supplies the deleter.
  template <class Shortcuts>
  void set_shortcuts(std::unique_ptr<Shortcuts> shortcuts) {
    shortcuts_ = std::shared_ptr<platform::GlobalShortcuts>(std::move(shortcuts));
  }

  // The variables the toolkit and the web process read; call before any thread of the process starts.
  static void set_process_environment();
  // Opens the display and prepares the web context and the app scheme; fails with the reason.
  Result<> build(config::ApplicationContext context);
  // Creates the windows, runs the set-up hook and the event loop; ends the process with the exit
  // code requested through request_exit (or a failure status when start-up fails).
  [[noreturn]] void run();

  // The native window of `label`, for the platform layer; null when there is none. Main loop only.
  GtkWindow* gtk_window(std::string_view label) const;
  std::vector<std::string> labels() const;
  const config::ApplicationContext& context() const { return context_; }

  // AppHandle
  Result<> emit(std::string_view event, const Json& payload) override;
  Result<> emit_until_heard(std::string_view event, const Json& payload) override;
  void forget_kept_events() override;
  void listen(std::string event, std::function<void(const Json&)> handler) override;
  void run_on_main(std::function<void()> task) override;
  bool on_main_thread() const override;
  Result<> spawn_blocking(std::function<void()> task) override;
  void request_exit(int code) override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<SettingsStore*> store(std::string_view file_name, std::chrono::milliseconds autosave) override;
  StateRegistry& states() override { return states_; }
  platform::Windows& windows() override;
  platform::GlobalShortcuts& shortcuts() override;
  platform::Processes& processes() override { return platform::system_processes(); }
  Result<> set_opaque_area(std::string_view label, int inset, int radius, int top) override;
  Result<> repaint_whole_for(std::string_view label, std::chrono::milliseconds ms) override;

  // Internal: the GTK/WebKit side, declared in internals.hpp.
  struct Internals;
  friend struct Internals;

 private:
  // `payload` is the JSON text of the payload.
  // Returns whether a page was listening. With `offer`, each page's evaluation reports to it.
  bool deliver(const std::string& event, const std::string& payload, const View* only, Offer* offer = nullptr);
  // Hands `view`, which now listens for `event`, what was kept for it while no page listened.
  void deliver_kept(const View& view, const std::string& event);
  void flush_stores();
  [[noreturn]] void finish(int code);

  config::ApplicationContext context_;
  StateRegistry states_;
  SetupHook setup_hook_;
  WindowEventHook window_event_hook_;
  PageLostHook page_lost_hook_;
  CommandTable commands_;
  std::unique_ptr<platform::Windows> windows_;
  std::shared_ptr<platform::GlobalShortcuts> shortcuts_;
  BlockingPool pool_;

  std::thread::id main_thread_;
  std::string invoke_key_;
  std::string dev_script_;
  std::string dev_service_url_;
  std::vector<std::unique_ptr<View>> views_;
  uint32_t next_listener_id_ = 1;
  KeptEvents kept_{8};

  std::mutex listeners_mutex_;
  std::map<std::string, std::vector<std::function<void(const Json&)>>, std::less<>> host_listeners_;

  std::mutex stores_mutex_;
  std::map<std::string, std::unique_ptr<SettingsStore>, std::less<>> stores_;

  std::atomic<bool> loop_running_{false};
  std::atomic<bool> exiting_{false};
  int exit_code_ = 0;

  void* web_context_ = nullptr;  // WebKitWebContext*
  void* settings_ = nullptr;     // WebKitSettings*
};

}  // namespace quorvane::shell
