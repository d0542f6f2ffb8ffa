#include "lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <pthread.h>

#include "app_commands.hpp"
#include "config/context.hpp"
#include "shell/application.hpp"
#include "shell/commands.hpp"

namespace quorvane {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void startup_failed(const std::string& text) {
  std::fprintf(stderr, "Quorvane: %s\n", text.c_str());
  std::exit(1);
}

// The context is built on a thread of its own with a large stack, and start-up waits for it.
config::ApplicationContext build_context() {
  struct Job {
    config::AssetTable assets;
    std::optional<config::ApplicationContext> context;
  } job{config::embedded_asset_table(), std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, kContextStack) == 0 &&
                 pthread_create(&thread, &attr, [](void* data) -> void* {
                   auto* j = static_cast<Job*>(data);
                   j->context = config::generate_app_context(std::move(j->assets));
                   return nullptr;
                 }, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) startup_failed("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

}  // namespace

void run() {
  // --- audio: probe_audio_inputs() goes here (prints at most two lines, never stops start-up).

  // X11 has no display affinity; say so once rather than let anyone believe the windows are hidden.
  std::fputs("Quorvane: this display server cannot hide windows from other programs' screen capture\n", stderr);

  shell::App app;
  // Facilities: the URL opener, the settings store and the updater are part of the shell.
  // --- hotkeys: app.set_shortcuts(std::make_unique<platform::X11Shortcuts>(...)) goes here.
  // --- window: app.set_windows(std::make_unique<platform::X11Windows>(...)) goes here; it finds
  //     native windows through app.gtk_window(label).

  // Shared states, in this order:
  // --- AudioState, IslandTrackerState (shared pointer), OverlayInputState, GateState, HotkeyState.

  // --- window: app.set_setup_hook(window::setup_app) and
  //     app.set_window_event_hook(window::save_chat_position) replace these two.
  app.set_setup_hook([](shell::App& a) -> Result<> {
    GtkWindow* login = a.gtk_window("login");
    if (login == nullptr) return fail("window 'login' not found");
    return shell::show_native_window(login);
  });

  shell::CommandTable commands;
  register_app_commands(commands);
  // --- other modules: register_<module>_commands(commands) go here.
  app.set_command_table(std::move(commands));

  config::ApplicationContext context = build_context();
  if (auto built = app.build(std::move(context)); !built) startup_failed(built.error());
  app.run();
}

}  // namespace quorvane
