#pragma once
// A JSON object kept in one file of the data folder, with an autosave: changes are written once
// they pause for `autosave`, so a burst of changes (a drag of the chat window) costs one write, but
// never later than `longest` after the first change not yet saved, so a burst that goes on is still
// saved while it lasts and a crash loses little. Writes go through a temporary file and a rename so
// a crash never leaves a torn file; temporary files that a killed process left behind are removed
// when the store opens. flush() writes pending changes at once; the shell calls it on every exit
// path.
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

// When the changes not yet saved are due on disk: `quiet` after the last one, and no later than
// `longest` after the first.
class AutosaveDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  AutosaveDeadline(std::chrono::milliseconds quiet, std::chrono::milliseconds longest)
      : quiet_(quiet), longest_(longest) {}
  void changed(Clock::time_point now);
  // A write has taken up every change so far; later ones start afresh.
  void taken();
  // That write failed at `now`: its changes are due again `retry` later, or with the next changes.
  void failed(Clock::time_point now, std::chrono::milliseconds retry);
  std::optional<Clock::time_point> due() const { return due_; }

 private:
  std::chrono::milliseconds quiet_;
  std::chrono::milliseconds longest_;
  std::optional<Clock::time_point> first_;  // of the changes no write has taken up
  std::optional<Clock::time_point> due_;
};

class SettingsStore {
 public:
  static constexpr std::chrono::milliseconds kLongestUnsaved{2000};

  // Reads `file` (a missing, unreadable or invalid file gives an empty store) and starts its writer;
  // fails when the writer's thread cannot start.
  static Result<std::unique_ptr<SettingsStore>> open(std::filesystem::path file, std::chrono::milliseconds autosave,
                                                     std::chrono::milliseconds longest = kLongestUnsaved);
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
  SettingsStore(std::filesystem::path file, std::chrono::milliseconds autosave, std::chrono::milliseconds longest);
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
  AutosaveDeadline deadline_;
  std::thread writer_;
};

}  // namespace quorvane::shell
