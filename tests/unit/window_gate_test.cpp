/*
 * Exercises the gate that moves the app between the login, permissions and overlay windows,
 * calling show_login, enter_overlay, show_permissions, exit_overlay, sign_out and page_lost
 * directly on the hotkeys fixture's fake app. take_calls and take_events drain what the fake
 * recorded, so each step of a flow is compared on its own. hidden, shown and kCentreLogin spell
 * out the exact call sequences. Shortcuts are checked through the fixture's registrar.
 * SIGN_OUT_IN_PROGRESS is process-wide state that each sign-out test leaves false.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/audio.hpp"
#include "gate/gate.hpp"
#include "hotkeys/actions.hpp"
#include "hotkeys/registration.hpp"
#include "support/audio_fakes.hpp"
#include "support/hotkeys_fixture.hpp"
#include "window/helpers.hpp"
#include "window/island_tracker.hpp"
#include "window/states.hpp"

namespace quorvane::window {
namespace {

using namespace gate;

using Calls = std::vector<std::string>;

class Gate : public test::HotkeysFixture {
 protected:
  // Calls since the last take, so each step of a flow is checked on its own.
  Calls take_calls() {
    // A moved-from vector is valid but unspecified, so clear guarantees the next step starts
    // empty; the same holds for events below.
    Calls calls = std::move(app.fake_windows.calls);
    app.fake_windows.calls.clear();
    return calls;
  }
  std::vector<std::pair<std::string, Json>> take_events() {
    auto events = std::move(app.events);
    app.events.clear();
    return events;
  }
  bool gate_flag() { return overlay_active(app); }
  // Registers a sound system with a microphone.
  std::shared_ptr<audio::AudioState> add_audio() {
    // One fake microphone is listed and made the default so recording can start. The state is
    // registered with the app so that sign_out and page_lost act on it.
    auto input = std::make_shared<testing_audio::FakeAudioInput>();
    input->devices = {{platform::AudioDevice{"mic", "Microphone", false, false}, {}, {}, {}}};
    input->default_id = "mic";
    auto audio = std::make_shared<audio::AudioState>(input);
    app.states().manage(audio);
    return audio;
  }
  // Returns the visibility after the toggle, as the tests read it: false after hiding, true after
  // showing.
  bool toggle() { return hotkeys::toggle_overlay_visibility(app).value(); }
};

// Hiding always makes the window click-through before hiding it.
Calls hidden(std::string_view label) {
  std::string l(label);
  return {"set_ignore_cursor_events(" + l + ",true)", "hide(" + l + ")"};
}

// Showing excludes the window from capture before anything else, then takes the mouse, pins it on
// top, maps it and focuses it.
Calls shown(std::string_view label) {
  std::string l(label);
  return {"set_display_affinity(" + l + ",0x11)", "set_ignore_cursor_events(" + l + ",false)",
          "set_always_on_top(" + l + ",true)", "show(" + l + ")", "set_focus(" + l + ")"};
}

Calls concat(std::initializer_list<Calls> parts) {
  Calls all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The default fake: 400 x 300 windows on a 1920 x 1040 work area, so centred is (760, 370).
const Calls kCentreLogin{"current_monitor(login)", "outer_size(login)", "set_outer_position(login,760,370)"};

// show_login hides the other three windows, shows login and centres it. enter_overlay hides the
// gate windows, shows chat and island, applies opacity, interactability and the island raise,
// sends interactability before gate, and takes 14 default shortcuts. sign_out collapses the
// island, hides both overlay windows, releases the shortcuts and one kept press, sends
// auth-signed-out, then runs show_login.
TEST_F(Gate, LoginThenOverlayThenSignOutInOrder) {
  ASSERT_TRUE(show_login(app));
  EXPECT_EQ(take_calls(), concat({hidden("permissions"), hidden("island"), hidden("chat"), shown("login"), kCentreLogin}));
  EXPECT_EQ(take_events(), (std::vector<std::pair<std::string, Json>>{{"gate", "login"}}));
  EXPECT_FALSE(gate_flag());

  ASSERT_TRUE(enter_overlay(app));
  EXPECT_TRUE(gate_flag());
  EXPECT_EQ(take_calls(),
            concat({hidden("login"), hidden("permissions"), shown("chat"), shown("island"),
                    {"set_alpha(island,255)", "set_alpha(chat,224)",
                     // Interactable: the chat window takes the mouse, the collapsed island lets it pass.
                     "set_ignore_cursor_events(chat,false)", "set_ignore_cursor_events(island,true)",
                     // The island raised above everything.
                     "show(island)", "set_always_on_top(island,true)", "raise(island)"}}));
  EXPECT_EQ(take_events(), (std::vector<std::pair<std::string, Json>>{{"interactability-changed", true},
                                                                     {"gate", "overlay"}}));
  EXPECT_EQ(shortcuts.held().size(), 14u);
  EXPECT_EQ(stored_config(), hotkeys::default_hotkey_config());

  EXPECT_EQ(app.kept_events_forgotten, 0);
  ASSERT_TRUE(sign_out(app));
  EXPECT_FALSE(gate_flag());
  EXPECT_TRUE(shortcuts.held().empty());
  // A press kept for a page that did not listen yet goes with the shortcuts.
  EXPECT_EQ(app.kept_events_forgotten, 1);
  EXPECT_EQ(take_calls(),
            concat({// collapse_island: click-through on, unconditionally.
                    {"set_ignore_cursor_events(island,true)"},
                    hidden("chat"), hidden("island"),
                    // show_login
                    hidden("permissions"), hidden("island"), hidden("chat"), shown("login"), kCentreLogin}));
  EXPECT_EQ(take_events(), (std::vector<std::pair<std::string, Json>>{{"auth-signed-out", nullptr}, {"gate", "login"}}));
  // The shortcut table survives leaving the overlay.
  EXPECT_EQ(stored_config(), hotkeys::default_hotkey_config());
  EXPECT_FALSE(SIGN_OUT_IN_PROGRESS.load());
}

// The second entry repeats the window work and events, but no registration attempt and no release,
// so the total stays at 14 attempts.
TEST_F(Gate, EnterOverlayTwiceEndsTheSame) {
  ASSERT_TRUE(enter_overlay(app));
  ASSERT_TRUE(enter_overlay(app));
  // The second entry keeps the combinations it holds rather than letting them go and taking them again.
  EXPECT_EQ(shortcuts.attempts.size(), 14u);
  EXPECT_TRUE(shortcuts.released.empty());
  EXPECT_EQ(shortcuts.held().size(), 14u);
  EXPECT_EQ(app.fake_windows.calls_matching("set_alpha("),
            (Calls{"set_alpha(island,255)", "set_alpha(chat,224)", "set_alpha(island,255)", "set_alpha(chat,224)"}));
  EXPECT_EQ(app.event_names(),
            (std::vector<std::string>{"interactability-changed", "gate", "interactability-changed", "gate"}));
  EXPECT_TRUE(win("chat").visible && win("island").visible);
}

// A stored table replaces the defaults entirely. Its one entry gives one held combination, with
// Ctrl+R in the registrar's form Control+KeyR.
TEST_F(Gate, EnterOverlayUsesStoredTableOverDefaults) {
  {
    auto& state = app.states().state<hotkeys::HotkeyState>();
    std::lock_guard lock(state.mutex);
    state.config = {{"record", "Ctrl+R"}};
  }
  ASSERT_TRUE(enter_overlay(app));
  EXPECT_EQ(shortcuts.held(), (Calls{"Control+KeyR"}));
}

// A refused combination costs one stderr line and is skipped. Entry still succeeds, holding 13 of
// the 14.
TEST_F(Gate, OneRefusedShortcutIsOneLineAndTheOverlayOpens) {
  shortcuts.refused.insert("Control+Digit2");
  testing::internal::CaptureStderr();
  auto entered = enter_overlay(app);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(entered) << entered.error();
  EXPECT_EQ(err,
            "Quorvane: shortcut 'explain_screen' not registered: Couldn't register \u2014 another app may be using it "
            "(HotKey already registered: Control+Digit2)\n");
  EXPECT_EQ(shortcuts.held().size(), 13u);
  EXPECT_EQ(app.events.back(), (std::pair<std::string, Json>{"gate", "overlay"}));
}

// When the chat cannot show, entry stops after the flag is set and the gate windows are hidden.
// That is before any shortcut attempt or event.
TEST_F(Gate, EnterOverlayStopsWhereTheChatCannotShow) {
  app.fake_windows.fail("show", "chat", "cannot map chat");
  EXPECT_EQ(enter_overlay(app), fail("cannot map chat"));
  EXPECT_TRUE(gate_flag());
  EXPECT_FALSE(win("login").visible);
  EXPECT_TRUE(app.fake_windows.calls_matching("hide(permissions)").size() == 1);
  EXPECT_TRUE(shortcuts.attempts.empty());
  EXPECT_TRUE(app.events.empty());
}

// Alpha failures are dropped, but the island's failing raise ends entry. By then only
// interactability-changed was sent and no shortcut was tried.
TEST_F(Gate, EnterOverlayIgnoresOpacityFailuresButReturnsRaiseFailure) {
  app.fake_windows.fail("set_alpha", "", "no compositor");
  app.fake_windows.fail("raise", "island", "raise refused");
  EXPECT_EQ(enter_overlay(app), fail("raise refused"));
  EXPECT_TRUE(shortcuts.attempts.empty());
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"interactability-changed"}));
}

// Click-through chosen before entry is kept: both windows ignore the cursor, and the first event
// reports false.
TEST_F(Gate, ClickThroughSurvivesAndIsAppliedAgainOnEntry) {
  set_interactable(false);
  ASSERT_TRUE(enter_overlay(app));
  EXPECT_TRUE(win("chat").ignore_cursor_events);
  EXPECT_TRUE(win("island").ignore_cursor_events);
  EXPECT_EQ(app.events.front(), (std::pair<std::string, Json>{"interactability-changed", false}));
}

// A missing login window fails before any event. A login window with no monitor still succeeds
// because the centring error is dropped.
TEST_F(Gate, ShowLoginFailureSendsNoGateEvent) {
  app.fake_windows.remove("login");
  EXPECT_EQ(show_login(app), fail("window 'login' not found"));
  EXPECT_TRUE(app.events.empty());
  // Centring fails without a monitor, which does not matter.
  app.fake_windows.windows["login"] = {};
  app.fake_windows.at("login").monitor.reset();
  EXPECT_TRUE(show_login(app));
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"gate"}));
}

// With the fake's 1920 x 1040 work area, the 480 x 460 permissions window centres at
// ((1920-480)/2, (1040-460)/2) = (720, 290). The overlay flag is cleared, and all three other
// windows end click-through.
TEST_F(Gate, ShowPermissionsSizesCentresAndHidesTheRest) {
  ASSERT_TRUE(enter_overlay(app));
  app.fake_windows.calls.clear();
  app.events.clear();
  ASSERT_TRUE(show_permissions(app));
  EXPECT_FALSE(gate_flag());
  EXPECT_EQ(take_calls(), concat({hidden("login"), hidden("island"), hidden("chat"), {"set_size(permissions,480,460)"},
                                  shown("permissions"),
                                  {"current_monitor(permissions)", "scale_factor(permissions)",
                                   "set_outer_position(permissions,720,290)"}}));
  EXPECT_EQ(take_events(), (std::vector<std::pair<std::string, Json>>{{"gate", "permissions"}}));
  for (auto label : {"login", "island", "chat"}) EXPECT_TRUE(win(label).ignore_cursor_events) << label;
  // show_permissions leaves the shortcuts alone; only exit_overlay and sign_out release them.
  EXPECT_EQ(shortcuts.held().size(), 14u);
}

// Only a missing window fails show_permissions; a refused resize is dropped.
TEST_F(Gate, ShowPermissionsIgnoresResizeFailure) {
  app.fake_windows.fail("set_size", "permissions", "no resize");
  EXPECT_TRUE(show_permissions(app));
  app.fake_windows.remove("permissions");
  EXPECT_EQ(show_permissions(app), fail("window 'permissions' not found"));
}

// A failing release of the shortcuts is dropped, and the windows still switch to login.
TEST_F(Gate, ExitOverlayIgnoresUnregisterFailure) {
  ASSERT_TRUE(enter_overlay(app));
  shortcuts.unregister_all_error = "release failed";
  EXPECT_TRUE(exit_overlay(app));
  EXPECT_FALSE(win("chat").visible);
  EXPECT_TRUE(win("login").visible);
}

// The nested sign_out sees the flag set and returns success without doing anything. That leaves
// one auth-signed-out and one gate event, and the outer call clears the flag on the way out.
TEST_F(Gate, SignOutWhileOneRunsReturnsAtOnce) {
  int nested_calls = 0;
  Result<> nested;
  // A host listener that signs out again while the first sign-out is still running.
  app.listen("auth-signed-out", [&](const Json&) {
    ++nested_calls;
    nested = sign_out(app);
  });
  ASSERT_TRUE(sign_out(app));
  EXPECT_EQ(nested_calls, 1);
  EXPECT_TRUE(nested);
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"auth-signed-out", "gate"}));
  EXPECT_FALSE(SIGN_OUT_IN_PROGRESS.load());
}

// With the flag already set, sign_out succeeds, does nothing and leaves the flag as found. The
// test resets it so later tests start clear.
TEST_F(Gate, SignOutGuardedElsewhereDoesNothing) {
  SIGN_OUT_IN_PROGRESS = true;
  EXPECT_TRUE(sign_out(app));
  EXPECT_TRUE(app.events.empty());
  EXPECT_TRUE(app.fake_windows.calls.empty());
  EXPECT_TRUE(SIGN_OUT_IN_PROGRESS.load());
  SIGN_OUT_IN_PROGRESS = false;
}

// Shortcuts are released and auth-signed-out is sent before show_login fails. The flag is cleared
// even on this failure, so a second sign_out runs through again and sends a second event.
TEST_F(Gate, SignOutWithoutLoginWindowReportsAndCanRunAgain) {
  ASSERT_TRUE(enter_overlay(app));
  app.fake_windows.remove("login");
  app.events.clear();
  EXPECT_EQ(sign_out(app), fail("window 'login' not found"));
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"auth-signed-out"}));
  EXPECT_TRUE(shortcuts.held().empty());
  EXPECT_FALSE(SIGN_OUT_IN_PROGRESS.load());
  EXPECT_EQ(sign_out(app), fail("window 'login' not found"));
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"auth-signed-out", "auth-signed-out"}));
}

// Recording stops before anything else, so recording-changed false comes before auth-signed-out
// and gate.
TEST_F(Gate, SignOutWhileRecordingStopsItFirst) {
  auto audio = add_audio();
  ASSERT_TRUE(enter_overlay(app));
  ASSERT_TRUE(testing_audio::start_and_wait(app, *audio));
  app.events.clear();

  ASSERT_TRUE(sign_out(app));
  EXPECT_FALSE(audio->recording());
  EXPECT_EQ(app.events, (std::vector<std::pair<std::string, Json>>{
                            {"recording-changed", false}, {"auth-signed-out", nullptr}, {"gate", "login"}}));
  EXPECT_FALSE(win("chat").visible || win("island").visible);
  EXPECT_TRUE(win("login").visible);
}

// Entering while the user has hidden the overlay logs one line, sets the flag, hides the gate
// windows and sends gate, but shows neither overlay window. Showing it with the shortcut ends that
// state, and so does exit_overlay followed by a new entry.
TEST_F(Gate, EnteringAgainWhileTheUserHidTheOverlayKeepsItHidden) {
  ASSERT_TRUE(enter_overlay(app));
  ASSERT_FALSE(toggle());
  take_calls();
  take_events();
  // The login page loads again after a lost web process and finds its session.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(enter_overlay(app));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvane: the overlay is entered again while it is hidden; it stays hidden until shown with its "
            "shortcut\n");
  EXPECT_TRUE(gate_flag());
  EXPECT_EQ(take_calls(), concat({hidden("login"), hidden("permissions")}));
  EXPECT_EQ(take_events(), (std::vector<std::pair<std::string, Json>>{{"gate", "overlay"}}));
  EXPECT_EQ(shortcuts.held().size(), 14u);

  // Shown with its shortcut, it shows on the next entry as before.
  ASSERT_TRUE(toggle());
  ASSERT_TRUE(enter_overlay(app));
  EXPECT_TRUE(win("chat").visible && win("island").visible);
  // Hidden, then left and entered again: a new entry shows it.
  ASSERT_FALSE(toggle());
  ASSERT_TRUE(exit_overlay(app));
  ASSERT_TRUE(enter_overlay(app));
  EXPECT_TRUE(win("chat").visible && win("island").visible);
}

// A failed entry is not recorded as the user hiding the overlay, so the next successful entry
// shows both windows.
TEST_F(Gate, AFailedEntryIsNoHidingAndTheNextEntryShows) {
  app.fake_windows.fail("show", "chat", "cannot map chat");
  EXPECT_FALSE(enter_overlay(app));
  app.fake_windows.clear_failures();
  ASSERT_TRUE(enter_overlay(app));
  EXPECT_TRUE(win("chat").visible && win("island").visible);
}

// The loop restarts recording for each label. Losing the login page leaves it running. Losing the
// chat or island page stops it, logs the window's label, and sends recording-changed false first.
TEST_F(Gate, ALostChatOrIslandPageStopsListening) {
  auto audio = add_audio();
  for (std::string_view label : {kChatLabel, kIslandLabel}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(testing_audio::start_and_wait(app, *audio));
    app.events.clear();
    // The login page shows nothing of it.
    page_lost(app, kLoginLabel);
    EXPECT_TRUE(audio->recording());
    testing::internal::CaptureStderr();
    page_lost(app, label);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quorvane: listening stopped: the page of window '" + std::string(label) + "' was lost\n");
    EXPECT_FALSE(audio->recording());
    EXPECT_EQ(app.events.front(), (std::pair<std::string, Json>{"recording-changed", false}));
  }
}

// Losing the island page collapses and unlocks the island and makes it click-through with the
// collapsed input region. It sends only island:expanded false, and the 14 shortcuts, suspended for
// the editor, are held again afterwards. A second loss while collapsed logs nothing.
TEST_F(Gate, ALostIslandPageLeavesTheIslandCollapsedAndTheShortcutsHeld) {
  ASSERT_TRUE(enter_overlay(app));
  // The shortcut editor records keys: the panel is open and locked, the shortcuts released.
  update_island_expanded(app, true);
  island_set_locked(app, true);
  ASSERT_TRUE(hotkeys::suspend_hotkeys(app));
  ASSERT_FALSE(win("island").ignore_cursor_events);
  app.events.clear();

  testing::internal::CaptureStderr();
  page_lost(app, kIslandLabel);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane: the island's panel closed: its page was lost\n");
  {
    auto& state = island();
    std::lock_guard lock(state.mutex);
    EXPECT_FALSE(state.expanded);
    EXPECT_FALSE(state.locked);
  }
  // Only the pill takes the mouse, and only once the pointer opens it.
  EXPECT_TRUE(win("island").ignore_cursor_events);
  ASSERT_TRUE(win("island").input_region);
  {
    auto& state = island();
    std::lock_guard lock(state.mutex);
    // The expected region is built from the 400-wide fake window and the island state's pill width
    // and panel height, with false matching the collapsed state.
    EXPECT_EQ(*win("island").input_region, island_input_region(400, state.pill_width, state.panel_height, false));
  }
  EXPECT_EQ(app.events, (std::vector<std::pair<std::string, Json>>{{"island:expanded", false}}));
  EXPECT_EQ(shortcuts.held().size(), 14u);

  // Collapsed already, a loss changes nothing and says nothing.
  testing::internal::CaptureStderr();
  page_lost(app, kIslandLabel);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A failing emit is dropped, and sign-out still ends on the login window.
TEST_F(Gate, SignOutIgnoresEventFailure) {
  app.emit_error = "no pages";
  EXPECT_TRUE(sign_out(app));
  EXPECT_TRUE(win("login").visible);
}

}  // namespace
}  // namespace quorvane::window
