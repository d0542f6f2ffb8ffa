#include "shell/settings_store.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "core/write_all.hpp"

namespace quorvane::shell {

SettingsStore::SettingsStore(std::filesystem::path file, std::chrono::milliseconds autosave)
    : file_(std::move(file)), autosave_(autosave) {
  std::ifstream in(file_, std::ios::binary);
  if (in) {
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) data_ = std::move(parsed);
  }
  writer_ = std::thread([this] { writer_loop(); });
}

SettingsStore::~SettingsStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
  (void)flush();
}

std::optional<Json> SettingsStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (auto it = data_.find(key); it != data_.end()) return *it;
  return std::nullopt;
}

void SettingsStore::set(const std::string& key, Json value) {
  {
    std::lock_guard lock(mutex_);
    data_[key] = std::move(value);
    dirty_ = true;
    ++changes_;
    due_ = std::chrono::steady_clock::now() + autosave_;
  }
  wake_.notify_all();
}

Result<> SettingsStore::flush() { return write_changes(); }

void SettingsStore::writer_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!dirty_) {
      wake_.wait(lock, [this] { return stopping_ || dirty_; });
      continue;
    }
    // Every change moves the deadline, so a burst of changes is written once.
    if (wake_.wait_until(lock, due_, [this] { return stopping_ || std::chrono::steady_clock::now() >= due_; })) {
      if (stopping_) break;
      lock.unlock();
      Result<> written = write_changes();
      lock.lock();
      if (!written) {
        std::fprintf(stderr, "Quorvane: cannot save %s: %s\n", file_.c_str(), written.error().c_str());
        due_ = std::chrono::steady_clock::now() + autosave_ + std::chrono::seconds(1);
      }
    }
  }
}

Result<> SettingsStore::write_changes() {
  std::lock_guard writing(write_mutex_);
  std::string text;
  uint64_t changes = 0;
  {
    std::lock_guard lock(mutex_);
    if (!dirty_) return {};
    text = data_.dump(2) + "\n";
    changes = changes_;
  }
  if (auto written = write_file(text); !written) return written;
  std::lock_guard lock(mutex_);
  if (changes_ == changes) dirty_ = false;
  return {};
}

Result<> SettingsStore::write_file(const std::string& text) const {
  std::filesystem::path temp = file_;
  temp += ".tmp-XXXXXX";
  std::string pattern = temp.string();
  // A temporary file beside the target and a rename: readers see the old file or the new one whole.
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return fail(fmt::format("cannot create {}: {}", pattern, std::strerror(errno)));
  ::fchmod(fd, 0600);
  auto written = write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = fail(std::strerror(errno));
  ::close(fd);
  if (written && ::rename(pattern.c_str(), file_.c_str()) != 0) written = fail(std::strerror(errno));
  if (!written) {
    ::unlink(pattern.c_str());
    return fail(fmt::format("cannot write {}: {}", file_.string(), written.error()));
  }
  return {};
}

}  // namespace quorvane::shell
