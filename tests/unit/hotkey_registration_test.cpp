#include <gtest/gtest.h>

#include "hotkeys/registration.hpp"
#include "support/hotkeys_fixture.hpp"

namespace {

using quorvane::Json;
using quorvane::hotkeys::HotkeyConfig;
using quorvane::hotkeys::HotkeyProblem;
using quorvane::hotkeys::register_hotkeys;
using Problems = std::vector<HotkeyProblem>;

class Registration : public quorvane::test::HotkeysFixture {};

TEST_F(Registration, DefaultsRegisterInAscendingActionOrder) {
  EXPECT_EQ(register_hotkeys(app, quorvane::hotkeys::default_hotkey_config()), Problems{});
  // clear_chat, clear_screenshots, explain_screen, move_chat_left, move_chat_right, new_question, quit,
  // record, scroll_down, scroll_up, send_screenshots, submit_answer, toggle_interactability,
  // toggle_visibility.
  EXPECT_EQ(shortcuts.attempts,
            (std::vector<std::string>{"Control+Slash", "Control+Alt+Backspace", "Control+Digit2", "Control+ArrowLeft",
                                      "Control+ArrowRight", "Control+Digit4", "Control+Alt+KeyQ", "Control+Digit3",
                                      "Control+Alt+ArrowDown", "Control+Alt+ArrowUp", "Control+Enter",
                                      "Control+Digit5", "Control+Digit9", "Control+Digit1"}));
  EXPECT_EQ(stored_config(), quorvane::hotkeys::default_hotkey_config());
}

TEST_F(Registration, EachFailureCostsOnlyItsOwnAction) {
  shortcuts.refused.insert("Control+Enter");
  const HotkeyConfig config{
      {"clear_chat", "CommandOrControl+Alt+Q"},
      {"explain_screen", "Ctrl+2"},
      {"foo", "Ctrl+7"},
      {"new_question", "   "},
      {"quit", "control + alt + q"},
      {"record", "CommandOrControl+2"},
      {"scroll_up", "Meta+K"},
      {"send_screenshots", "CommandOrControl+Enter"},
      {"submit_answer", "Ctrl+"},
      {"toggle_visibility", "Ctrl+Enter"},
  };
  const Problems problems = register_hotkeys(app, config);
  EXPECT_EQ(problems,
            (Problems{
                {"quit", "Same keys as clear_chat"},
                {"record", "Same keys as explain_screen"},
                {"scroll_up",
                 "Unsupported shortcut (Couldn't recognize \"Meta\" as a valid key for hotkey, if you feel like it "
                 "should be, please report this to the maintainers of the shortcut facility)"},
                {"send_screenshots",
                 "Couldn't register \u2014 another app may be using it (HotKey already registered: Control+Enter)"},
                {"submit_answer", "Unsupported shortcut (Found empty token while parsing hotkey: Ctrl+)"},
                // The refused combination still counts as taken.
                {"toggle_visibility", "Same keys as send_screenshots"},
            }));
  // Unknown ids and blank texts are neither registered nor reported; clashes never reach the facility.
  EXPECT_EQ(shortcuts.attempts, (std::vector<std::string>{"Control+Alt+KeyQ", "Control+Digit2", "Control+Enter"}));
  EXPECT_EQ(shortcuts.held(), (std::vector<std::string>{"Control+Alt+KeyQ", "Control+Digit2"}));
  // The whole configuration is stored, failures, blanks and unknown ids included.
  EXPECT_EQ(stored_config(), config);
}

TEST_F(Registration, RegisteringAgainKeepsTheCombinationsThatStay) {
  set_overlay_active(true);
  EXPECT_EQ(quorvane::hotkeys::update_hotkeys(app, quorvane::hotkeys::default_hotkey_config()), Problems{});
  shortcuts.attempts.clear();

  // The same table again, as the chat sends it after sign-in: nothing is let go, so no press is lost.
  EXPECT_EQ(quorvane::hotkeys::update_hotkeys(app, quorvane::hotkeys::default_hotkey_config()), Problems{});
  EXPECT_TRUE(shortcuts.attempts.empty());
  EXPECT_TRUE(shortcuts.released.empty());
  EXPECT_EQ(shortcuts.unregister_all_calls, 0);
  EXPECT_EQ(shortcuts.held().size(), 14u);

  // Only what changes is touched: record moves to Ctrl+7, and new_question takes record's old keys.
  HotkeyConfig config = quorvane::hotkeys::default_hotkey_config();
  config["record"] = "Ctrl+7";
  config["new_question"] = "Ctrl+3";
  EXPECT_EQ(quorvane::hotkeys::update_hotkeys(app, config), Problems{});
  EXPECT_EQ(shortcuts.released, (std::vector<std::string>{"Control+Digit3", "Control+Digit4"}));
  EXPECT_EQ(shortcuts.attempts, (std::vector<std::string>{"Control+Digit3", "Control+Digit7"}));
  EXPECT_EQ(shortcuts.held().size(), 14u);
  EXPECT_EQ(stored_config(), config);
  ASSERT_TRUE(shortcuts.press("Control+Digit3"));
  ASSERT_TRUE(shortcuts.press("Control+Digit7"));
  EXPECT_EQ(app.events, (std::vector<std::pair<std::string, Json>>{{"hotkey", Json{{"action", "new_question"}}},
                                                                     {"hotkey", Json{{"action", "record"}}}}));

  // After a suspend everything is registered again.
  EXPECT_TRUE(quorvane::hotkeys::suspend_hotkeys(app));
  shortcuts.attempts.clear();
  EXPECT_EQ(quorvane::hotkeys::resume_hotkeys(app), Problems{});
  EXPECT_EQ(shortcuts.attempts.size(), 14u);
  EXPECT_EQ(shortcuts.held().size(), 14u);
}

TEST_F(Registration, ProblemsAsJsonKeepMemberOrderAndCompactForm) {
  EXPECT_EQ(quorvane::hotkeys::problems_to_json({}).dump(), "[]");
  EXPECT_EQ(quorvane::hotkeys::problems_to_json({{"quit", "Same keys as clear_chat"}}).dump(),
            R"([{"action":"quit","message":"Same keys as clear_chat"}])");
}

TEST_F(Registration, UpdateWhileOverlayInactiveOnlyStores) {
  const HotkeyConfig config{{"quit", "Ctrl+"}, {"record", "Ctrl+3"}};
  EXPECT_EQ(quorvane::hotkeys::update_hotkeys(app, config), Problems{});
  EXPECT_TRUE(shortcuts.attempts.empty());
  EXPECT_EQ(shortcuts.unregister_all_calls, 0);
  EXPECT_EQ(stored_config(), config);
  // Resume outside the overlay does nothing either, even with a stored table.
  EXPECT_EQ(quorvane::hotkeys::resume_hotkeys(app), Problems{});
  EXPECT_TRUE(shortcuts.attempts.empty());
}

TEST_F(Registration, UpdateAndResumeWhileOverlayActiveRegister) {
  set_overlay_active(true);
  EXPECT_EQ(quorvane::hotkeys::update_hotkeys(app, {{"quit", "Ctrl+"}, {"record", "Ctrl+3"}}),
            (Problems{{"quit", "Unsupported shortcut (Found empty token while parsing hotkey: Ctrl+)"}}));
  EXPECT_EQ(shortcuts.held(), (std::vector<std::string>{"Control+Digit3"}));

  EXPECT_TRUE(quorvane::hotkeys::suspend_hotkeys(app));
  EXPECT_TRUE(shortcuts.held().empty());
  EXPECT_FALSE(shortcuts.press("Control+Digit3"));

  EXPECT_EQ(quorvane::hotkeys::resume_hotkeys(app).size(), 1u);
  EXPECT_EQ(shortcuts.held(), (std::vector<std::string>{"Control+Digit3"}));
}

TEST_F(Registration, PressesKeptForAPageGoWhenTheShortcutsAreReleased) {
  set_overlay_active(true);
  quorvane::hotkeys::register_overlay_hotkeys(app);
  // Registering again keeps what it holds, and with it what was pressed.
  quorvane::hotkeys::update_hotkeys(app, {{"record", "Ctrl+3"}});
  EXPECT_EQ(app.kept_events_forgotten, 0);
  // The shortcut editor records keys.
  ASSERT_TRUE(quorvane::hotkeys::suspend_hotkeys(app));
  EXPECT_EQ(app.kept_events_forgotten, 1);
  quorvane::hotkeys::resume_hotkeys(app);
  EXPECT_EQ(app.kept_events_forgotten, 1);
}

TEST_F(Registration, SuspendRepliesTheFacilityError) {
  shortcuts.unregister_all_error = "cannot release";
  auto result = quorvane::hotkeys::suspend_hotkeys(app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cannot release");
}

TEST_F(Registration, ResumeWithEmptyStoreRegistersNothing) {
  set_overlay_active(true);
  EXPECT_EQ(quorvane::hotkeys::resume_hotkeys(app), Problems{});
  EXPECT_TRUE(shortcuts.attempts.empty());
}

TEST_F(Registration, OverlayEntryUsesDefaultsForAnEmptyStoreAndLogsProblems) {
  shortcuts.refused.insert("Control+Enter");
  testing::internal::CaptureStderr();
  quorvane::hotkeys::register_overlay_hotkeys(app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvane: shortcut 'send_screenshots' not registered: Couldn't register \u2014 another app may be using "
            "it (HotKey already registered: Control+Enter)\n");
  EXPECT_EQ(shortcuts.held().size(), 13u);
  EXPECT_EQ(stored_config(), quorvane::hotkeys::default_hotkey_config());
}

TEST_F(Registration, OverlayEntryKeepsAnAllBlankStore) {
  HotkeyConfig blank;
  for (const auto& [action, text] : quorvane::hotkeys::DEFAULT_HOTKEYS) blank.emplace(action, "");
  quorvane::hotkeys::update_hotkeys(app, blank);
  quorvane::hotkeys::register_overlay_hotkeys(app);
  EXPECT_TRUE(shortcuts.attempts.empty());
}

}  // namespace
