#include "gate/gate.hpp"

#include <mutex>

#include "audio/audio.hpp"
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

void set_gate(shell::AppHandle& app, bool overlay) {
  auto& gate = app.states().state<GateState>();
  std::lock_guard lock(gate.mutex);
  gate.overlay_active = overlay;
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
  set_gate(app, true);
  hide_window(app, kLoginLabel);
  hide_window(app, kPermissionsLabel);
  if (auto shown = show_window(app, kChatLabel); !shown) return fail(shown.error());
  if (auto shown = show_window(app, kIslandLabel); !shown) return fail(shown.error());
  auto& windows = app.windows();
  (void)apply_window_opacity(windows, kIslandLabel, kIslandOverlayOpacity);
  (void)apply_window_opacity(windows, kChatLabel, kChatOverlayOpacity);
  hotkeys::apply_interactability(app);
  if (auto raised = bring_island_to_front(app); !raised) return raised;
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

Result<> sign_out(shell::AppHandle& app) {
  if (SIGN_OUT_IN_PROGRESS.exchange(true)) return {};
  SignOutGuard guard;
  set_gate(app, false);
  stop_recording_if_any(app);
  (void)app.emit("auth-signed-out", Json(nullptr));
  return exit_overlay(app);
}

}  // namespace quorvane::gate
