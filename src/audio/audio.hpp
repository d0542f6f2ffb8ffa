#pragma once
// Recording: one capture thread for the microphone and one for system audio feed a segmenter thread
// per recording; `AudioState` holds the running captures.
#include <array>
#include <atomic>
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

// The running captures, microphone first, under one lock held for the whole of a start or stop.
class AudioState {
 public:
  explicit AudioState(std::shared_ptr<platform::AudioInput> input);
  // Stops whatever still runs; segmenters still draining stay silent from here on, since the pages
  // they would emit to are going away with the shell.
  ~AudioState();
  AudioState(const AudioState&) = delete;
  AudioState& operator=(const AudioState&) = delete;

  bool recording();

 private:
  friend Result<> start_recording(shell::AppHandle& app, AudioState& state);
  friend Result<> stop_all_captures(shell::AppHandle& app, AudioState& state);

  std::mutex mutex_;
  std::vector<CaptureHandle> captures_;
  std::shared_ptr<platform::AudioInput> input_;
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
};

bool is_loopback_device(std::string_view name);

// Stops each handle in list order and empties the list.
void stop_captures(std::vector<CaptureHandle>& handles);
// Waits at most 200 ms; true once the capture must end.
bool wait_for_stop(Receiver<Stop>& stop_rx);

// Signed 16-bit, unsigned 16-bit and 32-bit float samples as floats; nullopt for other formats.
std::optional<std::vector<float>> to_float_samples(const platform::SampleBuffer& buffer);

Result<> start_recording(shell::AppHandle& app, AudioState& state);
Result<> stop_all_captures(shell::AppHandle& app, AudioState& state);
inline Result<> stop_recording(shell::AppHandle& app, AudioState& state) { return stop_all_captures(app, state); }

// Start-up diagnostics: at most two lines on standard error; never fails, opens no stream.
void probe_audio_inputs(platform::AudioInput& input);

// `start_recording` and `stop_recording`; both need `AudioState` registered with the app.
void register_audio_commands(shell::CommandTable& table);

}  // namespace quorvane::audio
