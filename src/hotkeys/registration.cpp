/*
 * Keeps the hotkey configuration and the map of held combinations in the shared HotkeyState and
 * reconciles that map with the global-shortcut facility. register_hotkeys parses and deduplicates
 * the configuration. It then releases held combinations whose action changed or vanished,
 * registers the missing ones, and writes back both the held map and the configuration under the
 * state's mutex. The command bodies use window::overlay_active to choose between registering now
 * and only storing the configuration for a later resume_hotkeys. Suspending releases everything
 * and calls forget_kept_events.
 */
#include "hotkeys/registration.hpp"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>

#include "core/log.hpp"
#include "hotkeys/actions.hpp"
#include "hotkeys/parser.hpp"
#include "platform/shortcuts.hpp"
#include "shell/app.hpp"
#include "window/helpers.hpp"

namespace quorvane::hotkeys {
namespace {

void store(shell::AppHandle& app, const HotkeyConfig& config) {
  auto& state = app.states().state<HotkeyState>();
  std::lock_guard lock(state.mutex);
  state.config = config;
}

// Returns a copy taken under the mutex, so the caller's table does not change under later writers.
HotkeyConfig stored(shell::AppHandle& app) {
  auto& state = app.states().state<HotkeyState>();
  std::lock_guard lock(state.mutex);
  return state.config;
}

}  // namespace

HotkeyConfig default_hotkey_config() {
  HotkeyConfig config;
  for (const auto& [action, text] : DEFAULT_HOTKEYS) config.emplace(action, text);
  return config;
}

bool is_known_action(std::string_view action) {
  for (const auto& entry : DEFAULT_HOTKEYS) {
    if (entry.first == action) return true;
  }
  return false;
}

Json problems_to_json(const std::vector<HotkeyProblem>& problems) {
  Json list = Json::array();
  for (const auto& problem : problems) {
    list.push_back(Json{{"action", problem.action}, {"message", problem.message}});
  }
  return list;
}

std::vector<HotkeyProblem> register_hotkeys(shell::AppHandle& app, const HotkeyConfig& config) {
  auto& shortcuts = app.shortcuts();
  auto& state = app.states().state<HotkeyState>();

  std::vector<HotkeyProblem> problems;
  std::map<platform::Shortcut, std::string> wanted;
  // Unknown ids and blank texts are dropped without a problem entry. The map yields ids in byte
  // order, so when two actions share keys the later id gets the problem: explain_screen and record
  // both on "Ctrl+2" give record "Same keys as explain_screen".
  for (const auto& [action, text] : config) {
    if (!is_known_action(action) || trim_space(text).empty()) continue;
    auto shortcut = parse_shortcut(text);
    if (!shortcut) {
      problems.push_back({action, "Unsupported shortcut (" + shortcut.error() + ")"});
      continue;
    }
    if (auto it = wanted.find(*shortcut); it != wanted.end()) {
      problems.push_back({action, "Same keys as " + it->second});
      continue;
    }
    // Taken before the attempt, so a refused combination still clashes with later actions.
    wanted.emplace(*shortcut, action);
  }

  // The facility is called on this copy with the mutex released; the result is written back at the
  // end.
  std::map<platform::Shortcut, std::string> held;
  {
    std::lock_guard lock(state.mutex);
    held = state.held;
  }
  // Releasing a combination that stays would lose a press made while it is grabbed again, as when the
  // chat hands over the same table right after sign-in.
  for (auto it = held.begin(); it != held.end();) {
    auto keep = wanted.find(it->first);
    // A combination stays only when it is wanted for the same action. One held for a different
    // action is released here and registered again below with the new action bound.
    if (keep != wanted.end() && keep->second == it->second) {
      ++it;
      continue;
    }
    // A failed release must not stop the new table from being registered.
    (void)shortcuts.unregister(it->first);
    it = held.erase(it);
  }

  // In ascending id order, as the configuration is.
  std::vector<std::pair<std::string, platform::Shortcut>> missing;
  for (const auto& [shortcut, action] : wanted) {
    // wanted is ordered by shortcut, so the pairs are stored action first and sorted to get id
    // order.
    if (!held.contains(shortcut)) missing.emplace_back(action, shortcut);
  }
  std::sort(missing.begin(), missing.end());
  for (const auto& [action, shortcut] : missing) {
    auto registered = shortcuts.register_shortcut(
        shortcut, [&app, action](const platform::Shortcut&, platform::ShortcutState state) {
          on_hotkey(app, action, state);
        });
    if (!registered) {
      problems.push_back({action, "Couldn't register \u2014 another app may be using it (" + registered.error() + ")"});
      continue;
    }
    // A refused combination is not recorded as held, so the next register_hotkeys tries it again.
    held.emplace(shortcut, action);
  }
  // One problem per action at most: the list follows the ids.
  std::sort(problems.begin(), problems.end(),
            [](const HotkeyProblem& a, const HotkeyProblem& b) { return a.action < b.action; });
  // config is stored even when problems were found, so resume_hotkeys later tries the same table
  // again, refused entries included.
  std::lock_guard lock(state.mutex);
  state.held = std::move(held);
  state.config = config;
  return problems;
}

void register_overlay_hotkeys(shell::AppHandle& app) {
  HotkeyConfig config = stored(app);
  // An empty stored table, as before any update_hotkeys, falls back to the defaults, which
  // register_hotkeys then stores.
  if (config.empty()) config = default_hotkey_config();
  for (const auto& problem : register_hotkeys(app, config)) {
    log_line(fmt::format("shortcut '{}' not registered: {}", problem.action, problem.message));
  }
}

Result<> unregister_all_hotkeys(shell::AppHandle& app) {
  auto& state = app.states().state<HotkeyState>();
  {
    std::lock_guard lock(state.mutex);
    // held is emptied before the facility call, so even when unregister_all fails, the next
    // register_hotkeys registers every combination anew.
    state.held.clear();
  }
  app.forget_kept_events();
  return app.shortcuts().unregister_all();
}

std::vector<HotkeyProblem> update_hotkeys(shell::AppHandle& app, const HotkeyConfig& config) {
  // While the overlay is inactive the table is only stored, with no problems reported; a later
  // resume_hotkeys or register_overlay_hotkeys registers it.
  if (window::overlay_active(app)) return register_hotkeys(app, config);
  store(app, config);
  return {};
}

// The stored configuration is kept, so resume_hotkeys can register it again.
Result<> suspend_hotkeys(shell::AppHandle& app) { return unregister_all_hotkeys(app); }

std::vector<HotkeyProblem> resume_hotkeys(shell::AppHandle& app) {
  if (!window::overlay_active(app)) return {};
  return register_hotkeys(app, stored(app));
}

}  // namespace quorvane::hotkeys
