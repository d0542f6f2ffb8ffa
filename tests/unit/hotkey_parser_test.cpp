#include "hotkeys/parser.hpp"

#include <fstream>

#include "hotkeys/registration.hpp"

#include <gtest/gtest.h>

namespace {

using quorvane::hotkeys::parse_shortcut;

struct ParseCase {
  const char* name;
  std::string text;
  std::string expected;  // the described combination, or the exact error text
  bool ok;
};

std::string invalid_format(const std::string& text) {
  return "Invalid hotkey format: \"" + text +
         "\", an hotkey should have the modifiers first and only one main key, for example: \"Shift + Alt + K\"";
}

std::string unknown_key(const std::string& piece) {
  return "Couldn't recognize \"" + piece +
         "\" as a valid key for hotkey, if you feel like it should be, please report this to the maintainers of "
         "the shortcut facility";
}

class ParseShortcut : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseShortcut, GivesTheCombinationOrTheErrorText) {
  const ParseCase& c = GetParam();
  auto parsed = parse_shortcut(c.text);
  if (c.ok) {
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(quorvane::platform::describe(*parsed), c.expected);
  } else {
    ASSERT_FALSE(parsed) << quorvane::platform::describe(*parsed);
    EXPECT_EQ(parsed.error(), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseShortcut,
    testing::Values(
        // Every default text.
        ParseCase{"Digit", "CommandOrControl+2", "Control+Digit2", true},
        ParseCase{"Enter", "CommandOrControl+Enter", "Control+Enter", true},
        ParseCase{"AltBackspace", "CommandOrControl+Alt+Backspace", "Control+Alt+Backspace", true},
        ParseCase{"Slash", "CommandOrControl+/", "Control+Slash", true},
        ParseCase{"ArrowWord", "CommandOrControl+Alt+Up", "Control+Alt+ArrowUp", true},
        ParseCase{"Left", "CommandOrControl+Left", "Control+ArrowLeft", true},
        ParseCase{"Letter", "CommandOrControl+Alt+Q", "Control+Alt+KeyQ", true},
        // Spellings of one combination, case and spaces.
        ParseCase{"SpacedLowerCase", "control + shift + k", "Control+Shift+KeyK", true},
        ParseCase{"CmdIsSuper", "Cmd+K", "Super+KeyK", true},
        ParseCase{"SuperWord", "super+KeyK", "Super+KeyK", true},
        ParseCase{"OptionIsAlt", "Option+Digit0", "Alt+Digit0", true},
        ParseCase{"CmdOrCtrl", "CmdOrCtrl+ArrowDown", "Control+ArrowDown", true},
        ParseCase{"RepeatedModifier", "Ctrl+Control+F5", "Control+F5", true},
        ParseCase{"KeyAlone", "F5", "F5", true},
        ParseCase{"F24", "Shift+F24", "Shift+F24", true},
        ParseCase{"EscAlias", "Alt+Esc", "Alt+Escape", true},
        ParseCase{"Backslash", "Ctrl+\\", "Control+Backslash", true},
        ParseCase{"Backquote", "Ctrl+`", "Control+Backquote", true},
        ParseCase{"Punctuation", "Ctrl+bracketright", "Control+BracketRight", true},
        // Rejected.
        ParseCase{"LeadingSpaceAlone", " F5", unknown_key(" F5"), false},
        ParseCase{"ModifierAlone", "Ctrl", unknown_key("Ctrl"), false},
        ParseCase{"MetaIsNoModifier", "Meta+K", unknown_key("Meta"), false},
        ParseCase{"UnknownKey", "Ctrl+Foo", unknown_key("Foo"), false},
        ParseCase{"F25", "Ctrl+F25", unknown_key("F25"), false},
        ParseCase{"TrailingPlus", "Ctrl+", "Found empty token while parsing hotkey: Ctrl+", false},
        ParseCase{"BlankPiece", "Ctrl+ +K", "Found empty token while parsing hotkey: Ctrl+ +K", false},
        ParseCase{"EmptyBeforeKeyCheck", "K+", "Found empty token while parsing hotkey: K+", false},
        ParseCase{"NoKey", "Ctrl+Shift", invalid_format("Ctrl+Shift"), false},
        ParseCase{"ModifierAfterKey", "K+Ctrl", invalid_format("K+Ctrl"), false},
        ParseCase{"TwoKeys", "Ctrl+A+B", invalid_format("Ctrl+A+B"), false},
        ParseCase{"Empty", "", unknown_key(""), false}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

quorvane::Json shared_fixture() {
  std::ifstream in(std::string(QUORVANE_FIXTURES) + "/hotkeys.json");
  return quorvane::Json::parse(in);
}

// The page side produces these texts; the host must accept every one and agree on the defaults.
TEST(SharedShortcutTexts, DefaultsMatchThePagesAndEveryCapturedTextParses) {
  const quorvane::Json fixture = shared_fixture();
  const auto& defaults = fixture.at("defaults");
  ASSERT_EQ(defaults.size(), quorvane::hotkeys::DEFAULT_HOTKEYS.size());
  for (size_t i = 0; i < defaults.size(); ++i) {
    EXPECT_EQ(defaults[i].at("id").get<std::string>(), quorvane::hotkeys::DEFAULT_HOTKEYS[i].first);
    EXPECT_EQ(defaults[i].at("text").get<std::string>(), quorvane::hotkeys::DEFAULT_HOTKEYS[i].second);
    EXPECT_TRUE(parse_shortcut(defaults[i].at("text").get<std::string>()));
  }
  ASSERT_FALSE(fixture.at("captured").empty());
  for (const auto& text : fixture.at("captured")) {
    auto parsed = parse_shortcut(text.get<std::string>());
    EXPECT_TRUE(parsed) << text << ": " << parsed.error();
  }
}

}  // namespace
