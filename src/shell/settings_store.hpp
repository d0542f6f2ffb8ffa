#pragma once
// A JSON object kept in one file of the data folder, with an autosave: changes are written at most
// `autosave` after the first change not yet saved, however many follow, so a long drag is saved
// while it lasts and a crash loses at most one period. Writes go through a temporary file and a
// rename so a crash never leaves a torn file; temporary files that a killed process left behind are
// removed when the store opens. flush() writes pending changes at once; the shell calls it on every
// exit path.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/result.hpp"

namespace quorvane::shell {

class SettingsStore {
 public:
  // Reads `file` (a missing, unreadable or invalid file gives an empty store) and starts its writer;
  // fails when the writer's thread cannot start.
  static Result<std::unique_ptr<SettingsStore>> open(std::filesystem::path file, std::chrono::milliseconds autosave);
  ~SettingsStore();  // flushes
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  std::optional<Json> get(const std::string& key) const;
  void set(const std::string& key, Json value);
  Result<> flush();

  const std::filesystem::path& file() const { return file_; }
  // How many times the file was written since the store opened.
  uint64_t writes() const;

 private:
  SettingsStore(std::filesystem::path file, std::chrono::milliseconds autosave);
  void writer_loop();
  void remove_stale_temps() const;
  // Writes the data as it is now, if changed. The file is written outside mutex_, so set() on the
  // main loop never waits for a disk; write_mutex_ keeps the writer and flush() apart.
  Result<> write_changes();
  Result<> write_file(const std::string& text) const;

  std::filesystem::path file_;
  std::chrono::milliseconds autosave_;
  std::mutex write_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Json data_ = Json::object();
  uint64_t changes_ = 0;  // set() calls so far
  uint64_t saved_ = 0;    // the value of changes_ that the file holds
  uint64_t writes_ = 0;
  bool stopping_ = false;
  // When the oldest change that no write has taken up yet must be on disk; none while nothing waits.
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::thread writer_;
};

}  // namespace quorvane::shell
