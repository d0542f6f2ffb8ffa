#pragma once
// A recording global-shortcut facility: registrations in order, refusal of chosen combinations with
// the text a held grab gives, an injectable unregister-all failure, and presses on demand.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/shortcuts.hpp"

namespace quorvane::test {

class FakeShortcuts : public platform::GlobalShortcuts {
 public:
  // Combinations (as platform::describe writes them) another program holds.
  std::set<std::string> refused;
  std::optional<std::string> unregister_all_error;
  // Every registration attempt, in order, as described combinations.
  std::vector<std::string> attempts;
  int unregister_all_calls = 0;
  // Every single release, in order, as described combinations.
  std::vector<std::string> released;

  Result<> register_shortcut(const platform::Shortcut& shortcut, Handler handler) override {
    const std::string name = platform::describe(shortcut);
    attempts.push_back(name);
    if (refused.contains(name)) return fail("HotKey already registered: " + name);
    if (held_.contains(name)) return fail("HotKey already registered: " + name);
    held_.emplace(name, Held{shortcut, std::move(handler)});
    return {};
  }
  Result<> unregister(const platform::Shortcut& shortcut) override {
    released.push_back(platform::describe(shortcut));
    if (held_.erase(platform::describe(shortcut)) == 0) return fail("not registered");
    return {};
  }
  Result<> unregister_all() override {
    ++unregister_all_calls;
    if (unregister_all_error) return fail(*unregister_all_error);
    held_.clear();
    return {};
  }

  // Described combinations currently held, in their sort order.
  std::vector<std::string> held() const {
    std::vector<std::string> out;
    for (const auto& [name, entry] : held_) out.push_back(name);
    return out;
  }
  // Runs the handler of a held combination; false when none is held.
  bool press(const std::string& name, platform::ShortcutState state = platform::ShortcutState::Pressed) {
    auto it = held_.find(name);
    if (it == held_.end()) return false;
    auto handler = it->second.handler;
    handler(it->second.shortcut, state);
    return true;
  }

 private:
  struct Held {
    platform::Shortcut shortcut;
    Handler handler;
  };
  std::map<std::string, Held> held_;
};

}  // namespace quorvane::test
