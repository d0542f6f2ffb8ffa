#pragma once
// A JSON object kept in one file of the data folder, with a debounced autosave: a change is written
// `autosave` after the last change, through a temporary file and a rename so a crash never leaves a
// torn file. flush() writes pending changes at once; the shell calls it on every exit path.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/result.hpp"

namespace quorvane::shell {

class SettingsStore {
 public:
  // Reads `file`; a missing, unreadable or invalid file gives an empty store.
  SettingsStore(std::filesystem::path file, std::chrono::milliseconds autosave);
  ~SettingsStore();  // flushes
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  std::optional<Json> get(const std::string& key) const;
  void set(const std::string& key, Json value);
  Result<> flush();

  const std::filesystem::path& file() const { return file_; }

 private:
  void writer_loop();
  Result<> write_locked();

  std::filesystem::path file_;
  std::chrono::milliseconds autosave_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Json data_ = Json::object();
  bool dirty_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point due_{};
  std::thread writer_;
};

}  // namespace quorvane::shell
