#pragma once
// The shortcut configuration held by the host and its registration with the global-shortcut facility.
#include <array>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "platform/shortcuts.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::hotkeys {

// Action id to shortcut text, in byte order of the ids; "" means not set.
using HotkeyConfig = std::map<std::string, std::string>;

struct HotkeyState {
  std::mutex mutex;
  HotkeyConfig config;
  // The combinations the facility holds for us and their actions.
  std::map<platform::Shortcut, std::string> held;
};

struct HotkeyProblem {
  std::string action;
  std::string message;
  bool operator==(const HotkeyProblem&) const = default;
};

// The fourteen actions and their default shortcuts; the ids are also the list of known actions.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 14> DEFAULT_HOTKEYS{{
    {"explain_screen", "CommandOrControl+2"},
    {"send_screenshots", "CommandOrControl+Enter"},
    {"record", "CommandOrControl+3"},
    {"clear_screenshots", "CommandOrControl+Alt+Backspace"},
    {"clear_chat", "CommandOrControl+/"},
    {"new_question", "CommandOrControl+4"},
    {"submit_answer", "CommandOrControl+5"},
    {"scroll_up", "CommandOrControl+Alt+Up"},
    {"scroll_down", "CommandOrControl+Alt+Down"},
    {"toggle_visibility", "CommandOrControl+1"},
    {"toggle_interactability", "CommandOrControl+9"},
    {"move_chat_left", "CommandOrControl+Left"},
    {"move_chat_right", "CommandOrControl+Right"},
    {"quit", "CommandOrControl+Alt+Q"},
}};

HotkeyConfig default_hotkey_config();
bool is_known_action(std::string_view action);

// Problems as the pages receive them: [{"action":…,"message":…},…].
Json problems_to_json(const std::vector<HotkeyProblem>& problems);

// Makes the facility hold `config`: a combination held already for the same id stays held, the
// others are released, then the rest is registered in ascending id order with `on_hotkey` bound to
// each id; stores `config` in HotkeyState. Never fails as a whole: each action that could not be
// registered is one problem. Writes nothing to standard error.
std::vector<HotkeyProblem> register_hotkeys(shell::AppHandle& app, const HotkeyConfig& config);

// The overlay entry's part: registers the stored configuration, or DEFAULT_HOTKEYS when it is
// empty, and writes one "Quorvane: shortcut '…' not registered: …" line per problem.
void register_overlay_hotkeys(shell::AppHandle& app);

// The facility's unregister-all.
Result<> unregister_all_hotkeys(shell::AppHandle& app);

// Command bodies.
std::vector<HotkeyProblem> update_hotkeys(shell::AppHandle& app, const HotkeyConfig& config);
Result<> suspend_hotkeys(shell::AppHandle& app);
std::vector<HotkeyProblem> resume_hotkeys(shell::AppHandle& app);

}  // namespace quorvane::hotkeys
