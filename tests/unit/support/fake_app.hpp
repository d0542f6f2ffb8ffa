#pragma once
// A fake AppHandle for unit tests: FakeWindows, a real StateRegistry with the gate's two states
// registered, events recorded in order (and delivered to host listeners), main-loop tasks queued
// from any thread until run_pending(), and settings stores in a private temporary folder.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_processes.hpp"
#include "fake_windows.hpp"
#include "shell/app.hpp"
#include "shell/settings_store.hpp"

namespace quorvane::test {

class FakeApp : public shell::AppHandle {
 public:
  FakeApp();
  ~FakeApp() override;

  FakeWindows fake_windows;
  FakeProcesses fake_processes;
  std::vector<std::pair<std::string, Json>> events;
  std::optional<int> exit_code;
  // When set, app_data_dir (and so store) fails with this text.
  std::optional<std::string> data_dir_error;
  // When set, emit fails with this text (the event is still recorded).
  std::optional<std::string> emit_error;
  // How often forget_kept_events was called.
  int kept_events_forgotten = 0;
  // Set by tests that need the global shortcuts facility; shortcuts() aborts while it is null.
  platform::GlobalShortcuts* fake_shortcuts = nullptr;

  // Event names in order, e.g. {"gate", "auth-signed-out"}.
  std::vector<std::string> event_names() const;
  // Runs queued main-loop tasks (and those they queue) until none is left; returns how many ran.
  int run_pending();
  size_t pending() const;
  const std::filesystem::path& data_dir() const { return dir_; }

  Result<> emit(std::string_view event, const Json& payload) override;
  void listen(std::string event, std::function<void(const Json&)> handler) override;
  void forget_kept_events() override { ++kept_events_forgotten; }
  void run_on_main(std::function<void()> task) override;
  bool on_main_thread() const override { return true; }
  void request_exit(int code) override { exit_code = code; }
  Result<std::filesystem::path> app_data_dir() override;
  Result<shell::SettingsStore*> store(std::string_view file_name, std::chrono::milliseconds autosave) override;
  shell::StateRegistry& states() override { return states_; }
  platform::Windows& windows() override { return fake_windows; }
  platform::GlobalShortcuts& shortcuts() override;
  platform::Processes& processes() override { return fake_processes; }

 private:
  std::filesystem::path dir_;
  shell::StateRegistry states_;
  std::multimap<std::string, std::function<void(const Json&)>> listeners_;
  // Filled from any thread (the island tracker posts from its own).
  mutable std::mutex tasks_mutex_;
  std::vector<std::function<void()>> tasks_;
  std::map<std::string, std::unique_ptr<shell::SettingsStore>, std::less<>> stores_;
};

}  // namespace quorvane::test
