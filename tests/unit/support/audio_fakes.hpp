/*
 * Both fakes are safe to call from several threads, each guarding its state with a mutex.
 * EventRecordingApp keeps each emitted event and its JSON text, can fail the next emit of a chosen
 * name, and runs main-thread tasks inline. FakeAudioInput answers device queries from its public
 * fields, can make calls block or time out through hang and resume, and builds Streams that
 * register their data callback on play and remove it when destroyed. deliver feeds buffers to
 * those registered callbacks, and log records each build, play and drop in order.
 */
#pragma once
// Fakes for the listening tests: an app handle that records events and a sound system whose devices,
// failures and captured buffers the test decides.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.hpp"
#include "platform/audio.hpp"
#include "shell/app.hpp"

namespace quorvane::testing_audio {

// Polls `predicate` until it holds or `deadline` passes; true when it held.
inline bool wait_until(const std::function<bool()>& predicate,
                       std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  // The steady clock keeps the deadline immune to wall-clock changes; the predicate is tried
  // before each deadline check, so one holding at the start returns true at once.
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct RecordedEvent {
  std::string name;
  std::string payload;  // the payload's JSON text, member order kept
};

class EventRecordingApp : public shell::AppHandle {
 public:
  Result<> emit(std::string_view event, const Json& payload) override { return record(event, payload.dump()); }
  void listen(std::string, std::function<void(const Json&)>) override {}
  // Tasks run inline on the calling thread, so work posted to the main thread finishes before the
  // call returns, which matches on_main_thread always answering true.
  void run_on_main(std::function<void()> task) override { task(); }
  bool on_main_thread() const override { return true; }
  void request_exit(int) override {}
  // Both refusals let code under test take its no-folder and no-store paths.
  Result<std::filesystem::path> app_data_dir() override { return fail("no data folder in tests"); }
  Result<shell::SettingsStore*> store(std::string_view, std::chrono::milliseconds) override {
    return fail("no settings store in tests");
  }
  shell::StateRegistry& states() override { return states_; }
  // These three abort, so a listening test that reaches windows, shortcuts or processes ends the
  // process instead of passing.
  platform::Windows& windows() override { std::abort(); }
  platform::GlobalShortcuts& shortcuts() override { std::abort(); }
  platform::Processes& processes() override { std::abort(); }

  // A copy is returned under the lock, so callers can iterate while other threads keep emitting.
  std::vector<RecordedEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<RecordedEvent> events_named(const std::string& name) {
    std::vector<RecordedEvent> out;
    // events() hands back a copy, so moving entries out of it leaves the recorded list unchanged.
    for (RecordedEvent& e : events()) {
      if (e.name == name) out.push_back(std::move(e));
    }
    return out;
  }
  // The next emit of `event` fails with `text`.
  void fail_next(std::string event, std::string text) {
    std::lock_guard lock(mutex_);
    // One pending failure per event name; a second call before the emit replaces the first text.
    failures_[std::move(event)] = std::move(text);
  }

 private:
  Result<> record(std::string_view event, std::string payload) {
    std::lock_guard lock(mutex_);
    // The failure is erased when used, so only one emit fails, and a failed emit is not recorded.
    if (auto it = failures_.find(std::string(event)); it != failures_.end()) {
      std::string text = std::move(it->second);
      failures_.erase(it);
      return fail(std::move(text));
    }
    events_.push_back({std::string(event), std::move(payload)});
    return {};
  }

  std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  std::map<std::string, std::string> failures_;
  shell::StateRegistry states_;
};

// Starts a recording and waits for its answer, as the page does.
inline Result<> start_and_wait(shell::AppHandle& app, audio::AudioState& state) {
  // The promise sits behind a shared pointer because a promise cannot be copied, which keeps the
  // capturing lambda copyable.
  auto answer = std::make_shared<std::promise<Result<>>>();
  std::future<Result<>> future = answer->get_future();
  audio::start_recording(app, state, [answer](Result<> result) { answer->set_value(std::move(result)); });
  // Blocks until the callback answers, on whatever thread it runs; a callback that never runs
  // blocks this forever.
  return future.get();
}

// A sound system in memory. Streams deliver only what the test pushes.
class FakeAudioInput : public platform::AudioInput {
 public:
  struct Device {
    platform::AudioDevice device;
    // Each device reports a working configuration unless the test swaps in a failure.
    Result<platform::InputConfig> config = platform::InputConfig{platform::SampleFormat::F32, 1, 16000};
    std::string build_error;  // non-empty: building a stream fails with it
    // Non-empty: building succeeds but play on the stream fails with it.
    std::string play_error;
  };

  // Unset, or naming no listed device, makes default_input_device answer with no device rather
  // than an error.
  std::optional<std::string> default_id;  // the default input device
  std::vector<Device> devices;
  // Non-empty: input_devices fails with it.
  std::string list_error;

  // A server that stops answering: from now on the calls named (every call when `call` is empty)
  // block until resume(). With `times_out` they give up at their deadline instead, as the real
  // backend does, with its words.
  void hang(std::string call = "", bool times_out = false) {
    std::lock_guard lock(hang_mutex_);
    // An empty name hangs every call; a set name hangs only calls with that name.
    hang_ = std::move(call);
    hang_times_out_ = times_out;
  }
  void resume() {
    {
      std::lock_guard lock(hang_mutex_);
      hang_.reset();
    }
    // Waiters are woken after the lock is released, and each rechecks the hang before leaving.
    hang_changed_.notify_all();
  }
  // Calls blocked in the hung server now.
  int hung_calls() {
    std::lock_guard lock(hang_mutex_);
    return hung_calls_;
  }

  Result<std::optional<platform::AudioDevice>> default_input_device(platform::Deadline deadline) override {
    // The hang is checked before mutex_ is taken, so a blocked call does not stop deliver, playing
    // or log.
    if (auto stuck = answer_or_hang("default_input_device", deadline)) return fail(*stuck);
    std::lock_guard lock(mutex_);
    if (!default_id) return std::optional<platform::AudioDevice>();
    for (const Device& d : devices) {
      if (d.device.id == *default_id) return std::optional(d.device);
    }
    return std::optional<platform::AudioDevice>();
  }

  Result<std::vector<platform::AudioDevice>> input_devices(platform::Deadline deadline) override {
    if (auto stuck = answer_or_hang("input_devices", deadline)) return fail(*stuck);
    std::lock_guard lock(mutex_);
    // Counted before the error check, so failed listings count too.
    ++list_calls;
    if (!list_error.empty()) return fail(list_error);
    std::vector<platform::AudioDevice> out;
    for (const Device& d : devices) out.push_back(d.device);
    return out;
  }

  Result<platform::InputConfig> default_input_config(const platform::AudioDevice& device,
                                                    platform::Deadline deadline) override {
    if (auto stuck = answer_or_hang("default_input_config", deadline)) return fail(*stuck);
    std::lock_guard lock(mutex_);
    // find aborts on an id no device has, so tests must ask only about listed devices.
    return find(device.id).config;
  }

  Result<std::unique_ptr<platform::InputStream>> build_input_stream(const platform::AudioDevice& device,
                                                                    const platform::InputConfig& config,
                                                                    platform::DataCallback on_data,
                                                                    platform::ErrorCallback on_error,
                                                                    platform::Deadline deadline) override;

  // Hands one buffer to the playing stream of `id`; false when none plays.
  bool deliver(const std::string& id, const platform::SampleBuffer& buffer) {
    std::lock_guard lock(mutex_);
    auto it = playing_.find(id);
    if (it == playing_.end()) return false;
    // The callback runs while mutex_ is held, so it must not call back into this fake or it
    // deadlocks.
    it->second(buffer);
    return true;
  }
  bool deliver_floats(const std::string& id, const std::vector<float>& samples) {
    // The buffer points into `samples`, valid only for the duration of this call.
    return deliver(id, {platform::SampleFormat::F32, samples.data(), samples.size()});
  }

  std::vector<std::string> playing() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, callback] : playing_) out.push_back(id);
    return out;
  }
  // Every stream event in order: "build:ID", "play:ID", "drop:ID".
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  int list_calls = 0;

 private:
  class Stream;

  // Blocks while `call` is hung; the timeout text when the hang gives up at the deadline.
  std::optional<std::string> answer_or_hang(const std::string& call, platform::Deadline deadline) {
    std::unique_lock lock(hang_mutex_);
    // A hang applies when set and either empty, meaning every call, or equal to this call's name.
    auto hung = [&] { return hang_ && (hang_->empty() || *hang_ == call); };
    if (!hung()) return std::nullopt;
    // The count stays raised while the call waits, so a test can wait_until hung_calls() reaches
    // the number it expects.
    ++hung_calls_;
    bool timed_out = false;
    if (hang_times_out_) {
      // wait_until returns false when the deadline passes with the hang still on; that case
      // answers with the timeout text.
      timed_out = !hang_changed_.wait_until(lock, deadline, [&] { return !hung(); });
    } else {
      // Without a timeout the call waits as long as it takes for resume or a hang on another call.
      hang_changed_.wait(lock, [&] { return !hung(); });
    }
    --hung_calls_;
    if (timed_out) return "cannot connect to the sound server: Timeout";
    return std::nullopt;
  }

  std::mutex hang_mutex_;
  std::condition_variable hang_changed_;
  std::optional<std::string> hang_;
  bool hang_times_out_ = false;
  int hung_calls_ = 0;

  Device& find(const std::string& id) {
    for (Device& d : devices) {
      if (d.device.id == id) return d;
    }
    // An unknown id ends the process.
    std::abort();
  }

  std::mutex mutex_;
  // Keyed by device id, so a second stream playing on the same device replaces the first one's
  // callback.
  std::map<std::string, platform::DataCallback> playing_;
  std::vector<std::string> log_;
};

class FakeAudioInput::Stream : public platform::InputStream {
 public:
  Stream(FakeAudioInput& owner, std::string id, platform::DataCallback on_data, std::string play_error)
      : owner_(owner), id_(std::move(id)), on_data_(std::move(on_data)), play_error_(std::move(play_error)) {}
  ~Stream() override {
    // The callback is moved out and destroyed after the lock is released, so whatever it captured
    // is torn down without holding the owner's mutex.
    platform::DataCallback dropped;
    {
      std::lock_guard lock(owner_.mutex_);
      // Drops are logged even for streams that never played.
      owner_.log_.push_back("drop:" + id_);
      if (auto it = owner_.playing_.find(id_); it != owner_.playing_.end()) {
        dropped = std::move(it->second);
        owner_.playing_.erase(it);
      }
    }
  }
  Result<> play(platform::Deadline) override {
    std::lock_guard lock(owner_.mutex_);
    // A failing play leaves the stream out of playing_ and unlogged.
    if (!play_error_.empty()) return fail(play_error_);
    owner_.log_.push_back("play:" + id_);
    owner_.playing_[id_] = std::move(on_data_);
    return {};
  }

 private:
  // Held by reference: a stream must not outlive the FakeAudioInput that built it.
  FakeAudioInput& owner_;
  std::string id_;
  platform::DataCallback on_data_;
  std::string play_error_;
};

inline Result<std::unique_ptr<platform::InputStream>> FakeAudioInput::build_input_stream(
    const platform::AudioDevice& device, const platform::InputConfig&, platform::DataCallback on_data,
    platform::ErrorCallback, platform::Deadline deadline) {
  // As in the other calls, a hang is served before mutex_ is taken.
  if (auto stuck = answer_or_hang("build_input_stream", deadline)) return fail(*stuck);
  std::lock_guard lock(mutex_);
  Device& d = find(device.id);
  // The build is logged before its error check, so a failing build still shows in the log.
  log_.push_back("build:" + device.id);
  if (!d.build_error.empty()) return fail(d.build_error);
  return std::unique_ptr<platform::InputStream>(
      std::make_unique<Stream>(*this, device.id, std::move(on_data), d.play_error));
}

}  // namespace quorvane::testing_audio
