#include "gate/gate.hpp"

#include <fmt/format.h>
#include <mutex>

#include "audio/audio.hpp"
#include "core/log.hpp"
#include "hotkeys/actions.hpp"
#include "hotkeys/registration.hpp"
#include "shell/app.hpp"
#include "window/helpers.hpp"
#include "window/island_tracker.hpp"
#include "window/placement.hpp"
#include "window/states.hpp"

namespace quorvane::gate {

using namespace window;

namespace {

// Returns whether the overlay stays hidden: it is entered again while the user has it hidden.
bool set_gate(shell::AppHandle& app, bool overlay) {
  auto& gate = app.states().state<GateState>();
  std::lock_guard lock(gate.mutex);
  const bool stays_hidden = overlay && gate.overlay_active && gate.hidden;
  gate.overlay_active = overlay;
  gate.hidden = stays_hidden;
  return stays_hidden;
}

void stop_recording_if_any(shell::AppHandle& app) {
  if (auto* audio = app.states().try_state<audio::AudioState>()) (void)audio::stop_all_captures(app, *audio);
}

// Clears the sign-out guard on every way out of sign_out.
struct SignOutGuard {
  ~SignOutGuard() { SIGN_OUT_IN_PROGRESS.exchange(false); }
};

}  // namespace

void emit_gate(shell::AppHandle& app, std::string_view gate) { (void)app.emit("gate", Json(std::string(gate))); }

Result<> show_login(shell::AppHandle& app) {
  set_gate(app, false);
  for (auto label : {kPermissionsLabel, kIslandLabel, kChatLabel}) hide_window(app, label);
  if (auto shown = show_window(app, kLoginLabel); !shown) return fail(shown.error());
  (void)center_window(app.windows(), kLoginLabel);
  emit_gate(app, "login");
  return {};
}

Result<> show_permissions(shell::AppHandle& app) {
  set_gate(app, false);
  for (auto label : {kLoginLabel, kIslandLabel, kChatLabel}) hide_window(app, label);
  auto& windows = app.windows();
  if (windows.has_window(kPermissionsLabel))
    (void)windows.set_size(kPermissionsLabel, {kPermissionsWidth, kPermissionsHeight});
  if (auto shown = show_window(app, kPermissionsLabel); !shown) return fail(shown.error());
  (void)center_window_with_size(windows, kPermissionsLabel, {kPermissionsWidth, kPermissionsHeight});
  emit_gate(app, "permissions");
  return {};
}

Result<> enter_overlay(shell::AppHandle& app) {
  const bool stays_hidden = set_gate(app, true);
  hide_window(app, kLoginLabel);
  hide_window(app, kPermissionsLabel);
  if (stays_hidden) {
    // Hiding is the user's only protection in a screen share: an entry that nobody asked for, as when
    // the login page loads again after a lost web process and finds its session, must not undo it.
    log_line("the overlay is entered again while it is hidden; it stays hidden until shown with its shortcut");
  } else {
    if (auto shown = show_window(app, kChatLabel); !shown) return fail(shown.error());
    if (auto shown = show_window(app, kIslandLabel); !shown) return fail(shown.error());
    auto& windows = app.windows();
    (void)apply_window_opacity(windows, kIslandLabel, kIslandOverlayOpacity);
    (void)apply_window_opacity(windows, kChatLabel, kChatOverlayOpacity);
    hotkeys::apply_interactability(app);
    if (auto raised = bring_island_to_front(app); !raised) return raised;
  }
  hotkeys::register_overlay_hotkeys(app);
  emit_gate(app, "overlay");
  return {};
}

Result<> exit_overlay(shell::AppHandle& app) {
  set_gate(app, false);
  (void)hotkeys::unregister_all_hotkeys(app);
  collapse_island(app);
  auto& windows = app.windows();
  for (auto label : {kChatLabel, kIslandLabel}) {
    if (!windows.has_window(label)) continue;
    hotkeys::set_click_through(app, label, true);
    (void)windows.hide(label);
  }
  return show_login(app);
}

void page_lost(shell::AppHandle& app, std::string_view label) {
  if (label == kChatLabel || label == kIslandLabel) {
    // Both pages show whether the program listens, and load again showing that it does not.
    if (auto* audio = app.states().try_state<audio::AudioState>()) {
      if (audio->recording()) log_line(fmt::format("listening stopped: the page of window '{}' was lost", label));
      (void)audio::stop_all_captures(app, *audio);
    }
  }
  if (label == kIslandLabel) {
    bool open = false;
    {
      auto& island = app.states().state<IslandTrackerState>();
      std::lock_guard lock(island.mutex);
      open = island.expanded || island.locked;
    }
    // The new page draws the pill: the island takes clicks only there, and only once it expands.
    if (open) log_line("the island's panel closed: its page was lost");
    collapse_island(app);
    // The shortcut editor releases the shortcuts while it records keys; the new page records none.
    (void)hotkeys::resume_hotkeys(app);
  }
}

Result<> sign_out(shell::AppHandle& app) {
  if (SIGN_OUT_IN_PROGRESS.exchange(true)) return {};
  SignOutGuard guard;
  set_gate(app, false);
  stop_recording_if_any(app);
  (void)app.emit("auth-signed-out", Json(nullptr));
  return exit_overlay(app);
}

}  // namespace quorvane::gate
