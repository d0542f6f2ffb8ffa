#pragma once
// Recording: one capture thread for the microphone and one for system audio feed a segmenter thread
// per recording; `AudioState` holds the running captures.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/channel.hpp"
#include "audio/segmenter.hpp"
#include "core/result.hpp"
#include "core/thread_start.hpp"
#include "platform/audio.hpp"

namespace quorvane::shell {
class AppHandle;
class CommandTable;
}  // namespace quorvane::shell

namespace quorvane::audio {

inline constexpr std::array<std::string_view, 10> LOOPBACK_NAME_MARKERS = {
    "stereo mix", "what u hear",   "wave out mix", "loopback",     "blackhole",
    "soundflower", "multi-output", "aggregate",    "cable output", "vb-audio"};

inline constexpr std::string_view MICROPHONE_LABEL = "microphone";
inline constexpr std::string_view SYSTEM_AUDIO_LABEL = "system-audio";

struct Stop {};

// One running capture. Stopping it signals its thread and joins it; a stopped handle does nothing
// when stopped again.
class CaptureHandle {
 public:
  CaptureHandle(Sender<Stop> stop_tx, std::thread thread)
      : stop_tx_(std::move(stop_tx)), thread_(std::move(thread)) {}
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept {
    stop();
    stop_tx_ = std::move(other.stop_tx_);
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~CaptureHandle() { stop(); }

  void stop();

 private:
  std::optional<Sender<Stop>> stop_tx_;
  std::optional<std::thread> thread_;
};

// A thread body; move-only, as the channels it carries are.
using ThreadBody = std::move_only_function<void()>;
// Starts a thread, or says why it would not start; a body that did not start is dropped. Tests
// put their own in place of the program's one thread starter.
using ThreadStarter = std::function<Result<std::thread>(ThreadBody)>;

struct AudioOptions {
  // One limit for a whole start, however many calls to the sound system it makes.
  std::chrono::milliseconds start_limit{5000};
  ThreadStarter start_thread = quorvane::start_thread<ThreadBody>;
};

// A start's answer; called once, from the recording thread or, when that cannot start, at once.
using StartDone = std::function<void(Result<>)>;

// The running captures, microphone first. Starts run one after another on a recording thread of
// their own, so a sound server that stops answering holds neither the main loop nor a stop; the
// lock guards only short steps and is never held while the sound system is asked anything.
class AudioState {
 public:
  explicit AudioState(std::shared_ptr<platform::AudioInput> input, AudioOptions options = {});
  // Ends any start and stops whatever still runs; segmenters still draining stay silent from here
  // on, since the pages they would emit to are going away with the shell.
  ~AudioState();
  AudioState(const AudioState&) = delete;
  AudioState& operator=(const AudioState&) = delete;

  bool recording();

 private:
  friend void start_recording(shell::AppHandle& app, AudioState& state, StartDone done);
  friend Result<> stop_all_captures(shell::AppHandle& app, AudioState& state);

  struct Job {
    uint64_t id = 0;
    shell::AppHandle* app = nullptr;
    StartDone done;
  };

  void work();
  Result<> run_start(shell::AppHandle& app, uint64_t id);
  Result<> start_capture(CaptureSource source, std::string_view label, Sender<SourcedChunk> chunks,
                         std::vector<CaptureHandle>& started, platform::Deadline deadline, uint64_t id);
  // Under the lock: a stop came after start `id` was asked for.
  bool stopped(uint64_t id) const { return id <= stopped_through_; }

  std::mutex mutex_;
  std::vector<CaptureHandle> captures_;
  std::deque<Job> queued_;
  uint64_t last_start_ = 0;
  uint64_t stopped_through_ = 0;
  // Wakes the running start while it waits for a capture's report.
  std::optional<Interrupter<Result<>>> waiting_;
  bool working_ = false;
  std::thread worker_;
  std::shared_ptr<platform::AudioInput> input_;
  AudioOptions options_;
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
};

bool is_loopback_device(std::string_view name);

// Stops each handle in list order and empties the list.
void stop_captures(std::vector<CaptureHandle>& handles);
// Waits at most 200 ms; true once the capture must end.
bool wait_for_stop(Receiver<Stop>& stop_rx);
// Does not wait; true once the capture must end.
bool stop_asked(Receiver<Stop>& stop_rx);

// Signed 16-bit, unsigned 16-bit and 32-bit float samples as floats; nullopt for other formats.
std::optional<std::vector<float>> to_float_samples(const platform::SampleBuffer& buffer);

// Queues a start behind any other; `done` gets its answer. A stop cancels every start asked for
// before it: each answers "recording was stopped before it started" and nothing of it keeps running.
void start_recording(shell::AppHandle& app, AudioState& state, StartDone done);
// Never waits for the sound server: the captures end on a thread of their own after the reply.
Result<> stop_all_captures(shell::AppHandle& app, AudioState& state);

inline constexpr std::string_view STOPPED_BEFORE_START = "recording was stopped before it started";
inline constexpr std::string_view SOUND_SERVER_TOO_SLOW = "the sound server did not answer in time";

// Start-up diagnostics: at most two lines on standard error; never fails, opens no stream, and gives
// up on a sound server that does not answer within `limit`.
void probe_audio_inputs(platform::AudioInput& input, std::chrono::milliseconds limit = std::chrono::seconds(5));
// The same on a thread of its own, so that start-up does not wait for the sound server.
void probe_audio_inputs_in_background(std::shared_ptr<platform::AudioInput> input,
                                      const ThreadStarter& starter = quorvane::start_thread<ThreadBody>);

// `start_recording` and `stop_recording`; both need `AudioState` registered with the app.
void register_audio_commands(shell::CommandTable& table);

}  // namespace quorvane::audio
