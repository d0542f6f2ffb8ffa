#include "lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <optional>
#include <pthread.h>
#include <thread>

#include "app_commands.hpp"
#include "audio/audio.hpp"
#include "capture/mod.hpp"
#include "config/context.hpp"
#include "core/log.hpp"
#include "core/thread_start.hpp"
#include "gate/commands.hpp"
#include "gate/gate.hpp"
#include "gate/setup.hpp"
#include "hotkeys/commands.hpp"
#include "hotkeys/registration.hpp"
#include "platform/pulse_capture.hpp"
#include "platform/screen.hpp"
#include "platform/x11_shortcuts.hpp"
#include "platform/x11_windows.hpp"
#include "shell/application.hpp"
#include "shell/commands.hpp"
#include "shell/paths.hpp"
#include "window/commands.hpp"
#include "window/drawn_cards.hpp"
#include "window/island_tracker.hpp"
#include "window/placement.hpp"
#include "window/states.hpp"

namespace quorvane {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void startup_failed(const std::string& text) {
  log_line(text);
  std::exit(1);
}

// The context is built on a thread of its own with a large stack, and start-up waits for it. A
// thread of its own gives the build (the icon decode through gdk-pixbuf, the permission table) a
// stack of a known size, whatever `ulimit -s` or the thread that calls run() would give it. The
// build needs about 13 KiB today (measured by filling the stack first); 8 MiB, the usual size of a
// main thread, leaves the compiled-in tables room to grow without a start-up crash that only users
// with a low stack limit would see.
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
  // A screenshot passes through several full-screen buffers. Left alone, glibc raises its mmap
  // threshold to the size of the first such buffer freed, so every later capture is served from the
  // heap and stays resident (about 10 MiB more after the second screenshot); a fixed threshold hands
  // each buffer back when it is freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Before the first thread: the blocking pool, the sound probe and the context build start threads.
  shell::App::set_process_environment();
  // Before anything is written: the data folder holds the session token and the screenshots.
  shell::use_private_file_modes();
  std::shared_ptr<platform::AudioInput> audio_input = platform::make_pulse_audio_input();

  // X11 has no display affinity; say so once rather than let anyone believe the windows are hidden.
  log_line("this display server cannot hide windows from other programs' screen capture");

  shell::App app;
  // Facilities: the URL opener, the settings store and the updater are part of the shell.
  app.set_shortcuts(std::make_unique<platform::X11Shortcuts>());
  app.set_windows(std::make_unique<platform::X11Windows>(
      [&app](std::string_view label) { return app.gtk_window(label); }));

  shell::StateRegistry& states = app.states();
  states.manage(std::make_shared<audio::AudioState>(audio_input));
  states.manage(std::make_shared<window::IslandTrackerState>());
  states.manage(std::make_shared<window::OverlayInputState>());
  states.manage(std::make_shared<window::GateState>());
  states.manage(std::make_shared<hotkeys::HotkeyState>());

  app.set_setup_hook([](shell::App& a) {
    window::apply_drawn_cards(a.windows());
    return gate::setup_app(a);
  });
  app.set_page_lost_hook(gate::page_lost);
  app.set_window_event_hook([](shell::AppHandle& a, std::string_view label, const platform::WindowEvent& event) {
    window::save_chat_position(a, label, event);
    window::forget_island_frame(a, label, event);
  });

  shell::CommandTable commands;
  register_app_commands(commands);
  gate::register_gate_commands(commands);
  window::register_window_commands(commands);
  hotkeys::register_hotkeys_commands(commands);
  capture::register_capture_commands(commands);
  audio::register_audio_commands(commands);
  app.set_command_table(std::move(commands));

  config::ApplicationContext context = build_context();
  if (auto built = app.build(std::move(context)); !built) startup_failed(built.error());
  // Started before any window is shown, so windows that the program's own later cover still have
  // their contents for the first capture. Off the main loop: it opens a display connection. After
  // the toolkit has opened its display, which changes the environment (it takes the start-up
  // notification id out of it). Without the thread, captures still work; they only miss what our
  // windows covered before the first capture.
  if (auto prepare = start_thread([] { platform::prepare_screen_capture(); })) {
    prepare->detach();
  } else {
    log_line("screen capture is not prepared: " + prepare.error());
  }
  // Once the environment is settled, and off the main loop: a sound server that does not answer must
  // not keep the windows from showing.
  audio::probe_audio_inputs_in_background(audio_input);
  app.run();
}

}  // namespace quorvane
