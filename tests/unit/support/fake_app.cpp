/*
 * Implements the unit-test AppHandle on top of a private temporary folder made at construction and
 * deleted at destruction. emit records each event, then hands it to the handlers that listen
 * registered for that name. run_on_main may be called from any thread and only queues under a
 * mutex; run_pending drains the queue on the calling thread. store opens settings files in the
 * folder on first use and caches them by file name.
 */
#include "fake_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "window/states.hpp"

namespace quorvane::test {

FakeApp::FakeApp() {
  std::string templ = (std::filesystem::temp_directory_path() / "quorvane-unit-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in templ's buffer in place, so templ then holds the created
  // folder's path.
  if (mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  dir_ = templ;
  states_.manage(std::make_shared<window::OverlayInputState>());
  states_.manage(std::make_shared<window::GateState>());
}

FakeApp::~FakeApp() {
  // Destroys every store while its folder still exists, before remove_all deletes it.
  stores_.clear();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> FakeApp::event_names() const {
  std::vector<std::string> names;
  for (const auto& [name, _] : events) names.push_back(name);
  return names;
}

int FakeApp::run_pending() {
  int ran = 0;
  for (;;) {
    // The queue is swapped out under the lock and run without it, so a task can call run_on_main;
    // if task A queues B, pass one runs A, pass two runs B, and pass three finds nothing and
    // returns 2.
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(tasks_mutex_);
      batch.swap(tasks_);
    }
    if (batch.empty()) return ran;
    for (auto& task : batch) {
      task();
      ++ran;
    }
  }
}

size_t FakeApp::pending() const {
  std::lock_guard lock(tasks_mutex_);
  return tasks_.size();
}

Result<> FakeApp::emit(std::string_view event, const Json& payload) {
  // Recorded before the emit_error check, so failed emits still show up in events.
  events.emplace_back(std::string(event), payload);
  if (emit_error) return fail(*emit_error);
  auto [begin, end] = listeners_.equal_range(std::string(event));
  for (auto it = begin; it != end; ++it) it->second(payload);
  return {};
}

void FakeApp::listen(std::string event, std::function<void(const Json&)> handler) {
  listeners_.emplace(std::move(event), std::move(handler));
}

void FakeApp::run_on_main(std::function<void()> task) {
  std::lock_guard lock(tasks_mutex_);
  tasks_.push_back(std::move(task));
}

Result<std::filesystem::path> FakeApp::app_data_dir() {
  if (data_dir_error) return fail(*data_dir_error);
  return dir_;
}

Result<shell::SettingsStore*> FakeApp::store(std::string_view file_name, std::chrono::milliseconds autosave) {
  auto dir = app_data_dir();
  if (!dir) return fail(dir.error());
  // A cached store is returned as is, ignoring the autosave of later calls; data_dir_error still
  // fails cached names.
  auto it = stores_.find(file_name);
  if (it == stores_.end()) {
    auto opened = shell::SettingsStore::open(*dir / file_name, autosave);
    if (!opened) return fail(opened.error());
    it = stores_.emplace(std::string(file_name), std::move(*opened)).first;
  }
  return it->second.get();
}

platform::GlobalShortcuts& FakeApp::shortcuts() {
  if (fake_shortcuts == nullptr) {
    std::fputs("FakeApp: shortcuts() called without fake_shortcuts\n", stderr);
    std::abort();
  }
  return *fake_shortcuts;
}

}  // namespace quorvane::test
