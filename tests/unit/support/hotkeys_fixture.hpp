/*
 * Provides a gtest fixture that extends FakeApp's registry, which already holds the gate and
 * overlay input states, with the island tracker and hotkey states, and routes app.shortcuts() to a
 * recording FakeShortcuts. Its helpers change or read those shared states under each state's own
 * mutex.
 */
#pragma once
// A fake application with the hotkey and island states registered and a recording shortcut facility.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "fake_app.hpp"
#include "fake_shortcuts.hpp"
#include "hotkeys/registration.hpp"
#include "window/island_tracker.hpp"
#include "window/states.hpp"

namespace quorvane::test {

class HotkeysFixture : public testing::Test {
 protected:
  HotkeysFixture() {
    // Members are built before this body runs, so shortcuts and app already exist here.
    app.fake_shortcuts = &shortcuts;
    app.states().manage(std::make_shared<window::IslandTrackerState>());
    app.states().manage(std::make_shared<hotkeys::HotkeyState>());
  }

  void set_overlay_active(bool active) {
    auto& gate = app.states().state<window::GateState>();
    std::lock_guard lock(gate.mutex);
    gate.overlay_active = active;
  }
  void set_interactable(bool value) {
    auto& input = app.states().state<window::OverlayInputState>();
    std::lock_guard lock(input.mutex);
    input.interactable = value;
  }
  window::IslandTrackerState& island() { return app.states().state<window::IslandTrackerState>(); }
  hotkeys::HotkeyConfig stored_config() {
    auto& state = app.states().state<hotkeys::HotkeyState>();
    std::lock_guard lock(state.mutex);
    // Returned by copy while the lock is held, so the test gets a snapshot.
    return state.config;
  }
  FakeWindow& win(std::string_view label) { return app.fake_windows.at(label); }

  // Declared before app, so app is destroyed first and fake_shortcuts never points at a destroyed
  // object while app lives.
  FakeShortcuts shortcuts;
  FakeApp app;
};

}  // namespace quorvane::test
