#pragma once
// A JSON object kept in one file of the data folder, with a debounced autosave: a change is written
// `autosave` after the last change, through a temporary file and a rename so a crash never leaves a
// torn file. flush() writes pending changes at once; the shell calls it on every exit path.
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  bool dirty_ = false;
  uint64_t changes_ = 0;  // counts set() calls, so a write clears dirty_ only if nothing came during it
  bool stopping_ = false;
  std::chrono::steady_clock::time_point due_{};
  std::thread writer_;
};

}  // namespace quorvane::shell
