#include "shell/settings_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/thread_start.hpp"
#include "core/write_all.hpp"

namespace quorvane::shell {

namespace {

constexpr std::string_view kTempSuffix = ".tmp-";
constexpr size_t kTempRandomChars = 6;  // mkstemp's XXXXXX
// After a failed write the next attempt waits this much longer than a normal autosave.
constexpr std::chrono::seconds kRetryDelay{1};

// The name of a temporary file of `file_name`, as write_file makes them: "<name>.tmp-XXXXXX".
bool is_temp_name(const std::string& file_name, const std::string& candidate) {
  const size_t prefix = file_name.size() + kTempSuffix.size();
  if (candidate.size() != prefix + kTempRandomChars) return false;
  if (candidate.compare(0, file_name.size(), file_name) != 0) return false;
  if (candidate.compare(file_name.size(), kTempSuffix.size(), kTempSuffix) != 0) return false;
  for (size_t i = prefix; i < candidate.size(); ++i) {
    const char c = candidate[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

void AutosaveDeadline::changed(Clock::time_point now) {
  if (!first_) first_ = now;
  due_ = std::min(now + quiet_, *first_ + longest_);
}

void AutosaveDeadline::taken() {
  first_.reset();
  due_.reset();
}

void AutosaveDeadline::failed(Clock::time_point now, std::chrono::milliseconds retry) {
  if (!first_) first_ = now;
  if (!due_ || *due_ > now + retry) due_ = now + retry;
}

SettingsStore::SettingsStore(std::filesystem::path file, std::chrono::milliseconds autosave,
                             std::chrono::milliseconds longest)
    : file_(std::move(file)), autosave_(autosave), deadline_(autosave, longest) {
  remove_stale_temps();
  std::ifstream in(file_, std::ios::binary);
  if (in) {
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) data_ = std::move(parsed);
  }
}

Result<std::unique_ptr<SettingsStore>> SettingsStore::open(std::filesystem::path file,
                                                           std::chrono::milliseconds autosave,
                                                           std::chrono::milliseconds longest) {
  std::unique_ptr<SettingsStore> store(new SettingsStore(std::move(file), autosave, longest));
  auto writer = start_thread([s = store.get()] { s->writer_loop(); });
  if (!writer) return fail(writer.error());
  store->writer_ = std::move(*writer);
  return store;
}

SettingsStore::~SettingsStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  (void)flush();
}

void SettingsStore::remove_stale_temps() const {
  const std::filesystem::path dir = file_.has_parent_path() ? file_.parent_path() : ".";
  const std::string name = file_.filename().string();
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return;
  DIR* listing = ::fdopendir(::dup(dir_fd.get()));
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_temp_name(name, entry->d_name)) continue;
    Fd temp(::openat(dir_fd.get(), entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (temp.get() < 0 || ::fstat(temp.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A writer holds the lock on its temporary file until the rename, so a file we can lock belongs
    // to a process that died mid-write (another instance may be saving right now).
    if (::flock(temp.get(), LOCK_EX | LOCK_NB) != 0) continue;
    ::unlinkat(dir_fd.get(), entry->d_name, 0);
  }
  ::closedir(listing);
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
    ++changes_;
    deadline_.changed(AutosaveDeadline::Clock::now());
  }
  wake_.notify_all();
}

uint64_t SettingsStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

Result<> SettingsStore::flush() { return write_changes(); }

void SettingsStore::writer_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Looked at afresh after every wake: each change moves the deadline.
    const auto due = deadline_.due();
    if (!due) {
      wake_.wait(lock);
    } else if (AutosaveDeadline::Clock::now() < *due) {
      wake_.wait_until(lock, *due);
    } else {
      lock.unlock();
      Result<> written = write_changes();
      lock.lock();
      if (!written) log_line(fmt::format("cannot save {}: {}", file_.string(), written.error()));
    }
  }
}

Result<> SettingsStore::write_changes() {
  std::lock_guard writing(write_mutex_);
  std::string text;
  uint64_t changes = 0;
  {
    std::lock_guard lock(mutex_);
    // Changes from here on are not in this write: the next one starts their deadline afresh.
    deadline_.taken();
    if (changes_ == saved_) return {};
    text = data_.dump(2) + "\n";
    changes = changes_;
  }
  auto written = write_file(text);
  {
    std::lock_guard lock(mutex_);
    if (written) {
      saved_ = changes;
      ++writes_;
    } else {
      deadline_.failed(AutosaveDeadline::Clock::now(), autosave_ + kRetryDelay);
    }
  }
  if (!written) wake_.notify_all();
  return written;
}

Result<> SettingsStore::write_file(const std::string& text) const {
  std::filesystem::path temp = file_;
  temp += ".tmp-XXXXXX";
  std::string pattern = temp.string();
  // A temporary file beside the target and a rename: readers see the old file or the new one whole.
  Fd fd(::mkstemp(pattern.data()));
  if (fd.get() < 0) return fail(fmt::format("cannot create {}: {}", pattern, std::strerror(errno)));
  // Held until the rename, so another instance opening the store never takes this file for stale.
  (void)::flock(fd.get(), LOCK_EX);
  ::fchmod(fd.get(), 0600);
  auto written = write_all(fd.get(), text);
  if (written && ::fsync(fd.get()) != 0) written = fail(std::strerror(errno));
  if (written && ::rename(pattern.c_str(), file_.c_str()) != 0) written = fail(std::strerror(errno));
  if (!written) {
    ::unlink(pattern.c_str());
    return fail(fmt::format("cannot write {}: {}", file_.string(), written.error()));
  }
  return {};
}

}  // namespace quorvane::shell
